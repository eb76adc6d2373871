#include "ip/posix/ReceiveMultiplexerImpl.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ip/ReceiveMultiplexer.h"
#include "ip/detail/SocketPass.h"
#include "ip/detail/TimerQueue.h"
#include "ip/posix/MonotonicClock.h"
#include "ip/posix/StopPipe.h"
#include "ip/posix/UdpSocketImpl.h"
#include "osc/Assert.h"

namespace {

// The multiplexer that SIGINT stops; null whenever no RunUntilInterrupted is active. The
// handler reads it, so it must be lock-free to be touched from a signal handler. In a
// program with several threads the handler may run on any of them, concurrently with the
// loop: interruptHandlersActive_ lets RunUntilInterrupted wait, before it returns and its
// multiplexer may be destroyed, for a handler that has already read the pointer.
std::atomic<ReceiveMultiplexer*> multiplexerInstanceToAbortWithSigInt_{nullptr};
std::atomic<int> interruptHandlersActive_{0};
static_assert(std::atomic<ReceiveMultiplexer*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void SetSigIntAction(void (*handler)(int)) noexcept {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: a Ctrl-C does not fail a blocking call that a callback makes (a write of
    // its output to a full pipe, say), which would lose that output. The wait still wakes:
    // Stop makes the stop pipe readable, and poll() is not restarted on Linux anyway.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

extern "C" {
// Only async-signal-safe work: lock-free atomic operations, a write() in Stop, and
// sigaction(), so that a second Ctrl-C takes the default action while the run winds down.
static void InterruptSignalHandler(int) {
    interruptHandlersActive_.fetch_add(1);
    if (ReceiveMultiplexer* const multiplexer = multiplexerInstanceToAbortWithSigInt_.load()) {
        multiplexer->Stop();
        SetSigIntAction(SIG_DFL);
    }
    interruptHandlersActive_.fetch_sub(1);
}
}

void ReceiveMultiplexerImpl::AddSocketListener(UdpSocket* socket, PacketListener* listener) {
    // A failed assertion reports this text, spacing and all.
    // clang-format off
    KORVANE_ASSERT(std::find( socketListeners_.begin(), socketListeners_.end(), std::make_pair(listener, socket) ) == socketListeners_.end());
    // clang-format on
    socketListeners_.emplace_back(listener, socket);
}

// What one run makes: the poll list (the sockets in registration order, the stop event
// last), the receive buffer, and the sockets switched to non-blocking. The destructor
// gives every socket back the file status flags it had, whichever way the run ends.
class ReceiveMultiplexerImpl::ArmedRun {
public:
    static constexpr std::size_t kTimedOut = static_cast<std::size_t>(-1);

    ArmedRun(const std::vector<SocketListener>& socketListeners, int stopFd)
        : pollFds_(socketListeners.size() + 1),
          savedFlags_(socketListeners.size(), -1),
          buffer_(new char[ReceiveMultiplexer::kReceiveBufferSize]) {
        // Nothing below throws: once a socket is switched, the destructor will run.
        for (std::size_t i = 0; i < socketListeners.size(); ++i) {
            const int fd = socketListeners[i].second->impl_->socket_;
            pollFds_[i] = pollfd{fd, POLLIN, 0};
            savedFlags_[i] = ::fcntl(fd, F_GETFL);
            if (savedFlags_[i] != -1) {
                ::fcntl(fd, F_SETFL, savedFlags_[i] | O_NONBLOCK);
            }
        }
        pollFds_.back() = pollfd{stopFd, POLLIN, 0};
    }

    // In reverse: a socket registered in two pairs saved its own flags first and the
    // armed ones second, so the first pair's restore must come last.
    ~ArmedRun() {
        for (std::size_t i = savedFlags_.size(); i-- > 0;) {
            if (savedFlags_[i] != -1) {
                ::fcntl(pollFds_[i].fd, F_SETFL, savedFlags_[i]);
            }
        }
    }

    ArmedRun(const ArmedRun&) = delete;
    ArmedRun& operator=(const ArmedRun&) = delete;

    // Waits for any entry or the timeout (negative: none) and gives the lowest signalled
    // position, or kTimedOut also when a signal interrupted the wait. The stop event is
    // drained only when it is the position reported, as an auto-reset event would be: a
    // signal left pending beside a ready socket is reported by the next wait.
    std::size_t Wait(int timeoutMs, StopPipe& stopEvent) {
        const int ready = ::poll(pollFds_.data(), pollFds_.size(), timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                return kTimedOut;
            }
            throw std::runtime_error("unable to wait for socket events\n");
        }
        if (ready == 0) {
            return kTimedOut;
        }
        std::size_t position = 0;
        while (pollFds_[position].revents == 0) {
            ++position;
        }
        if (position == pollFds_.size() - 1) {
            stopEvent.Reset();
        }
        return position;
    }

    char* Buffer() noexcept { return buffer_.get(); }

private:
    std::vector<pollfd> pollFds_;
    std::vector<int> savedFlags_;  // -1: the flags could not be read, the socket is untouched
    std::unique_ptr<char[]> buffer_;
};

void ReceiveMultiplexerImpl::RunWithStopCleared() {
    ArmedRun run(socketListeners_, stopEvent_.ReadFd());
    TimerQueue timers(timerAttachments_, MonotonicMilliseconds());
    IpEndpoint remoteEndpoint;  // one for the run, written by every Receive

    while (!stopRequested_.load()) {
        // poll() takes an int: a longer timeout just means one more, harmless, wait.
        const std::int64_t timeoutMs = timers.WaitTimeoutMs(MonotonicMilliseconds(), INT_MAX);
        const std::size_t signalled = run.Wait(static_cast<int>(timeoutMs), stopEvent_);
        if (stopRequested_.load()) {
            break;
        }
        if (signalled != ArmedRun::kTimedOut) {
            ReadSocketsFrom(socketListeners_, signalled, run.Buffer(),
                            ReceiveMultiplexer::kReceiveBufferSize, remoteEndpoint, stopRequested_);
        }
        timers.FireDueTimers(MonotonicMilliseconds(), stopRequested_);
    }
}

void ReceiveMultiplexer::RunUntilInterrupted() {
    KORVANE_ASSERT(multiplexerInstanceToAbortWithSigInt_ == 0);
    // Cleared before the handler goes in, so a Ctrl-C from then on is never lost; Run would
    // clear it again after the handler had already set it.
    impl_->stopRequested_.store(false);
    multiplexerInstanceToAbortWithSigInt_.store(this);

    // Undone also when a listener or a timer handler throws: the default action back in
    // place before the pointer is cleared, so a handler that runs finds the pointer set.
    // A handler that read the pointer on another thread is waited for; one that starts
    // after the wait reads null (both sequentially consistent). A handler on this thread
    // interrupts the wait and ends before it goes on.
    struct InterruptScope {
        ~InterruptScope() {
            SetSigIntAction(SIG_DFL);
            multiplexerInstanceToAbortWithSigInt_.store(nullptr);
            while (interruptHandlersActive_.load() != 0) {
                ::sched_yield();
            }
        }
    } interruptScope;
    SetSigIntAction(InterruptSignalHandler);

    impl_->RunWithStopCleared();
}
