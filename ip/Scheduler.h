#pragma once

#include <cstdint>

#include "ip/TimerHandler.h"

// One-shot timers on a monotonic clock: how code that must act at a given time (the codec's
// scheduling listener) reaches the loop that runs it without linking the transport.
// ReceiveMultiplexer implements it; tests supply their own clock.
//
// Time is a signed 64-bit count of microseconds of a monotonic clock. Its origin belongs to
// the implementation, so only differences and comparisons of its values mean anything; it
// never goes backwards and, counted from any sensible origin, never wraps.
//
// Every call is made on the loop's thread, from outside a run or from inside any of its
// callbacks (a timer's OnTimer included); nothing here is thread-safe.
class Scheduler {
public:
    // Names one scheduled timer. Ids are never reused by a scheduler, and never kNoTimer, so
    // a caller may keep kNoTimer for "none scheduled".
    using TimerId = std::uint64_t;
    static constexpr TimerId kNoTimer = 0;

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    virtual ~Scheduler() = default;

    // The clock's reading, in microseconds.
    virtual std::int64_t Now() const noexcept = 0;

    // Calls handler->OnTimer() once, on the loop's thread, at the first opportunity at which
    // Now() has reached timeUs, and never earlier; any time already reached (INT64_MIN
    // included) means as soon as possible. Timers fire in order of their times, those of
    // the same time in the order in which they were scheduled. A timer scheduled inside a
    // callback takes effect in the current run; a timer whose time comes while no run is
    // active fires in the next run. The handler is not owned and must stay alive until its
    // timer has fired or been cancelled. Scheduling allocates nothing: the number of timers
    // that may be pending at once is fixed up front, and scheduling one more throws
    // std::length_error.
    virtual TimerId ScheduleAt(std::int64_t timeUs, TimerHandler* handler) = 0;

    // The timer will not fire. An id that has fired, was cancelled already, or was never
    // returned, does nothing.
    virtual void Cancel(TimerId id) noexcept = 0;

protected:
    Scheduler() = default;
};
