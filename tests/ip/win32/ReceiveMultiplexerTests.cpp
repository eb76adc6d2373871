// The Windows receive loop: its wait over socket events and the stop event, what it gives
// back on every way out of Run, its clock, and SIGINT. The loop's platform calls are
// replaced where a test must make them fail or drive the clock.
#include "ip/ReceiveMultiplexer.h"

#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ip/detail/AssertionTexts.h"
#include "ip/detail/NetworkUseCount.h"
#include "ip/detail/SystemCalls.h"
#include "ip/win32/LoopPlatform.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/RecordingTimer.h"
#include "tests/support/SimulatedTime.h"

using namespace korvane::detail;

namespace {

using korvane_test::kLoopback;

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

// What the loop's platform calls saw, and what the fakes below make them do.
struct LoopRecord {
    std::vector<HANDLE> events;          // made by createEvent, the stop event included
    std::vector<DWORD> timeouts;         // of every wait
    std::vector<DWORD> results;          // of every wait
    int failEventNumber = 0;             // the createEvent call (1-based) that fails; 0: none
    DWORD forcedResult = WAIT_TIMEOUT;   // FakeResultWait's answer
    std::int64_t counter = 0;            // the performance counter of FakeClockWait
    ReceiveMultiplexer* stop = nullptr;  // what the fake waits stop
    // The waitable timer: what the wait and the timer's calls saw, and what they are made to do.
    std::vector<BOOL> alertable;     // of every RecordingWait
    std::vector<DWORD> timerFlags;   // of every createWaitableTimerEx
    std::vector<LONGLONG> timerDue;  // of every setWaitableTimer
    int timerCancels = 0;
    HANDLE timer = nullptr;              // the last one made
    bool failTimer = false;              // createWaitableTimerEx fails
    bool failArming = false;             // setWaitableTimer fails
    bool stretchAlertableWaits = false;  // RecordingWait: only the timer ends an alertable wait
};
LoopRecord record_;

HANDLE WINAPI RecordingCreateEvent(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                   BOOL initialState, LPCSTR name) {
    if (static_cast<int>(record_.events.size()) + 1 == record_.failEventNumber) {
        record_.events.push_back(nullptr);
        return nullptr;
    }
    const HANDLE event = CreateEventA(attributes, manualReset, initialState, name);
    record_.events.push_back(event);
    return event;
}

// Waits entered, for a thread that must act once the loop is inside its wait rather than
// sleep and hope that it is.
std::atomic<int> waitsEntered_{0};
void AwaitFirstWait() {
    while (waitsEntered_.load() == 0) {
        std::this_thread::yield();
    }
}

DWORD WINAPI RecordingWait(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeout,
                           BOOL alertable) {
    waitsEntered_.fetch_add(1);
    record_.timeouts.push_back(timeout);
    record_.alertable.push_back(alertable);
    // Long enough to fail the test, not hang it, when the timer's routine never ends the wait.
    const DWORD real = alertable && record_.stretchAlertableWaits ? 10000 : timeout;
    const DWORD result = WaitForMultipleObjectsEx(count, handles, waitAll, real, alertable);
    record_.results.push_back(result);
    return result;
}

// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, which mingw's headers lack.
constexpr DWORD kHighResolutionTimer = 0x00000002;

HANDLE WINAPI RecordingCreateTimer(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags,
                                   DWORD access) {
    record_.timerFlags.push_back(flags);
    if (record_.failTimer) {
        SetLastError(ERROR_INVALID_PARAMETER);  // what a system without the flag answers
        record_.timer = nullptr;
    } else {
        record_.timer = CreateWaitableTimerExW(attributes, name, flags, access);
    }
    return record_.timer;
}
BOOL WINAPI RecordingSetTimer(HANDLE timer, const LARGE_INTEGER* due, LONG period,
                              PTIMERAPCROUTINE routine, LPVOID argument, BOOL resume) {
    record_.timerDue.push_back(due->QuadPart);
    if (record_.failArming) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return SetWaitableTimer(timer, due, period, routine, argument, resume);
}
BOOL WINAPI RecordingCancelTimer(HANDLE timer) {
    ++record_.timerCancels;
    return CancelWaitableTimer(timer);
}

// Stops its multiplexer after a few waits, so that a loop that ignores the result fails
// the test instead of spinning.
DWORD WINAPI FakeResultWait(DWORD, const HANDLE*, BOOL, DWORD timeout, BOOL alertable) {
    record_.timeouts.push_back(timeout);
    record_.alertable.push_back(alertable);
    if (record_.timeouts.size() == 3 && record_.stop != nullptr) {
        record_.stop->Stop();
    }
    return record_.forcedResult;
}

// Simulated time: a wait never sees a signal and lasts exactly its timeout. The counter runs
// at 10 MHz, the rate of the performance counter on current Windows.
constexpr std::int64_t kFakeFrequency = 10000000;
constexpr std::int64_t kFakeCountsPerMs = kFakeFrequency / 1000;
BOOL WINAPI FakeCounter(LARGE_INTEGER* counter) {
    counter->QuadPart = record_.counter;
    return TRUE;
}
BOOL WINAPI FakeFrequency(LARGE_INTEGER* frequency) {
    frequency->QuadPart = kFakeFrequency;
    return TRUE;
}
DWORD WINAPI FakeClockWait(DWORD, const HANDLE*, BOOL, DWORD timeout, BOOL) {
    record_.timeouts.push_back(timeout);
    record_.counter += timeout * kFakeCountsPerMs;
    if (record_.timeouts.size() == 100 && record_.stop != nullptr) {
        record_.stop->Stop();  // a loop that lost track of time ends, and the test fails
    }
    return WAIT_TIMEOUT;
}

// Like FakeClockWait, but every wait with a timeout returns 0.3 ms before it has passed.
DWORD WINAPI FakeEarlyClockWait(DWORD, const HANDLE*, BOOL, DWORD timeout, BOOL) {
    record_.timeouts.push_back(timeout);
    if (timeout > 0) {
        record_.counter += timeout * kFakeCountsPerMs - 3 * kFakeCountsPerMs / 10;
    }
    if (record_.timeouts.size() == 100 && record_.stop != nullptr) {
        record_.stop->Stop();
    }
    return WAIT_TIMEOUT;
}

// The mode of every socket the transport changed, as its calls left it: Windows cannot be
// asked whether a socket blocks. WSAEventSelect with events makes a socket non-blocking, and
// only a successful ioctlsocket(FIONBIO) makes it blocking again (it fails while events are
// still selected). A socket with no record was never changed, and blocks.
std::map<SOCKET, bool> nonBlocking_;
int blockingReads_ = 0;

int WSAAPI RecordingEventSelect(SOCKET socket, WSAEVENT event, long events) {
    const int result = DefaultSystemCalls().eventSelect(socket, event, events);
    if (result == 0 && events != 0) {
        nonBlocking_[socket] = true;
    }
    return result;
}
int WSAAPI RecordingIoctlSocket(SOCKET socket, long command, u_long* argument) {
    const int result = DefaultSystemCalls().ioctlSocket(socket, command, argument);
    if (result == 0 && command == static_cast<long>(FIONBIO)) {
        nonBlocking_[socket] = *argument != 0;
    }
    return result;
}
bool IsNonBlocking(SOCKET socket) {
    const auto found = nonBlocking_.find(socket);
    return found != nonBlocking_.end() && found->second;
}

// A read that would block, with nothing waiting, is answered as a non-blocking socket would
// and counted, so that a loop that reads a blocking socket fails the test instead of hanging.
int WSAAPI NeverBlockingRecvFrom(SOCKET socket, char* buffer, int size, int flags, sockaddr* sender,
                                 int* senderSize) {
    if (!IsNonBlocking(socket)) {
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

class WindowsReceiveLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        record_ = LoopRecord{};
        waitsEntered_.store(0);
        nonBlocking_.clear();
        blockingReads_ = 0;
        calls_.emplace();
        (*calls_)->eventSelect = &RecordingEventSelect;
        (*calls_)->ioctlSocket = &RecordingIoctlSocket;
        (*calls_)->recvFrom = &NeverBlockingRecvFrom;
        UseWait(&RecordingWait);
    }
    void TearDown() override {
        EXPECT_EQ(blockingReads_, 0) << "the loop read a blocking socket";
        calls_.reset();
        EXPECT_EQ(NetworkUseCount(), 0);
    }

    void UseWait(decltype(SystemCalls::waitForMultipleObjectsEx) wait) {
        (*calls_)->createEvent = &RecordingCreateEvent;
        (*calls_)->createWaitableTimerEx = &RecordingCreateTimer;
        (*calls_)->setWaitableTimer = &RecordingSetTimer;
        (*calls_)->cancelWaitableTimer = &RecordingCancelTimer;
        (*calls_)->waitForMultipleObjectsEx = wait;
        calls_->Apply();
    }
    void UseSimulatedTime(decltype(SystemCalls::waitForMultipleObjectsEx) wait) {
        (*calls_)->queryPerformanceCounter = &FakeCounter;
        (*calls_)->queryPerformanceFrequency = &FakeFrequency;
        UseWait(wait);
    }

    std::optional<ScopedSystemCalls> calls_;
};

using korvane_test::BoundLoopbackSocket;

void SendTo(const UdpSocket& receiver, const std::string& text) {
    UdpTransmitSocket sender(receiver.LocalEndpoint());
    sender.Send(text.data(), static_cast<std::int32_t>(text.size()));
}

// True when the socket blocks again, as the transport's calls on it left it. The socket of
// a UdpSocket is found by its port among the sockets whose mode was changed.
bool BlocksAgain(const UdpSocket& socket) {
    const std::int32_t port = socket.LocalEndpoint().port;
    for (const auto& entry : nonBlocking_) {
        sockaddr_in address{};
        int size = sizeof address;
        if (getsockname(entry.first, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
            ntohs(address.sin_port) == port) {
            return !entry.second;
        }
    }
    ADD_FAILURE() << "the mode of the socket on port " << port << " was never changed";
    return false;
}

bool IsOpen(HANDLE handle) {
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != 0;
}

using korvane_test::RecordingListener;

using korvane_test::RecordingTimer;

// Makes timer log the clock at each firing, and stop its multiplexer at its firings-th
// call (never, for 0).
void LogAndStopAfter(RecordingTimer& timer, ReceiveMultiplexer& multiplexer, int firings,
                     std::vector<std::int64_t>* log) {
    timer.action = [&timer, &multiplexer, firings, log] {
        if (log != nullptr) {
            log->push_back(record_.counter);
        }
        if (timer.fired == firings) {
            multiplexer.Stop();
        }
    };
}

TEST_F(WindowsReceiveLoopTest, StopFromAnotherThreadWakesAnEndlessWait) {
    ReceiveMultiplexer multiplexer;
    auto stopper = std::async(std::launch::async, [&multiplexer] {
        AwaitFirstWait();
        multiplexer.Stop();
    });
    multiplexer.Run();
    stopper.get();
    // Only the stop event was waited for, without a timeout, and it is what woke the wait.
    ASSERT_EQ(record_.results.size(), 1u);
    EXPECT_EQ(record_.timeouts[0], INFINITE);
    EXPECT_EQ(record_.results[0], WAIT_OBJECT_0);
}

TEST_F(WindowsReceiveLoopTest, StopBeforeRunOnlyWakesTheFirstWait) {
    ReceiveMultiplexer multiplexer;
    auto socket = BoundLoopbackSocket();
    std::vector<std::string> packets;
    RecordingListener listener(packets);
    multiplexer.AddSocketListener(socket.get(), &listener);
    RecordingTimer timer;
    LogAndStopAfter(timer, multiplexer, 2, nullptr);
    multiplexer.AttachPeriodicTimerListener(30, &timer);

    multiplexer.Stop();
    multiplexer.Run();  // forgets the stop; the timer ends it

    ASSERT_GE(record_.results.size(), 3u);
    EXPECT_EQ(record_.results[0], WAIT_OBJECT_0 + 1) << "the pending stop event";
    // Ended by the timeout or, where the loop has the waitable timer, by the timer's routine.
    EXPECT_TRUE(record_.results[1] == WAIT_TIMEOUT || record_.results[1] == WAIT_IO_COMPLETION)
        << record_.results[1];
    EXPECT_TRUE(packets.empty());
    multiplexer.RemoveSocketListener(socket.get(), &listener);
}

TEST_F(WindowsReceiveLoopTest, OneWaitServesEverySignalledSocketInListOrder) {
    ReceiveMultiplexer multiplexer;
    auto first = BoundLoopbackSocket();
    auto second = BoundLoopbackSocket();
    std::vector<std::string> packets;
    RecordingListener firstListener(packets);
    RecordingListener secondListener(packets);
    secondListener.action = [&multiplexer] { multiplexer.Stop(); };
    multiplexer.AddSocketListener(first.get(), &firstListener);
    multiplexer.AddSocketListener(second.get(), &secondListener);
    SendTo(*second, "second");
    SendTo(*first, "first");

    multiplexer.Run();

    EXPECT_EQ(packets, (std::vector<std::string>{"first", "second"}));
    ASSERT_EQ(record_.results.size(), 1u);
    EXPECT_EQ(record_.results[0], WAIT_OBJECT_0) << "the lowest signalled position";
    // Set-up took one event per socket after the stop event; clean-up closed them, and
    // the sockets block again.
    ASSERT_EQ(record_.events.size(), 3u);
    EXPECT_TRUE(IsOpen(record_.events[0]));
    EXPECT_FALSE(IsOpen(record_.events[1]));
    EXPECT_FALSE(IsOpen(record_.events[2]));
    EXPECT_TRUE(BlocksAgain(*first));
    EXPECT_TRUE(BlocksAgain(*second));
    multiplexer.RemoveSocketListener(first.get(), &firstListener);
    multiplexer.RemoveSocketListener(second.get(), &secondListener);
}

TEST_F(WindowsReceiveLoopTest, ListenerExceptionLeavesRunAfterCleanUp) {
    ReceiveMultiplexer multiplexer;
    auto socket = BoundLoopbackSocket();
    std::vector<std::string> packets;
    RecordingListener listener(packets);
    listener.action = [] { throw std::logic_error("listener failed"); };
    multiplexer.AddSocketListener(socket.get(), &listener);
    SendTo(*socket, "boom");

    EXPECT_THROW(multiplexer.Run(), std::logic_error);

    ASSERT_EQ(record_.events.size(), 2u);
    EXPECT_FALSE(IsOpen(record_.events[1]));
    EXPECT_TRUE(BlocksAgain(*socket));
    multiplexer.RemoveSocketListener(socket.get(), &listener);
}

// Without a check the loop would treat these as socket positions: read out of the wait
// list's range, or wait again at once and spin for ever.
TEST_F(WindowsReceiveLoopTest, FailedOrUnknownWaitResultLeavesRun) {
    const DWORD results[] = {WAIT_FAILED, WAIT_ABANDONED_0, WAIT_ABANDONED_0 + 1, WAIT_OBJECT_0 + 2,
                             WAIT_IO_COMPLETION};
    auto socket = BoundLoopbackSocket();
    for (const DWORD result : results) {
        SCOPED_TRACE("wait result " + std::to_string(result));
        record_ = LoopRecord{};
        record_.forcedResult = result;
        UseWait(&FakeResultWait);
        ReceiveMultiplexer multiplexer;
        record_.stop = &multiplexer;
        std::vector<std::string> packets;
        RecordingListener listener(packets);
        multiplexer.AddSocketListener(socket.get(), &listener);
        try {
            multiplexer.Run();
            ADD_FAILURE() << "Run returned";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "unable to wait for socket events\n");
        }
        EXPECT_EQ(record_.timeouts.size(), 1u);
        ASSERT_EQ(record_.events.size(), 2u);
        EXPECT_FALSE(IsOpen(record_.events[1]));
        multiplexer.RemoveSocketListener(socket.get(), &listener);
    }
    EXPECT_TRUE(BlocksAgain(*socket));
}

TEST_F(WindowsReceiveLoopTest, FailedStopEventGivesBackTheNetworkUse) {
    record_.failEventNumber = 1;
    try {
        ReceiveMultiplexer multiplexer;
        FAIL() << "a multiplexer without a stop event was made";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "unable to create stop event\n");
    }
    EXPECT_EQ(NetworkUseCount(), 0);
}

