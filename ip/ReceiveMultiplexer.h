#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "ip/Export.h"
#include "ip/PacketListener.h"
#include "ip/Scheduler.h"
#include "ip/TimerHandler.h"
#include "ip/UdpSocket.h"
#include "ip/detail/CallableTimer.h"

class ReceiveMultiplexerImpl;
class TcpListeningSocket;
class TcpClientSocket;

// The receiving side's event loop: one wait of the platform covers every registered
// socket, the next due timer and the stop request. Each datagram goes to the listener
// registered with its socket. Owns its stop event, its receive buffers and its one-shot
// timers' storage; never the sockets, listeners or handlers.
//
// Changes while Run is active (from inside its callbacks), and likewise between Open and
// Close, where a change made between two steps counts as made inside the later one:
// - A registration added is served from the next pass: the wait is built again before it,
//   and the socket is non-blocking, and gets its mode back, like the others.
// - A registration removed, and a periodic timer detached, take effect at once: once the
//   call returns no callback reaches that listener or handler (its owner may delete it,
//   and close the socket), a datagram read for the pair and not yet delivered is
//   discarded, and the other sockets keep their turn in the pass.
// - A periodic timer attached, and the receive settings, take effect at the next Run (or
//   Open).
// - One-shot timers (the Scheduler side) take effect at once.
//
// One pass of a run: the idle callback, the wait, the socket pass, the timer pass.
// - The socket pass reads, from each ready socket in registration order, up to
//   ReceiveBatchSize() datagrams (until the socket has no more) and hands them to its
//   listener in the order they arrived. The default batch of 1 reads one datagram per
//   socket per pass.
// - The timer pass fires the periodic timers that are due, then the one-shot timers that
//   are due, each kind in due order.
// - The stop request is tested after every callback. A stop from a listener ends the
//   socket pass (the timer pass still runs, and at most one timer fires); from a timer or
//   the idle callback it ends the run.
// A datagram read from the system is never lost: what a stop, or a listener that throws,
// leaves undelivered of a batch is delivered first by the next Run. Removing that socket's
// registration, or destroying the multiplexer, discards it.
//
// Threads: nothing here is locked. Every call but Stop and Wake is made from one thread at
// a time, and while Run is active (or the multiplexer is open) only from the thread that
// runs it or steps it: from its callbacks, which run on that thread, or, between steps,
// from the stepping thread. Stop and Wake may be called from any thread and from a signal
// handler, for as long as the multiplexer exists. A callback may call anything here but
// Run, RunUntilInterrupted, Open, Step and Close (asserted).
//
// Failures: the transport's own failures are NetworkException (a std::runtime_error, see
// ip/NetworkException.h) with the texts below and the system's error code. Besides them,
// every call that is not noexcept may throw std::bad_alloc. Misuse that only a wrong caller
// can cause is an assertion failure, which ends the program.
class KORVANE_IP_API ReceiveMultiplexer : public Scheduler {
public:
    // The receive buffer size a multiplexer starts with: the largest datagram delivered.
    static constexpr std::int32_t kReceiveBufferSize = 4098;
    // The largest receive buffer size: the largest UDP payload over IPv4.
    static constexpr std::int32_t kMaxReceiveBufferSize = 65507;
    // The most datagrams read from one socket in one pass (Linux's cap for one recvmmsg).
    static constexpr std::int32_t kMaxReceiveBatchSize = 1024;
    // The one-shot timers that may be pending at once, until SetTimerCapacity.
    static constexpr std::size_t kDefaultTimerCapacity = 64;

    // Throws NetworkException "unable to create stop event\n".
    ReceiveMultiplexer();
    // Not while Run is active or inside a step, nor while another thread may still call
    // Stop or Wake. While open it closes first, so the registered sockets must still exist.
    ~ReceiveMultiplexer() override;

    // Precondition: the pair is not registered yet (asserted). On Windows, where one wait
    // takes at most 63 sockets, a 64th registration throws std::runtime_error
    // "unable to attach more than 63 udp sockets\n".
    void AddSocketListener(UdpSocket* socket, PacketListener* listener);
    // Precondition: the pair is registered (asserted). Discards what was read for this pair
    // and not delivered (by a stopped run, or in the pass that is running). Throws nothing.
    void RemoveSocketListener(UdpSocket* socket, PacketListener* listener);

