#include "ip/detail/OneShotTimers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "tests/support/AllocationCounter.h"

using namespace korvane::detail;

namespace {

using TimerId = OneShotTimers::TimerId;

// Logs its id's firing into a shared list; may run an action.
class LoggingTimer : public TimerHandler {
public:
    LoggingTimer() = default;
    void OnTimer() override {
        log->push_back(name);
        if (action) {
            action();
        }
    }
    int name = 0;
    std::vector<int>* log = nullptr;
    std::function<void()> action;
};

const std::atomic<bool> kNoStop{false};

// Random adds, cancels and passes against a plain model: every pass must fire exactly the
// due timers, earliest first, ties in the order they were added.
TEST(OneShotTimersTest, FiresInDueOrderThenAddOrderAgainstAModel) {
    std::mt19937 random(12345);
    constexpr int kCapacity = 37;
    OneShotTimers timers(kCapacity);
    std::vector<int> log;
    std::vector<LoggingTimer> handlers(100000);
    struct Pending {
        std::int64_t due;
        int order;
        TimerId id;
    };
    std::vector<Pending> model;
    std::set<TimerId> issued;
    std::int64_t now = 0;
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
        const int choice = static_cast<int>(random() % 10);
        if (choice < 5 && model.size() < static_cast<std::size_t>(kCapacity)) {
            LoggingTimer& handler = handlers[static_cast<std::size_t>(next)];
            handler.name = next;
            handler.log = &log;
            // Few distinct times, so that ties are common.
            const std::int64_t due = now + static_cast<std::int64_t>(random() % 8) - 2;
            const TimerId id = timers.Add(due, &handler);
            ASSERT_NE(id, Scheduler::kNoTimer);
            ASSERT_TRUE(issued.insert(id).second) << "id handed out twice";
            model.push_back(Pending{due, next, id});
            ++next;
        } else if (choice < 7 && !model.empty()) {
            const std::size_t victim = random() % model.size();
            timers.Cancel(model[victim].id);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(victim));
        } else {
            now += static_cast<std::int64_t>(random() % 3);
            log.clear();
            timers.FireDue(now, kNoStop);
            std::vector<Pending> due;
            for (const Pending& p : model) {
                if (p.due <= now) {
                    due.push_back(p);
                }
            }
            std::stable_sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) {
                return std::tie(a.due, a.order) < std::tie(b.due, b.order);
            });
            std::vector<int> expected;
            for (const Pending& p : due) {
                expected.push_back(p.order);
            }
            ASSERT_EQ(log, expected) << "step " << step;
            model.erase(std::remove_if(model.begin(), model.end(),
                                       [now](const Pending& p) { return p.due <= now; }),
                        model.end());
        }
        ASSERT_EQ(timers.Pending(), model.size());
    }
}

TEST(OneShotTimersTest, CapacityBoundsThePendingTimersAndAllocatesUpFront) {
    OneShotTimers timers(2);
    std::vector<int> log;
    log.reserve(16);  // the handlers' own logging allocates nothing either
    LoggingTimer a, b, c;
    a.log = b.log = c.log = &log;
    a.name = 1, b.name = 2, c.name = 3;
    std::uint64_t allocations = 0;
    {
        const korvane_test::AllocationScope scope;
        timers.Add(20, &b);
        timers.Add(10, &a);
        allocations += scope.Count();
    }
    EXPECT_THROW(timers.Add(30, &c), std::length_error);
    const korvane_test::AllocationScope scope;
    timers.FireDue(10, kNoStop);  // a
    const TimerId third = timers.Add(5, &c);
    timers.FireDue(5, kNoStop);  // c
    // Ids that fired or never existed cancel nothing.
    for (const TimerId id : {third, TimerId{0}, TimerId{987654}}) {
        timers.Cancel(id);
    }
    const TimerId first = timers.Add(30, &a);
    timers.Cancel(first);
    timers.Cancel(first);
    EXPECT_EQ(timers.Pending(), 1u);
    allocations += scope.Count();
    EXPECT_EQ(allocations, 0u);
    timers.FireDue(100, kNoStop);
    EXPECT_EQ(log, (std::vector<int>{1, 3, 2}));

    EXPECT_THROW(
        {
            timers.Add(200, &a);
            timers.SetCapacity(4);
        },
        std::logic_error);
    timers.FireDue(200, kNoStop);
    timers.SetCapacity(0);
    EXPECT_THROW(timers.Add(0, &a), std::length_error);
    timers.Cancel(first);  // no slots at all: still nothing
}

