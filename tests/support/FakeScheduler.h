#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "ip/Scheduler.h"
#include "ip/TimerHandler.h"

namespace korvane_test {

// A Scheduler whose clock moves only when told to, for tests and fuzz targets that drive
// timed code without sleeping. AdvanceTo plays the loop: it fires the due timers in order,
// the clock standing at each timer's time while it fires. Storage is reserved up front, so
// scheduling allocates nothing.
class FakeScheduler : public Scheduler {
public:
    explicit FakeScheduler(std::size_t capacity = 16, std::int64_t start = 0)
        : capacity_(capacity), now_(start) {
        timers_.reserve(capacity);
    }

    std::int64_t Now() const noexcept override { return now_; }

    TimerId ScheduleAt(std::int64_t timeUs, TimerHandler* handler) override {
        if (timers_.size() == capacity_) {
            throw std::length_error("fake scheduler full");
        }
        timers_.push_back(Timer{timeUs, nextId_, handler});
        ++scheduledCount_;
        return nextId_++;
    }

    void Cancel(TimerId id) noexcept override {
        for (std::size_t i = 0; i < timers_.size(); ++i) {
            if (timers_[i].id == id) {
                timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
    }

    // Fires, earliest first (ties in the order scheduled), every timer due by timeUs, those
    // that callbacks schedule on the way included, then leaves the clock at timeUs (or where
    // it stood, if later). What a callback throws leaves with the clock at that timer's
    // time, the other timers still pending: a run that ended with an error.
    void AdvanceTo(std::int64_t timeUs) {
        for (;;) {
            std::size_t next = timers_.size();
            for (std::size_t i = 0; i < timers_.size(); ++i) {
                if (timers_[i].time <= timeUs &&
                    (next == timers_.size() || timers_[i].time < timers_[next].time)) {
                    next = i;
                }
            }
            if (next == timers_.size()) {
                break;
            }
            const Timer timer = timers_[next];
            timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(next));
            if (timer.time > now_) {
                now_ = timer.time;
            }
            timer.handler->OnTimer();
        }
        if (timeUs > now_) {
            now_ = timeUs;
        }
    }

    void AdvanceBy(std::int64_t deltaUs) { AdvanceTo(now_ + deltaUs); }

    // Moves the clock without firing anything: time that passes while no run is active.
    void SetTimeWithoutFiring(std::int64_t timeUs) noexcept { now_ = timeUs; }

    std::size_t PendingCount() const noexcept { return timers_.size(); }
    // Timers ever scheduled.
    std::uint64_t ScheduledCount() const noexcept { return scheduledCount_; }

private:
    struct Timer {
        std::int64_t time;
        TimerId id;  // ids grow, so among timers of one time the smaller was scheduled first
        TimerHandler* handler;
    };

    std::size_t capacity_;
    std::int64_t now_;
    std::vector<Timer> timers_;  // in order of scheduling
    TimerId nextId_ = 1;
    std::uint64_t scheduledCount_ = 0;
};

}  // namespace korvane_test
