#include "ip/detail/OneShotTimers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/AllocationCounter.h"
#include "tests/support/RecordingTimer.h"

using namespace korvane::detail;

namespace {

using korvane_test::RecordingTimer;
using TimerId = OneShotTimers::TimerId;
using Log = std::vector<std::string>;

const std::atomic<bool> kNoStop{false};

// Random adds, cancels and passes against a plain model: every pass must fire exactly the
// due timers, earliest first, ties in the order they were added.
TEST(OneShotTimersTest, FiresInDueOrderThenAddOrderAgainstAModel) {
    std::mt19937 random(12345);
    constexpr int kCapacity = 37;
    OneShotTimers timers(kCapacity);
    Log log;
    std::deque<RecordingTimer> handlers;  // never moved: the store holds their addresses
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
            RecordingTimer& handler = handlers.emplace_back(std::to_string(next), log);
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
            timers.FireDueOneShots(now, kNoStop);
            std::vector<Pending> due;
            for (const Pending& p : model) {
                if (p.due <= now) {
                    due.push_back(p);
                }
            }
            std::stable_sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) {
                return std::tie(a.due, a.order) < std::tie(b.due, b.order);
            });
            Log expected;
            for (const Pending& p : due) {
                expected.push_back(std::to_string(p.order));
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
    Log log;
    log.reserve(16);  // the handlers' own logging (of short names) allocates nothing either
    RecordingTimer a("1", log), b("2", log), c("3", log);
    std::uint64_t allocations = 0;
    {
        const korvane_test::AllocationScope scope;
        timers.Add(20, &b);
        timers.Add(10, &a);
        allocations += scope.Count();
    }
    EXPECT_THROW(timers.Add(30, &c), std::length_error);
    const korvane_test::AllocationScope scope;
    timers.FireDueOneShots(10, kNoStop);  // a
    const TimerId third = timers.Add(5, &c);
    timers.FireDueOneShots(5, kNoStop);  // c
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
    timers.FireDueOneShots(100, kNoStop);
    EXPECT_EQ(log, (Log{"1", "3", "2"}));

    EXPECT_THROW(
        {
            timers.Add(200, &a);
            timers.SetCapacity(4);
        },
        std::logic_error);
    timers.FireDueOneShots(200, kNoStop);
    timers.SetCapacity(0);
    EXPECT_THROW(timers.Add(0, &a), std::length_error);
    timers.Cancel(first);  // no slots at all: still nothing
}

// A timer added by a callback waits for the next pass even when due, so a handler that
// schedules itself again cannot keep a pass from ending; a stop ends the pass after the
// callback that asked for it.
TEST(OneShotTimersTest, TimersAddedDuringAPassWaitForTheNextAndAStopEndsIt) {
    OneShotTimers timers(4);
    Log log;
    RecordingTimer again("1", log), stopper("2", log), later("3", log);
    again.action = [&] { timers.Add(0, &again); };
    std::atomic<bool> stop{false};
    stopper.action = [&] { stop.store(true); };
    timers.Add(0, &again);
    timers.FireDueOneShots(0, stop);
    EXPECT_EQ(log, (Log{"1"}));
    timers.FireDueOneShots(0, stop);
    EXPECT_EQ(log, (Log{"1", "1"}));

    log.clear();
    again.action = nullptr;
    timers.Add(0, &stopper);
    timers.Add(0, &later);
    timers.FireDueOneShots(0, stop);
    EXPECT_EQ(log, (Log{"1", "2"}));
    stop.store(false);
    timers.FireDueOneShots(0, stop);
    EXPECT_EQ(log, (Log{"1", "2", "3"}));
}

