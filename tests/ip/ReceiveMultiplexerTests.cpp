#include "ip/ReceiveMultiplexer.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#endif

#include <algorithm>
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
#include "ip/detail/AssertionTexts.h"
#include "ip/detail/NetworkUseCount.h"
#include "ip/detail/SystemCalls.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/RecordingTimer.h"
#include "tests/support/SimulatedTime.h"

using namespace korvane::detail;

namespace {

using korvane_test::kLoopback;
using korvane_test::SimulatedTime;

// What the run loop did, in order: "a:<size>" for a datagram on socket a, "t" for a timer.
using Events = std::vector<std::string>;

using korvane_test::RecordingListener;
using korvane_test::RecordingTimer;

// A bound loopback socket and a sender connected to it.
using Link = korvane_test::LoopbackPair;

// The loop's time is simulated in these tests (tests/support/SimulatedTime.h): waits with a
// timeout last exactly that on the loop's clock, and callbacks that take time say so. A run
// that fails to return is ended by the simulated time's guard (Guard), kGuardUs of the
// loop's time after it is set, and the test then fails on Expired().
constexpr std::int64_t kGuardUs = 5000000;

class ReceiveMultiplexerTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(NetworkUseCount(), 0); }
    SimulatedTime time_;
    Events events_;
};

// The real wait, without a timeout, ended by the stop event: Stop comes from another thread
// once the loop has entered that wait.
TEST_F(ReceiveMultiplexerTest, WithNothingRegisteredRunReturnsOnlyAfterStop) {
    ReceiveMultiplexer multiplexer;
    std::atomic<bool> stopCalled{false};
    std::thread stopper([&] {
        while (time_.InfiniteWaits() == 0) {
            std::this_thread::yield();
        }
        stopCalled.store(true);
        multiplexer.Stop();
    });
    multiplexer.Run();
    EXPECT_TRUE(stopCalled.load());
    stopper.join();
}

TEST_F(ReceiveMultiplexerTest, StopBeforeRunIsForgotten) {
    ReceiveMultiplexer multiplexer;
    RecordingTimer timer("t", events_);
    timer.action = [&] { multiplexer.Stop(); };
    multiplexer.AttachPeriodicTimerListener(30, 1000, &timer);
    multiplexer.Stop();
    multiplexer.Stop();
    time_.Guard(multiplexer, kGuardUs);
    multiplexer.Run();
    EXPECT_FALSE(time_.Expired());
    EXPECT_EQ(events_, (Events{"t"}));
}

// The datagram for b is sent first, but the wait reports a, the lower position, and the
// same pass reads both in list order before its timer pass.
TEST_F(ReceiveMultiplexerTest, TwoSocketsWithADatagramEachAreReadInOnePassInListOrder) {
    ReceiveMultiplexer multiplexer;
    Link a, b;
    RecordingListener listenerA("a", events_), listenerB("b", events_);
    RecordingTimer timer("t", events_);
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
    RecordingTimer timer("t", events_), secondTimer("u", events_);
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
    time_.Guard(multiplexer, kGuardUs);
    multiplexer.Run();
    EXPECT_FALSE(time_.Expired());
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
    time_.Guard(multiplexer, kGuardUs);
    multiplexer.Run();
    EXPECT_FALSE(time_.Expired());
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
        RecordingTimer timer("t", events);
        timer.action = [&] { multiplexer.Stop(); };
        multiplexer.AttachPeriodicTimerListener(initialDelay, 60000, &timer);
        time_.Guard(multiplexer, kGuardUs);
        multiplexer.Run();
        EXPECT_FALSE(time_.Expired()) << "initial delay " << initialDelay;
        EXPECT_EQ(events, (Events{"t"}));
    }
}

// The first callback takes 350 ms: the firings due at +100, +200 and +300 then follow at
// once, one per pass with no wait between them, and the one due at +400 waits for its own
// time. Had the timer been rescheduled from the time of its late callback, the firings would
// come at +450 and +550.
TEST_F(ReceiveMultiplexerTest, TimerWhoseCallbacksFellBehindCatchesUpOnItsGrid) {
    ReceiveMultiplexer multiplexer;
    RecordingTimer timer("t", events_);
    std::vector<std::int64_t> firedAtMs;
    const std::int64_t start = multiplexer.Now();
    timer.action = [&] {
        firedAtMs.push_back((multiplexer.Now() - start) / 1000);
        if (firedAtMs.size() == 1) {
            time_.AdvanceUs(350000);
        }
        if (firedAtMs.size() == 6) {
            multiplexer.Stop();
        }
    };
    multiplexer.AttachPeriodicTimerListener(0, 100, &timer);
    multiplexer.Run();
    EXPECT_EQ(firedAtMs, (std::vector<std::int64_t>{0, 350, 350, 350, 400, 500}));
    // The waits: none before the first firing and while catching up (timeouts of 0 return
    // at once with nothing ready, and last nothing), then 50 ms and 100 ms.
    EXPECT_EQ(time_.TimedWaitsUs(), (std::vector<std::int64_t>{0, 0, 0, 0, 50000, 100000}));
}

TEST_F(ReceiveMultiplexerTest, StopInsideOnTimerEndsThePass) {
    ReceiveMultiplexer multiplexer;
    RecordingTimer first("1", events_), second("2", events_);
    first.action = [&] { multiplexer.Stop(); };
    second.action = [&] { multiplexer.Stop(); };
    multiplexer.AttachPeriodicTimerListener(0, 1000, &first);
    multiplexer.AttachPeriodicTimerListener(0, 1000, &second);
    multiplexer.Run();
    EXPECT_EQ(events_.size(), 1u);
}

