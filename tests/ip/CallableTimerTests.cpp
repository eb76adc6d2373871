// One-shot timers from callables (ReceiveMultiplexer::ScheduleAt/ScheduleAfter with a
// callable), on the simulated clock: order beside handler timers, cancelling, the shared
// capacity, callables that schedule, throw, or outlive the multiplexer, and allocation.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip/ReceiveMultiplexer.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/RecordingTimer.h"
#include "tests/support/SimulatedTime.h"

namespace {

using namespace std::chrono_literals;
using korvane_test::SimulatedTime;
using Events = std::vector<std::string>;

// Counts its live copies (moved-from ones included), so that a test sees every callable
// destroyed once and only once.
class Lifetime {
public:
    explicit Lifetime(int& live) noexcept : live_(&live) { ++*live_; }
    Lifetime(const Lifetime& other) noexcept : live_(other.live_) { ++*live_; }
    Lifetime(Lifetime&& other) noexcept : live_(other.live_) { ++*live_; }
    Lifetime& operator=(const Lifetime&) = delete;
    ~Lifetime() { --*live_; }

private:
    int* live_;
};

using Handler = korvane_test::RecordingTimer;

class CallableTimerTest : public ::testing::Test {
protected:
    // Ends a run that fails to return (see SimulatedTime::Guard).
    void RunGuarded(ReceiveMultiplexer& multiplexer) {
        time_.Guard(multiplexer, 5000000);
        multiplexer.Run();
        EXPECT_FALSE(time_.Expired());
    }

    SimulatedTime time_;  // before the multiplexers
    Events events_;
};

// Callables and handlers share one order: by time, ties in the order scheduled; each fires
// once, never before its time, and counts as a pending timer until then.
TEST_F(CallableTimerTest, CallablesFireInDueOrderWithHandlerTimers) {
    ReceiveMultiplexer multiplexer;
    const std::int64_t start = multiplexer.Now();
    std::vector<std::int64_t> firedAt;
    auto record = [&](const char* name) {
        return [&, name] {
            events_.push_back(name);
            firedAt.push_back(multiplexer.Now());
        };
    };
    Handler h2("h2000", events_), tie("handler tie", events_);
    multiplexer.ScheduleAt(start + 3000, record("c3000"));
    multiplexer.ScheduleAt(start + 2000, &h2);
    multiplexer.ScheduleAfter(1ms, record("c1000"));
    multiplexer.ScheduleAt(start + 2500, record("callable tie"));
    multiplexer.ScheduleAt(start + 2500, &tie);
    multiplexer.ScheduleAfter(std::chrono::microseconds(2500), record("after tie"));
    multiplexer.ScheduleAt(start + 4000, [&] { multiplexer.Stop(); });
    void (*plain)() = [] {};  // a function pointer is a callable too
    multiplexer.ScheduleAt(start + 3500, plain);
    EXPECT_EQ(multiplexer.PendingTimerCount(), 8u);
    RunGuarded(multiplexer);
    EXPECT_EQ(events_,
              (Events{"c1000", "h2000", "callable tie", "handler tie", "after tie", "c3000"}));
    const std::int64_t dues[] = {1000, 2500, 2500, 3000};
    ASSERT_EQ(firedAt.size(), 4u);
    for (std::size_t i = 0; i < firedAt.size(); ++i) {
        EXPECT_GE(firedAt[i], start + dues[i]) << i;
    }
    EXPECT_EQ(multiplexer.PendingTimerCount(), 0u);
}

// Cancel destroys a pending callable at once and it never fires; an id that fired, was
// cancelled, or names a handler timer leaves the other callables alone.
TEST_F(CallableTimerTest, CancelDestroysTheCallable) {
    ReceiveMultiplexer multiplexer;
    int live = 0;
    Handler handler("handler", events_);
    const Lifetime lifetime(live);
    const auto kept = multiplexer.ScheduleAfter(1ms, [&, lifetime] { events_.push_back("kept"); });
    const auto doomed = multiplexer.ScheduleAfter(2ms, [&, lifetime] { events_.push_back("x"); });
    const auto handlerId = multiplexer.ScheduleAfter(3000, &handler);
    multiplexer.ScheduleAfter(4ms, [&] { multiplexer.Stop(); });
    EXPECT_EQ(live, 3);
    multiplexer.Cancel(doomed);
    EXPECT_EQ(live, 2);
    multiplexer.Cancel(doomed);
    multiplexer.Cancel(handlerId);
    multiplexer.Cancel(Scheduler::kNoTimer);
    EXPECT_EQ(live, 2);
    EXPECT_EQ(multiplexer.PendingTimerCount(), 2u);
    RunGuarded(multiplexer);
    EXPECT_EQ(events_, (Events{"kept"}));
    EXPECT_EQ(live, 1);  // the callable is destroyed once it has fired
    multiplexer.Cancel(kept);
    EXPECT_EQ(live, 1);
}

// Handler and callable timers count against the one capacity: whichever is scheduled past
// it is refused, and a refused callable's copy is destroyed. While any is pending the
// capacity cannot change; once none is, it can, with the slots for the callables.
TEST_F(CallableTimerTest, HandlersAndCallablesShareTheCapacity) {
    struct Case {
        const char* name;
        int handlers;
        int callables;
    };
    const Case cases[] = {{"handlers only", 3, 0}, {"callables only", 0, 3}, {"mixed", 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveMultiplexer multiplexer;
        multiplexer.SetTimerCapacity(3);
        int live = 0;
        const Lifetime lifetime(live);
        Handler handler("h", events_);
        for (int i = 0; i < c.handlers; ++i) {
            multiplexer.ScheduleAfter(1000, &handler);
        }
        for (int i = 0; i < c.callables; ++i) {
            multiplexer.ScheduleAfter(1ms, [lifetime] {});
        }
        EXPECT_EQ(multiplexer.PendingTimerCount(), 3u);
        EXPECT_EQ(live, 1 + c.callables);
        try {
            multiplexer.ScheduleAfter(1ms, [lifetime] {});
            ADD_FAILURE() << "a fourth timer was scheduled";
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), "too many timers scheduled");
        }
        EXPECT_THROW(multiplexer.ScheduleAfter(1000, &handler), std::length_error);
        EXPECT_EQ(live, 1 + c.callables);
        EXPECT_EQ(multiplexer.PendingTimerCount(), 3u);
        EXPECT_THROW(multiplexer.SetTimerCapacity(8), std::logic_error);
        EXPECT_EQ(multiplexer.TimerCapacity(), 3u);
    }

