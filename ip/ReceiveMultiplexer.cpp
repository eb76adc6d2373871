#include "ip/ReceiveMultiplexer.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ip/NetworkUser.h"
#include "ip/detail/SocketPass.h"
#include "ip/detail/TimerQueue.h"
#include "osc/Assert.h"

// The platform half of the loop (StopEvent, WaitSet, MonotonicClock and SIGINT's action),
// from the platform folder the build puts on this library's private include path.
#include "LoopPlatform.h"

// A multiplexer's state and its run loop, the same on every platform.
class ReceiveMultiplexerImpl {
public:
    void AddSocketListener(UdpSocket* socket, PacketListener* listener);
    void RemoveSocketListener(UdpSocket* socket, PacketListener* listener);
    void AttachTimer(const TimerAttachment& attachment) { timerAttachments_.push_back(attachment); }
    void DetachTimer(TimerHandler* handler) { RemoveTimerAttachments(timerAttachments_, handler); }

    void Run();
    void RunUntilInterrupted();

    // Safe in a signal handler and from any thread: an atomic store and the stop event's
    // Signal. The flag is set first, so the woken loop finds it set.
    void Stop() noexcept {
        stopRequested_.store(true);
        stopEvent_.Signal();
    }

private:
    // The run proper; the caller has cleared stopRequested_.
    void RunWithStopCleared();

    NetworkUser networkUser_;  // first: held until the stop event and every list are gone
    // (listener, socket) in registration order; a pair's position is its socket's position
    // in a run's wait. Nothing here is owned.
    SocketListenerPairs socketListeners_;
    std::vector<TimerAttachment> timerAttachments_;
    // Written by Stop (also from the SIGINT handler) and cleared only when a run starts.
    std::atomic<bool> stopRequested_{false};
    StopEvent stopEvent_;  // outlives every run, so a late stop stays pending
};

static_assert(std::atomic<bool>::is_always_lock_free);

void ReceiveMultiplexerImpl::AddSocketListener(UdpSocket* socket, PacketListener* listener) {
    // A failed assertion reports this text, spacing and all.
    // clang-format off
    KORVANE_ASSERT(std::find( socketListeners_.begin(), socketListeners_.end(), std::make_pair(listener, socket) ) == socketListeners_.end());
    // clang-format on
    if (socketListeners_.size() >= WaitSet::kMaxSockets) {
        throw std::runtime_error("unable to attach more than " +
                                 std::to_string(WaitSet::kMaxSockets) + " udp sockets\n");
    }
    socketListeners_.emplace_back(listener, socket);
}

void ReceiveMultiplexerImpl::RemoveSocketListener(UdpSocket* socket, PacketListener* listener) {
    const auto i = std::find(socketListeners_.begin(), socketListeners_.end(),
                             std::make_pair(listener, socket));
    KORVANE_ASSERT(i != socketListeners_.end());
    socketListeners_.erase(i);
}

// A stop made while no run was active is cleared here; RunUntilInterrupted clears it in
// its own place in the wiring of SIGINT.
void ReceiveMultiplexerImpl::Run() {
    stopRequested_.store(false);
    RunWithStopCleared();
}

// Set-up makes everything a pass needs, so that a pass allocates nothing; the WaitSet and
// the buffer are given back on every way out, an exception from a callback included. Each
// pass is: the timeout from the timer queue, the wait, the stop test, the socket pass, the
// timer pass; both passes test the stop after every callback.
void ReceiveMultiplexerImpl::RunWithStopCleared() {
    WaitSet waitSet(socketListeners_, stopEvent_);
    const MonotonicClock clock;
    TimerQueue timers(timerAttachments_, clock.NowUs());
    const std::unique_ptr<char[]> buffer(new char[ReceiveMultiplexer::kReceiveBufferSize]);
    IpEndpoint remoteEndpoint;  // one for the run, written by every Receive

    while (!stopRequested_.load()) {
        const std::int64_t timeoutUs = timers.WaitTimeoutUs(clock.NowUs(), WaitSet::kMaxTimeoutUs);
        const std::size_t position = waitSet.Wait(timeoutUs);
        if (position == waitSet.StopPosition()) {
            // Only when the wait reports it: a stop left pending beside a ready socket is
            // reported by the next wait.
            stopEvent_.Reset();
        }
        if (stopRequested_.load()) {
            break;
        }
        if (position != WaitSet::kTimedOut) {
            ReadSocketsFrom(socketListeners_, position, buffer.get(),
                            ReceiveMultiplexer::kReceiveBufferSize, remoteEndpoint, stopRequested_);
        }
        timers.FireDueTimers(clock.NowUs(), stopRequested_);
    }
}

