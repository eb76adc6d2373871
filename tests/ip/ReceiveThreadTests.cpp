// The receive loop on a thread of its own: start, stop and join, posting from other threads,
// the join's rethrow. Every test here uses more than one thread; the ThreadSanitizer step
// runs them. Waits for the loop thread are bounded (kPatience) only so that a broken loop
// fails the test instead of hanging it; a working one answers at once.
#include "ip/ReceiveThread.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "ip/detail/NetworkUseCount.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketListener.h"
#include "osc/OscSchedulingListener.h"
#include "osc/OscTimeTag.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/ThrownText.h"

using korvane::detail::NetworkUseCount;

namespace {

using Link = korvane_test::LoopbackPair;
constexpr auto kPatience = std::chrono::seconds(30);

// Something to wait for from another thread: a count that the loop thread raises.
class Latch {
public:
    void Raise() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool AwaitAtLeast(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Counts what was called and what was destroyed, for callables posted by value.
struct Tally {
    std::atomic<int> called{0};
    std::atomic<int> destroyed{0};
};
class Counted {
public:
    explicit Counted(Tally& tally) : tally_(&tally) {}
    Counted(Counted&& other) noexcept : tally_(other.tally_) { other.tally_ = nullptr; }
    Counted& operator=(Counted&&) = delete;
    ~Counted() {
        if (tally_ != nullptr) {
            tally_->destroyed.fetch_add(1);
        }
    }
    void operator()() { tally_->called.fetch_add(1); }

private:
    Tally* tally_;
};

class ReceiveThreadTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(NetworkUseCount(), 0); }
};

// Datagrams and posted callables are served on the loop's thread, which is not the caller's;
// a stop from the caller's thread ends it, and the socket is the caller's again.
TEST_F(ReceiveThreadTest, ServesOnItsOwnThreadUntilStoppedFromAnother) {
    ReceiveMultiplexer multiplexer;
    Link a;
    korvane_test::RecordingListener listener;
    std::thread::id listenerThread, postedThread;
    Latch served;
    listener.action = [&] {
        listenerThread = std::this_thread::get_id();
        served.Raise();
    };
    multiplexer.AddSocketListener(&a.receiver, &listener);
    ReceiveThread thread(multiplexer);
    EXPECT_FALSE(thread.Joinable());
    thread.Start();
    EXPECT_TRUE(thread.Joinable());
    a.Send(4);
    ASSERT_TRUE(served.AwaitAtLeast(1));
    ASSERT_TRUE(thread.Post([&] {
        postedThread = std::this_thread::get_id();
        served.Raise();
    }));
    ASSERT_TRUE(served.AwaitAtLeast(2));
    thread.Stop();
    thread.Join();
    EXPECT_FALSE(thread.Joinable());
    EXPECT_FALSE(multiplexer.IsOpen());
    EXPECT_NE(listenerThread, std::this_thread::get_id());
    EXPECT_EQ(postedThread, listenerThread);
    EXPECT_EQ(listener.datagrams, (std::vector<std::string>{"xxxx"}));
}

// With no socket and no timer, nothing but the post can end the loop's wait.
TEST_F(ReceiveThreadTest, PostWakesALoopThatWaitsWithoutATimeout) {
    ReceiveMultiplexer multiplexer;
    Latch ran;
    {
        ReceiveThread thread(multiplexer);
        thread.Start();
        for (int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(thread.Post([&] { ran.Raise(); }));
            ASSERT_TRUE(ran.AwaitAtLeast(i));
        }
    }  // the destructor stops and joins
    EXPECT_FALSE(multiplexer.IsOpen());
}

// Callables posted before Start wait for it and run in order; a full queue refuses the post
// and destroys the callable unrun.
TEST_F(ReceiveThreadTest, AFullQueueRefusesAndQueuedCallablesRunInOrder) {
    ReceiveMultiplexer multiplexer;
    ReceiveThread thread(multiplexer, 3);
    EXPECT_EQ(thread.PostCapacity(), 3u);
    std::vector<int> order;  // touched only on the loop's thread until the join
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(thread.Post([&order, i] { order.push_back(i); }));
    }
    Tally refused;
    EXPECT_FALSE(thread.Post(Counted(refused)));
    EXPECT_EQ(refused.called.load(), 0);
    EXPECT_EQ(refused.destroyed.load(), 1);

