// The receive loop driven a step at a time, as another event loop drives it: Open, Step,
// Close, the next timer's due time and Wake, against Run on one scripted sequence.
#include "ip/ReceiveMultiplexer.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>

#include <windows.h>
#else
#include <poll.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip/TcpSocket.h"
#include "ip/UdpSocket.h"
#include "ip/detail/AssertionTexts.h"
#include "ip/detail/NetworkUseCount.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/RecordingTimer.h"
#include "tests/support/SimulatedTime.h"
#include "tests/support/StreamTestSupport.h"

using namespace korvane::detail;

namespace {

using korvane_test::RecordingListener;
using korvane_test::RecordingTimer;
using korvane_test::SimulatedTime;
using Events = std::vector<std::string>;
using Link = korvane_test::LoopbackPair;

// Whether any of the sockets is readable within timeoutMs, asked of the system directly
// through their native handles, as another loop would ask it.
bool AnyReadable(const std::vector<const UdpSocket*>& sockets, int timeoutMs) {
#ifdef _WIN32
    fd_set readable;
    FD_ZERO(&readable);
    for (const UdpSocket* socket : sockets) {
        FD_SET(static_cast<SOCKET>(socket->NativeHandle()), &readable);
    }
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return ::select(0, &readable, nullptr, nullptr, &timeout) > 0;
#else
    std::vector<pollfd> fds;
    for (const UdpSocket* socket : sockets) {
        fds.push_back(pollfd{socket->NativeHandle(), POLLIN, 0});
    }
    return ::poll(fds.data(), fds.size(), timeoutMs) > 0;
#endif
}

// A scripted sequence of datagrams and timers, whose events are stamped with the loop's
// (simulated) milliseconds since the driver began:
//   periodic p, first due at 2 ms, then every 5 ms; at its firings it
//     1 (2 ms)  sends a 4-byte datagram to a, then an 8-byte one to b
//     2 (7 ms)  schedules the callable o 1 ms ahead, which sends 12 bytes to a
//     3 (12 ms) sends 16 bytes to b, then 20 to a; the one-shot h is due then too
//     4 (17 ms) schedules q at once
//     5 (22 ms) stops
// Each datagram is sent and then waited for, so that the loop's next wait sees it.
class Script {
public:
    explicit Script(SimulatedTime& time, bool recordIdle) : time_(time) {
        multiplexer.AddSocketListener(&a_.receiver, &listenerA_);
        multiplexer.AddSocketListener(&b_.receiver, &listenerB_);
        listenerA_.action = [this] { Stamp(); };
        listenerB_.action = [this] { Stamp(); };
        multiplexer.AttachPeriodicTimerListener(2, 5, &periodic_);
        periodic_.action = [this] { OnPeriodic(); };
        oneShot_.action = [this] { Stamp(); };
        late_.action = [this] { Stamp(); };
        multiplexer.ScheduleAfter(12000, &oneShot_);
        if (recordIdle) {
            multiplexer.SetIdleCallback([this] { events.push_back("i"); });
        }
        startUs_ = time_.NowUs();
    }

    std::vector<const UdpSocket*> Receivers() const { return {&a_.receiver, &b_.receiver}; }

    // The events without the idle callback's.
    Events Served() const {
        Events served;
        for (const std::string& event : events) {
            if (event != "i") {
                served.push_back(event);
            }
        }
        return served;
    }

    ReceiveMultiplexer multiplexer;
    Events events;

private:
    void Stamp() { events.back() += "@" + std::to_string((time_.NowUs() - startUs_) / 1000); }
    void SendAndWait(Link& link, std::size_t size) {
        link.Send(size);
        ASSERT_TRUE(AnyReadable({&link.receiver}, 5000));
    }
    void OnPeriodic() {
        Stamp();
        switch (periodic_.fired) {
            case 1:
                SendAndWait(a_, 4);
                SendAndWait(b_, 8);
                break;
            case 2:
                multiplexer.ScheduleAfter(std::chrono::milliseconds(1), [this] {
                    events.push_back("o");
                    Stamp();
                    SendAndWait(a_, 12);
                });
                break;
            case 3:
                SendAndWait(b_, 16);
                SendAndWait(a_, 20);
                break;
            case 4:
                multiplexer.ScheduleAfter(0, &late_);
                break;
            default:
                multiplexer.Stop();
                break;
        }
    }

