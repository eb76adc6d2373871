#pragma once

// The receive loop on a simulated clock, through the platform's table of system calls: the
// loop's clock reads this object's time, and a wait that finds nothing ready lasts exactly
// its timeout on that clock, so no test sleeps for time to pass. Sockets and the stop event
// stay real: the fake wait first asks the system, with no timeout, what is ready.
//
// A wait with no timeout that finds nothing ready waits for real (InfiniteWaits() counts
// them), to be ended by a socket or the stop event. Given a multiplexer to guard (Guard),
// the fake bounds such a wait by kGuardMs of real time, and ends it, and any wait once the
// simulated clock has passed the deadline, by stopping the multiplexer and noting that it
// had to (Expired()): a loop that fails to return ends the test instead of hanging it. The
// bound is no time that a test waits for: a loop that works is woken by its socket at once
// (Winsock signals a socket's event again after a read when more is waiting, a little after
// the read under wine, which is why the wait is real and not ended at once).
//
// One at a time, on the thread that runs the loop; it puts the system's calls back when it
// ends. Made before the multiplexers it drives (Windows reads the clock's rate once, when a
// multiplexer is made).
#ifdef _WIN32
#include <winsock2.h>

#include <windows.h>
#else
#include <poll.h>
#include <time.h>
#endif

#include <atomic>
#include <cstdint>
#include <vector>

#include "ip/ReceiveMultiplexer.h"
#include "ip/detail/SystemCalls.h"

namespace korvane_test {

class SimulatedTime {
public:
    static constexpr std::int64_t kStartUs = 1000000000;  // 1000 s, far from either end
    static constexpr int kGuardMs = 10000;

    SimulatedTime() {
        current_ = this;
#ifdef _WIN32
        calls_->queryPerformanceCounter = &Counter;
        calls_->queryPerformanceFrequency = &Frequency;
        calls_->waitForMultipleObjectsEx = &Wait;
#else
        calls_->clockGetTime = &ClockGetTime;
        calls_->poll = &Poll;
#endif
        calls_.Apply();
    }
    ~SimulatedTime() {
        current_ = nullptr;
    }
    SimulatedTime(const SimulatedTime&) = delete;
    SimulatedTime& operator=(const SimulatedTime&) = delete;

    // Ends a run of multiplexer that fails to return: see above. deadlineUs counts from now.
    void Guard(ReceiveMultiplexer& multiplexer, std::int64_t deadlineUs) noexcept {
        guarded_ = &multiplexer;
        deadlineUs_ = nowUs_ + deadlineUs;
    }

    std::int64_t NowUs() const noexcept {
        return nowUs_;
    }
    // Time that a callback takes.
    void AdvanceUs(std::int64_t us) noexcept {
        nowUs_ += us;
    }
    // The timeouts of the waits that lasted them, in microseconds (ms on Windows, times 1000).
    const std::vector<std::int64_t>& TimedWaitsUs() const noexcept {
        return timedWaitsUs_;
    }
    bool Expired() const noexcept {
        return expired_;
    }
    int InfiniteWaits() const noexcept {
        return infiniteWaits_.load();
    }

private:
    // What a wait does once the system has nothing ready: true to return "timed out" after
    // the clock moved on, false to wait for real (bounded by kGuardMs when guarded).
    bool TimedOut(std::int64_t timeoutUs) {
        if (nowUs_ >= deadlineUs_) {
            Expire();
            return false;
        }
        if (timeoutUs < 0) {
            return false;
        }
        nowUs_ += timeoutUs;
        timedWaitsUs_.push_back(timeoutUs);
        return true;
    }
    void Expire() noexcept {
        if (guarded_ != nullptr) {
            expired_ = true;
            guarded_->Stop();  // the stop event is ready for the wait that follows
        }
    }

#ifdef _WIN32
    static BOOL WINAPI Counter(LARGE_INTEGER* counter) {
        counter->QuadPart = current_->nowUs_;
        return TRUE;
    }
    static BOOL WINAPI Frequency(LARGE_INTEGER* frequency) {
        frequency->QuadPart = 1000000;
        return TRUE;
    }
    // Never alertable: the loop's waitable timer runs on real time, not on this clock.
    static DWORD WINAPI Wait(DWORD count, const HANDLE* handles, BOOL all, DWORD timeoutMs, BOOL) {
        const auto real = [](DWORD n, const HANDLE* h, BOOL a, DWORD ms) {
            return WaitForMultipleObjectsEx(n, h, a, ms, FALSE);
        };
        const DWORD ready = real(count, handles, all, 0);
        if (ready != WAIT_TIMEOUT) {
            return ready;
        }
        if (current_->TimedOut(timeoutMs == INFINITE ? -1 : std::int64_t{timeoutMs} * 1000)) {
            return WAIT_TIMEOUT;
        }
        ++current_->infiniteWaits_;
        if (current_->guarded_ == nullptr) {
            return real(count, handles, all, INFINITE);
        }
        const DWORD woken = real(count, handles, all, kGuardMs);
        if (woken != WAIT_TIMEOUT) {
            return woken;
        }
        current_->Expire();
        return real(count, handles, all, INFINITE);
    }
#else
    static int ClockGetTime(clockid_t, timespec* now) {
        now->tv_sec = static_cast<time_t>(current_->nowUs_ / 1000000);
        now->tv_nsec = static_cast<long>(current_->nowUs_ % 1000000) * 1000;
        return 0;
    }
    static int Poll(pollfd* fds, nfds_t count, const timespec* timeout) {
        const auto real = korvane::detail::DefaultSystemCalls().poll;
        const timespec zero{};
        const int ready = real(fds, count, &zero);
        if (ready != 0) {
            return ready;
        }
        const std::int64_t timeoutUs =
            timeout == nullptr ? -1
                               : std::int64_t{timeout->tv_sec} * 1000000 + timeout->tv_nsec / 1000;
        if (current_->TimedOut(timeoutUs)) {
            return 0;
        }
        ++current_->infiniteWaits_;
        if (current_->guarded_ == nullptr) {
            return real(fds, count, nullptr);
        }
        const timespec guard{kGuardMs / 1000, 0};
        const int woken = real(fds, count, &guard);
        if (woken != 0) {
            return woken;
        }
        current_->Expire();
        return real(fds, count, nullptr);
    }
#endif

    static inline SimulatedTime* current_ = nullptr;
    korvane::detail::ScopedSystemCalls calls_;
    ReceiveMultiplexer* guarded_ = nullptr;
    std::int64_t deadlineUs_ = INT64_MAX;  // none until Guard
    std::int64_t nowUs_ = kStartUs;
    std::vector<std::int64_t> timedWaitsUs_;
    bool expired_ = false;
    std::atomic<int> infiniteWaits_{0};
};

}  // namespace korvane_test