TEST_F(ReceiveMultiplexerTest, TimerAttachmentsTakeEffectAtTheNextRun) {
    ReceiveMultiplexer multiplexer;
    RecordingTimer kept("k", events_), detached("d", events_), late("l", events_);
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
    RecordingTimer timer("t", events_);
    EXPECT_THROW(multiplexer.AttachPeriodicTimerListener(0, &timer), std::invalid_argument);
    EXPECT_THROW(multiplexer.AttachPeriodicTimerListener(10, -1, &timer), std::invalid_argument);
    // Nothing was attached: the run's one wait has no timeout, and it is ended by a stop
    // from another thread once the loop is inside it. A timer attached after all would
    // make the waits timed and fire, and either run the loop's clock past the guard's
    // deadline or, with a period of 0, spin: the idle callback ends that.
    time_.Guard(multiplexer, kGuardUs);
    int passes = 0;
    multiplexer.SetIdleCallback([&] {
        if (++passes == 1000) {
            multiplexer.Stop();
        }
    });
    std::atomic<bool> runEnded{false};
    std::thread stopper([&] {
        while (time_.InfiniteWaits() == 0 && !runEnded.load()) {
            std::this_thread::yield();
        }
        multiplexer.Stop();
    });
    multiplexer.Run();
    runEnded.store(true);
    stopper.join();
    EXPECT_FALSE(time_.Expired());
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(time_.InfiniteWaits(), 1);
    EXPECT_TRUE(time_.TimedWaitsUs().empty());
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
    time_.Guard(multiplexer, kGuardUs);
    multiplexer.Run();
    EXPECT_FALSE(time_.Expired());
    EXPECT_EQ(events_, (Events{"a:4", "a:8"}));
}

TEST_F(ReceiveMultiplexerTest, PassesAllocateNothing) {
    for (const std::int32_t batch : {1, 16}) {
        SCOPED_TRACE("batch of " + std::to_string(batch));
        ReceiveMultiplexer multiplexer;
        multiplexer.SetReceiveBatchSize(batch);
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
        multiplexer.RemoveSocketListener(&a.receiver, &listener);
    }
}

// Every datagram of a burst is read in batches of up to 8 and arrives whole, in order, from
// its sender: 50 datagrams queued before the run take 7 passes, one idle callback each.
TEST_F(ReceiveMultiplexerTest, BurstReadInBatchesArrivesWholeAndInOrder) {
    ReceiveMultiplexer multiplexer;
    multiplexer.SetReceiveBatchSize(8);
    EXPECT_EQ(multiplexer.ReceiveBatchSize(), 8);
    Link a;
    RecordingListener listener;
    std::vector<std::string> sent;
    for (int i = 0; i < 50; ++i) {
        sent.push_back(std::to_string(i) + std::string(static_cast<std::size_t>(i % 7) * 100, '.'));
        a.Send(sent.back());
    }
    listener.action = [&] {
        if (listener.Count() == sent.size()) {
            multiplexer.Stop();
        }
    };
    int passes = 0;
    multiplexer.SetIdleCallback([&] { ++passes; });
    multiplexer.AddSocketListener(&a.receiver, &listener);
    time_.Guard(multiplexer, kGuardUs);
    multiplexer.Run();
    EXPECT_FALSE(time_.Expired());
    EXPECT_EQ(listener.datagrams, sent);
    EXPECT_EQ(passes, 7);
    for (const IpEndpoint& remote : listener.remotes) {
        EXPECT_EQ(remote.port, a.sender.LocalEndpoint().port);
    }
    multiplexer.RemoveSocketListener(&a.receiver, &listener);
}

// A batch that a stop or a throwing listener interrupts is finished first by the next run,
// before anything newer from that socket or any other.
TEST_F(ReceiveMultiplexerTest, InterruptedBatchIsDeliveredFirstByTheNextRun) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "listener throws" : "listener stops");
        ReceiveMultiplexer multiplexer;
        multiplexer.SetReceiveBatchSize(16);
        Link a, b;
        Events events;
        RecordingListener listenerA("a", events), listenerB("b", events);
        listenerA.action = [&] {
            if (listenerA.Count() == 2) {
                if (throws) {
                    throw std::runtime_error("from the listener");
                }
                multiplexer.Stop();
            }
        };
        multiplexer.AddSocketListener(&a.receiver, &listenerA);
        multiplexer.AddSocketListener(&b.receiver, &listenerB);
        for (std::size_t size = 1; size <= 5; ++size) {
            a.Send(size);
        }
        b.Send(20);
        if (throws) {
            EXPECT_THROW(multiplexer.Run(), std::runtime_error);
        } else {
            multiplexer.Run();
        }
        EXPECT_EQ(events, (Events{"a:1", "a:2"}));

        a.Send(6);
        events.clear();
        listenerA.action = nullptr;
        listenerB.action = [&] { multiplexer.Stop(); };
        time_.Guard(multiplexer, kGuardUs);
        multiplexer.Run();
        EXPECT_FALSE(time_.Expired());
        EXPECT_EQ(events, (Events{"a:3", "a:4", "a:5", "a:6", "b:20"}));
        multiplexer.RemoveSocketListener(&a.receiver, &listenerA);
        multiplexer.RemoveSocketListener(&b.receiver, &listenerB);
    }
}