    // Stream sockets (ip/TcpSocket.h), served beside the UDP sockets: every frame of every
    // connection goes to listener, in the socket pass after the UDP sockets, each ready
    // connection read a few times per pass at most. A socket is registered with one loop
    // and one listener at a time (asserted); a registration takes effect at once, also
    // during a run (connections accepted join the wait from the next pass), and a removal
    // at once too. Without this the multiplexer makes no stream wait at all; the first
    // registration makes it (throws NetworkException "unable to create stream wait\n").
    // A stop leaves what was read and not delivered for the next run, as for datagrams.
    // All stream sockets and their connections share one handle of the wait, so they do not
    // count against the bound of UDP sockets on Windows; StreamWaitHandle gives it to another
    // event loop. Frames that the callbacks queue are written at the end of their pass (and
    // before the loop's next wait); what a connection does not take then is written when it
    // becomes writable, which the stream handle reports too.
    void AddSocketListener(TcpListeningSocket* socket, PacketListener* listener);
    void AddSocketListener(TcpClientSocket* socket, PacketListener* listener);
    void RemoveSocketListener(TcpListeningSocket* socket, PacketListener* listener);
    void RemoveSocketListener(TcpClientSocket* socket, PacketListener* listener);

    // Up to datagrams (1 to kMaxReceiveBatchSize, else std::invalid_argument) read from each
    // ready socket in one pass: with recvmmsg on Linux, elsewhere one non-blocking read
    // after another. Takes effect at the next Run. The batch's buffers take datagrams times
    // ReceiveBufferSize() bytes, allocated when a run starts after a change.
    void SetReceiveBatchSize(std::int32_t datagrams);
    std::int32_t ReceiveBatchSize() const noexcept;

    // The longest datagram delivered, 1 to kMaxReceiveBufferSize bytes (else
    // std::invalid_argument); a longer one is discarded whole, never delivered cut short,
    // and counted in OversizedDatagramCount(). Takes effect at the next Run.
    void SetReceiveBufferSize(std::int32_t bytes);
    std::int32_t ReceiveBufferSize() const noexcept;

    // Datagrams discarded because they were longer than the receive buffer, since
    // construction.
    std::uint64_t OversizedDatagramCount() const noexcept;

    // Called on the loop's thread just before every wait, once per pass: the place to flush
    // output that the callbacks of the pass produced. It makes no system call of its own.
    // What it throws leaves Run. An empty function removes it. Not from inside the idle
    // callback itself (asserted).
    void SetIdleCallback(std::function<void()> callback);

    // A timer first due initialDelayMs after Run starts, then every periodMs on that grid.
    // Takes effect at the next Run. Throws std::invalid_argument for a period of 0 or less;
    // handler must not be null (asserted).
    void AttachPeriodicTimerListener(std::int32_t initialDelayMs, std::int32_t periodMs,
                                     TimerHandler* handler);
    void AttachPeriodicTimerListener(std::int32_t periodMs, TimerHandler* handler);
    // The same with std::chrono durations (std::chrono::seconds(1), 250ms): any unit that
    // converts to whole milliseconds without loss. One whose milliseconds do not fit an
    // int32 (about 24.8 days) throws std::invalid_argument, as a period of 0 or less does.
    void AttachPeriodicTimerListener(std::chrono::milliseconds initialDelay,
                                     std::chrono::milliseconds period, TimerHandler* handler) {
        AttachPeriodicTimerListener(TimerMilliseconds(initialDelay), TimerMilliseconds(period),
                                    handler);
    }
    void AttachPeriodicTimerListener(std::chrono::milliseconds period, TimerHandler* handler) {
        AttachPeriodicTimerListener(TimerMilliseconds(period), handler);
    }
    // Removes every attachment of handler, at once, also from inside a run: its OnTimer is
    // not called again, not even later in the same timer pass. Throws nothing.
    void DetachPeriodicTimerListener(TimerHandler* handler);

    // One-shot timers, as Scheduler describes them: Now() is the loop's monotonic clock in
    // microseconds (CLOCK_MONOTONIC on POSIX, the performance counter on Windows), and a
    // timer fires only once the clock, read after the wait, has reached its time: a wait
    // that returns early is followed by another, and the wait's timeout is rounded up to
    // what the platform's wait takes (microseconds on Linux, milliseconds elsewhere). On
    // Windows a wait for a timer ends within a millisecond of its time: a high-resolution
    // waitable timer ends it where the system has one (it takes no handle of the wait),
    // else the system timer's resolution is raised while timers are pending. Timers
    // persist across runs: one whose time came between runs fires early in the next.
    // handler must not be null (asserted). Scheduling past TimerCapacity() pending timers
    // throws std::length_error "too many timers scheduled".
    std::int64_t Now() const noexcept override;
    TimerId ScheduleAt(std::int64_t timeUs, TimerHandler* handler) override;
    // ScheduleAt(Now() + delayUs, handler), the sum clamped to the clock's range: any delay
    // of 0 or less fires at the next timer pass, and one past the range never fires.
    TimerId ScheduleAfter(std::int64_t delayUs, TimerHandler* handler);
    // The same with a std::chrono duration: any unit that converts to whole microseconds
    // without loss (a finer one takes std::chrono::ceil, so as not to fire early).
    TimerId ScheduleAfter(std::chrono::microseconds delay, TimerHandler* handler) {
        return ScheduleAfter(static_cast<std::int64_t>(delay.count()), handler);
    }
    void Cancel(TimerId id) noexcept override;