TEST(OneShotTimersTest, WaitTimeoutFollowsTheEarliestTimer) {
    OneShotTimers timers(4);
    RecordingTimer handler;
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
        RecordingTimer handler;
        timers.Add(c.due, &handler);
        EXPECT_EQ(timers.WaitTimeoutUs(c.now, 1000), c.timeout);
        EXPECT_EQ(timers.WaitTimeoutUs(c.now, kMax), c.unlimitedTimeout);
        timers.FireDueOneShots(c.now, kNoStop);
        const bool due = c.timeout == 0;
        EXPECT_EQ(handler.fired, due ? 1 : 0);
        EXPECT_EQ(timers.Pending(), due ? 0u : 1u);
    }
}

// The repeating entries count microseconds; the attachments and these tests, milliseconds.
constexpr std::int64_t Ms(std::int64_t milliseconds) {
    return milliseconds * 1000;
}

std::vector<std::int64_t> MsList(std::initializer_list<std::int64_t> milliseconds) {
    std::vector<std::int64_t> times;
    for (const std::int64_t time : milliseconds) {
        times.push_back(Ms(time));
    }
    return times;
}

// A store without room for one-shot timers, its run started at startUs.
OneShotTimers RepeatingFrom(std::initializer_list<TimerAttachment> attachments,
                            std::int64_t startUs) {
    OneShotTimers timers(0);
    for (const TimerAttachment& attachment : attachments) {
        timers.Attach(attachment);
    }
    timers.StartRepeating(startUs);
    return timers;
}

std::vector<std::int64_t> DueTimes(const OneShotTimers& timers) {
    std::vector<std::int64_t> times;
    for (const OneShotTimers::Repeating& entry : timers.RepeatingEntries()) {
        times.push_back(entry.dueUs);
    }
    return times;
}

std::vector<TimerHandler*> Handlers(const OneShotTimers& timers) {
    std::vector<TimerHandler*> handlers;
    for (const OneShotTimers::Repeating& entry : timers.RepeatingEntries()) {
        handlers.push_back(entry.handler);
    }
    return handlers;
}

TEST(RepeatingTimersTest, SetUpSchedulesFromNowAndSortsKeepingAttachmentOrderAmongEqualTimes) {
    RecordingTimer a, b, c, d;
    const OneShotTimers queue =
        RepeatingFrom({{300, 10, &a}, {100, 10, &b}, {300, 10, &c}, {-50, 10, &d}}, Ms(1000));
    EXPECT_EQ(DueTimes(queue), MsList({950, 1100, 1300, 1300}));
    EXPECT_EQ(Handlers(queue), (std::vector<TimerHandler*>{&d, &b, &a, &c}));
}

TEST(RepeatingTimersTest, WaitTimeoutFollowsTheFrontEntry) {
    RecordingTimer handler;
    EXPECT_EQ(RepeatingFrom({}, Ms(1000)).WaitTimeoutUs(Ms(1000), INT_MAX),
              OneShotTimers::kNoTimeout);

    const OneShotTimers queue = RepeatingFrom({{250, 100, &handler}}, Ms(1000));
    struct Case {
        std::int64_t nowUs;
        std::int64_t maxTimeoutUs;
        std::int64_t expected;
    };
    const Case cases[] = {
        {Ms(1000), INT_MAX, Ms(250)},  // due later: the time until then
        {Ms(1249), INT_MAX, Ms(1)},    //
        {Ms(1250) - 1, INT_MAX, 1},    // to the microsecond
        {Ms(1250), INT_MAX, 0},        // due now
        {Ms(9000), INT_MAX, 0},        // overdue: the wait must return at once
        {Ms(1000), Ms(100), Ms(100)},  // clamped to what the platform's wait takes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(queue.WaitTimeoutUs(c.nowUs, c.maxTimeoutUs), c.expected) << "now " << c.nowUs;
    }
}

