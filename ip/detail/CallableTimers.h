#pragma once

#include <cstddef>
#include <memory>

#include "ip/Scheduler.h"
#include "ip/detail/CallableTimer.h"

namespace korvane::detail {

// The receive loop's callable timers: a fixed pool of slots over the one-shot timer store,
// which schedules each slot as a TimerHandler. The pool has as many slots as the store has
// room for timers; a slot is taken from scheduling until its timer fires (freed before its
// callable runs) or is cancelled, so the pool is never fuller than the store. All storage
// is taken when the capacity is set: taking and freeing slots allocate nothing.
class CallableTimers {
public:
    using TimerId = Scheduler::TimerId;

    explicit CallableTimers(std::size_t capacity);
    CallableTimers(const CallableTimers&) = delete;
    CallableTimers& operator=(const CallableTimers&) = delete;

    // Slots for a new capacity, taken before it is set so that a failure changes nothing.
    static std::unique_ptr<CallableTimer[]> Allocate(std::size_t capacity);
    // Takes slots made by Allocate(capacity) in place of the current ones. Precondition:
    // none is in use (asserted); the store, with no timer pending, holds no slot.
    void Adopt(std::unique_ptr<CallableTimer[]> slots, std::size_t capacity) noexcept;

    // An empty slot, taken. Throws std::length_error "too many timers scheduled" when every
    // slot is in use.
    CallableTimer& Acquire();
    // The slot's callable was placed and its timer scheduled as id.
    static void Scheduled(CallableTimer& slot, TimerId id) noexcept { slot.id_ = id; }
    // Frees a slot taken by Acquire, destroying its callable if it still holds one.
    void Release(CallableTimer& slot) noexcept;

    // Destroys the callable of timer id and frees its slot; an id no slot holds does
    // nothing. A search of the slots, O(capacity), skipped while none is in use.
    void Cancel(TimerId id) noexcept;

    std::size_t InUse() const noexcept { return inUse_; }

private:
    std::unique_ptr<CallableTimer[]> slots_;
    std::size_t capacity_ = 0;
    std::size_t inUse_ = 0;
    CallableTimer* free_ = nullptr;
};

}  // namespace korvane::detail