    SimulatedTime& time_;
    Link a_, b_;
    RecordingListener listenerA_{"a", events}, listenerB_{"b", events};
    RecordingTimer periodic_{"p", events}, oneShot_{"h", events}, late_{"q", events};
    std::int64_t startUs_ = 0;
};

const Events kScriptServed = {"p@2",  "a:4@2",   "b:8@2",   "p@7",  "o@8",  "a:12@8", "p@12",
                              "h@12", "a:20@12", "b:16@12", "p@17", "q@17", "p@22"};

class ReceiveStepsTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(NetworkUseCount(), 0); }
    SimulatedTime time_;
};

// Run, and the drivers another loop could be: steps that wait as long as they need, steps
// that never wait more than 1.5 ms, and steps that never wait at all, after a wait of the
// driver's own on the sockets' native handles and the next timer's due time.
TEST_F(ReceiveStepsTest, StepsServeWhatRunServesInTheSameOrder) {
    Events runEvents;
    {
        Script script(time_, true);
        time_.Guard(script.multiplexer, 5000000);
        script.multiplexer.Run();
        EXPECT_FALSE(time_.Expired());
        EXPECT_EQ(script.Served(), kScriptServed);
        runEvents = script.events;
    }
    {
        // The same passes: the idle callback's events fall in the same places.
        Script script(time_, true);
        script.multiplexer.Open();
        while (script.multiplexer.Step(-1)) {
        }
        script.multiplexer.Close();
        EXPECT_EQ(script.events, runEvents);
    }
    {
        Script script(time_, false);
        script.multiplexer.Open();
        int steps = 0;
        while (script.multiplexer.Step(std::chrono::microseconds(1500))) {
            ++steps;
        }
        script.multiplexer.Close();
        EXPECT_EQ(script.Served(), kScriptServed);
        EXPECT_GE(steps, 22 * 1000 / 1500);  // it did step in short waits
    }
    {
        Script script(time_, false);
        ReceiveMultiplexer& loop = script.multiplexer;
        loop.Open();
        int outsideWaits = 0;
        do {
            if (!AnyReadable(script.Receivers(), 0)) {
                const std::int64_t waitUs = loop.TimeUntilNextTimerUs();
                ASSERT_GE(waitUs, 0);  // the periodic timer is always there
                time_.AdvanceUs(waitUs);
                ++outsideWaits;
            }
        } while (loop.Step(0));
        loop.Close();
        EXPECT_EQ(script.Served(), kScriptServed);
        EXPECT_GE(outsideWaits, 5);
    }
}

TEST_F(ReceiveStepsTest, StepWaitsAtMostItsTimeAndNoLongerThanTheNextTimer) {
    ReceiveMultiplexer multiplexer;
    Events events;
    RecordingTimer timer("t", events);
    multiplexer.ScheduleAfter(5000, &timer);
    Link a;
    RecordingListener listener("a", events);
    multiplexer.AddSocketListener(&a.receiver, &listener);
    multiplexer.Open();

    // Zero: only what is ready now. Nothing waits, so nothing fires.
    const std::int64_t start = time_.NowUs();
    EXPECT_TRUE(multiplexer.Step(0));
    EXPECT_EQ(time_.NowUs(), start);
    EXPECT_TRUE(events.empty());
    a.Send(4);
    ASSERT_TRUE(AnyReadable({&a.receiver}, 5000));
    EXPECT_TRUE(multiplexer.Step(0));
    EXPECT_EQ(events, (Events{"a:4"}));

    // A limit below the timer's time waits the limit; one above it, until the timer.
    EXPECT_TRUE(multiplexer.Step(std::chrono::milliseconds(2)));
    EXPECT_EQ(time_.NowUs(), start + 2000);
    EXPECT_TRUE(multiplexer.Step(std::chrono::seconds(60)));
    EXPECT_EQ(time_.NowUs(), start + 5000);
    EXPECT_EQ(events, (Events{"a:4", "t"}));
    EXPECT_EQ(time_.TimedWaitsUs(), (std::vector<std::int64_t>{0, 2000, 3000}));
    multiplexer.Close();
}

