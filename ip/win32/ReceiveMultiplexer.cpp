#include "ip/win32/ReceiveMultiplexerImpl.h"

#include <winsock2.h>

#include <windows.h>

#include <mmsystem.h>  // timeGetTime

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ip/ReceiveMultiplexer.h"
#include "ip/detail/SocketPass.h"
#include "ip/detail/TimerQueue.h"
#include "ip/win32/LoopPlatform.h"
#include "ip/win32/UdpSocketImpl.h"
#include "osc/Assert.h"

namespace {

LoopPlatformCalls loopCalls_ = DefaultLoopPlatformCalls();

// WaitForMultipleObjects takes at most 64 handles, and the stop event is always one of them.
constexpr std::size_t kMaxSockets = MAXIMUM_WAIT_OBJECTS - 1;

// The longest finite wait. Kept below 2^31 ms so that the clock is read at least twice per
// wrap of timeGetTime's 32-bit count, which TickClock needs to see every wrap.
constexpr std::int64_t kMaxWaitTimeoutMs = 0x7FFFFFFF;

// timeGetTime counts milliseconds in 32 bits and wraps after about 49.7 days. Extended to
// 64 bits here, timer due times never wrap. Each reading must follow the previous one by
// less than 2^32 ms, which the capped wait timeout guarantees while timers exist.
class TickClock {
public:
    TickClock() noexcept : last_(loopCalls_.tickCount()) {}

    std::int64_t NowMs() noexcept {
        const DWORD ticks = loopCalls_.tickCount();
        if (ticks < last_) {
            wraps_ += std::int64_t{1} << 32;
        }
        last_ = ticks;
        return wraps_ + ticks;
    }

private:
    DWORD last_;
    std::int64_t wraps_ = 0;
};

// What one run takes from the system: an event per registered socket, with the socket
// armed to it (WSAEventSelect makes the socket non-blocking). Given back on every way out of
// Run, a failed set-up included: disarmed, event closed, blocking again.
class ArmedSockets {
public:
    explicit ArmedSockets(std::size_t count) {
        sockets_.reserve(count);
        events_.reserve(count);
    }

    ~ArmedSockets() {
        for (std::size_t i = 0; i < sockets_.size(); ++i) {
            WSAEventSelect(sockets_[i], events_[i], 0);
            CloseHandle(events_[i]);
            u_long nonBlockingMode = 0;
            ioctlsocket(sockets_[i], FIONBIO, &nonBlockingMode);
        }
    }

    ArmedSockets(const ArmedSockets&) = delete;
    ArmedSockets& operator=(const ArmedSockets&) = delete;

    // Appends the socket's event to waitList.
    void Arm(SOCKET socket, std::vector<HANDLE>& waitList) {
        // Auto-reset: the wait that reports the event also resets it.
        const HANDLE event = loopCalls_.createEvent(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) {
            throw std::runtime_error("unable to create udp socket event\n");
        }
        sockets_.push_back(socket);
        events_.push_back(event);
        WSAEventSelect(socket, event, FD_READ);
        waitList.push_back(event);
    }

private:
    std::vector<SOCKET> sockets_;
    std::vector<HANDLE> events_;
};

}  // namespace

ReceiveMultiplexerImpl::ReceiveMultiplexerImpl()
    : stopEvent_(loopCalls_.createEvent(nullptr, FALSE, FALSE, nullptr)) {
    // The unwinding gives back networkUser_'s use.
    if (stopEvent_ == nullptr) {
        throw std::runtime_error("unable to create receive multiplexer stop event\n");
    }
}

ReceiveMultiplexerImpl::~ReceiveMultiplexerImpl() {
    CloseHandle(stopEvent_);
}

void ReceiveMultiplexerImpl::AddSocketListener(UdpSocket* socket, PacketListener* listener) {
    // The condition is written out as the assertion's message gives it.
    // clang-format off
    KORVANE_ASSERT(std::find( socketListeners_.begin(), socketListeners_.end(), std::make_pair(listener, socket) ) == socketListeners_.end());
    // clang-format on
    if (socketListeners_.size() >= kMaxSockets) {
        throw std::runtime_error("unable to attach more than 63 udp sockets\n");
    }
    socketListeners_.emplace_back(listener, socket);
}

