#include "ip/ReceiveMultiplexer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ip/UdpSocket.h"
#include "ip/detail/NetworkUseCount.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/RecordingListener.h"

namespace {

using korvane_test::kLoopback;

using Clock = std::chrono::steady_clock;

// What the run loop did, in order: "a:<size>" for a datagram on socket a, "t" for a timer.
using Events = std::vector<std::string>;

using korvane_test::RecordingListener;

class RecordingTimer : public TimerHandler {
public:
    explicit RecordingTimer(Events& events, std::string name = "t")
        : name_(std::move(name)), events_(events) {}
    void OnTimer() override {
        events_.push_back(name_);
        times.push_back(Clock::now());
        if (action) {
            action();
        }
    }
    std::function<void()> action;
    std::vector<Clock::time_point> times;

private:
    std::string name_;
    Events& events_;
};

// A bound loopback socket and a sender connected to it.
using Link = korvane_test::LoopbackPair;

// Stops the multiplexer after a while, so that a loop that fails to return ends the test
// instead of hanging it; fired() says whether it had to.
class Watchdog {
public:
    Watchdog(ReceiveMultiplexer& multiplexer, std::chrono::milliseconds after)
        : thread_([this, &multiplexer, after] {
              const auto deadline = Clock::now() + after;
              while (!done_.load() && Clock::now() < deadline) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
              if (!done_.load()) {
                  fired_.store(true);
                  multiplexer.Stop();
              }
          }) {}
    ~Watchdog() {
        done_.store(true);
        thread_.join();
    }
    bool fired() const { return fired_.load(); }

private:
    std::atomic<bool> done_{false};
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

class ReceiveMultiplexerTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(NetworkUseCount(), 0); }
    Events events_;
};

TEST_F(ReceiveMultiplexerTest, WithNothingRegisteredRunReturnsOnlyAfterStop) {
    ReceiveMultiplexer multiplexer;
    std::atomic<bool> stopCalled{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopCalled.store(true);
        multiplexer.Stop();
    });
    multiplexer.Run();
    EXPECT_TRUE(stopCalled.load());
    stopper.join();
}

TEST_F(ReceiveMultiplexerTest, StopBeforeRunIsForgotten) {
    ReceiveMultiplexer multiplexer;
    RecordingTimer timer(events_);
    timer.action = [&] { multiplexer.Stop(); };
    multiplexer.AttachPeriodicTimerListener(30, 1000, &timer);
    multiplexer.Stop();
    multiplexer.Stop();
    const Watchdog watchdog(multiplexer, std::chrono::seconds(5));
    multiplexer.Run();
    EXPECT_FALSE(watchdog.fired());
    EXPECT_EQ(events_, (Events{"t"}));
}

// The datagram for b is sent first, but the wait reports a, the lower position, and the
// same pass reads both in list order before its timer pass.
TEST_F(ReceiveMultiplexerTest, TwoSocketsWithADatagramEachAreReadInOnePassInListOrder) {
    ReceiveMultiplexer multiplexer;
    Link a, b;
    RecordingListener listenerA("a", events_), listenerB("b", events_);
    RecordingTimer timer(events_);
    timer.action = [&] { multiplexer.Stop(); };
    multiplexer.AddSocketListener(&a.receiver, &listenerA);
    multiplexer.AddSocketListener(&b.receiver, &listenerB);
    multiplexer.AttachPeriodicTimerListener(0, 1000, &timer);
    b.Send(8);
    a.Send(4);
    multiplexer.Run();
    EXPECT_EQ(events_, (Events{"a:4", "b:8", "t"}));
}

TEST_F(ReceiveMultiplexerTest, StopInsideOnPacketLeavesLaterSocketsUnread) {
    ReceiveMultiplexer multiplexer;
    Link a, b;
    RecordingListener listenerA("a", events_), listenerB("b", events_);
    RecordingTimer timer(events_), secondTimer(events_, "u");
    listenerA.action = [&] { multiplexer.Stop(); };
    multiplexer.AddSocketListener(&a.receiver, &listenerA);
    multiplexer.AddSocketListener(&b.receiver, &listenerB);
    // The timer pass still runs after the stop; the first due timer fires, then the pass
    // ends with the stop test after its callback.
    multiplexer.AttachPeriodicTimerListener(0, 1000, &timer);
    multiplexer.AttachPeriodicTimerListener(0, 1000, &secondTimer);
    a.Send(4);
    b.Send(8);
    multiplexer.Run();
    EXPECT_EQ(events_, (Events{"a:4", "t"}));

    // b's datagram is still waiting for the next run.
    events_.clear();
    listenerA.action = nullptr;
    listenerB.action = [&] { multiplexer.Stop(); };
    multiplexer.DetachPeriodicTimerListener(&timer);
    multiplexer.DetachPeriodicTimerListener(&secondTimer);
    const Watchdog watchdog(multiplexer, std::chrono::seconds(5));
    multiplexer.Run();
    EXPECT_FALSE(watchdog.fired());
    EXPECT_EQ(events_, (Events{"b:8"}));
}