    Latch done;
    thread.Start();
    while (!thread.Post([&] { done.Raise(); })) {
        std::this_thread::yield();  // the three ahead of it may not have run yet
    }
    ASSERT_TRUE(done.AwaitAtLeast(1));
    thread.Stop();
    thread.Join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_THROW(ReceiveThread(multiplexer, 0), std::invalid_argument);
}

// A stop leaves what is still queued unrun, destroyed.
TEST_F(ReceiveThreadTest, CallablesStillQueuedAtStopAreDestroyedUnrun) {
    ReceiveMultiplexer multiplexer;
    ReceiveThread thread(multiplexer, 8);
    Tally tally;
    ASSERT_TRUE(thread.Post([&] { thread.Stop(); }));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(thread.Post(Counted(tally)));
    }
    thread.Start();
    thread.Join();
    EXPECT_EQ(tally.called.load(), 0);
    EXPECT_EQ(tally.destroyed.load(), 5);

    // The multiplexer's own Stop, from a posted callable, ends the run the same way; after
    // the join the queue takes posts for the next run.
    ASSERT_TRUE(thread.Post([&] { multiplexer.Stop(); }));
    ASSERT_TRUE(thread.Post(Counted(tally)));
    thread.Start();
    thread.Join();
    EXPECT_EQ(tally.called.load(), 0);
    EXPECT_EQ(tally.destroyed.load(), 6);
}

// Several threads post as fast as they can into a small queue (retrying when it is full):
// every callable runs once, on the loop's thread (the plain counters would race otherwise),
// and each thread's in the order it posted them.
TEST_F(ReceiveThreadTest, PostsFromSeveralThreadsAtFullSpeedAllRunInEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kPosts = 5000;
    ReceiveMultiplexer multiplexer;
    ReceiveThread thread(multiplexer, 16);
    std::array<int, kThreads> next{};  // loop thread only
    int outOfOrder = 0;                // loop thread only
    thread.Start();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                while (!thread.Post([&next, &outOfOrder, t, i] {
                    if (next[t] != i) {
                        ++outOfOrder;
                    }
                    next[t] = i + 1;
                })) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& poster : posters) {
        poster.join();
    }
    Latch drained;
    while (!thread.Post([&] { drained.Raise(); })) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(drained.AwaitAtLeast(1));
    thread.Stop();
    thread.Join();
    EXPECT_EQ(outOfOrder, 0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kPosts) << "thread " << t;
    }
}

// Posting a callable up to kPostCallableSize bytes allocates nothing, on either thread; a
// larger one allocates once. (The loop's first pass, which makes the receive buffers, is
// over before counting starts.)
TEST_F(ReceiveThreadTest, PostingACallableOfTheStatedSizeAllocatesNothing) {
    ReceiveMultiplexer multiplexer;
    ReceiveThread thread(multiplexer, 4);
    Latch ran;
    thread.Start();
    // The first posted callable runs before the first pass, the second after it.
    ASSERT_TRUE(thread.Post([&] { ran.Raise(); }));
    ASSERT_TRUE(ran.AwaitAtLeast(1));
    ASSERT_TRUE(thread.Post([&] { ran.Raise(); }));
    ASSERT_TRUE(ran.AwaitAtLeast(2));

    struct Fits {
        Latch* latch;
        std::array<char, ReceiveThread::kPostCallableSize - sizeof(Latch*)> padding;
        void operator()() { latch->Raise(); }
    };
    struct TooLarge {
        Latch* latch;
        std::array<char, ReceiveThread::kPostCallableSize> padding;
        void operator()() { latch->Raise(); }
    };
    static_assert(sizeof(Fits) == ReceiveThread::kPostCallableSize);
    std::uint64_t fitting = 0;
    std::uint64_t larger = 0;
    {
        korvane_test::AllocationScope scope;
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(thread.Post(Fits{&ran, {}}));
            ASSERT_TRUE(ran.AwaitAtLeast(3 + i));
        }
        fitting = scope.Count();
    }
    {
        korvane_test::AllocationScope scope;
        ASSERT_TRUE(thread.Post(TooLarge{&ran, {}}));
        ASSERT_TRUE(ran.AwaitAtLeast(103));
        larger = scope.Count();
    }
    thread.Stop();
    thread.Join();
    EXPECT_EQ(fitting, 0u);
    EXPECT_EQ(larger, 1u);
}

