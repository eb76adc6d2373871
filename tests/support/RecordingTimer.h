#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ip/Scheduler.h"
#include "ip/TimerHandler.h"

namespace korvane_test {

// Counts its firings, then runs `action` (which may stop the loop that called it, schedule,
// detach, or throw). Given a log shared with listeners and other timers, it also appends
// its name to it, so that a test can check the order of what a run loop did across all of
// them; given a clock, it records the clock's Now() at each firing.
class RecordingTimer : public TimerHandler {
public:
    RecordingTimer() = default;
    RecordingTimer(std::string name, std::vector<std::string>& events,
                   const Scheduler* clock = nullptr)
        : name_(std::move(name)), events_(&events), clock_(clock) {}

    void OnTimer() override {
        ++fired;
        if (clock_ != nullptr) {
            firedAt.push_back(clock_->Now());
        }
        if (events_ != nullptr) {
            events_->push_back(name_);
        }
        if (action) {
            action();
        }
    }

    int fired = 0;
    std::vector<std::int64_t> firedAt;
    std::function<void()> action;

private:
    std::string name_;
    std::vector<std::string>* events_ = nullptr;
    const Scheduler* clock_ = nullptr;
};

}  // namespace korvane_test
