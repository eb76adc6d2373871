/*
 * Keeps callables for pending timers in a fixed array of slots threaded on a free list. Acquire
 * pops the head and Release pushes it back, so the slot freed last is reused first. OnTimer and
 * Cancel both end in Release.
 */
#include "ip/detail/CallableTimers.h"

#include <stdexcept>

#include "assert/Assert.h"

namespace korvane::detail {

void CallableTimer::OnTimer() {
    // Moved out and the slot freed first: the callable may schedule another timer, or set
    // the capacity (which replaces the pool), while it runs. Nothing touches the slot after.
    const Ops* ops = ops_;
    KORVANE_ASSERT(ops != nullptr);
    alignas(kAlignment) unsigned char callable[kSize];
    ops->relocate(callable, storage_);
    // Relocating already destroyed the source, so null here keeps the Reset inside Release from
    // destroying it twice.
    ops_ = nullptr;
    pool_->Release(*this);
    struct Destroy {
        const Ops* ops;
        void* callable;
        ~Destroy() { ops->destroy(callable); }
    } destroy{ops, callable};  // also when the callable throws
    ops->invoke(callable);
}

CallableTimers::CallableTimers(std::size_t capacity) {
    Adopt(Allocate(capacity), capacity);
}

std::unique_ptr<CallableTimer[]> CallableTimers::Allocate(std::size_t capacity) {
    return std::make_unique<CallableTimer[]>(capacity);
}

void CallableTimers::Adopt(std::unique_ptr<CallableTimer[]> slots, std::size_t capacity) noexcept {
    KORVANE_ASSERT(inUse_ == 0);
    slots_ = std::move(slots);
    capacity_ = capacity;
    free_ = nullptr;
    // Linked from the back, so a capacity of 3 hands out slots 0, 1, 2.
    for (std::size_t i = capacity; i > 0; --i) {
        CallableTimer& slot = slots_[i - 1];
        slot.pool_ = this;
        slot.nextFree_ = free_;
        free_ = &slot;
    }
}

CallableTimer& CallableTimers::Acquire() {
    if (free_ == nullptr) {
        throw std::length_error("too many timers scheduled");
    }
    CallableTimer& slot = *free_;
    free_ = slot.nextFree_;
    slot.nextFree_ = nullptr;
    ++inUse_;
    return slot;
}

void CallableTimers::Release(CallableTimer& slot) noexcept {
    // Cancel scans free slots too; a stale id would let it release this one again.
    slot.id_ = Scheduler::kNoTimer;
    slot.Reset();
    slot.nextFree_ = free_;
    free_ = &slot;
    --inUse_;
}

void CallableTimers::Cancel(TimerId id) noexcept {
    // Free slots carry kNoTimer, so a search for it could match one and corrupt the list and
    // count.
    if (inUse_ == 0 || id == Scheduler::kNoTimer) {
        return;
    }
    for (std::size_t i = 0; i < capacity_; ++i) {
        if (slots_[i].id_ == id) {
            Release(slots_[i]);
            return;
        }
    }
}

}  // namespace korvane::detail