    ReceiveMultiplexer multiplexer;
    multiplexer.SetTimerCapacity(0);
    EXPECT_THROW(multiplexer.ScheduleAfter(0ms, [] {}), std::length_error);
    multiplexer.SetTimerCapacity(5);
    for (int i = 0; i < 5; ++i) {
        multiplexer.ScheduleAfter(0ms, [] {});
    }
    EXPECT_THROW(multiplexer.ScheduleAfter(0ms, [] {}), std::length_error);
}

// A callable whose copy throws leaves nothing scheduled and its slot free.
TEST_F(CallableTimerTest, ACallableWhoseCopyThrowsSchedulesNothing) {
    struct ThrowingCopy {
        ThrowingCopy() = default;
        ThrowingCopy(const ThrowingCopy&) { throw std::runtime_error("copy"); }
        ThrowingCopy(ThrowingCopy&&) noexcept = default;
        void operator()() const {}
    } callable;
    ReceiveMultiplexer multiplexer;
    multiplexer.SetTimerCapacity(1);
    EXPECT_THROW(multiplexer.ScheduleAfter(0ms, callable), std::runtime_error);
    EXPECT_EQ(multiplexer.PendingTimerCount(), 0u);
    multiplexer.ScheduleAfter(0ms, std::move(callable));
    EXPECT_EQ(multiplexer.PendingTimerCount(), 1u);
}

