#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "ip/Scheduler.h"
#include "ip/TimerHandler.h"

namespace korvane::detail {

class CallableTimers;

// What ReceiveMultiplexer's callable ScheduleAt/ScheduleAfter take: anything called with no
// arguments, except what a TimerHandler* is (those calls stay the handler overloads).
template <typename F>
constexpr bool kIsTimerCallable =
    std::is_invocable_v<std::decay_t<F>&> && !std::is_convertible_v<F, TimerHandler*>;

// Internal: no part of the interface, installed only for ReceiveMultiplexer's inline
// ScheduleAt/ScheduleAfter templates, which place a callable here.
//
// One slot of the receive loop's pool of callable timers: a TimerHandler that holds one
// callable in place, in kSize bytes, so scheduling a callable allocates nothing. The pool
// (CallableTimers) owns every slot; a slot holds a callable from its scheduling until it
// fires, is cancelled, or the pool goes. When it fires, the callable is moved out onto the
// stack and the slot freed before the call, so the callable may schedule again (into this
// slot, at full capacity) and the pool may be replaced while it runs.
class CallableTimer final : public TimerHandler {
public:
    static constexpr std::size_t kSize = 64;
    static constexpr std::size_t kAlignment = alignof(std::max_align_t);

    // What a slot can hold: C is its own (decayed) type.
    template <typename C>
    static constexpr bool kFits = sizeof(C) <= kSize&& kAlignment % alignof(C) == 0;
    template <typename C>
    static constexpr bool kMovesSafely =
        std::is_nothrow_move_constructible_v<C>&& std::is_nothrow_destructible_v<C>;

    CallableTimer() noexcept {}
    CallableTimer(const CallableTimer&) = delete;
    CallableTimer& operator=(const CallableTimer&) = delete;
    ~CallableTimer() override { Reset(); }

    // Precondition: the slot is empty. What C's constructor throws leaves it empty.
    template <typename C, typename F>
    void Emplace(F&& callable) {
        static_assert(kFits<C> && kMovesSafely<C>);
        ::new (static_cast<void*>(storage_)) C(std::forward<F>(callable));
        ops_ = &kOps<C>;
    }
    // Destroys the callable, if any.
    void Reset() noexcept {
        const Ops* ops = ops_;
        if (ops != nullptr) {
            ops_ = nullptr;
            ops->destroy(storage_);
        }
    }

    void OnTimer() override;

private:
    friend class CallableTimers;

    struct Ops {
        void (*invoke)(void* callable);
        void (*relocate)(void* to, void* from) noexcept;  // move, then destroy the source
        void (*destroy)(void* callable) noexcept;
    };
    template <typename C>
    static C& As(void* storage) noexcept {
        return *std::launder(reinterpret_cast<C*>(storage));
    }
    template <typename C>
    static void Invoke(void* callable) {
        static_cast<void>(std::invoke(As<C>(callable)));
    }
    template <typename C>
    static void Relocate(void* to, void* from) noexcept {
        C& source = As<C>(from);
        ::new (to) C(std::move(source));
        source.~C();
    }
    template <typename C>
    static void Destroy(void* callable) noexcept {
        As<C>(callable).~C();
    }
    template <typename C>
    static constexpr Ops kOps{&Invoke<C>, &Relocate<C>, &Destroy<C>};

    alignas(kAlignment) unsigned char storage_[kSize];
    const Ops* ops_ = nullptr;           // the held callable's operations; null when empty
    CallableTimers* pool_ = nullptr;     // the owner, set by it
    CallableTimer* nextFree_ = nullptr;  // the free list, while empty
    Scheduler::TimerId id_ = Scheduler::kNoTimer;  // the pending timer's id, once scheduled
};

}  // namespace korvane::detail