TEST_F(WindowsReceiveLoopTest, FailedSocketEventUndoesTheSetUpSoFar) {
    record_.failEventNumber = 4;  // the stop event, two socket events, then the failure
    ReceiveMultiplexer multiplexer;
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    std::vector<std::string> packets;
    RecordingListener listener(packets);
    for (int i = 0; i < 3; ++i) {
        sockets.push_back(BoundLoopbackSocket());
        multiplexer.AddSocketListener(sockets.back().get(), &listener);
    }
    try {
        multiplexer.Run();
        FAIL() << "Run went on without an event for every socket";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "unable to create udp socket event\n");
    }
    EXPECT_TRUE(record_.timeouts.empty()) << "a wait ran";
    ASSERT_EQ(record_.events.size(), 4u);
    EXPECT_TRUE(IsOpen(record_.events[0]));
    EXPECT_FALSE(IsOpen(record_.events[1]));
    EXPECT_FALSE(IsOpen(record_.events[2]));
    EXPECT_TRUE(BlocksAgain(*sockets[0]));
    EXPECT_TRUE(BlocksAgain(*sockets[1]));
    for (auto& socket : sockets) {
        multiplexer.RemoveSocketListener(socket.get(), &listener);
    }
}

// One wait takes at most 64 handles, and the stop event is one of them.
TEST_F(WindowsReceiveLoopTest, SixtyThreeSocketsAreServedAndASixtyFourthIsRefused) {
    ReceiveMultiplexer multiplexer;
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    std::vector<std::string> packets;
    RecordingListener quiet(packets);
    RecordingListener last(packets);
    last.action = [&multiplexer] { multiplexer.Stop(); };
    for (int i = 0; i < 63; ++i) {
        sockets.push_back(BoundLoopbackSocket());
        multiplexer.AddSocketListener(sockets.back().get(), i == 62 ? &last : &quiet);
    }
    auto extra = BoundLoopbackSocket();
    try {
        multiplexer.AddSocketListener(extra.get(), &quiet);
        FAIL() << "a 64th socket was attached";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "unable to attach more than 63 udp sockets\n");
    }
    SendTo(*sockets[62], "last");
    multiplexer.Run();
    EXPECT_EQ(packets, (std::vector<std::string>{"last"}));
    ASSERT_EQ(record_.results.size(), 1u);
    EXPECT_EQ(record_.results[0], WAIT_OBJECT_0 + 62);
    for (int i = 0; i < 63; ++i) {
        multiplexer.RemoveSocketListener(sockets[i].get(), i == 62 ? &last : &quiet);
    }
}

