#pragma once

#include <poll.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "ip/detail/SocketPass.h"

// The POSIX half of the receive loop: the pieces ip/ReceiveMultiplexer.cpp builds its run
// from. The Windows half in ip/win32/LoopPlatform.h has the same classes and members.

// The loop's stop event: a self-pipe that behaves like an auto-reset event. Signal writes
// one byte and may be called from a signal handler (write() is async-signal-safe) or from
// any thread; the wait watches WaitHandle(), and Reset() drains every byte, so any number
// of signals before a wait count as one. Both ends are non-blocking, so a Signal on a full
// pipe (already signalled) and a Reset on an empty one return at once, and close-on-exec,
// so programs the owner starts do not inherit them.
class StopEvent {
public:
    StopEvent();  // throws std::runtime_error "unable to create stop event\n"
    ~StopEvent();

    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    void Signal() noexcept;
    void Reset() noexcept;

    int WaitHandle() const noexcept { return readFd_; }

private:
    int readFd_;
    int writeFd_;
};

// One run's wait over the registered sockets (in registration order) and the stop event
// (last). Building it switches every socket to non-blocking, so that the socket pass can
// read a socket with nothing waiting; destroying it gives every socket back the file
// status flags it had. Neither throws.
class WaitSet {
public:
    // What Wait returns when the timeout passed (or a signal interrupted the wait).
    static constexpr std::size_t kTimedOut = std::numeric_limits<std::size_t>::max();
    // poll() has no limit of its own; the process's descriptor limit is the real one. (One
    // below kTimedOut, so that no stop position can be mistaken for it.)
    static constexpr std::size_t kMaxSockets = std::numeric_limits<std::size_t>::max() - 1;
#ifdef __linux__
    static constexpr std::int64_t kMaxTimeoutUs = std::numeric_limits<std::int64_t>::max();
#else
    static constexpr std::int64_t kMaxTimeoutUs = std::int64_t{INT_MAX} * 1000;
#endif

    WaitSet(const SocketListenerPairs& socketListeners, const StopEvent& stopEvent);
    ~WaitSet();

    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    // The stop event's position, one past the last socket.
    std::size_t StopPosition() const noexcept {
        return pollFds_.size() - 1;
    }

    // Waits until a socket or the stop event is ready, or for timeoutUs microseconds at
    // most (negative: no timeout; ppoll() on Linux, elsewhere poll() with the timeout
    // rounded up to whole milliseconds). Returns the lowest ready position, or kTimedOut.
    // Throws std::runtime_error "unable to wait for socket events\n" when the wait fails
    // for another reason than a signal.
    std::size_t Wait(std::int64_t timeoutUs);

private:
    std::vector<pollfd> pollFds_;
    std::vector<int> savedFlags_;  // -1: the flags could not be read, the socket is untouched
};

// The loop's clock: CLOCK_MONOTONIC in microseconds, which does not jump with the wall
// clock and does not wrap.
class MonotonicClock {
public:
    MonotonicClock() noexcept = default;
    std::int64_t NowUs() const noexcept;
};

// SIGINT's action: the handler of RunUntilInterrupted, or the default one. Both may be
// called from a signal handler (sigaction() is async-signal-safe).
void InstallInterruptHandler(void (*handler)(int)) noexcept;
void RestoreDefaultInterruptAction() noexcept;