TEST_F(ReceiveStepsTest, NextTimerIsTheEarliestOfEitherKindAndPeriodicOnesOnlyWhileOpen) {
    ReceiveMultiplexer multiplexer;
    RecordingTimer oneShot, periodic;
    EXPECT_EQ(multiplexer.NextTimerDueUs(), std::nullopt);
    EXPECT_EQ(multiplexer.TimeUntilNextTimerUs(), -1);

    const std::int64_t now = multiplexer.Now();
    const Scheduler::TimerId id = multiplexer.ScheduleAt(now + 7000, &oneShot);
    multiplexer.AttachPeriodicTimerListener(3, 10, &periodic);
    EXPECT_EQ(multiplexer.NextTimerDueUs(), now + 7000);  // the periodic one is not due yet
    EXPECT_EQ(multiplexer.TimeUntilNextTimerUs(), 7000);

    multiplexer.Open();
    EXPECT_EQ(multiplexer.NextTimerDueUs(), now + 3000);
    time_.AdvanceUs(5000);
    EXPECT_EQ(multiplexer.TimeUntilNextTimerUs(), 0);  // overdue: due now
    EXPECT_TRUE(multiplexer.Step(0));
    EXPECT_EQ(periodic.fired, 1);
    EXPECT_EQ(multiplexer.NextTimerDueUs(), now + 7000);
    multiplexer.Cancel(id);
    EXPECT_EQ(multiplexer.NextTimerDueUs(), now + 13000);
    multiplexer.Close();

    EXPECT_EQ(multiplexer.NextTimerDueUs(), std::nullopt);
    EXPECT_FALSE(multiplexer.IsOpen());
}

// Between steps the caller may change registrations as a callback may during a run.
TEST_F(ReceiveStepsTest, RegistrationChangesBetweenStepsTakeEffectAtTheNextStep) {
    ReceiveMultiplexer multiplexer;
    Events events;
    Link a, b;
    RecordingListener listenerA("a", events), listenerB("b", events);
    multiplexer.AddSocketListener(&a.receiver, &listenerA);
    multiplexer.Open();
    a.Send(4);
    b.Send(8);
    ASSERT_TRUE(AnyReadable({&a.receiver}, 5000));
    ASSERT_TRUE(AnyReadable({&b.receiver}, 5000));
    EXPECT_TRUE(multiplexer.Step(0));
    EXPECT_EQ(events, (Events{"a:4"}));

    multiplexer.AddSocketListener(&b.receiver, &listenerB);
    multiplexer.RemoveSocketListener(&a.receiver, &listenerA);
    a.Send(12);
    ASSERT_TRUE(AnyReadable({&a.receiver}, 5000));
    EXPECT_TRUE(multiplexer.Step(0));
    EXPECT_TRUE(multiplexer.Step(0));
    EXPECT_EQ(events, (Events{"a:4", "b:8"}));
    multiplexer.Close();

    // a's datagram is still there for whoever reads it next.
    IpEndpoint from;
    char buffer[64];
    EXPECT_EQ(a.receiver.Receive(from, buffer, sizeof buffer), 12);
}

// A stop ends a series of steps as it ends a run: that step and every later one return
// false and serve nothing until Close; Open clears it, and the next step delivers what the
// stopped pass left.
TEST_F(ReceiveStepsTest, AStopEndsTheStepsUntilTheNextOpen) {
    ReceiveMultiplexer multiplexer;
    Events events;
    Link a;
    RecordingListener listener("a", events);
    multiplexer.SetReceiveBatchSize(2);
    listener.action = [&] {
        if (events.size() == 1) {
            multiplexer.Stop();
        }
    };
    multiplexer.AddSocketListener(&a.receiver, &listener);
    multiplexer.Stop();  // before Open: forgotten
    multiplexer.Open();
    a.Send(4);
    a.Send(8);
    ASSERT_TRUE(AnyReadable({&a.receiver}, 5000));
    EXPECT_FALSE(multiplexer.StopRequested());
    EXPECT_FALSE(multiplexer.Step(-1));
    EXPECT_EQ(events, (Events{"a:4"}));
    EXPECT_TRUE(multiplexer.StopRequested());
    EXPECT_FALSE(multiplexer.Step(0));
    EXPECT_EQ(events, (Events{"a:4"}));
    EXPECT_TRUE(multiplexer.IsOpen());
    multiplexer.Close();

    multiplexer.Open();
    EXPECT_FALSE(multiplexer.StopRequested());
    EXPECT_TRUE(multiplexer.Step(0));
    EXPECT_EQ(events, (Events{"a:4", "a:8"}));
    multiplexer.Close();
}