// On simulated time: the timers fire on their grids, earliest first, whether the counter
// is small or large: after 7 minutes of uptime 10 MHz counts no longer fit in 32 bits, and
// after about 10.7 days the counts times 10^6 pass 2^63, here during the run.
TEST_F(WindowsReceiveLoopTest, TimersKeepTheirGridOnSmallAndLargeCounters) {
    const std::int64_t starts[] = {
        1000 * kFakeCountsPerMs, 0xFFFFFFFFLL - 40,
        std::numeric_limits<std::int64_t>::max() / 1000000 - 20 * kFakeCountsPerMs};
    for (const std::int64_t start : starts) {
        SCOPED_TRACE("counter starts at " + std::to_string(start));
        record_ = LoopRecord{};
        record_.counter = start;
        UseSimulatedTime(&FakeClockWait);
        ReceiveMultiplexer multiplexer;
        record_.stop = &multiplexer;
        std::vector<std::int64_t> firings;
        RecordingTimer fast;
        LogAndStopAfter(fast, multiplexer, 0, &firings);  // never stops the loop
        RecordingTimer slow;
        LogAndStopAfter(slow, multiplexer, 3, &firings);
        multiplexer.AttachPeriodicTimerListener(10, 30, &fast);
        multiplexer.AttachPeriodicTimerListener(25, &slow);

        multiplexer.Run();

        // fast at 10, 40, 70; slow at 25, 50, 75; slow's third firing stops the loop.
        std::vector<std::int64_t> expected;
        for (const std::int64_t ms : {10, 25, 40, 50, 70, 75}) {
            expected.push_back(start + ms * kFakeCountsPerMs);
        }
        EXPECT_EQ(firings, expected);
        EXPECT_EQ(record_.timeouts, (std::vector<DWORD>{10, 15, 15, 10, 20, 5}));
    }
}