// A callable that schedules its successor from inside itself, at a capacity of one: its
// slot is free while it runs. It also sets the capacity from inside (nothing is pending
// then), which replaces the slots under it.
TEST_F(CallableTimerTest, ACallableSchedulesAnotherFromInsideItself) {
    ReceiveMultiplexer multiplexer;
    multiplexer.SetTimerCapacity(1);
    int live = 0;
    struct Again {
        ReceiveMultiplexer* multiplexer;
        Events* events;
        Lifetime lifetime;
        int remaining;
        void operator()() {
            events->push_back(std::to_string(remaining));
            if (remaining == 2) {
                multiplexer->SetTimerCapacity(1);
            }
            if (remaining == 0) {
                multiplexer->Stop();
                return;
            }
            Again next = *this;
            --next.remaining;
            multiplexer->ScheduleAfter(1ms, next);
        }
    };
    multiplexer.ScheduleAfter(1ms, Again{&multiplexer, &events_, Lifetime(live), 3});
    EXPECT_EQ(live, 1);
    RunGuarded(multiplexer);
    EXPECT_EQ(events_, (Events{"3", "2", "1", "0"}));
    EXPECT_EQ(live, 0);
    EXPECT_EQ(multiplexer.PendingTimerCount(), 0u);
}

// What a callable throws leaves Run, as a handler's does; the callable is destroyed, its
// slot is free, and the timers still pending fire in the next run.
TEST_F(CallableTimerTest, AThrowingCallableLeavesRunAndIsDestroyed) {
    ReceiveMultiplexer multiplexer;
    multiplexer.SetTimerCapacity(2);
    int live = 0;
    const Lifetime lifetime(live);
    multiplexer.ScheduleAfter(1ms, [lifetime] { throw std::runtime_error("from a timer"); });
    multiplexer.ScheduleAfter(2ms, [&, lifetime] {
        events_.push_back("later");
        multiplexer.Stop();
    });
    try {
        RunGuarded(multiplexer);
        ADD_FAILURE() << "Run returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "from a timer");
    }
    EXPECT_EQ(live, 2);  // the test's own and the pending one
    EXPECT_EQ(multiplexer.PendingTimerCount(), 1u);
    multiplexer.ScheduleAfter(3ms, [] {});  // the thrower's slot is free again
    RunGuarded(multiplexer);
    EXPECT_EQ(events_, (Events{"later"}));
    EXPECT_EQ(live, 1);
}

// The multiplexer destroys the callables still pending, and calls none of them.
TEST_F(CallableTimerTest, DestroyingTheMultiplexerDestroysPendingCallables) {
    int live = 0;
    {
        ReceiveMultiplexer multiplexer;
        const Lifetime lifetime(live);
        for (int i = 0; i < 5; ++i) {
            multiplexer.ScheduleAfter(std::chrono::seconds(i),
                                      [&, lifetime] { events_.push_back("fired"); });
        }
        EXPECT_EQ(live, 6);
    }
    EXPECT_EQ(live, 0);
    EXPECT_TRUE(events_.empty());
}

// Scheduling, cancelling and firing callables allocate nothing, outside a run and inside.
// Inside, the count covers one timer pass (the simulated clock's waits record their
// timeouts, which allocates): every callable is due at once, the first starts the count.
TEST_F(CallableTimerTest, CallableTimersAllocateNothing) {
    ReceiveMultiplexer multiplexer;
    multiplexer.SetTimerCapacity(40);
    std::array<char, 40> payload{};  // a capture of most of the room
    int fired = 0;
    std::uint64_t allocations = 0;
    std::optional<korvane_test::AllocationScope> inRun;
    const std::int64_t due = multiplexer.Now() + 1000;
    {
        const korvane_test::AllocationScope scope;
        multiplexer.ScheduleAt(due, [&] { inRun.emplace(); });
        for (int i = 0; i < 20; ++i) {
            multiplexer.Cancel(
                multiplexer.ScheduleAt(due, [&fired, payload] { fired += payload[0] + 100; }));
        }
        for (int i = 0; i < 10; ++i) {
            multiplexer.ScheduleAt(due, [&fired, payload] { fired += payload[0] + 1; });
        }
        multiplexer.ScheduleAt(due, [&] {
            multiplexer.Cancel(multiplexer.ScheduleAfter(1ms, [&fired, payload] { ++fired; }));
            multiplexer.ScheduleAfter(1ms, [&] { multiplexer.Stop(); });
            allocations = inRun->Count();
        });
        EXPECT_EQ(scope.Count(), 0u);
    }
    RunGuarded(multiplexer);
    EXPECT_EQ(fired, 10);
    ASSERT_TRUE(inRun.has_value());
    EXPECT_EQ(allocations, 0u);
}

}  // namespace