// What a callback throws leaves Step, and the multiplexer stays open for Close.
TEST_F(ReceiveStepsTest, ACallbackThatThrowsLeavesStepWithTheMultiplexerOpen) {
    ReceiveMultiplexer multiplexer;
    Events events;
    RecordingTimer timer("t", events);
    timer.action = [] { throw std::runtime_error("from the timer"); };
    multiplexer.ScheduleAfter(0, &timer);
    multiplexer.Open();
    EXPECT_THROW(multiplexer.Step(0), std::runtime_error);
    EXPECT_TRUE(multiplexer.IsOpen());
    EXPECT_TRUE(multiplexer.Step(0));
    multiplexer.Close();
    EXPECT_EQ(events, (Events{"t"}));
}

// A wake makes the wait return without a stop, also a wait without a timeout.
TEST_F(ReceiveStepsTest, WakeEndsAWaitWithoutStopping) {
    ReceiveMultiplexer multiplexer;
    multiplexer.Open();
    multiplexer.Wake();
    multiplexer.Wake();  // wakes before one wait count as one
    time_.Guard(multiplexer, 5000000);
    EXPECT_TRUE(multiplexer.Step(-1));
    EXPECT_EQ(time_.InfiniteWaits(), 0);
    EXPECT_TRUE(multiplexer.Step(0));
    EXPECT_EQ(time_.TimedWaitsUs(), (std::vector<std::int64_t>{0}));
    EXPECT_FALSE(time_.Expired());
    multiplexer.Close();
}

// Which of the loops' stream handles are ready within timeoutMs, asked of the system
// directly, as another loop would ask it: a poll of the descriptors, or on Windows a wait for
// each event.
std::vector<bool> StreamsReady(const std::vector<ReceiveMultiplexer*>& loops, int timeoutMs) {
    std::vector<bool> ready(loops.size(), false);
#ifdef _WIN32
    std::vector<HANDLE> handles;
    for (ReceiveMultiplexer* loop : loops) {
        handles.push_back(loop->StreamWaitHandle());
    }
    if (::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                 static_cast<DWORD>(timeoutMs)) == WAIT_TIMEOUT) {
        return ready;
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
        ready[i] = ::WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0;
    }
#else
    std::vector<pollfd> fds;
    for (ReceiveMultiplexer* loop : loops) {
        fds.push_back(pollfd{loop->StreamWaitHandle(), POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            ready[i] = fds[i].revents != 0;
        }
    }
#endif
    return ready;
}

// Another loop that serves two multiplexers' stream sockets: it steps each only when the
// system says its stream handle is ready, or its next deadline has come, until done() or
// 20 s without progress (then the test fails rather than hangs).
void DriveStreams(const std::vector<ReceiveMultiplexer*>& loops,
                  const std::function<bool()>& done) {
    int idleWaits = 0;
    while (!done()) {
        int timeoutMs = 100;
        for (ReceiveMultiplexer* loop : loops) {
            const std::int64_t untilUs = loop->TimeUntilNextTimerUs();
            if (untilUs >= 0) {
                timeoutMs = std::min<int>(timeoutMs, static_cast<int>((untilUs + 999) / 1000));
            }
        }
        const std::vector<bool> ready = StreamsReady(loops, timeoutMs);
        bool any = false;
        for (std::size_t i = 0; i < loops.size(); ++i) {
            if (ready[i] || loops[i]->TimeUntilNextTimerUs() == 0) {
                ASSERT_TRUE(loops[i]->Step(0));
                any = true;
            }
        }
        idleWaits = any ? 0 : idleWaits + 1;
        ASSERT_LT(idleWaits, 200) << "nothing was ready for 20 s";
    }
}