// The wait takes whole milliseconds: what remains after a wait that returned early is
// rounded up, so the loop neither fires the timer before its time nor spins with a zero
// timeout until it is due.
TEST_F(WindowsReceiveLoopTest, WaitThatReturnsEarlyIsFollowedByARoundedUpWait) {
    record_.counter = 1000 * kFakeCountsPerMs;
    UseSimulatedTime(&FakeEarlyClockWait);
    ReceiveMultiplexer multiplexer;
    record_.stop = &multiplexer;
    std::vector<std::int64_t> firings;
    RecordingTimer timer;
    LogAndStopAfter(timer, multiplexer, 1, &firings);
    multiplexer.AttachPeriodicTimerListener(10, 1000, &timer);

    multiplexer.Run();

    EXPECT_EQ(record_.timeouts, (std::vector<DWORD>{10, 1}));
    // 9.7 ms after the start the timer is not due yet; 10.4 ms after, it fires.
    EXPECT_EQ(firings, (std::vector<std::int64_t>{record_.counter}));
    EXPECT_EQ(record_.counter, 1000 * kFakeCountsPerMs + 104 * kFakeCountsPerMs / 10);
}

// The same for a one-shot timer due in 10 ms: the first wait ends 9.7 ms later, before its
// time, so the loop waits again (1 ms, rounded up) and fires it 10.4 ms after the start.
TEST_F(WindowsReceiveLoopTest, OneShotTimerAfterAnEarlyWaitWaitsAgainAndNeverFiresEarly) {
    record_.counter = 1000 * kFakeCountsPerMs;
    UseSimulatedTime(&FakeEarlyClockWait);
    ReceiveMultiplexer multiplexer;
    record_.stop = &multiplexer;
    std::vector<std::int64_t> firings;
    RecordingTimer timer;
    LogAndStopAfter(timer, multiplexer, 1, &firings);
    const std::int64_t due = multiplexer.Now() + 10000;
    multiplexer.ScheduleAt(due, &timer);

    multiplexer.Run();

    EXPECT_EQ(record_.timeouts, (std::vector<DWORD>{10, 1}));
    ASSERT_EQ(firings.size(), 1u);
    EXPECT_GE(firings[0] / (kFakeFrequency / 1000000), due);  // counts to microseconds
    EXPECT_EQ(multiplexer.Now(), due + 400);
}

