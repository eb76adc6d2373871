#include "ip/ReceiveMultiplexer.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "ip/detail/TimerQueue.h"
#include "osc/Assert.h"

// The platform's ReceiveMultiplexerImpl, from the platform folder the build puts on this
// library's private include path. It holds the registrations, the timers and the stop
// event and runs the platform's wait; what is the same on every platform is written here.
#include "ReceiveMultiplexerImpl.h"

void ReceiveMultiplexerImpl::RemoveSocketListener(UdpSocket* socket, PacketListener* listener) {
    const auto i = std::find(socketListeners_.begin(), socketListeners_.end(),
                             std::make_pair(listener, socket));
    KORVANE_ASSERT(i != socketListeners_.end());
    socketListeners_.erase(i);
}

ReceiveMultiplexer::ReceiveMultiplexer() : impl_(std::make_unique<ReceiveMultiplexerImpl>()) {}

ReceiveMultiplexer::~ReceiveMultiplexer() = default;

void ReceiveMultiplexer::AddSocketListener(UdpSocket* socket, PacketListener* listener) {
    impl_->AddSocketListener(socket, listener);
}

void ReceiveMultiplexer::RemoveSocketListener(UdpSocket* socket, PacketListener* listener) {
    impl_->RemoveSocketListener(socket, listener);
}

void ReceiveMultiplexer::AttachPeriodicTimerListener(std::int32_t initialDelayMs,
                                                     std::int32_t periodMs, TimerHandler* handler) {
    impl_->timerAttachments_.push_back(MakeTimerAttachment(initialDelayMs, periodMs, handler));
}

void ReceiveMultiplexer::AttachPeriodicTimerListener(std::int32_t periodMs, TimerHandler* handler) {
    AttachPeriodicTimerListener(periodMs, periodMs, handler);
}

void ReceiveMultiplexer::DetachPeriodicTimerListener(TimerHandler* handler) {
    RemoveTimerAttachments(impl_->timerAttachments_, handler);
}

// A stop made while no run was active is cleared here; RunUntilInterrupted clears it in
// its own place in the wiring of SIGINT.
void ReceiveMultiplexer::Run() {
    impl_->stopRequested_.store(false);
    impl_->RunWithStopCleared();
}

void ReceiveMultiplexer::Stop() noexcept {
    impl_->Stop();
}