TEST_F(ReceiveMultiplexerTest, RemovingTheRegistrationDiscardsWhatAStopLeftOfItsBatch) {
    ReceiveMultiplexer multiplexer;
    multiplexer.SetReceiveBatchSize(16);
    Link a;
    RecordingListener listener("a", events_);
    listener.action = [&] { multiplexer.Stop(); };
    multiplexer.AddSocketListener(&a.receiver, &listener);
    a.Send(1);
    a.Send(2);
    a.Send(3);
    multiplexer.Run();
    EXPECT_EQ(events_, (Events{"a:1"}));

    multiplexer.RemoveSocketListener(&a.receiver, &listener);
    multiplexer.AddSocketListener(&a.receiver, &listener);
    a.Send(4);
    multiplexer.Run();
    EXPECT_EQ(events_, (Events{"a:1", "a:4"}));
    multiplexer.RemoveSocketListener(&a.receiver, &listener);
}

// One pass reads a batch from each ready socket, in list order, before its timer pass.
TEST_F(ReceiveMultiplexerTest, OnePassReadsABatchFromEachSocket) {
    ReceiveMultiplexer multiplexer;
    multiplexer.SetReceiveBatchSize(4);
    Link a, b;
    RecordingListener listenerA("a", events_), listenerB("b", events_);
    RecordingTimer timer("t", events_);
    timer.action = [&] { multiplexer.Stop(); };
    multiplexer.AddSocketListener(&a.receiver, &listenerA);
    multiplexer.AddSocketListener(&b.receiver, &listenerB);
    multiplexer.AttachPeriodicTimerListener(0, 1000, &timer);
    b.Send(10);
    b.Send(11);
    a.Send(1);
    a.Send(2);
    a.Send(3);
    multiplexer.Run();
    EXPECT_EQ(events_, (Events{"a:1", "a:2", "a:3", "b:10", "b:11", "t"}));
    multiplexer.RemoveSocketListener(&a.receiver, &listenerA);
    multiplexer.RemoveSocketListener(&b.receiver, &listenerB);
}

// Just before every wait, once per pass; a stop from it ends the run before the wait, and
// what it throws leaves Run.
TEST_F(ReceiveMultiplexerTest, IdleCallbackRunsOncePerPassBeforeTheWait) {
    ReceiveMultiplexer multiplexer;
    Link a;
    RecordingListener listener("a", events_);
    listener.action = [&] {
        if (listener.Count() == 3) {
            multiplexer.Stop();
        }
    };
    multiplexer.AddSocketListener(&a.receiver, &listener);
    a.Send(4);
    a.Send(8);
    a.Send(12);
    multiplexer.SetIdleCallback([&] { events_.push_back("idle"); });
    multiplexer.Run();
    EXPECT_EQ(events_, (Events{"idle", "a:4", "idle", "a:8", "idle", "a:12"}));

    // With nothing registered the wait would have no end: the idle callback's stop ends
    // the run first.
    multiplexer.RemoveSocketListener(&a.receiver, &listener);
    int idle = 0;
    multiplexer.SetIdleCallback([&] {
        if (++idle == 1) {
            multiplexer.Stop();
        }
    });
    time_.Guard(multiplexer, kGuardUs);
    multiplexer.Run();
    EXPECT_FALSE(time_.Expired());
    EXPECT_EQ(idle, 1);

    multiplexer.SetIdleCallback([] { throw std::logic_error("from the idle callback"); });
    EXPECT_THROW(multiplexer.Run(), std::logic_error);
}

TEST_F(ReceiveMultiplexerTest, ReceiveBufferSizeIsASettingOfOneTo65507Bytes) {
    ReceiveMultiplexer multiplexer;
    EXPECT_EQ(multiplexer.ReceiveBufferSize(), 4098);
    for (const std::int32_t bytes : {0, -1, 65508, 1 << 30}) {
        EXPECT_THROW(multiplexer.SetReceiveBufferSize(bytes), std::invalid_argument) << bytes;
    }
    for (const std::int32_t datagrams : {0, -3, 1025}) {
        EXPECT_THROW(multiplexer.SetReceiveBatchSize(datagrams), std::invalid_argument)
            << datagrams;
    }
    EXPECT_EQ(multiplexer.ReceiveBufferSize(), 4098);
    EXPECT_EQ(multiplexer.ReceiveBatchSize(), 1);
    multiplexer.SetReceiveBufferSize(1);
    multiplexer.SetReceiveBufferSize(65507);
    EXPECT_EQ(multiplexer.ReceiveBufferSize(), 65507);
}

// Longer than the buffer: discarded whole and counted; empty: nothing. Both with one read
// per pass and with batches (recvmmsg on Linux).
TEST_F(ReceiveMultiplexerTest, DatagramsLongerThanTheBufferAreDiscardedWholeAndCounted) {
    for (const std::int32_t batch : {1, 8}) {
        SCOPED_TRACE("batch of " + std::to_string(batch));
        ReceiveMultiplexer multiplexer;
        multiplexer.SetReceiveBatchSize(batch);
        multiplexer.SetReceiveBufferSize(100);
        Link a;
        Events events;
        RecordingListener listener("a", events);
        listener.action = [&] {
            if (listener.Count() == 3) {
                multiplexer.Stop();
            }
        };
        multiplexer.AddSocketListener(&a.receiver, &listener);
        a.Send(101, 'l');
        a.Send(100, 'w');
        a.Send(0);
        a.Send(4000, 'l');
        a.Send(1, 'o');
        a.Send(99, 'n');
        time_.Guard(multiplexer, kGuardUs);
        multiplexer.Run();
        EXPECT_FALSE(time_.Expired());
        EXPECT_EQ(events, (Events{"a:100", "a:1", "a:99"}));
        EXPECT_EQ(listener.datagrams[0], std::string(100, 'w'));
        EXPECT_EQ(multiplexer.OversizedDatagramCount(), 2u);
        multiplexer.RemoveSocketListener(&a.receiver, &listener);
    }
}