// Whole milliseconds rounded up, and never INFINITE for a finite timeout however long.
TEST_F(WindowsReceiveLoopTest, WaitTimeoutsRoundUpToWholeMillisecondsBelowInfinite) {
    UseWait(&FakeResultWait);
    const StopEvent stopEvent;
    WaitSet waitSet(SocketListenerPairs{}, stopEvent);
    const std::int64_t timeouts[] = {
        -1, 0, 1, 999, 1000, 1001, WaitSet::kMaxTimeoutUs, WaitSet::kMaxTimeoutUs + 1, INT64_MAX};
    for (const std::int64_t timeout : timeouts) {
        EXPECT_EQ(waitSet.Wait(timeout), WaitSet::kTimedOut) << timeout;
    }
    EXPECT_EQ(record_.timeouts,
              (std::vector<DWORD>{INFINITE, 0, 1, 1, 1, 2, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}));
}

// The system timer's period: each timeBeginPeriod and timeEndPeriod as "+1" and "-1", passed
// on to the system's own calls unless a refusal is asked for.
std::vector<std::string> periodCalls_;
bool refusePeriod_ = false;
std::vector<MMRESULT> periodResults_;
MMRESULT WINAPI RecordingBeginPeriod(UINT period) {
    periodCalls_.push_back("+" + std::to_string(period));
    const MMRESULT result =
        refusePeriod_ ? TIMERR_NOCANDO : DefaultSystemCalls().timeBeginPeriod(period);
    periodResults_.push_back(result);
    return result;
}
MMRESULT WINAPI RecordingEndPeriod(UINT period) {
    periodCalls_.push_back("-" + std::to_string(period));
    const MMRESULT result = DefaultSystemCalls().timeEndPeriod(period);
    periodResults_.push_back(result);
    return result;
}

void RecordPeriodCalls(ScopedSystemCalls& calls, bool refuse) {
    periodCalls_.clear();
    periodResults_.clear();
    refusePeriod_ = refuse;
    calls->timeBeginPeriod = &RecordingBeginPeriod;
    calls->timeEndPeriod = &RecordingEndPeriod;
    calls.Apply();
}

