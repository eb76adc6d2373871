#pragma once

#include <poll.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/UdpSocket.h"

#include "ip/detail/SocketListenerPairs.h"

#include "StreamPoller.h"

namespace korvane::detail {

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
    StopEvent();  // throws NetworkException "unable to create stop event\n"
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
// status flags it had. Neither throws but for std::bad_alloc when it is built.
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

    // streams, when not null, is watched too, after the stop event (StreamsReady).
    WaitSet(const SocketListenerPairs& socketListeners, const StopEvent& stopEvent,
            const StreamPoller* streams = nullptr);
    ~WaitSet();

    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    // The sockets watched, at positions 0 to SocketCount() - 1.
    std::size_t SocketCount() const noexcept {
        return savedFlags_.size();
    }
    // The stop event's position, one past the last socket.
    std::size_t StopPosition() const noexcept {
        return SocketCount();
    }

    // Stops watching the socket at position (below SocketCount()); those after it move one
    // position down. The socket gets its flags back at once, unless another position
    // watches it too: that one keeps it non-blocking, and gives the flags back at the end.
    void Remove(std::size_t position) noexcept;

    // Waits until a socket or the stop event is ready, or for timeoutUs microseconds at
    // most (negative: no timeout; ppoll() on Linux, elsewhere poll() with the timeout
    // rounded up to whole milliseconds; a timeout beyond what the call takes is cut to
    // that). Returns the lowest ready position, or kTimedOut.
    // Throws NetworkException "unable to wait for socket events\n", with the system's code,
    // when the wait fails for another reason than a signal.
    std::size_t Wait(std::int64_t timeoutUs);
    // Whether the last Wait found the stream sockets ready.
    bool StreamsReady() const noexcept {
        return pollFds_.size() > SocketCount() + 1 && pollFds_.back().revents != 0;
    }

private:
    std::vector<pollfd> pollFds_;
    // Per socket position: the flags it had when that position armed it, -1 when they could
    // not be read (the socket is untouched). Of a socket at several positions the first
    // saved its own flags, the later ones the armed flags.
    std::vector<int> savedFlags_;
};

// The loop's clock: CLOCK_MONOTONIC in microseconds, which does not jump with the wall
// clock and does not wrap (the conversion is clamped all the same).
class MonotonicClock {
public:
    MonotonicClock() noexcept = default;
    std::int64_t NowUs() const noexcept;
};

// SIGINT's action: the handler of RunUntilInterrupted, or the default one. Both may be
// called from a signal handler (sigaction() is async-signal-safe).
void InstallInterruptHandler(void (*handler)(int)) noexcept;
void RestoreDefaultInterruptAction() noexcept;

}  // namespace korvane::detail
