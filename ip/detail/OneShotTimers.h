#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ip/Scheduler.h"
#include "ip/TimerHandler.h"

namespace korvane::detail {

// One periodic timer as attached: first due initialDelayMs after a run starts, then every
// periodMs. The handler is not owned.
struct TimerAttachment {
    std::int32_t initialDelayMs;
    std::int32_t periodMs;
    TimerHandler* handler;
};

// An attachment checked for use: throws std::invalid_argument for a period of 0 or less,
// which would make the timer due again at once for ever. handler must not be null.
TimerAttachment MakeTimerAttachment(std::int32_t initialDelayMs, std::int32_t periodMs,
                                    TimerHandler* handler);

// The receive loop's timers, both kinds in one store: the one-shot timers of the Scheduler
// side, and the repeating entries that the periodic attachments give each run. Time is the
// loop's monotonic clock in microseconds, passed in by the caller, so the rules can be
// driven without sleeping; due times are clamped to the range (ip/detail/LoopTime.h), so
// INT64_MIN is due at once and INT64_MAX never due on a real clock.
//
// One-shot timers: a heap ordered by due time, then by the order they were scheduled in.
// Room is fixed by the capacity: all storage is taken when it is set, so adding, cancelling
// and firing allocate nothing. Ids come from one 64-bit count that only grows, so an id is
// never handed out twice; a timer lives in the slot its id names (id modulo capacity), which
// makes Cancel a look-up rather than a search. Adding skips the ids whose slot is taken.
//
// Repeating entries: one per attachment, made when a run starts (their grid starts with the
// run) and dropped when it ends; they have room of their own, counted in neither Capacity()
// nor Pending(). They are kept sorted by due time, stably, and a pass
// walks them in place: each fires at most once per pass and then moves one period along its
// own grid, so a timer that fell behind catches up, once per pass.
//
// Threads: not locked; the receive loop's thread only, as ReceiveMultiplexer's calls are.
// Callbacks of a pass may add, cancel, attach and detach (as described at each call).
class OneShotTimers {
public:
    using TimerId = Scheduler::TimerId;

    explicit OneShotTimers(std::size_t capacity);

    // Room for capacity pending one-shot timers. Only while none is pending (ids name slots
    // by the capacity): else throws std::logic_error "timer capacity cannot change while
    // timers are pending". May throw std::bad_alloc.
    void SetCapacity(std::size_t capacity);
    std::size_t Capacity() const noexcept { return slots_.size(); }
    std::size_t Pending() const noexcept { return heap_.size(); }

    // A one-shot timer for handler at dueUs. Throws std::length_error "too many timers
    // scheduled" when Capacity() timers are pending already.
    TimerId Add(std::int64_t dueUs, TimerHandler* handler);

    // The timer will not fire; an id that is not pending does nothing.
    void Cancel(TimerId id) noexcept;

    // Attaches a periodic timer, kept across runs; its entry is made by the next
    // StartRepeating. May throw std::bad_alloc.
    void Attach(const TimerAttachment& attachment);
    // Removes every attachment of handler and, at once, its entries: from a callback of a
    // pass too, where an entry of handler that has not fired yet does not fire, and the one
    // whose callback is running is not moved on. Allocates nothing.
    void Detach(TimerHandler* handler) noexcept;

    // A run's start: one repeating entry per attachment, in attachment order, due
    // initialDelayMs after nowUs. Takes the entries' room (may throw std::bad_alloc); a
    // pass allocates nothing.
    void StartRepeating(std::int64_t nowUs);
    // A run's end: the repeating entries go; the attachments stay for the next run.
    void StopRepeating() noexcept;

    // A repeating entry.
    struct Repeating {
        std::int64_t dueUs;
        std::int64_t periodUs;
        TimerHandler* handler;  // null only inside a pass, for an entry detached in it
    };
    // The repeating entries, earliest first; entries due at the same time stay in the order
    // they had (at first, attachment order).
    const std::vector<Repeating>& RepeatingEntries() const noexcept { return repeating_; }

    // What the next wait may last: kNoTimeout (-1) with no timer of either kind, 0 when the
    // earliest is due, otherwise the microseconds until it is, at most maxTimeoutUs.
    static constexpr std::int64_t kNoTimeout = -1;
    std::int64_t WaitTimeoutUs(std::int64_t nowUs, std::int64_t maxTimeoutUs) const noexcept;
    // The due time of the earliest timer of either kind; false with none.
    bool EarliestDueUs(std::int64_t& dueUs) const noexcept;

    // The timer pass: the repeating entries due at readNow(), then the one-shot timers due
    // at readNow() read again (the periodic callbacks take time), each kind in due order.
    // stopRequested is read after every callback and ends the pass when set. What a
    // callback throws leaves the pass with the store whole: the timers not yet fired stay
    // pending, and the repeating entries are sorted.
    template <typename ReadNow>
    void FireDue(ReadNow&& readNow, const std::atomic<bool>& stopRequested) {
        FireDueRepeating(readNow(), stopRequested);
        if (!stopRequested.load()) {
            FireDueOneShots(readNow(), stopRequested);
        }
    }

    // The repeating half of the pass: from the front, calls OnTimer of every entry due at
    // nowUs, then moves its due time one period along. When a callback asks for a stop, the
    // pass ends and the entry that just fired keeps its due time.
    void FireDueRepeating(std::int64_t nowUs, const std::atomic<bool>& stopRequested);

    // The one-shot half: from the front, every timer due at nowUs that was scheduled before
    // this half began is taken off and its OnTimer called. A timer that a callback schedules
    // waits for the next pass, even when already due, so a handler that schedules itself
    // again cannot hold the loop in one pass.
    void FireDueOneShots(std::int64_t nowUs, const std::atomic<bool>& stopRequested);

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

    void SortRepeating() noexcept;
    void DropDetachedRepeating() noexcept;

    std::vector<Slot> slots_;
    std::vector<Entry> heap_;  // reserved to the capacity
    TimerId nextId_ = 1;       // kNoTimer (0) is never an id

    std::vector<TimerAttachment> attachments_;
    std::vector<Repeating> repeating_;
    // While the repeating half of a pass runs it walks repeating_ in place, so a detach
    // only clears the entries' handlers and the pass drops them when it ends.
    bool inRepeatingPass_ = false;
    bool detachedInPass_ = false;
};

}  // namespace korvane::detail