TEST_F(ReceiveMultiplexerTest, DeliversEveryDatagramOfASocketOnePerPass) {
    ReceiveMultiplexer multiplexer;
    Link a;
    RecordingListener listener("a", events_);
    multiplexer.AddSocketListener(&a.receiver, &listener);
    for (std::size_t size = 1; size <= 5; ++size) {
        a.Send(size * 4);
    }
    listener.action = [&] {
        if (events_.size() == 5) {
            multiplexer.Stop();
        }
    };
    const Watchdog watchdog(multiplexer, std::chrono::seconds(5));
    multiplexer.Run();
    EXPECT_FALSE(watchdog.fired());
    EXPECT_EQ(events_, (Events{"a:4", "a:8", "a:12", "a:16", "a:20"}));
    ASSERT_FALSE(listener.remotes.empty());
    EXPECT_EQ(listener.remotes.back().address, kLoopback);
    EXPECT_EQ(listener.remotes.back().port, a.sender.LocalEndpoint().port);
}

TEST_F(ReceiveMultiplexerTest, DatagramOfBufferSizeIsDeliveredWholeALongerOneNotAtAll) {
    ReceiveMultiplexer multiplexer;
    Link a;
    RecordingListener listener("a", events_);
    listener.action = [&] { multiplexer.Stop(); };
    multiplexer.AddSocketListener(&a.receiver, &listener);
    a.Send(ReceiveMultiplexer::kReceiveBufferSize + 1, 'l');
    a.Send(ReceiveMultiplexer::kReceiveBufferSize, 'w');
    multiplexer.Run();
    EXPECT_EQ(events_, (Events{"a:4098"}));
    ASSERT_EQ(listener.Count(), 1u);
    EXPECT_EQ(listener.datagrams.back(), std::string(4098, 'w'));
}

TEST_F(ReceiveMultiplexerTest, SameSocketInTwoPairsFeedsEachListenerInListOrder) {
    // Two pairs with one socket: a pass reads one datagram per pair, so each listener gets
    // its own datagram in list order.
    ReceiveMultiplexer multiplexer;
    Link a;
    RecordingListener first("1", events_), second("2", events_);
    second.action = [&] { multiplexer.Stop(); };
    multiplexer.AddSocketListener(&a.receiver, &first);
    multiplexer.AddSocketListener(&a.receiver, &second);
    a.Send(4);
    a.Send(8);
    multiplexer.Run();
    EXPECT_EQ(events_, (Events{"1:4", "2:8"}));
    multiplexer.RemoveSocketListener(&a.receiver, &first);
    multiplexer.RemoveSocketListener(&a.receiver, &second);
}

TEST_F(ReceiveMultiplexerTest, OverdueTimerMakesTheWaitReturnAtOnceAndFiresInThatPass) {
    for (const std::int32_t initialDelay : {0, -1000}) {
        ReceiveMultiplexer multiplexer;
        Events events;
        RecordingTimer timer(events);
        timer.action = [&] { multiplexer.Stop(); };
        multiplexer.AttachPeriodicTimerListener(initialDelay, 60000, &timer);
        const Watchdog watchdog(multiplexer, std::chrono::seconds(5));
        multiplexer.Run();
        EXPECT_FALSE(watchdog.fired()) << "initial delay " << initialDelay;
        EXPECT_EQ(events, (Events{"t"}));
    }
}

// The first callback takes 350 ms: the firings due at +100, +200 and +300 then follow at
// once, one per pass, and the one due at +400 waits for its own time.
TEST_F(ReceiveMultiplexerTest, TimerWhoseCallbacksFellBehindCatchesUpOnItsGrid) {
    ReceiveMultiplexer multiplexer;
    RecordingTimer timer(events_);
    timer.action = [&] {
        if (timer.times.size() == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(350));
        }
        if (timer.times.size() == 6) {
            multiplexer.Stop();
        }
    };
    multiplexer.AttachPeriodicTimerListener(0, 100, &timer);
    const auto start = Clock::now();
    multiplexer.Run();
    ASSERT_EQ(timer.times.size(), 6u);
    // Never early on the grid; a millisecond is allowed for the loop reading its clock
    // apart from ours.
    for (std::size_t k = 0; k < timer.times.size(); ++k) {
        EXPECT_GE(timer.times[k] - start, std::chrono::milliseconds(100 * static_cast<int>(k) - 1))
            << "firing " << k;
    }
    // Catching up takes no further period: had the timer been rescheduled from the time
    // of its late callback, firing 3 would come 200 ms after firing 1.
    EXPECT_LT(timer.times[3] - timer.times[1], std::chrono::milliseconds(100));
}

TEST_F(ReceiveMultiplexerTest, StopInsideOnTimerEndsThePass) {
    ReceiveMultiplexer multiplexer;
    RecordingTimer first(events_, "1"), second(events_, "2");
    first.action = [&] { multiplexer.Stop(); };
    second.action = [&] { multiplexer.Stop(); };
    multiplexer.AttachPeriodicTimerListener(0, 1000, &first);
    multiplexer.AttachPeriodicTimerListener(0, 1000, &second);
    multiplexer.Run();
    EXPECT_EQ(events_.size(), 1u);
}