TEST_F(ReceiveMultiplexerTest, LargestDatagramIsDeliveredWholeWithTheLargestBuffer) {
    ReceiveMultiplexer multiplexer;
    multiplexer.SetReceiveBufferSize(ReceiveMultiplexer::kMaxReceiveBufferSize);
    Link a;
    RecordingListener listener("a", events_);
    listener.action = [&] { multiplexer.Stop(); };
    multiplexer.AddSocketListener(&a.receiver, &listener);
    std::string largest(65507, '\0');
    for (std::size_t i = 0; i < largest.size(); ++i) {
        largest[i] = static_cast<char>(i * 7);
    }
    a.Send(largest);
    multiplexer.Run();
    ASSERT_EQ(listener.Count(), 1u);
    EXPECT_TRUE(listener.datagrams[0] == largest);
    EXPECT_EQ(multiplexer.OversizedDatagramCount(), 0u);
    multiplexer.RemoveSocketListener(&a.receiver, &listener);
}

// Due order, ties in the order scheduled, a cancelled timer never fires, and none fires
// before its time on the loop's own clock.
TEST_F(ReceiveMultiplexerTest, OneShotTimersFireInDueOrderAndNeverEarly) {
    ReceiveMultiplexer multiplexer;
    RecordingTimer a("a", events_, &multiplexer), b("b", events_, &multiplexer),
        b2("b2", events_, &multiplexer), c("c", events_, &multiplexer),
        cancelled("x", events_, &multiplexer), last("end", events_, &multiplexer);
    last.action = [&] { multiplexer.Stop(); };
    const std::int64_t start = multiplexer.Now();
    struct Due {
        RecordingTimer* timer;
        std::int64_t at;
    };
    const Due dues[] = {{&c, start + 3300},
                        {&a, start + 1100},
                        {&b, start + 2200},
                        {&b2, start + 2200},
                        {&last, start + 4400}};
    for (const Due& due : dues) {
        multiplexer.ScheduleAt(due.at, due.timer);
    }
    multiplexer.Cancel(multiplexer.ScheduleAt(start + 1500, &cancelled));
    EXPECT_EQ(multiplexer.PendingTimerCount(), 5u);
    time_.Guard(multiplexer, kGuardUs);
    multiplexer.Run();
    EXPECT_FALSE(time_.Expired());
    EXPECT_EQ(events_, (Events{"a", "b", "b2", "c", "end"}));
    for (const Due& due : dues) {
        ASSERT_EQ(due.timer->firedAt.size(), 1u);
        EXPECT_GE(due.timer->firedAt[0], due.at);
    }
    EXPECT_EQ(multiplexer.PendingTimerCount(), 0u);
}

// The std::chrono forms are the integer calls in other units: periodic timers in
// milliseconds, one-shot timers in microseconds. The order the timers fire in shows the
// conversions, and 3 ms fires no earlier than 3000 us; beyond the int32 milliseconds of
// the periodic timers a duration is refused.
TEST_F(ReceiveMultiplexerTest, TimersTakeChronoDurations) {
    using namespace std::chrono_literals;
    ReceiveMultiplexer multiplexer;
    RecordingTimer overdue("overdue", events_), periodic("periodic", events_);
    RecordingTimer early("2000us", events_, &multiplexer), middle("3ms", events_, &multiplexer),
        late("4000us", events_, &multiplexer), never("never", events_, &multiplexer);
    late.action = [&] { multiplexer.Stop(); };
    multiplexer.AttachPeriodicTimerListener(-1s, 1h, &overdue);  // at once, then in an hour
    multiplexer.AttachPeriodicTimerListener(1h, &periodic);      // not within this run
    const std::int64_t start = multiplexer.Now();
    multiplexer.ScheduleAfter(4000, &late);
    multiplexer.ScheduleAfter(3ms, &middle);
    multiplexer.ScheduleAfter(std::chrono::microseconds(2000), &early);
    multiplexer.ScheduleAfter(std::chrono::microseconds::max(), &never);
    time_.Guard(multiplexer, kGuardUs);
    multiplexer.Run();
    EXPECT_FALSE(time_.Expired());
    // The overdue periodic timer fires in the first pass, before any one-shot timer.
    EXPECT_EQ(events_, (Events{"overdue", "2000us", "3ms", "4000us"}));
    ASSERT_EQ(middle.firedAt.size(), 1u);
    EXPECT_GE(middle.firedAt[0], start + 3000);
    EXPECT_EQ(multiplexer.PendingTimerCount(), 1u);

    const struct {
        const char* name;
        std::chrono::milliseconds initialDelay;
        std::chrono::milliseconds period;
    } refused[] = {
        {"period of 0", 0ms, 0ms},
        {"period beyond int32 milliseconds", 0ms, std::chrono::milliseconds(INT64_C(1) << 31)},
        {"initial delay beyond int32 milliseconds", std::chrono::hours(24 * 25), 1s},
        {"initial delay below int32 milliseconds", -std::chrono::hours(24 * 25), 1s},
    };
    for (const auto& r : refused) {
        EXPECT_THROW(multiplexer.AttachPeriodicTimerListener(r.initialDelay, r.period, &periodic),
                     std::invalid_argument)
            << r.name;
    }
    EXPECT_NO_THROW(multiplexer.AttachPeriodicTimerListener(
        std::chrono::milliseconds(INT32_MAX), std::chrono::milliseconds(INT32_MAX), &periodic));
}