    // One-shot timers from a callable, with no TimerHandler to write: callable() is called
    // once, as a handler's OnTimer would be, by the same rules and in the same order as the
    // handler timers. The callable is stored in place, so nothing is allocated: its type
    // (decayed) takes at most kTimerCallableSize bytes with an alignment that divides
    // alignof(std::max_align_t), and moves and is destroyed without throwing; any other
    // does not compile. Each counts as one pending timer of TimerCapacity(), and past it
    // scheduling throws std::length_error "too many timers scheduled" (as does what the
    // callable's copy or move throws, which leaves nothing scheduled). The callable is
    // destroyed once it has been called (also when it throws, which leaves Run), when Cancel
    // is given its id, and with the multiplexer. Cancel's cost grows with TimerCapacity()
    // while callable timers are pending (a search of their slots), else stays constant.
    static constexpr std::size_t kTimerCallableSize = korvane::detail::CallableTimer::kSize;
    template <typename F, typename = std::enable_if_t<korvane::detail::kIsTimerCallable<F>>>
    TimerId ScheduleAt(std::int64_t timeUs, F&& callable) {
        using Callable = std::decay_t<F>;
        static_assert(korvane::detail::CallableTimer::kFits<Callable>,
                      "a timer's callable takes at most ReceiveMultiplexer::kTimerCallableSize "
                      "bytes, aligned to at most alignof(std::max_align_t)");
        static_assert(korvane::detail::CallableTimer::kMovesSafely<Callable>,
                      "a timer's callable must move and be destroyed without throwing");
        korvane::detail::CallableTimer& timer = AcquireCallableTimer();
        try {
            timer.Emplace<Callable>(std::forward<F>(callable));
        } catch (...) {
            ReleaseCallableTimer(timer);
            throw;
        }
        return ScheduleCallableTimer(timeUs, timer);
    }
    // ScheduleAt(Now() + delay, callable), clamped as ScheduleAfter above.
    template <typename F, typename = std::enable_if_t<korvane::detail::kIsTimerCallable<F>>>
    TimerId ScheduleAfter(std::chrono::microseconds delay, F&& callable) {
        return ScheduleAt(DueAfter(static_cast<std::int64_t>(delay.count())),
                          std::forward<F>(callable));
    }

    // Room for timers pending one-shot timers, allocated here, so that scheduling allocates
    // nothing (kDefaultTimerCapacity until called). Only while none is pending, else throws
    // std::logic_error "timer capacity cannot change while timers are pending".
    void SetTimerCapacity(std::size_t timers);
    std::size_t TimerCapacity() const noexcept;
    std::size_t PendingTimerCount() const noexcept;

    // Serves sockets and timers until Stop. First delivers what an earlier run left
    // undelivered. Throws NetworkException "unable to wait for socket events\n" when the
    // platform's wait fails, and on Windows "unable to create udp socket event\n" when a
    // run cannot be set up, or the wait built again for a registration added during it.
    // What a listener, a timer handler or the idle callback throws leaves it too. Either
    // way the run's resources are released first and the sockets have their blocking mode
    // back. Not from inside a run of the same multiplexer (asserted).
    void Run();

    // Makes a running Run end: safe from any thread and from a signal handler. A stop made
    // while no Run is active has no lasting effect: the next Run clears it. Between Open
    // and Close it makes the step under way, or the next one, return false, and every step
    // after it return false at once, serving nothing, until Close; the next Open clears it.
    void Stop() noexcept;
    // Whether a stop is pending: one made since the last Run or Open began (the next one
    // clears it). Safe from any thread.
    bool StopRequested() const noexcept;

    // Makes the wait under way return at once, or the next one when none is: the pass goes
    // on as after a timeout (it serves what is ready and due). Safe from any thread and from
    // a signal handler, for as long as the multiplexer exists; wakes that come before one
    // wait count as one. What ReceiveThread's Post uses to wake its loop.
    void Wake() noexcept;