TEST(RepeatingTimersTest, LongDelayIsClampedToThePlatformLimit) {
    RecordingTimer handler;
    const OneShotTimers queue = RepeatingFrom({{INT32_MAX, INT32_MAX, &handler}}, Ms(5));
    EXPECT_EQ(queue.WaitTimeoutUs(Ms(5), Ms(INT_MAX) - 1), Ms(INT_MAX) - 1);
    // The longest delay in microseconds is beyond 32 bits; it is not cut short.
    EXPECT_EQ(queue.WaitTimeoutUs(Ms(5), Ms(0xFFFFFFFE)), Ms(INT32_MAX));
}

// A 32-bit count wraps (of milliseconds after 49.7 days, of microseconds after 71 minutes);
// past that point a timer scheduled just before it would look due far ahead and stall.
TEST(RepeatingTimersTest, TimesPastThe32BitWrapKeepWorking) {
    RecordingTimer handler;
    for (const std::int64_t nearWrap : {std::int64_t{0xFFFFFFFF} - Ms(50), Ms(0xFFFFFFFF - 50)}) {
        SCOPED_TRACE(nearWrap);
        OneShotTimers queue = RepeatingFrom({{100, 100, &handler}}, nearWrap);
        EXPECT_EQ(queue.WaitTimeoutUs(nearWrap, INT_MAX), Ms(100));
        handler.fired = 0;
        queue.FireDueRepeating(nearWrap + Ms(100) - 1, kNoStop);
        EXPECT_EQ(handler.fired, 0);
        queue.FireDueRepeating(nearWrap + Ms(100), kNoStop);
        EXPECT_EQ(handler.fired, 1);
        EXPECT_EQ(queue.WaitTimeoutUs(nearWrap + Ms(100), INT_MAX), Ms(100));
        EXPECT_EQ(DueTimes(queue), (std::vector<std::int64_t>{nearWrap + Ms(200)}));
    }
}

TEST(RepeatingTimersTest, OverdueTimerFiresInThePass) {
    RecordingTimer handler;
    OneShotTimers queue = RepeatingFrom({{0, 100, &handler}}, Ms(1000));
    EXPECT_EQ(queue.WaitTimeoutUs(Ms(1000), INT_MAX), 0);
    queue.FireDueRepeating(Ms(1000), kNoStop);
    EXPECT_EQ(handler.fired, 1);
    EXPECT_EQ(DueTimes(queue), MsList({1100}));
}

TEST(RepeatingTimersTest, TimerThatFellBehindCatchesUpOnItsGridOncePerPass) {
    RecordingTimer handler;
    OneShotTimers queue = RepeatingFrom({{0, 100, &handler}}, Ms(1000));
    queue.FireDueRepeating(Ms(1000), kNoStop);  // its callback takes 350 ms
    const std::int64_t now = Ms(1350);

    std::vector<std::int64_t> dueAfterEachPass;
    while (queue.WaitTimeoutUs(now, INT_MAX) == 0) {
        const int before = handler.fired;
        queue.FireDueRepeating(now, kNoStop);
        ASSERT_EQ(handler.fired, before + 1) << "one firing per pass";
        dueAfterEachPass.push_back(queue.RepeatingEntries().front().dueUs);
        ASSERT_LE(dueAfterEachPass.size(), 10u);
    }
    // Due at 1100, 1200 and 1300, each fired late in its own pass; the next one, 1400, waits.
    EXPECT_EQ(dueAfterEachPass, MsList({1200, 1300, 1400}));
    EXPECT_EQ(queue.WaitTimeoutUs(now, INT_MAX), Ms(50));
}

TEST(RepeatingTimersTest, PassFiresEveryDueTimerAndReSortsAfterwards) {
    RecordingTimer fast, slow, later;
    OneShotTimers queue = RepeatingFrom({{0, 10, &fast}, {5, 1000, &slow}, {50, 10, &later}}, 0);
    queue.FireDueRepeating(Ms(20), kNoStop);
    EXPECT_EQ(fast.fired, 1);
    EXPECT_EQ(slow.fired, 1);
    EXPECT_EQ(later.fired, 0);
    EXPECT_EQ(Handlers(queue), (std::vector<TimerHandler*>{&fast, &later, &slow}));
    EXPECT_EQ(DueTimes(queue), MsList({10, 50, 1005}));
}