// Many timers a fraction of a millisecond apart, where a wait in whole milliseconds rounded
// down would wake too soon; each must find the loop's clock at or past its time.
TEST_F(ReceiveMultiplexerTest, OneShotTimersAtSubMillisecondSpacingNeverFireEarly) {
    ReceiveMultiplexer multiplexer;
    std::vector<std::unique_ptr<RecordingTimer>> timers;
    std::vector<std::int64_t> dues;
    const std::int64_t start = multiplexer.Now();
    for (int i = 0; i < 30; ++i) {
        timers.push_back(
            std::make_unique<RecordingTimer>(std::to_string(i), events_, &multiplexer));
        dues.push_back(start + 100 + 370 * i);
        multiplexer.ScheduleAt(dues.back(), timers.back().get());
    }
    timers.back()->action = [&] { multiplexer.Stop(); };
    time_.Guard(multiplexer, kGuardUs);
    multiplexer.Run();
    EXPECT_FALSE(time_.Expired());
    ASSERT_EQ(events_.size(), 30u);
    for (std::size_t i = 0; i < timers.size(); ++i) {
        ASSERT_EQ(timers[i]->firedAt.size(), 1u);
        EXPECT_EQ(events_[i], std::to_string(i));
        EXPECT_GE(timers[i]->firedAt[0], dues[i]) << "timer " << i;
    }
}

// Scheduled and cancelled from inside callbacks, effective in the same run: a datagram's
// listener schedules one; its callback cancels a pending one and schedules one already due.
TEST_F(ReceiveMultiplexerTest, OneShotTimersScheduledAndCancelledInsideCallbacks) {
    ReceiveMultiplexer multiplexer;
    Link a;
    RecordingListener listener("a", events_);
    RecordingTimer first("first", events_, &multiplexer), doomed("doomed", events_, &multiplexer),
        past("past", events_, &multiplexer);
    Scheduler::TimerId doomedId = Scheduler::kNoTimer;
    listener.action = [&] {
        multiplexer.ScheduleAfter(2000, &first);
        doomedId = multiplexer.ScheduleAfter(4000, &doomed);
    };
    first.action = [&] {
        multiplexer.Cancel(doomedId);
        multiplexer.ScheduleAt(multiplexer.Now() - 5000, &past);
    };
    past.action = [&] { multiplexer.Stop(); };
    multiplexer.AddSocketListener(&a.receiver, &listener);
    a.Send(4);
    time_.Guard(multiplexer, kGuardUs);
    multiplexer.Run();
    EXPECT_FALSE(time_.Expired());
    EXPECT_EQ(events_, (Events{"a:4", "first", "past"}));
    EXPECT_EQ(multiplexer.PendingTimerCount(), 0u);
    multiplexer.RemoveSocketListener(&a.receiver, &listener);
}

// A stop inside a timer ends the pass; the timers still pending persist and fire in the
// next run, one whose time came between the runs at once.
TEST_F(ReceiveMultiplexerTest, OneShotTimersPersistAcrossRuns) {
    ReceiveMultiplexer multiplexer;
    RecordingTimer one("1", events_, &multiplexer), two("2", events_, &multiplexer),
        three("3", events_, &multiplexer);
    one.action = [&] { multiplexer.Stop(); };
    three.action = [&] { multiplexer.Stop(); };
    const std::int64_t start = multiplexer.Now();
    multiplexer.ScheduleAt(start + 1000, &one);
    multiplexer.ScheduleAt(start + 1000, &two);  // due with one, but one's stop ends the pass
    multiplexer.ScheduleAt(start + 3000, &three);
    multiplexer.Run();
    EXPECT_EQ(events_, (Events{"1"}));
    EXPECT_EQ(multiplexer.PendingTimerCount(), 2u);
    time_.AdvanceUs(5000);
    time_.Guard(multiplexer, kGuardUs);
    multiplexer.Run();
    EXPECT_FALSE(time_.Expired());
    EXPECT_EQ(events_, (Events{"1", "2", "3"}));
}

// A handler that schedules itself again at once cannot hold the loop: each pass fires it
// once, and datagrams are still read between.
TEST_F(ReceiveMultiplexerTest, TimerThatReschedulesItselfAtOnceLeavesRoomForSockets) {
    ReceiveMultiplexer multiplexer;
    Link a;
    RecordingListener listener;
    RecordingTimer busy("busy", events_, &multiplexer);
    busy.action = [&] { multiplexer.ScheduleAfter(0, &busy); };
    listener.action = [&] { multiplexer.Stop(); };
    multiplexer.AddSocketListener(&a.receiver, &listener);
    multiplexer.ScheduleAfter(0, &busy);
    a.Send(4);
    time_.Guard(multiplexer, kGuardUs);
    multiplexer.Run();
    EXPECT_FALSE(time_.Expired());
    EXPECT_EQ(listener.Count(), 1u);
    EXPECT_LE(events_.size(), 2u);  // the timer pass of the first pass and of the last
    multiplexer.RemoveSocketListener(&a.receiver, &listener);
}

