#include "ip/detail/TimerQueue.h"

#include <algorithm>
#include <stdexcept>

#include "assert/Assert.h"
#include "ip/detail/LoopTime.h"

namespace korvane::detail {

namespace {

// Widened before multiplying: in 32 bits anything above 2147483 ms, about 36 minutes, would
// overflow.
constexpr std::int64_t Microseconds(std::int32_t milliseconds) noexcept {
    return std::int64_t{milliseconds} * 1000;
}

}  // namespace

TimerAttachment MakeTimerAttachment(std::int32_t initialDelayMs, std::int32_t periodMs,
                                    TimerHandler* handler) {
    KORVANE_ASSERT(handler != nullptr);
    if (periodMs <= 0) {
        throw std::invalid_argument("timer period must be greater than 0 ms");
    }
    return TimerAttachment{initialDelayMs, periodMs, handler};
}

void RemoveTimerAttachments(std::vector<TimerAttachment>& attachments, TimerHandler* handler) {
    attachments.erase(std::remove_if(attachments.begin(), attachments.end(),
                                     [handler](const TimerAttachment& attachment) {
                                         return attachment.handler == handler;
                                     }),
                      attachments.end());
}

TimerQueue::TimerQueue(const std::vector<TimerAttachment>& attachments, std::int64_t nowUs) {
    queue_.reserve(attachments.size());
    for (const TimerAttachment& attachment : attachments) {
        queue_.push_back(ScheduledTimer{
            SaturatingAdd(nowUs, Microseconds(attachment.initialDelayMs)), attachment});
    }
    Sort();
}

std::int64_t TimerQueue::WaitTimeoutUs(std::int64_t nowUs,
                                       std::int64_t maxTimeoutUs) const noexcept {
    if (queue_.empty()) {
        return kNoTimeout;
    }
    return TimeoutUntil(queue_.front().dueTimeUs, nowUs, maxTimeoutUs);
}

void TimerQueue::FireDueTimers(std::int64_t nowUs, const std::atomic<bool>& stopRequested) {
    // Ends the pass on every way out, a callback's exception included.
    struct PassEnd {
        explicit PassEnd(TimerQueue& queue) : queue_(queue) {
            queue_.inPass_ = true;
            queue_.removedInPass_ = false;
        }
        PassEnd(const PassEnd&) = delete;
        PassEnd& operator=(const PassEnd&) = delete;
        ~PassEnd() {
            queue_.inPass_ = false;
            if (queue_.removedInPass_) {
                queue_.DropRemoved();
            }
            if (moved) {
                queue_.Sort();
            }
        }
        TimerQueue& queue_;
        bool moved = false;
    } pass(*this);
    // In place: no callback adds an entry, and a removal only clears handlers.
    for (ScheduledTimer& entry : queue_) {
        if (entry.attachment.handler == nullptr) {
            continue;  // removed by an earlier callback of this pass
        }
        if (entry.dueTimeUs > nowUs) {
            break;  // sorted: nothing after this one is due either
        }
        entry.attachment.handler->OnTimer();
        if (stopRequested.load()) {
            break;
        }
        if (entry.attachment.handler != nullptr) {
            entry.dueTimeUs =
                SaturatingAdd(entry.dueTimeUs, Microseconds(entry.attachment.periodMs));
            pass.moved = true;
        }
    }
}

void TimerQueue::Remove(TimerHandler* handler) noexcept {
    if (!inPass_) {
        queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                    [handler](const ScheduledTimer& entry) {
                                        return entry.attachment.handler == handler;
                                    }),
                     queue_.end());
        return;
    }
    for (ScheduledTimer& entry : queue_) {
        if (entry.attachment.handler == handler) {
            entry.attachment.handler = nullptr;
            removedInPass_ = true;
        }
    }
}

// Keeps the order of the others, so a sorted queue stays sorted.
void TimerQueue::DropRemoved() noexcept {
    Remove(nullptr);
}

// Insertion sort: in place (a pass allocates nothing), stable (entries due at the same time
// stay in attachment order), and linear on the nearly sorted queue a pass leaves behind.
void TimerQueue::Sort() noexcept {
    // If the front of 5, 8, 20 has moved to 15, a single shift turns 15, 8, 20 into 8, 15, 20.
    for (std::size_t i = 1; i < queue_.size(); ++i) {
        const ScheduledTimer entry = queue_[i];
        std::size_t j = i;
        for (; j > 0 && entry.dueTimeUs < queue_[j - 1].dueTimeUs; --j) {
            queue_[j] = queue_[j - 1];
        }
        queue_[j] = entry;
    }
}

}  // namespace korvane::detail