// A timer added by a callback waits for the next pass even when due, so a handler that
// schedules itself again cannot keep a pass from ending; a stop ends the pass after the
// callback that asked for it.
TEST(OneShotTimersTest, TimersAddedDuringAPassWaitForTheNextAndAStopEndsIt) {
    OneShotTimers timers(4);
    std::vector<int> log;
    LoggingTimer again, stopper, later;
    again.log = stopper.log = later.log = &log;
    again.name = 1, stopper.name = 2, later.name = 3;
    again.action = [&] { timers.Add(0, &again); };
    std::atomic<bool> stop{false};
    stopper.action = [&] { stop.store(true); };
    timers.Add(0, &again);
    timers.FireDue(0, stop);
    EXPECT_EQ(log, (std::vector<int>{1}));
    timers.FireDue(0, stop);
    EXPECT_EQ(log, (std::vector<int>{1, 1}));

    log.clear();
    again.action = nullptr;
    timers.Add(0, &stopper);
    timers.Add(0, &later);
    timers.FireDue(0, stop);
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
    stop.store(false);
    timers.FireDue(0, stop);
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

TEST(OneShotTimersTest, WaitTimeoutFollowsTheEarliestTimer) {
    OneShotTimers timers(4);
    LoggingTimer handler;
    EXPECT_EQ(timers.WaitTimeoutUs(0, 1000), OneShotTimers::kNoTimeout);
    const TimerId early = timers.Add(300, &handler);
    timers.Add(700, &handler);
    EXPECT_EQ(timers.WaitTimeoutUs(100, 1000), 200);
    EXPECT_EQ(timers.WaitTimeoutUs(100, 150), 150);
    EXPECT_EQ(timers.WaitTimeoutUs(300, 1000), 0);
    EXPECT_EQ(timers.WaitTimeoutUs(400, 1000), 0);
    timers.Cancel(early);
    EXPECT_EQ(timers.WaitTimeoutUs(100, 1000), 600);
}

// Any due time is taken: one at or before now fires in the pass at now and the wait
// before it is 0, INT64_MIN included, whatever now is; one past now is waited for, in
// steps of at most the platform's limit, even when the distance is beyond the range.
TEST(OneShotTimersTest, ExtremeDueTimesFireAtOnceOrAreWaitedForWithoutOverflow) {
    constexpr std::int64_t kMax = INT64_MAX;
    constexpr std::int64_t kMin = INT64_MIN;
    struct Case {
        std::int64_t due;
        std::int64_t now;
        std::int64_t timeout;           // with a limit of 1000
        std::int64_t unlimitedTimeout;  // with a limit of INT64_MAX
    };
    const Case cases[] = {
        {kMin, 0, 0, 0},
        {kMin, 5000000000000, 0, 0},  // about two months of uptime
        {kMin, kMax, 0, 0},
        {kMin, kMin, 0, 0},
        {-1, 0, 0, 0},
        {7, 7, 0, 0},
        {8, 7, 1, 1},
        {kMax, 0, 1000, kMax},
        {kMax, -1, 1000, kMax},  // one past the range
        {kMax, kMin, 1000, kMax},
        {1, kMin, 1000, kMax},
        {kMax, kMax, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "due " << c.due << " at " << c.now);
        OneShotTimers timers(1);
        std::vector<int> log;
        LoggingTimer handler;
        handler.log = &log;
        timers.Add(c.due, &handler);
        EXPECT_EQ(timers.WaitTimeoutUs(c.now, 1000), c.timeout);
        EXPECT_EQ(timers.WaitTimeoutUs(c.now, kMax), c.unlimitedTimeout);
        timers.FireDue(c.now, kNoStop);
        const bool due = c.timeout == 0;
        EXPECT_EQ(log.size(), due ? 1u : 0u);
        EXPECT_EQ(timers.Pending(), due ? 0u : 1u);
    }
}

}  // namespace
