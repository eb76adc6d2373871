#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "ip/TimerHandler.h"

namespace korvane::detail {

// The rules of a receive loop's periodic timers. Time is a 64-bit count of microseconds of
// a monotonic clock that the caller reads and passes in, so the queue never wraps and can
// be driven without sleeping; the attachments keep their delays and periods in whole
// milliseconds. Due times are clamped to the range (ip/detail/LoopTime.h): a timer whose
// next time would lie beyond it stays at its end, never due on a real clock.

// One attached timer: first due initialDelayMs after the run starts, then every periodMs.
// The handler is not owned.
struct TimerAttachment {
    std::int32_t initialDelayMs;
    std::int32_t periodMs;
    TimerHandler* handler;
};

// An attachment checked for use: throws std::invalid_argument for a period of 0 or less,
// which would make the timer due again at once for ever. handler must not be null.
TimerAttachment MakeTimerAttachment(std::int32_t initialDelayMs, std::int32_t periodMs,
                                    TimerHandler* handler);

// Removes every attachment of handler; the others keep their order.
void RemoveTimerAttachments(std::vector<TimerAttachment>& attachments, TimerHandler* handler);

// One entry of a run's queue.
struct ScheduledTimer {
    std::int64_t dueTimeUs;
    TimerAttachment attachment;
};

// A run's timer queue, made in the run's set-up and kept sorted by due time, earliest first.
// Only its construction allocates.
class TimerQueue {
public:
    // What WaitTimeoutUs gives for "wait without a timeout".
    static constexpr std::int64_t kNoTimeout = -1;

    // One entry per attachment, in attachment order, due initialDelayMs after nowUs.
    TimerQueue(const std::vector<TimerAttachment>& attachments, std::int64_t nowUs);

    // The timeout of the next wait: kNoTimeout when the queue is empty, 0 when the front is
    // due, otherwise the microseconds until the front is due, at most maxTimeoutUs (the
    // largest finite timeout the platform's wait accepts; the loop simply waits again).
    std::int64_t WaitTimeoutUs(std::int64_t nowUs, std::int64_t maxTimeoutUs) const noexcept;

    // The timer pass: from the front, calls OnTimer of every entry that is due at nowUs and
    // then moves its due time one period along its own grid (the previous due time plus the
    // period, so a timer that fell behind catches up, once per pass). stopRequested is read
    // after every callback: when it is set the pass ends and the entry that just fired keeps
    // its due time. The queue is re-sorted only when an entry was moved. What a callback
    // throws leaves the pass; the entries already moved and those removed are dealt with
    // first, so the queue is sorted and whole.
    void FireDueTimers(std::int64_t nowUs, const std::atomic<bool>& stopRequested);

    // Takes every entry of handler off the queue, at once: from a callback of the pass too,
    // where an entry of handler that has not fired yet does not fire, and the one whose
    // callback is running is not moved on. Allocates nothing.
    void Remove(TimerHandler* handler) noexcept;

    bool Empty() const noexcept { return queue_.empty(); }

    // The entries, front first.
    const std::vector<ScheduledTimer>& Entries() const noexcept { return queue_; }

private:
    void Sort() noexcept;
    void DropRemoved() noexcept;

    std::vector<ScheduledTimer> queue_;
    // While a pass runs it walks queue_ in place, so a removal only clears the entries'
    // handlers (nullptr) and the pass drops them when it ends; outside a pass no entry has a
    // null handler.
    bool inPass_ = false;
    bool removedInPass_ = false;
};

}  // namespace korvane::detail