TEST_F(ReceiveMultiplexerTest, TimerAttachmentsTakeEffectAtTheNextRun) {
    ReceiveMultiplexer multiplexer;
    RecordingTimer kept(events_, "k"), detached(events_, "d"), late(events_, "l");
    kept.action = [&] {
        // Attached during a run: only the next run sees it.
        multiplexer.AttachPeriodicTimerListener(0, 1000, &late);
        multiplexer.Stop();
    };
    multiplexer.AttachPeriodicTimerListener(0, 1000, &detached);
    multiplexer.AttachPeriodicTimerListener(10, 1000, &kept);
    multiplexer.DetachPeriodicTimerListener(&detached);
    multiplexer.Run();
    EXPECT_EQ(events_, (Events{"k"}));

    events_.clear();
    multiplexer.DetachPeriodicTimerListener(&kept);
    late.action = [&] { multiplexer.Stop(); };
    multiplexer.Run();
    EXPECT_EQ(events_, (Events{"l"}));
}

TEST_F(ReceiveMultiplexerTest, PeriodOfZeroOrLessIsRefused) {
    ReceiveMultiplexer multiplexer;
    RecordingTimer timer(events_);
    EXPECT_THROW(multiplexer.AttachPeriodicTimerListener(0, &timer), std::invalid_argument);
    EXPECT_THROW(multiplexer.AttachPeriodicTimerListener(10, -1, &timer), std::invalid_argument);
    // Nothing was attached: a run with a watchdog sees no timer.
    const Watchdog watchdog(multiplexer, std::chrono::milliseconds(100));
    multiplexer.Run();
    EXPECT_TRUE(watchdog.fired());
    EXPECT_TRUE(events_.empty());
}

TEST_F(ReceiveMultiplexerTest, ExceptionFromListenerLeavesRunAndTheNextRunWorks) {
    ReceiveMultiplexer multiplexer;
    Link a;
    RecordingListener listener("a", events_);
    listener.action = [] { throw std::logic_error("from the listener"); };
    multiplexer.AddSocketListener(&a.receiver, &listener);
    a.Send(4);
    a.Send(8);
    EXPECT_THROW(multiplexer.Run(), std::logic_error);

    listener.action = [&] { multiplexer.Stop(); };
    const Watchdog watchdog(multiplexer, std::chrono::seconds(5));
    multiplexer.Run();
    EXPECT_FALSE(watchdog.fired());
    EXPECT_EQ(events_, (Events{"a:4", "a:8"}));
}

TEST_F(ReceiveMultiplexerTest, PassesAllocateNothing) {
    ReceiveMultiplexer multiplexer;
    Link a;
    std::uint64_t allocationsInPasses = 0;
    int received = 0;
    std::unique_ptr<korvane_test::AllocationScope> scope;
    class Counting : public PacketListener {
    public:
        explicit Counting(std::function<void()> action) : action_(std::move(action)) {}
        void OnPacket(const char*, std::int32_t, const IpEndpoint&) override { action_(); }

    private:
        std::function<void()> action_;
    } listener([&] {
        // The first datagram starts the count, after the run's set-up has allocated.
        if (received == 0) {
            scope = std::make_unique<korvane_test::AllocationScope>();
        }
        if (++received == 100) {
            allocationsInPasses = scope->Count();
            multiplexer.Stop();
        }
    });
    multiplexer.AddSocketListener(&a.receiver, &listener);
    for (int i = 0; i < 100; ++i) {
        a.Send(36);
    }
    multiplexer.Run();
    EXPECT_EQ(received, 100);
    EXPECT_EQ(allocationsInPasses, 0u);
}

// A regular expression that matches text literally, for the death tests' expected output.
std::string Literally(const std::string& text) {
    std::string pattern;
    for (const char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

void RegisterPairTwice() {
    ReceiveMultiplexer multiplexer;
    UdpSocket socket;
    Events events;
    RecordingListener listener("a", events);
    multiplexer.AddSocketListener(&socket, &listener);
    multiplexer.AddSocketListener(&socket, &listener);
}

void RemoveUnregisteredPair() {
    ReceiveMultiplexer multiplexer;
    UdpSocket socket;
    UdpSocket other;
    Events events;
    RecordingListener listener("a", events);
    multiplexer.AddSocketListener(&socket, &listener);
    multiplexer.RemoveSocketListener(&other, &listener);
}

using ReceiveMultiplexerDeathTest = ReceiveMultiplexerTest;

TEST_F(ReceiveMultiplexerDeathTest, RegisteringAPairTwiceIsAnAssertionFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(RegisterPairTwice(),
                 Literally("std::find( socketListeners_.begin(), socketListeners_.end(), "
                           "std::make_pair(listener, socket) ) == socketListeners_.end()"));
}

TEST_F(ReceiveMultiplexerDeathTest, RemovingAPairThatIsNotRegisteredIsAnAssertionFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(RemoveUnregisteredPair(), Literally("i != socketListeners_.end()"));
}

}  // namespace
