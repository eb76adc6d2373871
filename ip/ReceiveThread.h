#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "ip/Export.h"
#include "ip/ReceiveMultiplexer.h"

class ReceiveThreadImpl;

namespace korvane::detail {

// Internal: no part of the interface, installed only for ReceiveThread's inline Post.
//
// One posted callable, held in place in kSize bytes when it fits and moves without
// throwing, else on the heap (one allocation, made by Post). Relocate moves it to another
// slot and leaves this one empty; neither it nor Reset throws.
class PostedCallable {
public:
    static constexpr std::size_t kSize = 64;
    static constexpr std::size_t kAlignment = alignof(std::max_align_t);

    template <typename C>
    static constexpr bool kInPlace = sizeof(C) <= kSize&& kAlignment % alignof(C) == 0 &&
                                     std::is_nothrow_move_constructible_v<C>;

    PostedCallable() noexcept {}
    PostedCallable(const PostedCallable&) = delete;
    PostedCallable& operator=(const PostedCallable&) = delete;
    ~PostedCallable() { Reset(); }

    // Precondition: the slot is empty. What C's constructor (or the allocation) throws
    // leaves it empty.
    template <typename C, typename F>
    void Emplace(F&& callable) {
        if constexpr (kInPlace<C>) {
            ::new (static_cast<void*>(storage_)) C(std::forward<F>(callable));
            ops_ = &kInPlaceOps<C>;
        } else {
            C* const boxed = new C(std::forward<F>(callable));
            ::new (static_cast<void*>(storage_)) C*(boxed);
            ops_ = &kBoxedOps<C>;
        }
    }
    bool Empty() const noexcept { return ops_ == nullptr; }
    // Precondition: to is empty.
    void RelocateTo(PostedCallable& to) noexcept {
        if (ops_ != nullptr) {
            ops_->relocate(to.storage_, storage_);
            to.ops_ = ops_;
            ops_ = nullptr;
        }
    }
    void Reset() noexcept {
        const Ops* ops = ops_;
        if (ops != nullptr) {
            ops_ = nullptr;
            ops->destroy(storage_);
        }
    }
    // Precondition: not empty.
    void Invoke() { ops_->invoke(storage_); }

private:
    struct Ops {
        void (*invoke)(void* storage);
        void (*relocate)(void* to, void* from) noexcept;
        void (*destroy)(void* storage) noexcept;
    };
    template <typename T>
    static T& As(void* storage) noexcept {
        return *std::launder(reinterpret_cast<T*>(storage));
    }
    template <typename C>
    static void InvokeInPlace(void* storage) {
        static_cast<void>(std::invoke(As<C>(storage)));
    }
    template <typename C>
    static void RelocateInPlace(void* to, void* from) noexcept {
        ::new (to) C(std::move(As<C>(from)));
        As<C>(from).~C();
    }
    template <typename C>
    static void DestroyInPlace(void* storage) noexcept {
        As<C>(storage).~C();
    }
    template <typename C>
    static void InvokeBoxed(void* storage) {
        static_cast<void>(std::invoke(*As<C*>(storage)));
    }
    template <typename C>
    static void RelocateBoxed(void* to, void* from) noexcept {
        ::new (to) C*(As<C*>(from));
    }
    template <typename C>
    static void DestroyBoxed(void* storage) noexcept {
        delete As<C*>(storage);
    }
    template <typename C>
    static constexpr Ops kInPlaceOps{&InvokeInPlace<C>, &RelocateInPlace<C>, &DestroyInPlace<C>};
    template <typename C>
    static constexpr Ops kBoxedOps{&InvokeBoxed<C>, &RelocateBoxed<C>, &DestroyBoxed<C>};

    alignas(kAlignment) unsigned char storage_[kSize];
    const Ops* ops_ = nullptr;
};

}  // namespace korvane::detail