// The resolution is raised at the first wait with a timeout, kept while waits have one,
// restored at a wait without one and when the set goes; one the system refuses is neither
// ended nor asked for again by that set.
TEST_F(WindowsReceiveLoopTest, TimerResolutionIsRaisedWhileWaitsHaveATimeoutAndRestoredAfter) {
    record_.failTimer = true;  // a system without the high-resolution waitable timer
    UseWait(&FakeResultWait);
    const StopEvent stopEvent;
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused" : "granted");
        RecordPeriodCalls(*calls_, refuse);
        {
            WaitSet waitSet(SocketListenerPairs{}, stopEvent);
            std::vector<std::string> raisedAfter;
            for (const std::int64_t timeout : {-1, 0, 5000, 3000, 0, -1, -1, 2000}) {
                waitSet.Wait(timeout);
                raisedAfter.push_back(waitSet.TimerPeriodRaised() ? "r" : "-");
            }
            EXPECT_EQ(raisedAfter,
                      refuse ? (std::vector<std::string>(8, "-"))
                             : (std::vector<std::string>{"-", "-", "r", "r", "r", "-", "-", "r"}));
        }
        EXPECT_EQ(periodCalls_, refuse ? (std::vector<std::string>{"+1"})
                                       : (std::vector<std::string>{"+1", "-1", "+1", "-1"}));
    }
}

// A run with a one-shot timer on the system's own calls, but for a system without the
// high-resolution waitable timer: the resolution is raised while the timer waits (the system
// grants it) and restored when the run ends.
TEST_F(WindowsReceiveLoopTest, ARunWithAOneShotTimerRaisesTheResolutionOnTheSystemsCalls) {
    calls_.reset();
    ScopedSystemCalls calls;
    record_.failTimer = true;
    calls->createWaitableTimerEx = &RecordingCreateTimer;
    RecordPeriodCalls(calls, false);
    ReceiveMultiplexer multiplexer;
    bool raisedWhenFired = false;
    RecordingTimer timer;
    timer.action = [&] {
        raisedWhenFired = periodCalls_ == std::vector<std::string>{"+1"};
        multiplexer.Stop();
    };
    multiplexer.ScheduleAfter(2000, &timer);
    multiplexer.Run();
    EXPECT_TRUE(raisedWhenFired);
    EXPECT_EQ(periodCalls_, (std::vector<std::string>{"+1", "-1"}));
    EXPECT_EQ(periodResults_, (std::vector<MMRESULT>{TIMERR_NOERROR, TIMERR_NOERROR}));
}

// The mechanism is chosen when the set is built: with the high-resolution waitable timer, each
// wait with a timeout arms it for the exact time and waits alertably, the rounded-up timeout
// kept as the backstop, and the resolution is left alone; without it, the resolution path.
TEST_F(WindowsReceiveLoopTest, WaitableTimerIsArmedForEachTimedWaitWhereTheSystemHasOne) {
    UseWait(&FakeResultWait);
    const StopEvent stopEvent;
    for (const bool timerRefused : {false, true}) {
        SCOPED_TRACE(timerRefused ? "no waitable timer" : "waitable timer");
        record_ = LoopRecord{};
        record_.failTimer = timerRefused;
        RecordPeriodCalls(*calls_, false);
        {
            WaitSet waitSet(SocketListenerPairs{}, stopEvent);
            EXPECT_EQ(waitSet.UsesWaitableTimer(), !timerRefused);
            for (const std::int64_t timeout : {-1, 0, 5000, 1500, -1}) {
                EXPECT_EQ(waitSet.Wait(timeout), WaitSet::kTimedOut);
            }
            EXPECT_EQ(record_.timeouts, (std::vector<DWORD>{INFINITE, 0, 5, 2, INFINITE}));
            if (timerRefused) {
                EXPECT_TRUE(record_.timerDue.empty());
                EXPECT_EQ(record_.alertable, (std::vector<BOOL>(5, FALSE)));
                EXPECT_EQ(periodCalls_, (std::vector<std::string>{"+1", "-1"}));
            } else {
                // Relative due times in 100 ns units; each wait ended by its timeout cancels.
                EXPECT_EQ(record_.timerDue, (std::vector<LONGLONG>{-50000, -15000}));
                EXPECT_EQ(record_.alertable, (std::vector<BOOL>{FALSE, FALSE, TRUE, TRUE, FALSE}));
                EXPECT_EQ(record_.timerCancels, 2);
                EXPECT_TRUE(periodCalls_.empty());
                // The timer's routine ended an armed wait: a timeout, with nothing to cancel.
                record_.forcedResult = WAIT_IO_COMPLETION;
                EXPECT_EQ(waitSet.Wait(3000), WaitSet::kTimedOut);
                EXPECT_EQ(record_.timerCancels, 2);
                EXPECT_TRUE(IsOpen(record_.timer));
            }
        }
        EXPECT_EQ(record_.timerFlags, (std::vector<DWORD>{kHighResolutionTimer}));
        if (!timerRefused) {
            EXPECT_FALSE(IsOpen(record_.timer)) << "the set closes its timer";
        }
    }
}