void ReceiveMultiplexerImpl::RunWithStopCleared() {
    const std::size_t socketCount = socketListeners_.size();
    std::vector<HANDLE> waitList;
    waitList.reserve(socketCount + 1);
    ArmedSockets armed(socketCount);
    for (const auto& pair : socketListeners_) {
        armed.Arm(PlatformSocket(pair.second), waitList);
    }
    waitList.push_back(stopEvent_);
    const DWORD handleCount = static_cast<DWORD>(waitList.size());

    TickClock clock;
    TimerQueue timers(timerAttachments_, clock.NowMs());
    const std::unique_ptr<char[]> buffer(new char[ReceiveMultiplexer::kReceiveBufferSize]);
    IpEndpoint remoteEndpoint;

    while (!stopRequested_.load()) {
        const std::int64_t timeoutMs = timers.WaitTimeoutMs(clock.NowMs(), kMaxWaitTimeoutMs);
        const DWORD timeout =
            timeoutMs == TimerQueue::kNoTimeout ? INFINITE : static_cast<DWORD>(timeoutMs);
        const DWORD result =
            loopCalls_.waitForMultipleObjects(handleCount, waitList.data(), FALSE, timeout);
        if (stopRequested_.load()) {
            break;
        }
        if (result != WAIT_TIMEOUT) {
            // Anything but a registered position is a wait that failed (WAIT_FAILED, or an
            // abandoned-mutex result that none of our handles can give); waiting again
            // would fail again at once, for ever.
            const DWORD position = result - WAIT_OBJECT_0;
            if (position >= handleCount) {
                throw std::runtime_error("unable to wait for udp sockets\n");
            }
            // The wait reports the lowest signalled position, as the socket pass needs.
            ReadSocketsFrom(socketListeners_, position, buffer.get(),
                            ReceiveMultiplexer::kReceiveBufferSize, remoteEndpoint, stopRequested_);
        }
        timers.FireDueTimers(clock.NowMs(), stopRequested_);
    }
}

namespace {

// The multiplexer that SIGINT stops, set only while a RunUntilInterrupted is active. The C
// run time calls the handler on a thread of its own, so the pointer is a lock-free atomic,
// and interruptHandlersActive_ lets RunUntilInterrupted wait, before it returns and its
// multiplexer may be destroyed, for a handler that has already read the pointer.
std::atomic<ReceiveMultiplexerImpl*> multiplexerInstanceToAbortWithSigInt_{nullptr};
std::atomic<int> interruptHandlersActive_{0};
static_assert(std::atomic<ReceiveMultiplexerImpl*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

void InterruptSignalHandler(int) {
    interruptHandlersActive_.fetch_add(1);
    if (ReceiveMultiplexerImpl* multiplexer = multiplexerInstanceToAbortWithSigInt_.load()) {
        multiplexer->Stop();
    }
    // A further Ctrl-C before RunUntilInterrupted has finished ends the process the default way.
    std::signal(SIGINT, SIG_DFL);
    interruptHandlersActive_.fetch_sub(1);
}

// Ends the interrupt wiring on every way out of RunUntilInterrupted. The pointer is cleared
// after the default action is back; a handler that read it before then is waited for. Both
// are sequentially consistent: a handler that starts after the wait reads null.
class InterruptWiring {
public:
    // Only the loop's thread sets or clears the pointer; the handler only reads it.
    explicit InterruptWiring(ReceiveMultiplexerImpl* multiplexer) {
        KORVANE_ASSERT(multiplexerInstanceToAbortWithSigInt_ == 0);
        multiplexerInstanceToAbortWithSigInt_.store(multiplexer);
        // Cleared before the handler goes in, so a Ctrl-C from then on is never lost; the
        // run would clear it again after the handler had already set it.
        multiplexer->stopRequested_.store(false);
        std::signal(SIGINT, &InterruptSignalHandler);
    }

    ~InterruptWiring() {
        std::signal(SIGINT, SIG_DFL);
        multiplexerInstanceToAbortWithSigInt_.store(nullptr);
        while (interruptHandlersActive_.load() != 0) {
            SwitchToThread();
        }
    }

    InterruptWiring(const InterruptWiring&) = delete;
    InterruptWiring& operator=(const InterruptWiring&) = delete;
};

}  // namespace

LoopPlatformCalls DefaultLoopPlatformCalls() noexcept {
    return LoopPlatformCalls{&CreateEventA, &WaitForMultipleObjects, &timeGetTime};
}

LoopPlatformCalls SetLoopPlatformCalls(const LoopPlatformCalls& calls) noexcept {
    return std::exchange(loopCalls_, calls);
}

void ReceiveMultiplexer::RunUntilInterrupted() {
    const InterruptWiring wiring(impl_.get());
    impl_->RunWithStopCleared();
}