TEST_F(ReceiveMultiplexerTest, TimerCapacityIsSetUpFrontAndSchedulingAllocatesNothing) {
    ReceiveMultiplexer multiplexer;
    EXPECT_EQ(multiplexer.TimerCapacity(), ReceiveMultiplexer::kDefaultTimerCapacity);
    multiplexer.SetTimerCapacity(3);
    EXPECT_EQ(multiplexer.TimerCapacity(), 3u);
    RecordingTimer timer("t", events_, &multiplexer);
    std::vector<Scheduler::TimerId> ids;
    ids.reserve(3);
    std::uint64_t allocations = 0;
    {
        const korvane_test::AllocationScope scope;
        for (int i = 0; i < 3; ++i) {
            ids.push_back(multiplexer.ScheduleAfter(1000000, &timer));
        }
        allocations = scope.Count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_THROW(multiplexer.ScheduleAfter(1000000, &timer), std::length_error);
    EXPECT_THROW(multiplexer.SetTimerCapacity(10), std::logic_error);
    multiplexer.Cancel(ids[1]);
    multiplexer.Cancel(ids[1]);
    multiplexer.Cancel(Scheduler::kNoTimer);
    multiplexer.Cancel(ids.back() + 1000);
    EXPECT_EQ(multiplexer.PendingTimerCount(), 2u);
    const Scheduler::TimerId again = multiplexer.ScheduleAfter(1000000, &timer);
    for (const Scheduler::TimerId id : ids) {
        EXPECT_NE(again, id);
    }
    for (const Scheduler::TimerId id : {ids[0], ids[2], again}) {
        multiplexer.Cancel(id);
    }
    EXPECT_EQ(multiplexer.PendingTimerCount(), 0u);
    multiplexer.SetTimerCapacity(0);
    EXPECT_THROW(multiplexer.ScheduleAfter(0, &timer), std::length_error);
}

// Every time at or before now fires at the next timer pass, the ends of the range included,
// and times past the range never fire and leave the wait's timeout whole.
TEST_F(ReceiveMultiplexerTest, PastTimesFireAtTheNextTimerPassForEveryValue) {
    using Schedule = std::function<void(ReceiveMultiplexer&, TimerHandler*)>;
    struct Case {
        const char* what;
        Schedule schedule;
    };
    const Case cases[] = {
        {"ScheduleAfter(-1)",
         [](ReceiveMultiplexer& m, TimerHandler* h) { m.ScheduleAfter(-1, h); }},
        {"ScheduleAfter(INT64_MIN)",
         [](ReceiveMultiplexer& m, TimerHandler* h) { m.ScheduleAfter(INT64_MIN, h); }},
        {"ScheduleAfter(INT64_MIN + 1)",
         [](ReceiveMultiplexer& m, TimerHandler* h) { m.ScheduleAfter(INT64_MIN + 1, h); }},
        {"ScheduleAfter(0)", [](ReceiveMultiplexer& m, TimerHandler* h) { m.ScheduleAfter(0, h); }},
        {"ScheduleAt(INT64_MIN)",
         [](ReceiveMultiplexer& m, TimerHandler* h) { m.ScheduleAt(INT64_MIN, h); }},
        {"ScheduleAt(-1)", [](ReceiveMultiplexer& m, TimerHandler* h) { m.ScheduleAt(-1, h); }},
        {"ScheduleAt(Now() - 1)",
         [](ReceiveMultiplexer& m, TimerHandler* h) { m.ScheduleAt(m.Now() - 1, h); }},
        {"ScheduleAt(Now())",
         [](ReceiveMultiplexer& m, TimerHandler* h) { m.ScheduleAt(m.Now(), h); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReceiveMultiplexer multiplexer;
        Events events;
        RecordingTimer past("past", events, &multiplexer), never("never", events, &multiplexer);
        past.action = [&] { multiplexer.Stop(); };
        multiplexer.ScheduleAfter(INT64_MAX, &never);
        multiplexer.ScheduleAt(INT64_MAX, &never);
        c.schedule(multiplexer, &past);
        time_.Guard(multiplexer, kGuardUs);
        multiplexer.Run();
        EXPECT_FALSE(time_.Expired());
        EXPECT_EQ(events, (Events{"past"}));
        EXPECT_EQ(multiplexer.PendingTimerCount(), 2u);
    }
}

// What adds the pair in the registration tests below.
enum class Caller { kListener, kPeriodicTimer, kOneShotTimer, kIdleCallback };

const char* Name(Caller caller) {
    switch (caller) {
        case Caller::kListener:
            return "a listener";
        case Caller::kPeriodicTimer:
            return "a periodic timer";
        case Caller::kOneShotTimer:
            return "a one-shot timer";
        case Caller::kIdleCallback:
            break;
    }
    return "the idle callback";
}

// A read from a socket that would block: the reads go through this stand-in, which answers
// such a read as a non-blocking socket would (nothing waiting) and counts it, so that a loop
// that reads a blocking socket fails the test instead of hanging it. Blocking is told by the
// socket's flags on POSIX, and on Windows by whether the loop has armed it with an event
// (which makes it non-blocking) and not yet made it blocking again.
int blockingReads_ = 0;
#ifdef _WIN32
std::vector<SOCKET> armed_;
int WSAAPI RecordingEventSelect(SOCKET socket, WSAEVENT event, long events) {
    armed_.erase(std::remove(armed_.begin(), armed_.end(), socket), armed_.end());
    if (events != 0) {
        armed_.push_back(socket);
    }
    return DefaultSystemCalls().eventSelect(socket, event, events);
}
int WSAAPI NeverBlockingRecvFrom(SOCKET socket, char* buffer, int size, int flags, sockaddr* sender,
                                 int* senderSize) {
    if (std::find(armed_.begin(), armed_.end(), socket) == armed_.end()) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket, &readable);
        timeval zero{};
        if (select(0, &readable, nullptr, nullptr, &zero) == 0) {
            ++blockingReads_;
            WSASetLastError(WSAEWOULDBLOCK);
            return SOCKET_ERROR;
        }
    }
    return DefaultSystemCalls().recvFrom(socket, buffer, size, flags, sender, senderSize);
}
#else
ssize_t NeverBlockingRecvFrom(int socket, void* buffer, std::size_t size, int flags,
                              sockaddr* sender, socklen_t* senderSize) {
    const int status = ::fcntl(socket, F_GETFL);
    if (status >= 0 && (status & O_NONBLOCK) == 0) {
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, 0) == 0) {
            ++blockingReads_;
            errno = EAGAIN;
            return -1;
        }
    }
    return DefaultSystemCalls().recvFrom(socket, buffer, size, flags, sender, senderSize);
}
#endif

