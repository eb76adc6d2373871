#include "ip/detail/TimerQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "tests/support/AllocationCounter.h"

using namespace korvane::detail;

namespace {

// Counts its firings and runs an optional action inside OnTimer.
class CountingHandler : public TimerHandler {
public:
    // The count rises before the action runs, so a firing whose action requests a stop is still
    // counted.
    void OnTimer() override {
        ++fired;
        if (action) {
            action();
        }
    }
    int fired = 0;
    std::function<void()> action;
};

// The queue counts microseconds; the attachments and these tests, milliseconds.
constexpr std::int64_t Ms(std::int64_t milliseconds) {
    // The 64-bit parameter widens the argument before the multiplication; INT_MAX times 1000 would
    // overflow an int.
    return milliseconds * 1000;
}

std::vector<std::int64_t> MsList(std::initializer_list<std::int64_t> milliseconds) {
    std::vector<std::int64_t> times;
    for (const std::int64_t time : milliseconds) {
        times.push_back(Ms(time));
    }
    return times;
}

// Returns the due times in queue order, so one comparison checks both the values and the sorting.
std::vector<std::int64_t> DueTimes(const TimerQueue& queue) {
    std::vector<std::int64_t> times;
    for (const ScheduledTimer& entry : queue.Entries()) {
        times.push_back(entry.dueTimeUs);
    }
    return times;
}

std::vector<TimerHandler*> Handlers(const TimerQueue& queue) {
    std::vector<TimerHandler*> handlers;
    for (const ScheduledTimer& entry : queue.Entries()) {
        handlers.push_back(entry.attachment.handler);
    }
    return handlers;
}

// For passes that no callback interrupts; the stop tests use a flag of their own.
const std::atomic<bool> kNoStop{false};

TEST(TimerQueueTest, SetUpSchedulesFromNowAndSortsKeepingAttachmentOrderAmongEqualTimes) {
    CountingHandler a, b, c, d;
    // A negative delay is added as it stands: 1000 - 50 = 950, already past when the queue is
    // built. a and c tie at 1300, so a stays ahead of c.
    const TimerQueue queue({{300, 10, &a}, {100, 10, &b}, {300, 10, &c}, {-50, 10, &d}}, Ms(1000));
    EXPECT_EQ(DueTimes(queue), MsList({950, 1100, 1300, 1300}));
    EXPECT_EQ(Handlers(queue), (std::vector<TimerHandler*>{&d, &b, &a, &c}));
}

TEST(TimerQueueTest, WaitTimeoutFollowsTheFrontEntry) {
    CountingHandler handler;
    // An empty queue has no front entry to wait for and answers kNoTimeout, even though a maximum
    // is given.
    EXPECT_EQ(TimerQueue({}, Ms(1000)).WaitTimeoutUs(Ms(1000), INT_MAX), TimerQueue::kNoTimeout);

    const TimerQueue queue({{250, 100, &handler}}, Ms(1000));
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

TEST(TimerQueueTest, LongDelayIsClampedToThePlatformLimit) {
    CountingHandler handler;
    const TimerQueue queue({{INT32_MAX, INT32_MAX, &handler}}, Ms(5));
    // This limit is one microsecond below the delay, so the limit is returned. The next one is
    // above the delay, so the delay comes back whole.
    EXPECT_EQ(queue.WaitTimeoutUs(Ms(5), Ms(INT_MAX) - 1), Ms(INT_MAX) - 1);
    // The longest delay in microseconds is beyond 32 bits; it is not cut short.
    EXPECT_EQ(queue.WaitTimeoutUs(Ms(5), Ms(0xFFFFFFFE)), Ms(INT32_MAX));
}

// A 32-bit count wraps (of milliseconds after 49.7 days, of microseconds after 71 minutes);
// past that point a timer scheduled just before it would look due far ahead and stall.
TEST(TimerQueueTest, TimesPastThe32BitWrapKeepWorking) {
    CountingHandler handler;
    // The first start lies 50 ms before a 32-bit count of microseconds wraps, the second 50 ms
    // before one of milliseconds does. The 100 ms delay crosses the wrap in both cases.
    for (const std::int64_t nearWrap : {std::int64_t{0xFFFFFFFF} - Ms(50), Ms(0xFFFFFFFF - 50)}) {
        SCOPED_TRACE(nearWrap);
        TimerQueue queue({{100, 100, &handler}}, nearWrap);
        EXPECT_EQ(queue.WaitTimeoutUs(nearWrap, INT_MAX), Ms(100));
        handler.fired = 0;
        // One microsecond before the due time nothing may fire; at the due time itself the timer
        // must.
        queue.FireDueTimers(nearWrap + Ms(100) - 1, kNoStop);
        EXPECT_EQ(handler.fired, 0);
        queue.FireDueTimers(nearWrap + Ms(100), kNoStop);
        EXPECT_EQ(handler.fired, 1);
        EXPECT_EQ(queue.WaitTimeoutUs(nearWrap + Ms(100), INT_MAX), Ms(100));
        EXPECT_EQ(DueTimes(queue), (std::vector<std::int64_t>{nearWrap + Ms(200)}));
    }
}

TEST(TimerQueueTest, OverdueTimerFiresInThePass) {
    CountingHandler handler;
    TimerQueue queue({{0, 100, &handler}}, Ms(1000));
    EXPECT_EQ(queue.WaitTimeoutUs(Ms(1000), INT_MAX), 0);
    queue.FireDueTimers(Ms(1000), kNoStop);
    EXPECT_EQ(handler.fired, 1);
    EXPECT_EQ(DueTimes(queue), MsList({1100}));
}

TEST(TimerQueueTest, TimerThatFellBehindCatchesUpOnItsGridOncePerPass) {
    CountingHandler handler;
    TimerQueue queue({{0, 100, &handler}}, Ms(1000));
    queue.FireDueTimers(Ms(1000), kNoStop);  // its callback takes 350 ms
    const std::int64_t now = Ms(1350);

    std::vector<std::int64_t> dueAfterEachPass;
    // now stands still, so the loop ends only because each pass moves the due time one period
    // forward, until 1400 lies ahead of 1350.
    while (queue.WaitTimeoutUs(now, INT_MAX) == 0) {
        const int before = handler.fired;
        queue.FireDueTimers(now, kNoStop);
        ASSERT_EQ(handler.fired, before + 1) << "one firing per pass";
        dueAfterEachPass.push_back(queue.Entries().front().dueTimeUs);
        // Ends the test if the due time never gets past now, which would otherwise loop forever.
        ASSERT_LE(dueAfterEachPass.size(), 10u);
    }
    // Due at 1100, 1200 and 1300, each fired late in its own pass; the next one, 1400, waits.
    EXPECT_EQ(dueAfterEachPass, MsList({1200, 1300, 1400}));
    EXPECT_EQ(queue.WaitTimeoutUs(now, INT_MAX), Ms(50));
}

TEST(TimerQueueTest, PassFiresEveryDueTimerAndReSortsAfterwards) {
    CountingHandler fast, slow, later;
    TimerQueue queue({{0, 10, &fast}, {5, 1000, &slow}, {50, 10, &later}}, 0);
    // fast moves from 0 to 10, which is due again at 20, yet it fires once because a pass gives
    // each timer a single firing. slow moves from 5 to 1005 and so drops behind later, which stays
    // at 50.
    queue.FireDueTimers(Ms(20), kNoStop);
    EXPECT_EQ(fast.fired, 1);
    EXPECT_EQ(slow.fired, 1);
    EXPECT_EQ(later.fired, 0);
    EXPECT_EQ(Handlers(queue), (std::vector<TimerHandler*>{&fast, &later, &slow}));
    EXPECT_EQ(DueTimes(queue), MsList({10, 50, 1005}));
}

TEST(TimerQueueTest, StopInsideOnTimerEndsThePassAndKeepsThatTimersDueTime) {
    std::atomic<bool> stopRequested{false};
    CountingHandler first, stopping, notReached;
    stopping.action = [&] { stopRequested.store(true); };
    TimerQueue queue({{0, 100, &first}, {0, 100, &stopping}, {10, 100, &notReached}}, Ms(1000));

    // All three timers are due at 1020, so only the stop request can keep notReached from firing.
    queue.FireDueTimers(Ms(1020), stopRequested);
    EXPECT_EQ(first.fired, 1);
    EXPECT_EQ(stopping.fired, 1);
    EXPECT_EQ(notReached.fired, 0);
    // first moved on to 1100 and the queue was re-sorted; the stopping timer stayed at 1000.
    EXPECT_EQ(Handlers(queue), (std::vector<TimerHandler*>{&stopping, &notReached, &first}));
    EXPECT_EQ(DueTimes(queue), MsList({1000, 1010, 1100}));
}

TEST(TimerQueueTest, StopInFirstCallbackLeavesTheQueueAsItWas) {
    std::atomic<bool> stopRequested{false};
    CountingHandler stopping, other;
    stopping.action = [&] { stopRequested.store(true); };
    TimerQueue queue({{0, 100, &stopping}, {0, 100, &other}}, Ms(1000));
    // The stop comes before any timer has been rescheduled, so both stay due at 1000 in their
    // first order.
    queue.FireDueTimers(Ms(1000), stopRequested);
    EXPECT_EQ(other.fired, 0);
    EXPECT_EQ(Handlers(queue), (std::vector<TimerHandler*>{&stopping, &other}));
    EXPECT_EQ(DueTimes(queue), MsList({1000, 1000}));
}

TEST(TimerQueueTest, PassAllocatesNothing) {
    CountingHandler a, b, c;
    TimerQueue queue({{0, 7, &a}, {3, 5, &b}, {1, 3, &c}}, 0);
    // Opened after the queue is built, so that only allocations made during the passes are
    // counted.
    const korvane_test::AllocationScope scope;
    for (std::int64_t now = 0; now < 1000; ++now) {
        queue.FireDueTimers(Ms(now), kNoStop);
    }
    EXPECT_EQ(scope.Count(), 0u);
    // Shows that the passes did real work. The clock steps by 1 ms, so every due time is met: 143
    // + 200 + 333 = 676 firings.
    EXPECT_GT(a.fired + b.fired + c.fired, 300);
}

// Due times at the ends of the range stop there instead of wrapping: a start, a first
// delay or a period that would pass the end leaves the timer at INT64_MAX (never due on a
// real clock), a start near INT64_MIN with a negative delay makes it due at once, and the
// wait before a due time beyond the range from now is the longest the platform takes.
TEST(TimerQueueTest, DueTimesAtTheEndsOfTheRangeAreClampedNotWrapped) {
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
        CountingHandler handler;
        TimerQueue queue({{c.initialDelayMs, c.periodMs, &handler}}, c.startUs);
        EXPECT_EQ(queue.WaitTimeoutUs(c.nowUs, kMax), c.timeout);
        queue.FireDueTimers(c.nowUs, kNoStop);
        EXPECT_EQ(handler.fired, c.fired);
        EXPECT_EQ(DueTimes(queue), (std::vector<std::int64_t>{c.dueAfter}));
    }
}

// A removal takes effect at once, from a callback of the pass too: an entry of the handler
// that has not fired yet does not fire, the one whose callback is running is not moved
// on, and the entries left are those of the other handlers, sorted.
TEST(TimerQueueTest, RemovalTakesEffectAtOnceAlsoFromInsideThePass) {
    CountingHandler a, b, c;
    struct Case {
        const char* what;
        std::function<void(TimerQueue&)> inA;  // run by a's callback
        int bFired;
        int cFired;
        std::vector<TimerHandler*> left;
    };
    const Case cases[] = {
        {"a removes itself", [&](TimerQueue& q) { q.Remove(&a); }, 1, 1, {&b, &c}},
        {"a removes b, due later in the pass",
         [&](TimerQueue& q) { q.Remove(&b); },
         0,
         1,
         {&a, &c}},
        {"a removes c, not due in the pass", [&](TimerQueue& q) { q.Remove(&c); }, 1, 0, {&a, &b}},
        {"a removes every one",
         [&](TimerQueue& q) {
             q.Remove(&c);
             q.Remove(&b);
             q.Remove(&a);
         },
         0,
         0,
         {}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        a.fired = b.fired = c.fired = 0;
        // a is attached twice; b is due after a; c is due at the end of the pass.
        TimerQueue queue({{0, 100, &a}, {5, 100, &b}, {10, 100, &a}, {20, 100, &c}}, 0);
        a.action = [&] {
            if (a.fired == 1) {
                testCase.inA(queue);
            }
        };
        queue.FireDueTimers(Ms(20), kNoStop);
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
            queue.Remove(handler);
        }
        EXPECT_TRUE(queue.Empty());
    }
}

// A callback that throws leaves the pass with the queue whole: what it removed is gone
// and what fired before it has moved on, in order.
TEST(TimerQueueTest, ExceptionFromACallbackLeavesTheQueueSortedAndWhole) {
    CountingHandler a, b, thrower;
    TimerQueue queue({{0, 50, &a}, {1, 100, &thrower}, {2, 100, &b}}, 0);
    thrower.action = [&] {
        queue.Remove(&b);
        throw std::runtime_error("from the timer");
    };
    EXPECT_THROW(queue.FireDueTimers(Ms(10), kNoStop), std::runtime_error);
    EXPECT_EQ(Handlers(queue), (std::vector<TimerHandler*>{&thrower, &a}));
    EXPECT_EQ(DueTimes(queue), MsList({1, 50}));
    EXPECT_EQ(b.fired, 0);
}

TEST(TimerAttachmentTest, PeriodOfZeroOrLessIsRefused) {
    CountingHandler handler;
    // A due time advances by the period, so a period of 0 or less could never carry it past the
    // current time.
    for (const std::int32_t period : {0, -1, INT32_MIN}) {
        EXPECT_THROW(MakeTimerAttachment(0, period, &handler), std::invalid_argument)
            << "period " << period;
    }
    // 1 is the smallest period accepted, and a negative delay is kept unchanged.
    const TimerAttachment attachment = MakeTimerAttachment(-5, 1, &handler);
    EXPECT_EQ(attachment.initialDelayMs, -5);
    EXPECT_EQ(attachment.periodMs, 1);
    EXPECT_EQ(attachment.handler, &handler);
}

TEST(TimerAttachmentTest, RemoveTakesEveryAttachmentOfTheHandlerAndKeepsTheOrder) {
    CountingHandler a, b, c;
    std::vector<TimerAttachment> attachments{{1, 1, &a}, {2, 2, &b}, {3, 3, &a}, {4, 4, &c}};
    // The two attachments of a are not neighbours, so the removal has to go through the whole
    // list.
    RemoveTimerAttachments(attachments, &a);
    ASSERT_EQ(attachments.size(), 2u);
    EXPECT_EQ(attachments[0].handler, &b);
    EXPECT_EQ(attachments[1].handler, &c);
    RemoveTimerAttachments(attachments, &a);  // nothing left of it: no change
    EXPECT_EQ(attachments.size(), 2u);
}

}  // namespace