// A registration posted to the loop takes effect from its next pass.
TEST_F(ReceiveThreadTest, ARegistrationPostedToTheLoopServesFromItsNextPass) {
    ReceiveMultiplexer multiplexer;
    Link a;
    korvane_test::RecordingListener listener;
    Latch served;
    listener.action = [&] { served.Raise(); };
    ReceiveThread thread(multiplexer);
    thread.Start();
    ASSERT_TRUE(thread.Post([&] { multiplexer.AddSocketListener(&a.receiver, &listener); }));
    a.Send(4);
    ASSERT_TRUE(served.AwaitAtLeast(1));
    Latch removed;
    ASSERT_TRUE(thread.Post([&] {
        multiplexer.RemoveSocketListener(&a.receiver, &listener);
        removed.Raise();
    }));
    ASSERT_TRUE(removed.AwaitAtLeast(1));
    thread.Stop();
    thread.Join();
    EXPECT_EQ(listener.Count(), 1u);
}

// What a listener, a timer or a posted callable throws ends the run, and the join rethrows
// it, once; the destructor drops what no join collected.
TEST_F(ReceiveThreadTest, JoinRethrowsWhatEndedTheRun) {
    ReceiveMultiplexer multiplexer;
    Link a;
    korvane_test::RecordingListener listener;
    listener.action = [] { throw std::runtime_error("from the listener"); };
    multiplexer.AddSocketListener(&a.receiver, &listener);
    ReceiveThread thread(multiplexer);
    thread.Start();
    a.Send(4);
    EXPECT_EQ(korvane_test::ThrownText([&] { thread.Join(); }), "from the listener");
    EXPECT_NO_THROW(thread.Join());
    EXPECT_FALSE(multiplexer.IsOpen());
    multiplexer.RemoveSocketListener(&a.receiver, &listener);

    Tally tally;
    ASSERT_TRUE(thread.Post([] { throw std::logic_error("from a posted callable"); }));
    ASSERT_TRUE(thread.Post(Counted(tally)));
    thread.Start();
    EXPECT_EQ(korvane_test::ThrownText([&] { thread.Join(); }), "from a posted callable");
    EXPECT_EQ(tally.called.load(), 0);
    EXPECT_EQ(tally.destroyed.load(), 1);

    Latch fired;
    multiplexer.ScheduleAfter(std::chrono::microseconds(0), [&fired] {
        fired.Raise();
        throw std::runtime_error("from a timer");
    });
    {
        ReceiveThread dropped(multiplexer);
        dropped.Start();
        ASSERT_TRUE(fired.AwaitAtLeast(1));
    }  // neither throws nor hangs
    EXPECT_EQ(multiplexer.PendingTimerCount(), 0u);
}

// A listener receiving echoed bundles, all due a little ahead; the caller stops the loop
// from its own thread while many of them are still held, with their timer pending.
class CountingMessages : public osc::OscPacketListener {
public:
    explicit CountingMessages(Latch& latch) : latch_(latch) {}
    void OnMessage(const osc::InboundMessage&, const IpEndpoint&) override { latch_.Raise(); }

private:
    Latch& latch_;
};

TEST_F(ReceiveThreadTest, StopFromAnotherThreadWhileBundlesAreDue) {
    ReceiveMultiplexer multiplexer;
    Latch delivered;
    CountingMessages messages(delivered);
    osc::SchedulingListener scheduling(messages, multiplexer, 64 * 1024);
    Link a;
    multiplexer.AddSocketListener(&a.receiver, &scheduling);
    ReceiveThread thread(multiplexer);
    thread.Start();
    char buffer[128];
    for (int i = 0; i < 200; ++i) {
        osc::OutboundPacketStream stream(buffer, sizeof buffer);
        const auto due = std::chrono::system_clock::now() + std::chrono::milliseconds(1 + i % 20);
        stream.BeginBundle(osc::TimeTagFromTimePoint(due)).BeginMessage("/due").AppendInt32(i);
        stream.EndMessage().EndBundle();
        a.sender.Send(stream.PacketStart(), static_cast<std::int32_t>(stream.PacketSize()));
        if (i == 100) {
            ASSERT_TRUE(delivered.AwaitAtLeast(1));
        }
    }
    thread.Stop();
    EXPECT_NO_THROW(thread.Join());
    EXPECT_FALSE(multiplexer.IsOpen());
}

}  // namespace