// A pair added inside a callback is read from the next pass on: the wait is built again
// first, so its datagrams wake the loop, and its socket is non-blocking like the others, so
// the rest of the pass never blocks in a read on it. Its datagram is sent by a timer after
// the addition; a read of it while it blocks is counted, and answered as nothing waiting.
TEST_F(ReceiveMultiplexerTest, PairAddedInsideACallbackIsServedFromTheNextPass) {
    ScopedSystemCalls reads;
#ifdef _WIN32
    armed_.clear();
    reads->eventSelect = &RecordingEventSelect;
#endif
    reads->recvFrom = &NeverBlockingRecvFrom;
    reads.Apply();
    blockingReads_ = 0;
    for (const Caller caller : {Caller::kListener, Caller::kPeriodicTimer, Caller::kOneShotTimer,
                                Caller::kIdleCallback}) {
        SCOPED_TRACE(Name(caller));
        ReceiveMultiplexer multiplexer;
        Link a, b;
        Events events;
        RecordingListener listenerA("a", events), listenerB("b", events);
        RecordingTimer periodic("t", events);
        RecordingTimer oneShot("o", events, &multiplexer), send("send", events, &multiplexer);
        send.action = [&] { b.Send(8); };
        bool added = false;
        const auto add = [&] {
            if (!added) {
                added = true;
                multiplexer.AddSocketListener(&b.receiver, &listenerB);
                multiplexer.ScheduleAfter(1000, &send);
            }
        };
        listenerB.action = [&] { multiplexer.Stop(); };
        multiplexer.AddSocketListener(&a.receiver, &listenerA);
        Events expected;
        switch (caller) {
            case Caller::kListener:
                listenerA.action = add;
                a.Send(4);
                expected = {"a:4"};
                break;
            case Caller::kPeriodicTimer:
                periodic.action = add;
                multiplexer.AttachPeriodicTimerListener(0, 60000, &periodic);
                expected = {"t"};
                break;
            case Caller::kOneShotTimer:
                oneShot.action = add;
                multiplexer.ScheduleAfter(0, &oneShot);
                expected = {"o"};
                break;
            case Caller::kIdleCallback:
                multiplexer.SetIdleCallback(add);
                break;
        }
        expected.push_back("send");
        expected.push_back("b:8");
        time_.Guard(multiplexer, kGuardUs);
        multiplexer.Run();
        EXPECT_FALSE(time_.Expired());
        EXPECT_EQ(blockingReads_, 0);
        EXPECT_EQ(events, expected);
        multiplexer.RemoveSocketListener(&a.receiver, &listenerA);
        multiplexer.RemoveSocketListener(&b.receiver, &listenerB);
    }
}

// A removal inside the socket pass takes effect at once: no callback reaches the removed
// listener (deleted right after the call when another callback removes it), what its batch
// still held is discarded, and every other socket keeps its turn in the same pass.
TEST_F(ReceiveMultiplexerTest, PairRemovedInsideTheSocketPassTakesEffectAtOnce) {
    struct Case {
        const char* what;
        std::size_t remover;  // 0, 1, 2: a, b, c; on its first datagram
        std::size_t removed;
        Events oneAtATime;  // with a batch of 1
        Events batched;     // with a batch of 4
    };
    const Case cases[] = {
        {"a removes itself", 0, 0, {"a:1", "b:10", "c:20", "t"}, {"a:1", "b:10", "c:20", "t"}},
        {"a removes b, later in the pass",
         0,
         1,
         {"a:1", "c:20", "t"},
         {"a:1", "a:2", "a:3", "c:20", "t"}},
        {"b removes a, earlier in the pass",
         1,
         0,
         {"a:1", "b:10", "c:20", "t"},
         {"a:1", "a:2", "a:3", "b:10", "c:20", "t"}},
        {"c removes itself, the last",
         2,
         2,
         {"a:1", "b:10", "c:20", "t"},
         {"a:1", "a:2", "a:3", "b:10", "c:20", "t"}},
    };
    for (const Case& c : cases) {
        for (const std::int32_t batch : {1, 4}) {
            SCOPED_TRACE(std::string(c.what) + ", batch of " + std::to_string(batch));
            ReceiveMultiplexer multiplexer;
            multiplexer.SetReceiveBatchSize(batch);
            Events events;
            Link links[3];
            const char* names[] = {"a", "b", "c"};
            std::unique_ptr<RecordingListener> listeners[3];
            for (std::size_t i = 0; i < 3; ++i) {
                listeners[i] = std::make_unique<RecordingListener>(names[i], events);
                multiplexer.AddSocketListener(&links[i].receiver, listeners[i].get());
            }
            listeners[c.remover]->action = [&, removed = c.removed, remover = c.remover] {
                if (listeners[remover]->Count() == 1) {
                    multiplexer.RemoveSocketListener(&links[removed].receiver,
                                                     listeners[removed].get());
                    if (removed != remover) {
                        listeners[removed].reset();
                    }
                }
            };
            RecordingTimer timer("t", events);
            timer.action = [&] { multiplexer.Stop(); };
            multiplexer.AttachPeriodicTimerListener(0, 60000, &timer);
            for (const std::size_t size : {1, 2, 3}) {
                links[0].Send(size);
            }
            links[1].Send(10);
            links[2].Send(20);
            multiplexer.Run();
            EXPECT_EQ(events, batch == 1 ? c.oneAtATime : c.batched);
            for (std::size_t i = 0; i < 3; ++i) {
                if (i != c.removed) {
                    multiplexer.RemoveSocketListener(&links[i].receiver, listeners[i].get());
                }
            }
        }
    }
}