TEST(RepeatingTimersTest, StopInsideOnTimerEndsThePassAndKeepsThatTimersDueTime) {
    std::atomic<bool> stopRequested{false};
    RecordingTimer first, stopping, notReached;
    stopping.action = [&] { stopRequested.store(true); };
    OneShotTimers queue =
        RepeatingFrom({{0, 100, &first}, {0, 100, &stopping}, {10, 100, &notReached}}, Ms(1000));

    queue.FireDueRepeating(Ms(1020), stopRequested);
    EXPECT_EQ(first.fired, 1);
    EXPECT_EQ(stopping.fired, 1);
    EXPECT_EQ(notReached.fired, 0);
    // first moved on to 1100 and the queue was re-sorted; the stopping timer stayed at 1000.
    EXPECT_EQ(Handlers(queue), (std::vector<TimerHandler*>{&stopping, &notReached, &first}));
    EXPECT_EQ(DueTimes(queue), MsList({1000, 1010, 1100}));
}

TEST(RepeatingTimersTest, StopInFirstCallbackLeavesTheQueueAsItWas) {
    std::atomic<bool> stopRequested{false};
    RecordingTimer stopping, other;
    stopping.action = [&] { stopRequested.store(true); };
    OneShotTimers queue = RepeatingFrom({{0, 100, &stopping}, {0, 100, &other}}, Ms(1000));
    queue.FireDueRepeating(Ms(1000), stopRequested);
    EXPECT_EQ(other.fired, 0);
    EXPECT_EQ(Handlers(queue), (std::vector<TimerHandler*>{&stopping, &other}));
    EXPECT_EQ(DueTimes(queue), MsList({1000, 1000}));
}

TEST(RepeatingTimersTest, PassAllocatesNothing) {
    RecordingTimer a, b, c;
    OneShotTimers queue = RepeatingFrom({{0, 7, &a}, {3, 5, &b}, {1, 3, &c}}, 0);
    const korvane_test::AllocationScope scope;
    for (std::int64_t now = 0; now < 1000; ++now) {
        queue.FireDueRepeating(Ms(now), kNoStop);
    }
    EXPECT_EQ(scope.Count(), 0u);
    EXPECT_GT(a.fired + b.fired + c.fired, 300);
}