// A run with a 2 ms one-shot timer on the system's own calls (wine has the high-resolution
// timer). Each armed wait's timeout is stretched, so only the timer's routine can end it.
TEST_F(WindowsReceiveLoopTest, ARunWithAOneShotTimerIsWokenByTheWaitableTimer) {
    record_.stretchAlertableWaits = true;
    RecordPeriodCalls(*calls_, false);
    ReceiveMultiplexer multiplexer;
    RecordingTimer timer;
    LogAndStopAfter(timer, multiplexer, 1, nullptr);
    multiplexer.ScheduleAfter(2000, &timer);
    multiplexer.Run();

    EXPECT_EQ(timer.fired, 1);
    ASSERT_FALSE(record_.timerDue.empty());
    EXPECT_LT(record_.timerDue[0], 0);
    EXPECT_GE(record_.timerDue[0], -20000);
    ASSERT_EQ(record_.results.size(), record_.alertable.size());
    int armedWaits = 0;
    for (std::size_t i = 0; i < record_.results.size(); ++i) {
        if (record_.alertable[i]) {
            ++armedWaits;
            EXPECT_EQ(record_.results[i], WAIT_IO_COMPLETION) << "wait " << i;
        }
    }
    EXPECT_GE(armedWaits, 1);
    EXPECT_TRUE(periodCalls_.empty());
    EXPECT_FALSE(IsOpen(record_.timer));
}

// A timer that cannot be armed leaves that wait to its own timeout: the run goes on, the one-shot
// timer fires, and no wait is alertable or cancels the timer.
TEST_F(WindowsReceiveLoopTest, FailedArmingLeavesTheRunToThePlainTimeout) {
    record_.failArming = true;
    RecordPeriodCalls(*calls_, false);
    ReceiveMultiplexer multiplexer;
    RecordingTimer timer;
    LogAndStopAfter(timer, multiplexer, 1, nullptr);
    multiplexer.ScheduleAfter(2000, &timer);
    multiplexer.Run();

    EXPECT_EQ(timer.fired, 1);
    EXPECT_FALSE(record_.timerDue.empty());
    EXPECT_EQ(record_.alertable, (std::vector<BOOL>(record_.alertable.size(), FALSE)));
    EXPECT_NE(std::find(record_.results.begin(), record_.results.end(), DWORD{WAIT_TIMEOUT}),
              record_.results.end());
    EXPECT_EQ(record_.timerCancels, 1) << "only when the run closes the timer";
    EXPECT_TRUE(periodCalls_.empty());
}

// Inside a run: a socket removed is disarmed and blocking again when the call returns,
// unless another pair still watches it, which is then armed to its own event and served;
// a socket added is armed by the wait built again for the next pass, and blocking again
// after the run.
TEST_F(WindowsReceiveLoopTest, PairsAddedOrRemovedInsideARunAreArmedAndGivenBackAtOnce) {
    korvane_test::SimulatedTime time;  // before the multiplexer, which reads the clock's rate
    ReceiveMultiplexer multiplexer;
    auto first = BoundLoopbackSocket();
    auto shared = BoundLoopbackSocket();
    auto added = BoundLoopbackSocket();
    std::vector<std::string> packets;
    RecordingListener firstListener(packets), sharedFirst(packets), sharedSecond(packets),
        addedListener(packets);
    multiplexer.AddSocketListener(first.get(), &firstListener);
    multiplexer.AddSocketListener(shared.get(), &sharedFirst);
    multiplexer.AddSocketListener(shared.get(), &sharedSecond);
    bool firstBlocksOnceRemoved = false;
    bool sharedStillArmed = false;
    firstListener.action = [&] {
        multiplexer.RemoveSocketListener(first.get(), &firstListener);
        firstBlocksOnceRemoved = BlocksAgain(*first);
        // The socket is armed to the last pair's event; the pair before it takes over.
        multiplexer.RemoveSocketListener(shared.get(), &sharedSecond);
        sharedStillArmed = !BlocksAgain(*shared);
        multiplexer.AddSocketListener(added.get(), &addedListener);
        SendTo(*shared, "shared");
    };
    sharedFirst.action = [&] { SendTo(*added, "added"); };
    addedListener.action = [&] { multiplexer.Stop(); };
    SendTo(*first, "first");
    // A read of the added socket while it blocks is answered as nothing waiting and counted
    // (NeverBlockingRecvFrom), and a run that never sees the added socket's datagram is
    // ended by the simulated time's guard.
    time.Guard(multiplexer, 5000000);
    multiplexer.Run();
    EXPECT_FALSE(time.Expired());
    EXPECT_TRUE(firstBlocksOnceRemoved);
    EXPECT_TRUE(sharedStillArmed);
    EXPECT_EQ(packets, (std::vector<std::string>{"first", "shared", "added"}));
    // The stop event, the first wait's three socket events, the second wait's two; only the
    // stop event is still open.
    ASSERT_EQ(record_.events.size(), 6u);
    EXPECT_TRUE(IsOpen(record_.events[0]));
    for (std::size_t i = 1; i < record_.events.size(); ++i) {
        EXPECT_FALSE(IsOpen(record_.events[i])) << "event " << i;
    }
    EXPECT_TRUE(BlocksAgain(*shared));
    EXPECT_TRUE(BlocksAgain(*added));
    multiplexer.RemoveSocketListener(shared.get(), &sharedFirst);
    multiplexer.RemoveSocketListener(added.get(), &addedListener);
}