// A socket whose pair was removed with datagrams still waiting is no longer watched, so
// the loop sleeps instead of finding it ready pass after pass, and a socket registered
// after it is still read when its datagram comes: here 20 ms later, from a timer, with
// three passes in all (the first, the timer's, the datagram's).
TEST_F(ReceiveMultiplexerTest, RemovedPairsSocketNeitherSpinsTheLoopNorStarvesTheOthers) {
    ReceiveMultiplexer multiplexer;
    Link a, b, c;
    RecordingListener listenerA("a", events_), listenerB("b", events_), listenerC("c", events_);
    listenerA.action = [&] { multiplexer.RemoveSocketListener(&a.receiver, &listenerA); };
    listenerC.action = [&] { multiplexer.Stop(); };
    RecordingTimer send("send", events_, &multiplexer);
    send.action = [&] { c.Send(20); };
    multiplexer.AddSocketListener(&a.receiver, &listenerA);
    multiplexer.AddSocketListener(&b.receiver, &listenerB);
    multiplexer.AddSocketListener(&c.receiver, &listenerC);
    int passes = 0;
    multiplexer.SetIdleCallback([&] {
        if (++passes == 1000) {
            multiplexer.Stop();  // spinning: the test fails below
        }
    });
    a.Send(1);
    a.Send(2);  // left in the socket: its pair is gone by then
    multiplexer.ScheduleAfter(20000, &send);
    time_.Guard(multiplexer, kGuardUs);
    multiplexer.Run();
    EXPECT_FALSE(time_.Expired());
    EXPECT_EQ(events_, (Events{"a:1", "send", "c:20"}));
    EXPECT_LE(passes, 5);
    multiplexer.RemoveSocketListener(&b.receiver, &listenerB);
    multiplexer.RemoveSocketListener(&c.receiver, &listenerC);
}

// Detaching takes effect at once: a handler detached by another timer of the same pass does
// not fire, and one that detaches itself is not called again; both are deleted right after.
TEST_F(ReceiveMultiplexerTest, PeriodicTimerDetachedInsideARunIsNotCalledAgain) {
    ReceiveMultiplexer multiplexer;
    auto detacher = std::make_unique<RecordingTimer>("d", events_);
    auto detached = std::make_unique<RecordingTimer>("x", events_);
    auto self = std::make_unique<RecordingTimer>("s", events_);
    detacher->action = [&] {
        multiplexer.DetachPeriodicTimerListener(detached.get());
        detached.reset();
    };
    self->action = [&] { multiplexer.DetachPeriodicTimerListener(self.get()); };
    RecordingTimer stop("stop", events_, &multiplexer);
    stop.action = [&] {
        multiplexer.DetachPeriodicTimerListener(detacher.get());
        self.reset();
        detacher.reset();
        multiplexer.Stop();
    };
    multiplexer.AttachPeriodicTimerListener(0, 1, self.get());
    multiplexer.AttachPeriodicTimerListener(0, 60000, detacher.get());
    multiplexer.AttachPeriodicTimerListener(0, 60000, detached.get());
    multiplexer.ScheduleAfter(5000, &stop);  // self would be due four times more by then
    time_.Guard(multiplexer, kGuardUs);
    multiplexer.Run();
    EXPECT_FALSE(time_.Expired());
    EXPECT_EQ(events_, (Events{"s", "d", "stop"}));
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

// The run's wait, queue and socket pass belong to one run at a time.
void RunInsideItsOwnRun() {
    ReceiveMultiplexer multiplexer;
    Events events;
    RecordingTimer nested("nested", events, &multiplexer);
    nested.action = [&] { multiplexer.Run(); };
    multiplexer.ScheduleAfter(0, &nested);
    multiplexer.Run();
}

using ReceiveMultiplexerDeathTest = ReceiveMultiplexerTest;

TEST_F(ReceiveMultiplexerDeathTest, RunInsideARunOfTheSameMultiplexerIsAnAssertionFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(RunInsideItsOwnRun(), Literally(kNotRunningText));
}

TEST_F(ReceiveMultiplexerDeathTest, RegisteringAPairTwiceIsAnAssertionFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(RegisterPairTwice(), Literally(kPairNotRegisteredYetText));
}

TEST_F(ReceiveMultiplexerDeathTest, RemovingAPairThatIsNotRegisteredIsAnAssertionFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(RemoveUnregisteredPair(), Literally(kPairRegisteredText));
}

}  // namespace
