#include "ip/ReceiveThread.h"

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "assert/Assert.h"

using korvane::detail::PostedCallable;

// The queue is a ring of slots under one lock, allocated whole at construction, so a post
// allocates nothing of its own. A callable is taken out of its slot onto the loop thread's
// stack before it runs, so it may post again (into the slot it left) and the lock is never
// held while user code runs.
class ReceiveThreadImpl {
public:
    ReceiveThreadImpl(ReceiveMultiplexer& multiplexer, std::size_t capacity)
        : multiplexer_(multiplexer), slots_(new PostedCallable[capacity]), capacity_(capacity) {}

    ~ReceiveThreadImpl() {
        Stop();
        JoinThread();
    }

    void Start() {
        KORVANE_ASSERT(!thread_.joinable());
        stopRequested_.store(false);
        thread_ = std::thread([this] { Body(); });
    }

    void Stop() noexcept {
        stopRequested_.store(true);
        multiplexer_.Stop();
    }

    void Join() {
        KORVANE_ASSERT(!thread_.joinable() || thread_.get_id() != std::this_thread::get_id());
        JoinThread();
        if (failure_) {
            std::exception_ptr failure = std::move(failure_);
            failure_ = nullptr;
            std::rethrow_exception(failure);
        }
    }

    bool Joinable() const noexcept { return thread_.joinable(); }

    bool Enqueue(PostedCallable& posted) noexcept {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!accepting_ || count_ == capacity_) {
                return false;
            }
            posted.RelocateTo(slots_[(head_ + count_) % capacity_]);
            ++count_;
        }
        multiplexer_.Wake();
        return true;
    }

    std::size_t Capacity() const noexcept { return capacity_; }

private:
    // Once the thread has ended, posts wait for the next Start again.
    void JoinThread() {
        if (thread_.joinable()) {
            thread_.join();
            const std::lock_guard<std::mutex> lock(mutex_);
            accepting_ = true;
        }
    }

    // The thread: what ends the run is kept for Join; the multiplexer is closed and the
    // queue emptied on every way out.
    void Body() noexcept {
        try {
            multiplexer_.Open();
            struct CloseAtEnd {
                explicit CloseAtEnd(ReceiveMultiplexer& multiplexer) : multiplexer_(multiplexer) {}
                CloseAtEnd(const CloseAtEnd&) = delete;
                CloseAtEnd& operator=(const CloseAtEnd&) = delete;
                ~CloseAtEnd() { multiplexer_.Close(); }
                ReceiveMultiplexer& multiplexer_;
            } closeAtEnd(multiplexer_);
            // A Stop before Open cleared the multiplexer's stop is seen here (this flag is
            // set before the multiplexer's, and read after Open).
            while (!stopRequested_.load() && RunPosted() && multiplexer_.Step(-1)) {
            }
        } catch (...) {
            failure_ = std::current_exception();
        }
        CloseQueue();
    }

    // Runs the callables queued when it began, in order; false once a stop is pending.
    bool RunPosted() {
        std::size_t due = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            due = count_;
        }
        for (; due > 0; --due) {
            PostedCallable next;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                slots_[head_].RelocateTo(next);
                head_ = (head_ + 1) % capacity_;
                --count_;
            }
            next.Invoke();
            if (multiplexer_.StopRequested() || stopRequested_.load()) {
                return false;
            }
        }
        return true;
    }

    // Refuses further posts and destroys the queued callables unrun (outside the lock: a
    // destructor may post, and is refused).
    void CloseQueue() noexcept {
        for (;;) {
            PostedCallable next;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                accepting_ = false;
                if (count_ == 0) {
                    head_ = 0;
                    return;
                }
                slots_[head_].RelocateTo(next);
                head_ = (head_ + 1) % capacity_;
                --count_;
            }
        }
    }

    ReceiveMultiplexer& multiplexer_;
    std::atomic<bool> stopRequested_{false};
    std::thread thread_;
    std::exception_ptr failure_;  // written by the thread, read by Join after the join

    std::mutex mutex_;  // guards what follows
    std::unique_ptr<PostedCallable[]> slots_;
    const std::size_t capacity_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool accepting_ = true;
};

namespace {

std::size_t CheckedCapacity(std::size_t capacity) {
    if (capacity < 1) {
        throw std::invalid_argument("post capacity must be at least 1");
    }
    return capacity;
}

}  // namespace

ReceiveThread::ReceiveThread(ReceiveMultiplexer& multiplexer, std::size_t postCapacity)
    : impl_(std::make_unique<ReceiveThreadImpl>(multiplexer, CheckedCapacity(postCapacity))) {}

ReceiveThread::~ReceiveThread() = default;

void ReceiveThread::Start() {
    impl_->Start();
}

void ReceiveThread::Stop() noexcept {
    impl_->Stop();
}

void ReceiveThread::Join() {
    impl_->Join();
}

bool ReceiveThread::Joinable() const noexcept {
    return impl_->Joinable();
}

bool ReceiveThread::Enqueue(PostedCallable& posted) noexcept {
    return impl_->Enqueue(posted);
}

std::size_t ReceiveThread::PostCapacity() const noexcept {
    return impl_->Capacity();
}