// Due times at the ends of the range stop there instead of wrapping: a start, a first
// delay or a period that would pass the end leaves the timer at INT64_MAX (never due on a
// real clock), a start near INT64_MIN with a negative delay makes it due at once, and the
// wait before a due time beyond the range from now is the longest the platform takes.
TEST(RepeatingTimersTest, DueTimesAtTheEndsOfTheRangeAreClampedNotWrapped) {
    constexpr std::int64_t kMax = INT64_MAX;
    constexpr std::int64_t kMin = INT64_MIN;
    struct Case {
        std::int64_t startUs;
        std::int32_t initialDelayMs;
        std::int32_t periodMs;
        std::int64_t nowUs;  // of the wait and of the pass
        std::int64_t timeout;
        int fired;
        std::int64_t dueAfter;
    };
    const Case cases[] = {
        {kMax - 5, INT32_MAX, 1, kMax - 5, 5, 0, kMax},
        {kMax - 5, INT32_MAX, 1, kMax, 0, 1, kMax},
        {kMax - Ms(5), 1, INT32_MAX, kMax, 0, 1, kMax},
        {kMax - 5, INT32_MAX, 1, kMin, kMax, 0, kMax},
        {kMax - 5, INT32_MAX, 1, -1, kMax, 0, kMax},
        {kMin + 5, -1000, 10, kMin + 5, 0, 1, kMin + Ms(10)},
        {kMin + 5, INT32_MIN, INT32_MAX, kMin + 5, 0, 1, kMin + Ms(INT32_MAX)},
        {0, 100, 100, kMin, kMax, 0, Ms(100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "start " << c.startUs << ", now " << c.nowUs);
        RecordingTimer handler;
        OneShotTimers queue = RepeatingFrom({{c.initialDelayMs, c.periodMs, &handler}}, c.startUs);
        EXPECT_EQ(queue.WaitTimeoutUs(c.nowUs, kMax), c.timeout);
        queue.FireDueRepeating(c.nowUs, kNoStop);
        EXPECT_EQ(handler.fired, c.fired);
        EXPECT_EQ(DueTimes(queue), (std::vector<std::int64_t>{c.dueAfter}));
    }
}

// A removal takes effect at once, from a callback of the pass too: an entry of the handler
// that has not fired yet does not fire, the one whose callback is running is not moved
// on, and the entries left are those of the other handlers, sorted.
TEST(RepeatingTimersTest, RemovalTakesEffectAtOnceAlsoFromInsideThePass) {
    RecordingTimer a, b, c;
    struct Case {
        const char* what;
        std::function<void(OneShotTimers&)> inA;  // run by a's callback
        int bFired;
        int cFired;
        std::vector<TimerHandler*> left;
    };
    const Case cases[] = {
        {"a removes itself", [&](OneShotTimers& q) { q.Detach(&a); }, 1, 1, {&b, &c}},
        {"a removes b, due later in the pass",
         [&](OneShotTimers& q) { q.Detach(&b); },
         0,
         1,
         {&a, &c}},
        {"a removes c, not due in the pass",
         [&](OneShotTimers& q) { q.Detach(&c); },
         1,
         0,
         {&a, &b}},
        {"a removes every one",
         [&](OneShotTimers& q) {
             q.Detach(&c);
             q.Detach(&b);
             q.Detach(&a);
         },
         0,
         0,
         {}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        a.fired = b.fired = c.fired = 0;
        // a is attached twice; b is due after a; c is due at the end of the pass.
        OneShotTimers queue =
            RepeatingFrom({{0, 100, &a}, {5, 100, &b}, {10, 100, &a}, {20, 100, &c}}, 0);
        a.action = [&] {
            if (a.fired == 1) {
                testCase.inA(queue);
            }
        };
        queue.FireDueRepeating(Ms(20), kNoStop);
        const bool aRemoved =
            std::find(testCase.left.begin(), testCase.left.end(), &a) == testCase.left.end();
        EXPECT_EQ(a.fired, aRemoved ? 1 : 2);
        EXPECT_EQ(b.fired, testCase.bFired);
        EXPECT_EQ(c.fired, testCase.cFired);
        std::vector<TimerHandler*> left;
        std::vector<std::int64_t> dues = DueTimes(queue);
        for (TimerHandler* handler : Handlers(queue)) {
            if (std::find(left.begin(), left.end(), handler) == left.end()) {
                left.push_back(handler);
            }
        }
        std::sort(left.begin(), left.end());
        std::vector<TimerHandler*> expected = testCase.left;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
        EXPECT_TRUE(std::is_sorted(dues.begin(), dues.end()));
        // Outside the pass: the rest goes too, and a later pass fires nothing of them.
        for (TimerHandler* handler : {&a, &b, &c}) {
            queue.Detach(handler);
        }
        EXPECT_TRUE(queue.RepeatingEntries().empty());
    }
}

// A callback that throws leaves the pass with the queue whole: what it removed is gone
// and what fired before it has moved on, in order.
TEST(RepeatingTimersTest, ExceptionFromACallbackLeavesTheQueueSortedAndWhole) {
    RecordingTimer a, b, thrower;
    OneShotTimers queue = RepeatingFrom({{0, 50, &a}, {1, 100, &thrower}, {2, 100, &b}}, 0);
    thrower.action = [&] {
        queue.Detach(&b);
        throw std::runtime_error("from the timer");
    };
    EXPECT_THROW(queue.FireDueRepeating(Ms(10), kNoStop), std::runtime_error);
    EXPECT_EQ(Handlers(queue), (std::vector<TimerHandler*>{&thrower, &a}));
    EXPECT_EQ(DueTimes(queue), MsList({1, 50}));
    EXPECT_EQ(b.fired, 0);
}

TEST(RepeatingTimersTest, PeriodOfZeroOrLessIsRefused) {
    RecordingTimer handler;
    for (const std::int32_t period : {0, -1, INT32_MIN}) {
        EXPECT_THROW(MakeTimerAttachment(0, period, &handler), std::invalid_argument)
            << "period " << period;
    }
    const TimerAttachment attachment = MakeTimerAttachment(-5, 1, &handler);
    EXPECT_EQ(attachment.initialDelayMs, -5);
    EXPECT_EQ(attachment.periodMs, 1);
    EXPECT_EQ(attachment.handler, &handler);
}

TEST(RepeatingTimersTest, DetachTakesEveryAttachmentOfTheHandlerAndKeepsTheOrder) {
    RecordingTimer a, b, c;
    OneShotTimers timers(0);
    for (const TimerAttachment& attachment :
         {TimerAttachment{1, 1, &a}, {2, 2, &b}, {3, 3, &a}, {4, 4, &c}}) {
        timers.Attach(attachment);
    }
    timers.Detach(&a);  // outside a run: only the attachments
    timers.StartRepeating(0);
    EXPECT_EQ(Handlers(timers), (std::vector<TimerHandler*>{&b, &c}));
    timers.Detach(&a);  // nothing left of it: no change
    EXPECT_EQ(Handlers(timers), (std::vector<TimerHandler*>{&b, &c}));
    // Inside a run: the entry and the attachment, so the next run has none of it either.
    timers.Detach(&b);
    EXPECT_EQ(Handlers(timers), (std::vector<TimerHandler*>{&c}));
    timers.StopRepeating();
    timers.StartRepeating(0);
    EXPECT_EQ(Handlers(timers), (std::vector<TimerHandler*>{&c}));
}

// Both kinds in one store: the wait follows the earlier front of either, and the repeating
// entries take none of the one-shot timers' room, so a full store refuses one more one-shot
// timer just as one without periodic timers does.
TEST(OneStoreTest, WaitFollowsTheEarlierKindAndRepeatingEntriesHaveRoomOfTheirOwn) {
    RecordingTimer periodic, oneShot;
    OneShotTimers timers(2);
    timers.Attach(MakeTimerAttachment(10, 100, &periodic));
    timers.StartRepeating(0);
    EXPECT_EQ(timers.Capacity(), 2u);
    EXPECT_EQ(timers.Pending(), 0u);
    EXPECT_EQ(timers.WaitTimeoutUs(0, INT64_MAX), Ms(10));  // the repeating entry alone

    const TimerId early = timers.Add(Ms(4), &oneShot);
    const TimerId later = timers.Add(Ms(30), &oneShot);
    EXPECT_EQ(timers.Pending(), 2u);
    EXPECT_THROW(timers.Add(Ms(50), &oneShot), std::length_error);
    EXPECT_EQ(timers.WaitTimeoutUs(0, INT64_MAX), Ms(4));  // the one-shot front
    EXPECT_EQ(timers.WaitTimeoutUs(0, Ms(1)), Ms(1));      // at most the platform's limit
    timers.Cancel(early);
    EXPECT_EQ(timers.WaitTimeoutUs(0, INT64_MAX), Ms(10));  // the repeating front again
    EXPECT_EQ(timers.WaitTimeoutUs(Ms(10), INT64_MAX), 0);
    timers.Cancel(later);
    // The capacity changes with repeating entries in place, as it did beside a run's queue.
    timers.SetCapacity(1);
    EXPECT_EQ(timers.Capacity(), 1u);
    EXPECT_EQ(timers.RepeatingEntries().size(), 1u);

    // A run's end takes the repeating entries, and with them the wait's timeout.
    timers.StopRepeating();
    EXPECT_EQ(timers.WaitTimeoutUs(0, INT64_MAX), OneShotTimers::kNoTimeout);
    EXPECT_EQ(Handlers(timers), (std::vector<TimerHandler*>{}));
}

// The pass fires the due repeating entries first, then the due one-shot timers, the latter
// against the clock read again after the former; a one-shot timer that a periodic callback
// schedules, already due, fires in the same pass, and a stop from a periodic callback
// leaves the one-shot timers for the next pass.
TEST(OneStoreTest, PassFiresRepeatingEntriesBeforeOneShotTimers) {
    Log log;
    RecordingTimer periodic("p", log), early("early", log), late("late", log),
        scheduled("scheduled", log);
    std::atomic<bool> stop{false};
    OneShotTimers timers(4);
    timers.Attach(MakeTimerAttachment(5, 100, &periodic));
    timers.StartRepeating(0);
    timers.Add(Ms(1), &early);  // due before the periodic timer, fired after it
    timers.Add(Ms(8), &late);   // due only on the clock as it reads after the periodic timer
    std::int64_t nowUs = Ms(5);
    periodic.action = [&] {
        nowUs = Ms(8);  // the callback takes 3 ms
        timers.Add(Ms(2), &scheduled);
    };
    int clockReads = 0;
    timers.FireDue(
        [&] {
            ++clockReads;
            return nowUs;
        },
        stop);
    EXPECT_EQ(log, (Log{"p", "early", "scheduled", "late"}));
    EXPECT_EQ(clockReads, 2);
    EXPECT_EQ(timers.Pending(), 0u);

    log.clear();
    periodic.action = [&] {
        timers.Add(0, &scheduled);
        stop.store(true);
    };
    timers.Add(Ms(50), &early);
    nowUs = Ms(105);
    timers.FireDue([&] { return nowUs; }, stop);
    EXPECT_EQ(log, (Log{"p"}));
    EXPECT_EQ(timers.Pending(), 2u);
    EXPECT_EQ(DueTimes(timers), MsList({105}));  // stopped: it keeps its due time
    stop.store(false);
    periodic.action = nullptr;
    timers.FireDue([&] { return nowUs; }, stop);
    EXPECT_EQ(log, (Log{"p", "p", "scheduled", "early"}));
}

// Attachments made during a run wait for the next; each run starts its grid afresh from
// its own start, and the attachments outlive the run's entries.
TEST(OneStoreTest, AttachmentsTakeEffectAtTheNextRunWhoseGridStartsWithIt) {
    Log log;
    RecordingTimer first("1", log), second("2", log);
    OneShotTimers timers(0);
    timers.Attach(MakeTimerAttachment(10, 100, &first));
    timers.StartRepeating(Ms(1000));
    first.action = [&] { timers.Attach(MakeTimerAttachment(0, 100, &second)); };
    timers.FireDueRepeating(Ms(1010), kNoStop);
    EXPECT_EQ(log, (Log{"1"}));
    EXPECT_EQ(Handlers(timers), (std::vector<TimerHandler*>{&first}));
    first.action = nullptr;
    timers.FireDueRepeating(Ms(1110), kNoStop);
    EXPECT_EQ(log, (Log{"1", "1"}));  // not the one attached in the run
    timers.StopRepeating();

    timers.StartRepeating(Ms(5000));
    EXPECT_EQ(Handlers(timers), (std::vector<TimerHandler*>{&second, &first}));
    EXPECT_EQ(DueTimes(timers), MsList({5000, 5010}));  // not 1210: the grid restarted
}

}  // namespace