// Runs a ReceiveMultiplexer on a thread of its own: Start starts the thread, which opens
// the multiplexer and steps it until a stop; Join, or the destructor, waits for it. Other
// threads reach the loop by posting callables to it, which run on the loop's thread
// between its passes. Owns its thread and its queue of posted callables; the multiplexer,
// and what is registered with it, belong to the caller and must outlive the run.
//
// Threads: Post, Stop and PostCapacity may be called from any thread, the loop's own
// included (from its callbacks and from posted callables), concurrently. Start, Join and
// the destructor are made from one thread at a time, never the loop's own. While the
// thread runs, the multiplexer is the loop thread's: call it only from that thread (from
// its listeners, timers, idle callback and posted callables), except for its Stop and
// Wake, which any thread may call. A registration change or a timer scheduled by a posted
// callable takes effect from the loop's next pass. Set up registrations, timers and
// settings before Start, or post them. Nothing here may be called from a signal handler
// (Post takes a lock); the multiplexer's Stop may.
//
// The run ends at Stop, at the multiplexer's Stop, or when a listener, timer handler, idle
// callback or posted callable throws: the thread closes the multiplexer (the sockets get
// their mode back), destroys the callables still queued, unrun, and ends; Join rethrows
// what was thrown. Once started, the thread must be joined before it can be started again.
class KORVANE_IP_API ReceiveThread {
public:
    // The posted callables that may wait at once, unless the constructor says otherwise.
    static constexpr std::size_t kDefaultPostCapacity = 256;
    // Posting a callable of at most this many bytes, whose alignment divides
    // alignof(std::max_align_t) and which moves without throwing, allocates nothing; a
    // larger one is moved to the heap (one allocation per post).
    static constexpr std::size_t kPostCallableSize = korvane::detail::PostedCallable::kSize;

    // Room for postCapacity queued callables (at least 1, else std::invalid_argument
    // "post capacity must be at least 1"), allocated here. Starts no thread.
    explicit ReceiveThread(ReceiveMultiplexer& multiplexer,
                           std::size_t postCapacity = kDefaultPostCapacity);
    // Stops the run and joins the thread; what the run threw is dropped (Join first to see
    // it). Destroys the callables still queued, unrun.
    ~ReceiveThread();

    ReceiveThread(const ReceiveThread&) = delete;
    ReceiveThread& operator=(const ReceiveThread&) = delete;

    // Starts the thread, which opens the multiplexer (clearing a stop made before, as Run
    // does), runs what was posted before, and steps. Not while a thread started earlier is
    // unjoined (asserted). Throws std::system_error when no thread can be started. What
    // Open throws on the thread is rethrown by Join.
    void Start();

    // Makes the run end: safe from any thread, for as long as this object exists. A stop
    // made while no run is under way has no effect on the next Start, which clears it.
    void Stop() noexcept;

    // Waits for the thread to end, then rethrows what ended the run, if anything did (once:
    // a second Join returns). Returns at once when no thread was started. Not from the
    // loop's thread (asserted).
    void Join();

    // Whether a thread was started and is not joined yet (it may have ended its run).
    bool Joinable() const noexcept;

    // Queues callable (anything called with no arguments) to run once on the loop's thread,
    // before the loop's next wait: the loop is woken at once. Callables run in the order
    // they were posted, one that posts again runs what it posted at a later pass. Returns
    // false, and destroys the callable unrun, when PostCapacity() callables are waiting, or
    // when the run has ended and the thread is not joined yet. Before Start, and after
    // Join, callables wait for the next run. A callable that throws ends the run. Allocation: see
    // kPostCallableSize; what the callable's copy or move throws leaves nothing posted.
    template <typename F, typename = std::enable_if_t<std::is_invocable_v<std::decay_t<F>&>>>
    bool Post(F&& callable) {
        using Callable = std::decay_t<F>;
        static_assert(std::is_nothrow_destructible_v<Callable>,
                      "a posted callable must be destroyed without throwing");
        korvane::detail::PostedCallable posted;
        posted.Emplace<Callable>(std::forward<F>(callable));
        return Enqueue(posted);
    }

    std::size_t PostCapacity() const noexcept;

private:
    // Moves posted into the queue and wakes the loop; leaves it where it is when the queue
    // is full or closed.
    bool Enqueue(korvane::detail::PostedCallable& posted) noexcept;

    std::unique_ptr<ReceiveThreadImpl> impl_;
};
