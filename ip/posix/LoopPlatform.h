#pragma once

#include <poll.h>
#ifdef __linux__
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#endif

#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/UdpSocket.h"

#include "ip/detail/SocketListenerPairs.h"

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

    WaitSet(const SocketListenerPairs& socketListeners, const StopEvent& stopEvent);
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

private:
    std::vector<pollfd> pollFds_;
    // Per socket position: the flags it had when that position armed it, -1 when they could
    // not be read (the socket is untouched). Of a socket at several positions the first
    // saved its own flags, the later ones the armed flags.
    std::vector<int> savedFlags_;
};

// Room for the datagrams one pass reads from one socket: Slots() slots of SlotBytes() bytes,
// each with its datagram's size and sender. Made only when the loop's settings change and
// kept across runs, since what a stopped pass leaves in it is delivered by the next run.
class ReceiveBatch {
public:
    ReceiveBatch(std::size_t slots, std::int32_t slotBytes);  // slots >= 1, slotBytes >= 1
    ~ReceiveBatch();

    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    std::size_t Slots() const noexcept { return sizes_.size(); }
    std::int32_t SlotBytes() const noexcept { return slotBytes_; }

    // Reads what the (non-blocking) socket has waiting, until it has no more or Slots()
    // reads were made, and returns how many slots it filled, from slot 0: recvmmsg on
    // Linux when there is more than one slot, else one read after another. A filled slot
    // whose Size() is 0 held an empty datagram or one longer than SlotBytes(), which was
    // discarded whole and added to tooLong; skip it. Throws nothing.
    std::size_t Read(UdpSocket& socket, std::uint64_t& tooLong) noexcept;

    const char* Data(std::size_t slot) const noexcept {
        return storage_.get() + slot * static_cast<std::size_t>(slotBytes_);
    }
    std::int32_t Size(std::size_t slot) const noexcept { return sizes_[slot]; }
    const IpEndpoint& Sender(std::size_t slot) const noexcept { return senders_[slot]; }

private:
    std::int32_t slotBytes_;
    std::unique_ptr<char[]> storage_;
    std::vector<std::int32_t> sizes_;
    std::vector<IpEndpoint> senders_;
#ifdef __linux__
    // recvmmsg's records, one per slot, pointing into storage_ and addresses_.
    std::vector<mmsghdr> messages_;
    std::vector<iovec> parts_;
    std::vector<sockaddr_in> addresses_;
#endif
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