    // Another event loop drives this one: Open, then one Step whenever a socket's native
    // handle (UdpSocket::NativeHandle) or the stream handle (StreamWaitHandle) is readable
    // or the next timer is due, then Close.
    // Run is exactly that, with steps that wait as long as they need. Stop and Wake end
    // only this multiplexer's own wait: another loop that waits on the handles is woken by
    // its own means, and its next Step sees the stop.
    //
    // Open does what a run does at its start: clears a stop made before, makes every
    // registered socket non-blocking (on Windows, arms it to an event of its own), and
    // starts the periodic timers' grid at Now(). Throws what Run's set-up throws; then
    // nothing is open. Not while open (asserted).
    void Open();
    bool IsOpen() const noexcept;
    // One pass of a run (see above): delivers first what an earlier run left undelivered,
    // calls the idle callback, waits at most maxWaitUs (0: not at all, only what is ready
    // now; negative: until a socket, a timer, Wake or Stop) and no longer than the next
    // timer needs, then serves the sockets that are ready and fires the timers that are
    // due. Registration changes made between steps take effect at the next step. Returns
    // false once a stop is requested (by a callback, Stop from another thread, or a stop
    // before it), true otherwise. The first step after Open allocates when the receive
    // settings changed since the last run; later ones allocate nothing unless a
    // registration was added. Throws what Run throws; the multiplexer stays open (Close
    // it). Only while open, and not from inside a callback of a step (asserted).
    bool Step(std::int64_t maxWaitUs);
    bool Step(std::chrono::microseconds maxWait) {
        return Step(static_cast<std::int64_t>(maxWait.count()));
    }
    // Gives the sockets their mode back (on Windows: disarmed, blocking) and ends the
    // periodic timers' grid; one-shot timers and what a stopped pass left undelivered stay
    // for the next run. Closing what is not open does nothing. Not from inside a callback
    // of a step (asserted): a callback calls Stop, and the driver closes after the step.
    void Close() noexcept;
    // When the earliest timer of either kind is due, on Now()'s clock; std::nullopt when no
    // one-shot timer is pending and, while open, no periodic timer is attached (periodic
    // timers are due only while open). May be in the past: Step fires it at once.
    std::optional<std::int64_t> NextTimerDueUs() const noexcept;
    // The same as the wait another loop may make before its next Step: 0 when a timer is
    // due, the microseconds until the next one, or -1 when there is none. While open, both
    // also count the stream sockets' own deadlines as timers: their idle time-outs, and
    // "now" while a frame read is still to be delivered or a failed connection to close.
    std::int64_t TimeUntilNextTimerUs() const noexcept;

    // The one handle behind which every registered stream socket waits (listening and
    // client sockets, and every connection accepted or made): on POSIX a descriptor that
    // is readable whenever any of them has work (a connection to accept, bytes or the end of
    // a stream to read, or room to write a queue that did not go out whole); on Windows a
    // manual-reset event, signalled in the same cases. kNoStreamWaitHandle while no stream
    // socket is registered. Once given out it stays the same for the multiplexer's life, as
    // long as a stream socket is registered. Another loop only waits on it: it must never
    // read it, close it, or change it (no epoll_ctl, no fcntl; on Windows no SetEvent,
    // ResetEvent or CloseHandle), and it steps this loop whenever the handle is ready, while
    // open. Level-triggered: what a step leaves ready keeps the handle ready, so a wait
    // armed anew after each step sees it at once. From the loop's thread, like the
    // registrations.
#ifdef _WIN32
    using StreamWaitHandleType = void*;  // a HANDLE
    static constexpr StreamWaitHandleType kNoStreamWaitHandle = nullptr;
#else
    using StreamWaitHandleType = int;
    static constexpr StreamWaitHandleType kNoStreamWaitHandle = -1;
#endif
    StreamWaitHandleType StreamWaitHandle() const noexcept;

    // Run with SIGINT (Ctrl-C) wired to Stop; SIGINT has its default action again after,
    // however it ends. At most one may be active in the process (asserted). Throws what
    // Run throws.
    void RunUntilInterrupted();

private:
    // The callable timers' slots (see ip/detail/CallableTimers.h): Acquire throws as a full
    // store does; Schedule puts the filled slot in the store and, when that throws, frees it.
    korvane::detail::CallableTimer& AcquireCallableTimer();
    void ReleaseCallableTimer(korvane::detail::CallableTimer& timer) noexcept;
    TimerId ScheduleCallableTimer(std::int64_t timeUs, korvane::detail::CallableTimer& timer);
    std::int64_t DueAfter(std::int64_t delayUs) const noexcept;

    static std::int32_t TimerMilliseconds(std::chrono::milliseconds duration) {
        if (duration.count() < std::numeric_limits<std::int32_t>::min() ||
            duration.count() > std::numeric_limits<std::int32_t>::max()) {
            throw std::invalid_argument("timer duration out of range");
        }
        return static_cast<std::int32_t>(duration.count());
    }

    std::unique_ptr<ReceiveMultiplexerImpl> impl_;
};
