#include "ip/detail/OneShotTimers.h"

#include <stdexcept>

#include "assert/Assert.h"
#include "ip/detail/LoopTime.h"

namespace korvane::detail {

OneShotTimers::OneShotTimers(std::size_t capacity) {
    SetCapacity(capacity);
}

void OneShotTimers::SetCapacity(std::size_t capacity) {
    if (!heap_.empty()) {
        throw std::logic_error("timer capacity cannot change while timers are pending");
    }
    std::vector<Slot> slots(capacity);
    std::vector<Entry> heap;
    heap.reserve(capacity);
    slots_.swap(slots);
    heap_.swap(heap);
}

OneShotTimers::TimerId OneShotTimers::Add(std::int64_t dueUs, TimerHandler* handler) {
    KORVANE_ASSERT(handler != nullptr);
    if (heap_.size() == slots_.size()) {
        throw std::length_error("too many timers scheduled");
    }
    // A free slot exists, so this ends within Capacity() steps (at once while few timers
    // are pending).
    while (SlotOf(nextId_).id != Scheduler::kNoTimer) {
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
    if (slot.id != id) {
        return;  // fired, cancelled, or never handed out
    }
    RemoveAt(slot.heapPosition);
}

std::int64_t OneShotTimers::WaitTimeoutUs(std::int64_t nowUs,
                                          std::int64_t maxTimeoutUs) const noexcept {
    if (heap_.empty()) {
        return kNoTimeout;
    }
    return TimeoutUntil(heap_.front().dueUs, nowUs, maxTimeoutUs);
}

void OneShotTimers::FireDue(std::int64_t nowUs, const std::atomic<bool>& stopRequested) {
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
            SiftUp(position);
        } else {
            SiftDown(position);
        }
    } else {
        heap_.pop_back();
    }
}

}  // namespace korvane::detail
