#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ip/Scheduler.h"
#include "ip/TimerHandler.h"

namespace korvane::detail {

// The receive loop's one-shot timers: a heap of pending timers ordered by due time, then by
// the order they were scheduled in. Time is the loop's monotonic clock in microseconds,
// passed in by the caller, so the rules can be driven without sleeping; any due time is
// taken, INT64_MIN (due at once) to INT64_MAX (never due on a real clock).
//
// Room is fixed by the capacity: all storage is taken when it is set, so adding, cancelling
// and firing allocate nothing. Ids come from one 64-bit count that only grows, so an id is
// never handed out twice; a timer lives in the slot its id names (id modulo capacity), which
// makes Cancel a look-up rather than a search. Adding skips the ids whose slot is taken.
class OneShotTimers {
public:
    using TimerId = Scheduler::TimerId;

    explicit OneShotTimers(std::size_t capacity);

    // Room for capacity pending timers. Only while none is pending (ids name slots by the
    // capacity): else throws std::logic_error "timer capacity cannot change while timers are
    // pending". May throw std::bad_alloc.
    void SetCapacity(std::size_t capacity);
    std::size_t Capacity() const noexcept { return slots_.size(); }
    std::size_t Pending() const noexcept { return heap_.size(); }

    // A timer for handler at dueUs. Throws std::length_error "too many timers scheduled" when
    // Capacity() timers are pending already.
    TimerId Add(std::int64_t dueUs, TimerHandler* handler);

    // The timer will not fire; an id that is not pending does nothing.
    void Cancel(TimerId id) noexcept;

    // What the next wait may last: kNoTimeout (-1) with nothing pending, 0 when the front is
    // due, otherwise the microseconds until it is, at most maxTimeoutUs.
    static constexpr std::int64_t kNoTimeout = -1;
    std::int64_t WaitTimeoutUs(std::int64_t nowUs, std::int64_t maxTimeoutUs) const noexcept;

    // The timer pass: from the front, every timer due at nowUs that was scheduled before the
    // pass began is taken off and its OnTimer called; stopRequested is read after every
    // callback and ends the pass when set. A timer that a callback schedules waits for the
    // next pass, even when already due, so a handler that schedules itself again cannot
    // hold the loop in one pass. What a callback throws leaves the pass; the timers not yet
    // fired stay pending.
    void FireDue(std::int64_t nowUs, const std::atomic<bool>& stopRequested);

private:
    struct Entry {
        std::int64_t dueUs;
        TimerId id;
        TimerHandler* handler;
    };
    struct Slot {
        TimerId id = Scheduler::kNoTimer;  // the pending timer in this slot, or none
        std::size_t heapPosition = 0;
    };

    static bool Before(const Entry& a, const Entry& b) noexcept {
        return a.dueUs < b.dueUs || (a.dueUs == b.dueUs && a.id < b.id);
    }
    Slot& SlotOf(TimerId id) noexcept { return slots_[id % slots_.size()]; }
    void Place(std::size_t position, const Entry& entry) noexcept;
    void SiftUp(std::size_t position) noexcept;
    void SiftDown(std::size_t position) noexcept;
    void RemoveAt(std::size_t position) noexcept;

    std::vector<Slot> slots_;
    std::vector<Entry> heap_;  // reserved to the capacity
    TimerId nextId_ = 1;       // kNoTimer (0) is never an id
};

}  // namespace korvane::detail