// The native handle is the SOCKET the loop arms: Open selects events on it (which makes it
// non-blocking), a step serves it once select says it is readable, Close disarms it and
// makes it blocking again; the socket event is closed with it.
TEST_F(WindowsReceiveLoopTest, NativeHandleIsTheSocketArmedFromOpenToClose) {
    ReceiveMultiplexer multiplexer;
    auto socket = BoundLoopbackSocket();
    std::vector<std::string> packets;
    RecordingListener listener(packets);
    multiplexer.AddSocketListener(socket.get(), &listener);
    const SOCKET handle = static_cast<SOCKET>(socket->NativeHandle());
    multiplexer.Open();
    EXPECT_TRUE(IsNonBlocking(handle));
    SendTo(*socket, "datagram");
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle, &readable);
    timeval patience{30, 0};
    ASSERT_EQ(select(0, &readable, nullptr, nullptr, &patience), 1);
    // Winsock signals the socket's event a little after select sees the datagram under
    // wine: a step that waits serves it as soon as it does.
    EXPECT_TRUE(multiplexer.Step(std::chrono::seconds(30)));
    EXPECT_EQ(packets, (std::vector<std::string>{"datagram"}));
    multiplexer.Close();
    EXPECT_TRUE(BlocksAgain(*socket));
    ASSERT_EQ(record_.events.size(), 2u);  // the stop event, the socket's
    EXPECT_FALSE(IsOpen(record_.events[1]));
    multiplexer.RemoveSocketListener(socket.get(), &listener);
}

// SIGINT's handler runs on a thread of the C run time's own; raise on a thread of ours
// calls it the same way.
TEST_F(WindowsReceiveLoopTest, InterruptStopsRunUntilInterruptedAndRestoresDefault) {
    for (int round = 0; round < 2; ++round) {  // the second proves the wiring was undone
        SCOPED_TRACE("round " + std::to_string(round));
        ReceiveMultiplexer multiplexer;
        waitsEntered_.store(0);
        auto interrupter = std::async(std::launch::async, [] {
            AwaitFirstWait();  // the handler is in place before the first wait
            std::raise(SIGINT);
        });
        multiplexer.RunUntilInterrupted();
        interrupter.get();
        const auto action = std::signal(SIGINT, SIG_DFL);
        EXPECT_EQ(action, SIG_DFL);
    }
}

TEST_F(WindowsReceiveLoopTest, ExceptionInRunUntilInterruptedUndoesTheWiring) {
    {
        ReceiveMultiplexer multiplexer;
        auto socket = BoundLoopbackSocket();
        std::vector<std::string> packets;
        RecordingListener listener(packets);
        listener.action = [] { throw std::logic_error("listener failed"); };
        multiplexer.AddSocketListener(socket.get(), &listener);
        SendTo(*socket, "boom");
        EXPECT_THROW(multiplexer.RunUntilInterrupted(), std::logic_error);
        EXPECT_EQ(std::signal(SIGINT, SIG_DFL), SIG_DFL);
        multiplexer.RemoveSocketListener(socket.get(), &listener);
    }
    ReceiveMultiplexer next;  // would assert if the first were still registered for SIGINT
    waitsEntered_.store(0);
    auto interrupter = std::async(std::launch::async, [] {
        AwaitFirstWait();
        std::raise(SIGINT);
    });
    next.RunUntilInterrupted();
    interrupter.get();
}

class NestedInterruptRun : public TimerHandler {
public:
    void OnTimer() override { inner_.RunUntilInterrupted(); }
    ReceiveMultiplexer inner_;
};

TEST(WindowsReceiveLoopDeathTest, MisusedRegistrationsAndNestedInterruptRunsEndTheProgram) {
    ReceiveMultiplexer multiplexer;
    UdpSocket socket;
    std::vector<std::string> packets;
    RecordingListener listener(packets);
    EXPECT_DEATH(multiplexer.RemoveSocketListener(&socket, &listener),
                 "Assertion failed: " + Literally(kPairRegisteredText) +
                     ", file ip/ReceiveMultiplexer\\.cpp");
    multiplexer.AddSocketListener(&socket, &listener);
    EXPECT_DEATH(multiplexer.AddSocketListener(&socket, &listener),
                 "Assertion failed: " + Literally(kPairNotRegisteredYetText) +
                     ", file ip/ReceiveMultiplexer\\.cpp");
    multiplexer.RemoveSocketListener(&socket, &listener);

    NestedInterruptRun nested;
    multiplexer.AttachPeriodicTimerListener(0, 10, &nested);
    EXPECT_DEATH(multiplexer.RunUntilInterrupted(),
                 "Assertion failed: " + Literally(kNoInterruptibleRunText) +
                     ", file ip/ReceiveMultiplexer\\.cpp");
}

}  // namespace
