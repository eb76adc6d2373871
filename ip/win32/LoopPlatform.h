#pragma once

// winsock2.h comes before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/UdpSocket.h"

#include "ip/detail/SocketListenerPairs.h"

#include "StreamPoller.h"

namespace korvane::detail {

// The Windows half of the receive loop: the pieces ip/ReceiveMultiplexer.cpp builds its run
// from. The POSIX half in ip/posix/LoopPlatform.h has the same classes and members.

// The loop's stop event: an auto-reset event, so the wait that reports it has already
// reset it by the time the loop calls Reset, as it does on every platform. Signal is
// SetEvent, safe in the SIGINT handler (which the C run time calls on a thread of its own)
// and from any thread.
class StopEvent {
public:
    StopEvent();  // throws NetworkException "unable to create stop event\n"
    ~StopEvent();

    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    void Signal() noexcept;
    void Reset() noexcept;

    HANDLE WaitHandle() const noexcept { return event_; }

private:
    HANDLE event_;
};

// One run's wait over the registered sockets (in registration order) and the stop event
// (last). Building it gives every socket an event of its own and arms the socket to it
// (WSAEventSelect with FD_READ, which also makes it non-blocking); destroying it disarms
// every socket, closes its event and makes it blocking again. A failed build gives back
// what it took before it throws.
class WaitSet {
public:
    // What Wait returns when the timeout passed.
    static constexpr std::size_t kTimedOut = std::numeric_limits<std::size_t>::max();
    // WaitForMultipleObjects takes at most 64 handles, and the stop event is one of them.
    static constexpr std::size_t kMaxSockets = MAXIMUM_WAIT_OBJECTS - 1;
    // The longest finite wait, well below INFINITE; a longer timeout just waits again.
    static constexpr std::int64_t kMaxTimeoutUs = std::int64_t{0x7FFFFFFF} * 1000;

    // Throws NetworkException "unable to create udp socket event\n". streams, when not null,
    // is watched too, after the stop event (StreamsReady).
    WaitSet(const SocketListenerPairs& socketListeners, const StopEvent& stopEvent,
            const StreamPoller* streams = nullptr);
    ~WaitSet();

    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    // The sockets watched, at positions 0 to SocketCount() - 1.
    std::size_t SocketCount() const noexcept { return sockets_.size(); }
    // The stop event's position, one past the last socket.
    std::size_t StopPosition() const noexcept { return SocketCount(); }

    // Stops watching the socket at position (below SocketCount()) and closes its event;
    // those after it move one position down. The socket is disarmed and blocking again at
    // once, unless another position watches it too: then it stays armed, to that
    // position's event.
    void Remove(std::size_t position) noexcept;

    // The system timer's period the set asks for while it waits with a timeout, where the
    // system has no high-resolution waitable timer.
    static constexpr UINT kTimerPeriodMs = 1;

    // Waits until a socket or the stop event is signalled, or for timeoutUs microseconds
    // at most, rounded up to whole milliseconds and cut to kMaxTimeoutUs (negative: no
    // timeout). A plain wait with a timeout wakes at the system timer's ticks, by default
    // some 15.6 ms apart; the set makes a timer fire within a millisecond of its time in one
    // of two ways, chosen when it is built:
    // - With the system's high-resolution waitable timer (UsesWaitableTimer), each wait with
    //   a timeout arms it for the exact due time and waits alertably: its completion routine
    //   ends the wait (WAIT_IO_COMPLETION), which counts as a timeout. The timer is no handle
    //   of the wait, so the wait keeps room for kMaxSockets sockets. The wait's own timeout
    //   stays as the backstop; a timer that cannot be armed leaves that wait to it.
    // - Otherwise, from the first wait with a timeout on, the set raises the timer's
    //   resolution to kTimerPeriodMs (timeBeginPeriod), and restores it at the first wait
    //   without a timeout and when it is destroyed, so that the system keeps its coarse
    //   ticks while nothing is due. Should the system refuse, the set's waits go on at the
    //   coarse resolution.
    // Returns the lowest signalled position, or kTimedOut. Throws NetworkException "unable to
    // wait for socket events\n" when the wait fails (with the system's code) or gives a result
    // that is no position of this set (with an empty code).
    std::size_t Wait(std::int64_t timeoutUs);
    // Whether the stream sockets' event was signalled when the last Wait returned.
    bool StreamsReady() const noexcept { return streamsReady_; }

    // Whether the set waits with the high-resolution waitable timer (else it raises the
    // timer's resolution).
    bool UsesWaitableTimer() const noexcept { return timer_ != nullptr; }
    // Whether the timer's resolution is raised by this set.
    bool TimerPeriodRaised() const noexcept { return periodRaised_; }

private:
    void Disarm() noexcept;
    void RestoreTimerPeriod() noexcept;
    void CloseTimer() noexcept;

    // Armed, in registration order. A socket at several positions is armed to the event of
    // the last of them (each WSAEventSelect replaces the one before).
    std::vector<SOCKET> sockets_;
    // Each armed socket's event, in the same order, then the stop event, then the streams'.
    std::vector<HANDLE> handles_;
    HANDLE streams_ = nullptr;
    bool streamsReady_ = false;
    HANDLE timer_ = nullptr;  // the high-resolution waitable timer, owned; null: none
    bool periodRaised_ = false;
    bool periodRefused_ = false;
};

// The loop's clock: the performance counter in microseconds, which does not wrap (the
// conversion is clamped all the same).
class MonotonicClock {
public:
    MonotonicClock() noexcept;
    std::int64_t NowUs() const noexcept;

private:
    std::int64_t frequency_;  // counts per second, fixed at boot
};

// SIGINT's action: the handler of RunUntilInterrupted, or the default one. Both may be
// called from the handler.
void InstallInterruptHandler(void (*handler)(int)) noexcept;
void RestoreDefaultInterruptAction() noexcept;

}  // namespace korvane::detail
