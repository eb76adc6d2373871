// The POSIX side of the receive multiplexer: socket modes around a run, SIGINT, the stop
// pipe and a failing wait, looked at from outside through plain descriptors and sigaction.
#include "ip/ReceiveMultiplexer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ip/NetworkException.h"
#include "ip/UdpSocket.h"
#include "ip/detail/AssertionTexts.h"
#include "ip/detail/NetworkUseCount.h"
#include "ip/detail/SystemCalls.h"
#include "ip/posix/LoopPlatform.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/RecordingTimer.h"
#include "tests/support/SocketProbe.h"

using namespace korvane::detail;

namespace {

using korvane_test::kLoopback;

using ActionListener = korvane_test::RecordingListener;

using ActionTimer = korvane_test::RecordingTimer;

bool IsNonBlocking(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK) != 0;
}

bool SigIntHasDefaultAction() {
    struct sigaction current {};
    ::sigaction(SIGINT, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

// The loop's wait and the stop pipe's writes, counted through the system-call table, so
// that another thread can act once the loop is inside its wait (or once a signal's stop has
// reached the pipe) instead of sleeping and hoping that it is.
std::atomic<int> waitsEntered{0};
std::atomic<int> writesMade{0};
int CountingPoll(pollfd* fds, nfds_t count, const timespec* timeout) {
    waitsEntered.fetch_add(1);
    return ::ppoll(fds, count, timeout, nullptr);
}
ssize_t CountingWrite(int fd, const void* data, std::size_t size) {
    const ssize_t written = ::write(fd, data, size);
    writesMade.fetch_add(1);
    return written;
}
class CountedLoopCalls {
public:
    CountedLoopCalls() {
        waitsEntered.store(0);
        writesMade.store(0);
        calls_->poll = &CountingPoll;
        calls_->write = &CountingWrite;
        calls_.Apply();
    }

private:
    ScopedSystemCalls calls_;
};
void AwaitCount(const std::atomic<int>& count, int atLeast) {
    while (count.load() < atLeast) {
        std::this_thread::yield();
    }
}

// Whether the thread is asleep in the kernel (state S in its stat line): blocked in a call.
bool ThreadIsAsleep(pid_t thread) {
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    const char* const close = read ? std::strrchr(line, ')') : nullptr;
    return close != nullptr && close[1] == ' ' && close[2] == 'S';
}

struct BoundSocket {
    BoundSocket() {
        socket.Bind(IpEndpoint(kLoopback, kAnyPort));
        descriptor = test_probe::FindSocketDescriptor(socket.LocalEndpoint().port);
    }
    void SendToIt(std::size_t size) {
        const std::string bytes(size, 'x');
        sender.SendTo(socket.LocalEndpoint().port, bytes.data(), bytes.size());
    }
    UdpSocket socket;
    int descriptor = -1;
    test_probe::PlainSender sender;
};

class ReceiveMultiplexerPosixTest : public ::testing::Test {
protected:
    void SetUp() override {
        alarm(30);  // a loop that never returns ends the test with SIGALRM
        ASSERT_TRUE(SigIntHasDefaultAction());
    }
    void TearDown() override {
        alarm(0);
        EXPECT_TRUE(SigIntHasDefaultAction());
        EXPECT_EQ(NetworkUseCount(), 0);
    }
};

TEST_F(ReceiveMultiplexerPosixTest, SocketsAreNonBlockingOnlyWhileARunIsArmed) {
    ReceiveMultiplexer multiplexer;
    BoundSocket blocking, nonBlocking;
    ASSERT_GE(blocking.descriptor, 0);
    ASSERT_GE(nonBlocking.descriptor, 0);
    ::fcntl(nonBlocking.descriptor, F_SETFL, ::fcntl(nonBlocking.descriptor, F_GETFL) | O_NONBLOCK);
    ActionListener listener;
    bool armedInside = false;
    listener.action = [&] {
        armedInside = IsNonBlocking(blocking.descriptor) && IsNonBlocking(nonBlocking.descriptor);
        multiplexer.Stop();
    };
    multiplexer.AddSocketListener(&blocking.socket, &listener);
    multiplexer.AddSocketListener(&nonBlocking.socket, &listener);
    blocking.SendToIt(4);
    multiplexer.Run();
    EXPECT_TRUE(armedInside);
    EXPECT_FALSE(IsNonBlocking(blocking.descriptor));
    EXPECT_TRUE(IsNonBlocking(nonBlocking.descriptor)) << "the mode it had before the run";
}

// The native handle is the socket's own descriptor (found from outside by its port), and
// Open and Close switch its mode as a run's start and end do.
TEST_F(ReceiveMultiplexerPosixTest, NativeHandleIsTheDescriptorArmedFromOpenToClose) {
    ReceiveMultiplexer multiplexer;
    BoundSocket bound;
    ASSERT_GE(bound.descriptor, 0);
    EXPECT_EQ(bound.socket.NativeHandle(), bound.descriptor);
    ActionListener listener;
    multiplexer.AddSocketListener(&bound.socket, &listener);
    multiplexer.Open();
    EXPECT_TRUE(IsNonBlocking(bound.descriptor));
    bound.SendToIt(4);
    pollfd readable{bound.socket.NativeHandle(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    EXPECT_TRUE(multiplexer.Step(0));
    EXPECT_EQ(listener.Count(), 1u);
    multiplexer.Close();
    EXPECT_FALSE(IsNonBlocking(bound.descriptor));
}

TEST_F(ReceiveMultiplexerPosixTest, SocketInTwoPairsIsBlockingAgainAfterTheRun) {
    ReceiveMultiplexer multiplexer;
    BoundSocket bound;
    ASSERT_GE(bound.descriptor, 0);
    ActionListener first, second;
    second.action = [&] { multiplexer.Stop(); };
    multiplexer.AddSocketListener(&bound.socket, &first);
    multiplexer.AddSocketListener(&bound.socket, &second);
    bound.SendToIt(4);
    bound.SendToIt(4);
    multiplexer.Run();
    EXPECT_EQ(first.Count() + second.Count(), 2u);
    EXPECT_FALSE(IsNonBlocking(bound.descriptor));
}

// Inside a run: a socket removed has its flags back when the call returns (its owner may
// close it at once), unless another pair still watches it, which keeps it non-blocking
// and is still served; a socket added is non-blocking when it is served. After the run
// every socket has its flags back.
TEST_F(ReceiveMultiplexerPosixTest, SocketsAddedOrRemovedInsideARunGetTheirModeAtOnce) {
    ReceiveMultiplexer multiplexer;
    BoundSocket first, shared, added;
    ActionListener firstListener, sharedFirst, sharedSecond, addedListener;
    multiplexer.AddSocketListener(&first.socket, &firstListener);
    multiplexer.AddSocketListener(&shared.socket, &sharedFirst);
    multiplexer.AddSocketListener(&shared.socket, &sharedSecond);
    bool firstBlockingOnceRemoved = false;
    bool sharedStillNonBlocking = false;
    bool addedNonBlocking = false;
    firstListener.action = [&] {
        multiplexer.RemoveSocketListener(&first.socket, &firstListener);
        firstBlockingOnceRemoved = !IsNonBlocking(first.descriptor);
        // The pair that saved the socket's own flags goes; the other one keeps them.
        multiplexer.RemoveSocketListener(&shared.socket, &sharedFirst);
        sharedStillNonBlocking = IsNonBlocking(shared.descriptor);
        multiplexer.AddSocketListener(&added.socket, &addedListener);
        shared.SendToIt(4);
        added.SendToIt(4);
    };
    addedListener.action = [&] {
        addedNonBlocking = IsNonBlocking(added.descriptor);
        multiplexer.Stop();
    };
    first.SendToIt(4);
    multiplexer.Run();
    EXPECT_TRUE(firstBlockingOnceRemoved);
    EXPECT_TRUE(sharedStillNonBlocking);
    EXPECT_TRUE(addedNonBlocking);
    EXPECT_EQ(firstListener.Count(), 1u);
    EXPECT_EQ(sharedFirst.Count(), 0u);
    EXPECT_EQ(sharedSecond.Count(), 1u);
    EXPECT_EQ(addedListener.Count(), 1u);
    EXPECT_FALSE(IsNonBlocking(shared.descriptor));
    EXPECT_FALSE(IsNonBlocking(added.descriptor));
    multiplexer.RemoveSocketListener(&shared.socket, &sharedSecond);
    multiplexer.RemoveSocketListener(&added.socket, &addedListener);
}

TEST_F(ReceiveMultiplexerPosixTest, SigIntDuringTheWaitStopsTheRunAndEverythingIsUndone) {
    ReceiveMultiplexer multiplexer;
    BoundSocket bound;
    ActionListener listener;
    multiplexer.AddSocketListener(&bound.socket, &listener);
    const CountedLoopCalls counted;
    const pthread_t runThread = ::pthread_self();
    std::atomic<bool> sent{false};
    std::thread interrupter([&] {
        AwaitCount(waitsEntered, 1);  // the handler is in place before the first wait
        sent.store(true);
        ::pthread_kill(runThread, SIGINT);
    });
    multiplexer.RunUntilInterrupted();
    interrupter.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(listener.Count(), 0u);
    EXPECT_TRUE(SigIntHasDefaultAction());
    EXPECT_FALSE(IsNonBlocking(bound.descriptor));

    // The instance pointer is null again: a second run is allowed and Ctrl-C works again.
    ActionTimer timer;
    timer.action = [] { ::raise(SIGINT); };
    multiplexer.AttachPeriodicTimerListener(0, 1000, &timer);
    multiplexer.RunUntilInterrupted();
    EXPECT_EQ(timer.fired, 1);
}

TEST_F(ReceiveMultiplexerPosixTest, SigIntInsideOnPacketLeavesLaterSocketsUnread) {
    ReceiveMultiplexer multiplexer;
    BoundSocket a, b;
    ActionListener first, second;
    first.action = [] { ::raise(SIGINT); };
    multiplexer.AddSocketListener(&a.socket, &first);
    multiplexer.AddSocketListener(&b.socket, &second);
    a.SendToIt(4);
    b.SendToIt(4);
    multiplexer.RunUntilInterrupted();
    EXPECT_EQ(first.Count(), 1u);
    EXPECT_EQ(second.Count(), 0u);
}

// A listener's output may block, on a full pipe to a slow reader for one. A Ctrl-C while it
// blocks must not make that write fail: the line would be lost, and a stdio stream that
// saw the failure drops every later line too.
TEST_F(ReceiveMultiplexerPosixTest, SigIntDoesNotFailABlockingWriteInsideACallback) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'f');
    while (::write(ends[1], chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(ends[1], F_SETFL, 0);  // full, and blocking from now on
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);

    const CountedLoopCalls counted;
    ReceiveMultiplexer multiplexer;
    ActionTimer timer;
    ssize_t written = 0;
    int writeError = 0;
    std::atomic<pid_t> writer{0};
    timer.action = [&] {
        writer.store(::gettid());
        written = ::write(ends[1], "line\n", 5);
        writeError = written < 0 ? errno : 0;
    };
    multiplexer.AttachPeriodicTimerListener(0, 60000, &timer);
    const pthread_t runThread = ::pthread_self();
    std::thread interrupter([&] {
        while (writer.load() == 0 || !ThreadIsAsleep(writer.load())) {
            std::this_thread::yield();
        }
        ::pthread_kill(runThread, SIGINT);  // while the write blocks
        AwaitCount(writesMade, 1);          // the handler's stop has reached the pipe
        char drained[4096];
        while (::read(ends[0], drained, sizeof drained) > 0) {
        }
    });
    multiplexer.RunUntilInterrupted();
    interrupter.join();
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(timer.fired, 1);
    EXPECT_EQ(written, 5) << "the write failed with errno " << writeError;
}

TEST_F(ReceiveMultiplexerPosixTest, ThrowingCallbackStillUndoesTheRun) {
    ReceiveMultiplexer multiplexer;
    BoundSocket bound;
    ActionListener listener;
    listener.action = [] { throw std::runtime_error("from the listener"); };
    multiplexer.AddSocketListener(&bound.socket, &listener);
    bound.SendToIt(4);
    EXPECT_THROW(multiplexer.RunUntilInterrupted(), std::runtime_error);
    EXPECT_TRUE(SigIntHasDefaultAction());
    EXPECT_FALSE(IsNonBlocking(bound.descriptor));

    ActionTimer timer;
    timer.action = [] { ::raise(SIGINT); };
    multiplexer.AttachPeriodicTimerListener(0, 1000, &timer);
    listener.action = nullptr;
    multiplexer.RunUntilInterrupted();  // would fail its assertion if the pointer were left set
    EXPECT_EQ(timer.fired, 1);
}

double ThreadCpuMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

// A stop left pending (here several, made before the run) is reported by one wait and then
// drained: the loop goes back to sleeping instead of finding the stop event ready for ever.
// Signals that interrupt the wait make it return early, again and again: the one-shot
// timer still fires once, and only when the loop's clock has reached its time.
extern "C" void IgnoreSignal(int) {}

TEST_F(ReceiveMultiplexerPosixTest, WaitsCutShortBySignalsNeverFireAOneShotTimerEarly) {
    struct sigaction action {};
    action.sa_handler = &IgnoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: every signal fails the wait with EINTR
    struct sigaction previous {};
    ::sigaction(SIGUSR1, &action, &previous);

    ReceiveMultiplexer multiplexer;
    std::vector<std::int64_t> firedAt;
    ActionTimer timer;
    timer.action = [&] {
        firedAt.push_back(multiplexer.Now());
        multiplexer.Stop();
    };
    const std::int64_t due = multiplexer.Now() + 30000;
    multiplexer.ScheduleAt(due, &timer);
    const pthread_t runThread = ::pthread_self();
    std::atomic<bool> done{false};
    int interruptions = 0;
    std::thread interrupter([&] {
        while (!done.load()) {
            ::pthread_kill(runThread, SIGUSR1);
            ++interruptions;
            std::this_thread::sleep_for(std::chrono::microseconds(700));
        }
    });
    multiplexer.Run();
    done.store(true);
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(interruptions, 5);
    ASSERT_EQ(firedAt.size(), 1u);
    EXPECT_GE(firedAt[0], due);
}

TEST_F(ReceiveMultiplexerPosixTest, PendingStopIsReportedOnceAndTheLoopSleepsAgain) {
    ReceiveMultiplexer multiplexer;
    ActionTimer timer;
    timer.action = [&] { multiplexer.Stop(); };
    multiplexer.AttachPeriodicTimerListener(300, 1000, &timer);
    multiplexer.Stop();
    multiplexer.Stop();
    const double cpuBefore = ThreadCpuMilliseconds();
    multiplexer.Run();
    const double cpuUsed = ThreadCpuMilliseconds() - cpuBefore;
    EXPECT_EQ(timer.fired, 1);
    EXPECT_LT(cpuUsed, 100.0) << "the 300 ms run spun instead of waiting";
}

TEST_F(ReceiveMultiplexerPosixTest, StopEventCoalescesSignalsAndNeverBlocks) {
    StopEvent stopEvent;
    EXPECT_TRUE(test_probe::IsCloseOnExec(stopEvent.WaitHandle()));
    EXPECT_TRUE(IsNonBlocking(stopEvent.WaitHandle()));
    pollfd entry{stopEvent.WaitHandle(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0);
    // Far more signals than a pipe holds: none blocks, and one reset clears them all.
    for (int i = 0; i < 100000; ++i) {
        stopEvent.Signal();
    }
    EXPECT_EQ(::poll(&entry, 1, 0), 1);
    stopEvent.Reset();
    EXPECT_EQ(::poll(&entry, 1, 0), 0);
    stopEvent.Reset();  // on an empty pipe: returns at once
    EXPECT_EQ(::poll(&entry, 1, 0), 0);
}

void RaiseSigIntTwiceDuringARun() {
    ReceiveMultiplexer multiplexer;
    ActionTimer timer;
    timer.action = [] {
        ::raise(SIGINT);
        ::raise(SIGINT);
    };
    multiplexer.AttachPeriodicTimerListener(0, 1000, &timer);
    multiplexer.RunUntilInterrupted();
    std::_Exit(0);
}

void NestRunUntilInterrupted() {
    ReceiveMultiplexer outer;
    ReceiveMultiplexer inner;
    ActionTimer timer;
    timer.action = [&inner] { inner.RunUntilInterrupted(); };
    outer.AttachPeriodicTimerListener(0, 1000, &timer);
    outer.RunUntilInterrupted();
}

// poll() refuses more descriptors than RLIMIT_NOFILE allows (EINVAL): a failure other than
// EINTR. One socket in 100 registrations makes 101 descriptors to poll, over a limit of 64
// that still leaves the low descriptors the sanitizers' run time opens to inspect objects.
// Exits 3 when Run left with the expected text and the system's code.
void RunWithTooManyDescriptorsForTheLimit() {
    ReceiveMultiplexer multiplexer;
    UdpSocket socket;
    socket.Bind(IpEndpoint(kLoopback, kAnyPort));
    std::vector<ActionListener> listeners(100);
    for (ActionListener& listener : listeners) {
        multiplexer.AddSocketListener(&socket, &listener);
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit low{64, limit.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &low);
    try {
        multiplexer.Run();
    } catch (const NetworkException& error) {
        ::setrlimit(RLIMIT_NOFILE, &limit);
        const bool expected = std::string(error.what()) == "unable to wait for socket events\n" &&
                              error.Code() == std::errc::invalid_argument;
        std::_Exit(expected ? 3 : 4);
    }
    std::_Exit(5);
}

using ReceiveMultiplexerPosixDeathTest = ReceiveMultiplexerPosixTest;

// After the first Ctrl-C the handler has put the default action back, so a second one
// while the run winds down ends the process the default way.
TEST_F(ReceiveMultiplexerPosixDeathTest, SecondSigIntTakesTheDefaultAction) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RaiseSigIntTwiceDuringARun(), ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(ReceiveMultiplexerPosixDeathTest, SecondRunUntilInterruptedIsAnAssertionFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(NestRunUntilInterrupted(), kNoInterruptibleRunText);
}

// In a child process, because of the descriptor limit; a wait that failed this way and
// was taken for a timeout would spin for ever instead.
TEST_F(ReceiveMultiplexerPosixDeathTest, FailedWaitLeavesRunWithItsTextAndCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunWithTooManyDescriptorsForTheLimit(), ::testing::ExitedWithCode(3), "");
}

}  // namespace