namespace {

// The multiplexer that SIGINT stops; null whenever no RunUntilInterrupted is active. The
// handler reads it, so it must be lock-free to be touched from a signal handler. The
// handler may run on any thread, concurrently with the loop (on Windows the C run time
// always calls it on a thread of its own): interruptHandlersActive_ lets
// RunUntilInterrupted wait, before it returns and its multiplexer may be destroyed, for a
// handler that has already read the pointer.
std::atomic<ReceiveMultiplexerImpl*> multiplexerInstanceToAbortWithSigInt_{nullptr};
std::atomic<int> interruptHandlersActive_{0};
static_assert(std::atomic<ReceiveMultiplexerImpl*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

extern "C" {
// Only async-signal-safe work: lock-free atomic operations, the stop event's Signal, and
// SIGINT's action put back to the default, so that a second Ctrl-C takes the default action
// while the run winds down.
static void InterruptSignalHandler(int) {
    interruptHandlersActive_.fetch_add(1);
    if (ReceiveMultiplexerImpl* const multiplexer = multiplexerInstanceToAbortWithSigInt_.load()) {
        multiplexer->Stop();
        RestoreDefaultInterruptAction();
    }
    interruptHandlersActive_.fetch_sub(1);
}
}

void ReceiveMultiplexerImpl::RunUntilInterrupted() {
    KORVANE_ASSERT(multiplexerInstanceToAbortWithSigInt_ == 0);
    // Cleared before the handler goes in, so a Ctrl-C from then on is never lost; Run would
    // clear it again after the handler had already set it.
    stopRequested_.store(false);
    multiplexerInstanceToAbortWithSigInt_.store(this);

    // Undone also when a listener or a timer handler throws: the default action back in
    // place before the pointer is cleared, so a handler that runs finds the pointer set.
    // A handler that read the pointer on another thread is waited for; one that starts
    // after the wait reads null (both sequentially consistent). A handler on this thread
    // interrupts the wait and ends before it goes on.
    struct InterruptScope {
        InterruptScope() = default;
        InterruptScope(const InterruptScope&) = delete;
        InterruptScope& operator=(const InterruptScope&) = delete;
        ~InterruptScope() {
            RestoreDefaultInterruptAction();
            multiplexerInstanceToAbortWithSigInt_.store(nullptr);
            while (interruptHandlersActive_.load() != 0) {
                std::this_thread::yield();
            }
        }
    } interruptScope;
    InstallInterruptHandler(&InterruptSignalHandler);

    RunWithStopCleared();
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
    impl_->AttachTimer(MakeTimerAttachment(initialDelayMs, periodMs, handler));
}

void ReceiveMultiplexer::AttachPeriodicTimerListener(std::int32_t periodMs, TimerHandler* handler) {
    AttachPeriodicTimerListener(periodMs, periodMs, handler);
}

void ReceiveMultiplexer::DetachPeriodicTimerListener(TimerHandler* handler) {
    impl_->DetachTimer(handler);
}

void ReceiveMultiplexer::Run() {
    impl_->Run();
}

void ReceiveMultiplexer::Stop() noexcept {
    impl_->Stop();
}

void ReceiveMultiplexer::RunUntilInterrupted() {
    impl_->RunUntilInterrupted();
}
