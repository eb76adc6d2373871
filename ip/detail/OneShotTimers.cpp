#include "ip/detail/OneShotTimers.h"

#include <algorithm>
#include <stdexcept>

#include "assert/Assert.h"
#include "ip/detail/LoopTime.h"

namespace korvane::detail {

namespace {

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

OneShotTimers::OneShotTimers(std::size_t capacity) {
    SetCapacity(capacity);
}

void OneShotTimers::SetCapacity(std::size_t capacity) {
    if (!heap_.empty()) {
        throw std::logic_error("timer capacity cannot change while timers are pending");
    }
    // Both vectors are built before either swap, so a failed allocation leaves the old storage and
    // capacity in place.
    std::vector<Slot> slots(capacity);
    std::vector<Entry> heap;
    heap.reserve(capacity);
    slots_.swap(slots);
    heap_.swap(heap);
}

OneShotTimers::TimerId OneShotTimers::Add(std::int64_t dueUs, TimerHandler* handler) {
    KORVANE_ASSERT(handler != nullptr);
    // With a capacity of 0 this throws before SlotOf can divide by zero.
    if (heap_.size() == slots_.size()) {
        throw std::length_error("too many timers scheduled");
    }
    // A free slot exists, so this ends within Capacity() steps (at once while few timers
    // are pending).
    while (SlotOf(nextId_).id != Scheduler::kNoTimer) {
        // With capacity 4 and timer 1 still pending, id 5 maps to slot 1 and is passed over for 6.
        ++nextId_;
    }
    const TimerId id = nextId_++;
    SlotOf(id).id = id;
    heap_.push_back(Entry{dueUs, id, handler});  // within the reserved capacity
    SlotOf(id).heapPosition = heap_.size() - 1;
    SiftUp(heap_.size() - 1);
    return id;
}

void OneShotTimers::Cancel(TimerId id) noexcept {
    if (id == Scheduler::kNoTimer || slots_.empty()) {
        return;
    }
    const Slot& slot = SlotOf(id);
    // Ids a multiple of the capacity apart share a slot: with capacity 4, cancelling a stale 1
    // must not remove a pending 5.
    if (slot.id != id) {
        return;  // fired, cancelled, or never handed out
    }
    RemoveAt(slot.heapPosition);
}

void OneShotTimers::Attach(const TimerAttachment& attachment) {
    attachments_.push_back(attachment);
}

void OneShotTimers::Detach(TimerHandler* handler) noexcept {
    const auto hasHandler = [handler](const auto& timer) { return timer.handler == handler; };
    attachments_.erase(std::remove_if(attachments_.begin(), attachments_.end(), hasHandler),
                       attachments_.end());
    if (!inRepeatingPass_) {
        repeating_.erase(std::remove_if(repeating_.begin(), repeating_.end(), hasHandler),
                         repeating_.end());
        return;
    }
    for (Repeating& entry : repeating_) {
        if (entry.handler == handler) {
            entry.handler = nullptr;
            detachedInPass_ = true;
        }
    }
}

void OneShotTimers::StartRepeating(std::int64_t nowUs) {
    repeating_.clear();
    repeating_.reserve(attachments_.size());
    for (const TimerAttachment& attachment : attachments_) {
        repeating_.push_back(
            Repeating{SaturatingAdd(nowUs, Microseconds(attachment.initialDelayMs)),
                      Microseconds(attachment.periodMs), attachment.handler});
    }
    SortRepeating();
}

void OneShotTimers::StopRepeating() noexcept {
    repeating_.clear();
}

// The one place that knows both kinds: the earlier of the two fronts.
std::int64_t OneShotTimers::WaitTimeoutUs(std::int64_t nowUs,
                                          std::int64_t maxTimeoutUs) const noexcept {
    std::int64_t earliestUs = 0;
    if (!EarliestDueUs(earliestUs)) {
        return kNoTimeout;
    }
    return TimeoutUntil(earliestUs, nowUs, maxTimeoutUs);
}

bool OneShotTimers::EarliestDueUs(std::int64_t& dueUs) const noexcept {
    if (heap_.empty() && repeating_.empty()) {
        return false;
    }
    dueUs = kLoopTimeMax;
    if (!heap_.empty()) {
        dueUs = heap_.front().dueUs;
    }
    if (!repeating_.empty()) {
        dueUs = std::min(dueUs, repeating_.front().dueUs);
    }
    return true;
}

void OneShotTimers::FireDueRepeating(std::int64_t nowUs, const std::atomic<bool>& stopRequested) {
    // Ends the pass on every way out, a callback's exception included: the entries detached
    // in it are dropped and the ones moved on are sorted into place.
    struct PassEnd {
        explicit PassEnd(OneShotTimers& timers) : timers_(timers) {
            timers_.inRepeatingPass_ = true;
            timers_.detachedInPass_ = false;
        }
        PassEnd(const PassEnd&) = delete;
        PassEnd& operator=(const PassEnd&) = delete;
        ~PassEnd() {
            timers_.inRepeatingPass_ = false;
            if (timers_.detachedInPass_) {
                timers_.DropDetachedRepeating();
            }
            if (moved) {
                timers_.SortRepeating();
            }
        }
        OneShotTimers& timers_;
        bool moved = false;
    } pass(*this);
    // In place: no callback adds an entry (attachments wait for the next run), and a detach
    // only clears handlers.
    for (Repeating& entry : repeating_) {
        if (entry.handler == nullptr) {
            continue;  // detached by an earlier callback of this pass
        }
        if (entry.dueUs > nowUs) {
            break;  // sorted: nothing after this one is due either
        }
        entry.handler->OnTimer();
        if (stopRequested.load()) {
            break;
        }
        if (entry.handler != nullptr) {
            entry.dueUs = SaturatingAdd(entry.dueUs, entry.periodUs);
            pass.moved = true;
        }
    }
}

// Keeps the order of the others, so sorted entries stay sorted.
void OneShotTimers::DropDetachedRepeating() noexcept {
    repeating_.erase(
        std::remove_if(repeating_.begin(), repeating_.end(),
                       [](const Repeating& entry) { return entry.handler == nullptr; }),
        repeating_.end());
}

// Insertion sort: in place (a pass allocates nothing), stable (entries due at the same time
// keep their order), and linear on the nearly sorted entries a pass leaves behind.
void OneShotTimers::SortRepeating() noexcept {
    for (std::size_t i = 1; i < repeating_.size(); ++i) {
        const Repeating entry = repeating_[i];
        std::size_t j = i;
        for (; j > 0 && entry.dueUs < repeating_[j - 1].dueUs; --j) {
            repeating_[j] = repeating_[j - 1];
        }
        repeating_[j] = entry;
    }
}

void OneShotTimers::FireDueOneShots(std::int64_t nowUs, const std::atomic<bool>& stopRequested) {
    const TimerId firstOfThisPass = nextId_;
    while (!heap_.empty() && heap_.front().dueUs <= nowUs && heap_.front().id < firstOfThisPass) {
        TimerHandler* const handler = heap_.front().handler;
        RemoveAt(0);  // fired: a Cancel from its own callback does nothing
        handler->OnTimer();
        if (stopRequested.load()) {
            return;
        }
    }
}

void OneShotTimers::Place(std::size_t position, const Entry& entry) noexcept {
    heap_[position] = entry;
    SlotOf(entry.id).heapPosition = position;
}

void OneShotTimers::SiftUp(std::size_t position) noexcept {
    const Entry entry = heap_[position];
    while (position > 0) {
        const std::size_t parent = (position - 1) / 2;
        if (!Before(entry, heap_[parent])) {
            break;
        }
        Place(position, heap_[parent]);
        position = parent;
    }
    Place(position, entry);
}

void OneShotTimers::SiftDown(std::size_t position) noexcept {
    const Entry entry = heap_[position];
    const std::size_t size = heap_.size();
    for (;;) {
        std::size_t child = 2 * position + 1;
        if (child >= size) {
            break;
        }
        if (child + 1 < size && Before(heap_[child + 1], heap_[child])) {
            ++child;
        }
        if (!Before(heap_[child], entry)) {
            break;
        }
        Place(position, heap_[child]);
        position = child;
    }
    Place(position, entry);
}

void OneShotTimers::RemoveAt(std::size_t position) noexcept {
    SlotOf(heap_[position].id).id = Scheduler::kNoTimer;
    const std::size_t last = heap_.size() - 1;
    if (position != last) {
        const Entry moved = heap_[last];
        heap_.pop_back();
        Place(position, moved);
        // The entry from the end may belong above or below its new place.
        if (position > 0 && Before(moved, heap_[(position - 1) / 2])) {
            // With due times 1, 10, 2, 11, 12, 3, 4 in the heap, removing 11 puts 4 under 10, so
            // it must rise.
            SiftUp(position);
        } else {
            SiftDown(position);
        }
    } else {
        heap_.pop_back();
    }
}

}  // namespace korvane::detail