// A listening socket and a client, each on a multiplexer driven from outside through its
// stream handle alone: the connection accepted, a message and a bundle in both framings,
// replies queued in the listener's callback (one too large to go out at once, so that the
// rest waits for the connection to become writable), the client's frames sent between
// steps, and the close seen by the listening side.
TEST_F(ReceiveStepsTest, AnOutsideLoopServesStreamSocketsThroughTheirWaitHandle) {
    const std::string kLarge(8 * 1024 * 1024, 'x');
    const std::string kPrefix("re\0\0", 4);  // a length prefix takes whole groups of 4
    for (const StreamFraming framing : {StreamFraming::kLengthPrefix, StreamFraming::kSlip}) {
        SCOPED_TRACE(framing == StreamFraming::kSlip ? "slip" : "length prefix");
        ReceiveMultiplexer serverLoop, clientLoop;
        EXPECT_EQ(serverLoop.StreamWaitHandle(), ReceiveMultiplexer::kNoStreamWaitHandle);

        TcpSettings serverSettings;  // detects the framing
        serverSettings.sendQueueBytes = 2 * kLarge.size();
        TcpListeningSocket server(korvane_test::kAnyLoopbackPort, serverSettings);
        korvane_test::EventLog serverEvents;
        server.SetEventListener(&serverEvents);
        RecordingListener atServer;
        atServer.action = [&] {
            const std::string& frame = atServer.datagrams.back();
            const std::string reply =
                frame == korvane_test::kStreamBundle ? kLarge : kPrefix + frame;
            EXPECT_TRUE(server.Reply(reply.data(), static_cast<std::int32_t>(reply.size())));
        };
        serverLoop.AddSocketListener(&server, &atServer);
        EXPECT_NE(serverLoop.StreamWaitHandle(), ReceiveMultiplexer::kNoStreamWaitHandle);

        TcpSettings clientSettings = korvane_test::Framed(framing);
        clientSettings.frameLimit = 16 * 1024 * 1024;
        TcpClientSocket client(server.LocalEndpoint(), clientSettings);
        RecordingListener atClient;
        clientLoop.AddSocketListener(&client, &atClient);

        serverLoop.Open();
        clientLoop.Open();
        const std::vector<ReceiveMultiplexer*> loops{&serverLoop, &clientLoop};
        DriveStreams(loops, [&] { return serverEvents.opened.size() == 1; });
        for (const std::string* frame :
             {&korvane_test::kStreamMessage, &korvane_test::kStreamBundle}) {
            EXPECT_TRUE(client.Send(frame->data(), static_cast<std::int32_t>(frame->size())));
        }
        DriveStreams(loops, [&] { return atClient.Count() == 2; });
        EXPECT_EQ(atServer.datagrams, (std::vector<std::string>{korvane_test::kStreamMessage,
                                                                korvane_test::kStreamBundle}));
        ASSERT_EQ(atClient.datagrams.size(), 2u);
        EXPECT_EQ(atClient.datagrams[0], kPrefix + korvane_test::kStreamMessage);
        EXPECT_TRUE(atClient.datagrams[1] == kLarge);  // not printed whole when it differs

        client.Close();
        DriveStreams(loops, [&] { return serverEvents.closed.size() == 1; });
        EXPECT_EQ(serverEvents.closed[0].second, StreamCloseReason::kPeerClosed);
        EXPECT_EQ(server.ConnectionCount(), 0u);
        serverLoop.Close();
        clientLoop.Close();
        clientLoop.RemoveSocketListener(&client, &atClient);
        serverLoop.RemoveSocketListener(&server, &atServer);
        EXPECT_EQ(serverLoop.StreamWaitHandle(), ReceiveMultiplexer::kNoStreamWaitHandle);
    }
}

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

void StepWhileClosed() {
    ReceiveMultiplexer multiplexer;
    multiplexer.Step(0);
}

void StepInsideAStep() {
    ReceiveMultiplexer multiplexer;
    multiplexer.ScheduleAfter(std::chrono::microseconds(0), [&] { multiplexer.Step(0); });
    multiplexer.Open();
    multiplexer.Step(0);
}

void CloseInsideAStep() {
    ReceiveMultiplexer multiplexer;
    multiplexer.ScheduleAfter(std::chrono::microseconds(0), [&] { multiplexer.Close(); });
    multiplexer.Open();
    multiplexer.Step(0);
}

void OpenTwice() {
    ReceiveMultiplexer multiplexer;
    multiplexer.Open();
    multiplexer.Open();
}

using ReceiveStepsDeathTest = ReceiveStepsTest;

TEST_F(ReceiveStepsDeathTest, StepsOutsideOpenAndCloseOrInsideACallbackAreAssertionFailures) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(StepWhileClosed(), Literally(kOpenNotSteppingText));
    EXPECT_DEATH(StepInsideAStep(), Literally(kOpenNotSteppingText));
    EXPECT_DEATH(CloseInsideAStep(), Literally(kNotSteppingText));
    EXPECT_DEATH(OpenTwice(), Literally(kNotRunningText));
}

}  // namespace
