// The built receiver (and sender) run as processes in a temporary directory with a
// map.txt, on the fixed port 8000. The receiver never flushes standard output, so its
// lines are read from a file after it has ended.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "tests/programs/Port8000.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kPrompt = "press ctrl-c to end\n";
const char* const kDemoLine = "received: 4 (denoting /lpf/1/cutoff), parameter: 0.5\n";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The receive queue of the socket bound to local port 8000, from /proc/net/udp; -1 when
// no socket has that port.
long Port8000ReceiveQueue() {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, ":1F40") == 0) {
            const std::size_t colon = queues.find(':');
            return colon == std::string::npos ? 0
                                              : std::stol(queues.substr(colon + 1), nullptr, 16);
        }
    }
    return -1;
}

// One program started in a directory, its standard output and error sent to files there.
class Process {
public:
    Process(const std::string& program, const std::string& directory, const std::string& name)
        : stdoutPath_(directory + "/" + name + ".out"),
          stderrPath_(directory + "/" + name + ".err") {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || ::chdir(directory.c_str()) != 0 || ::dup2(out, 1) < 0 ||
                ::dup2(err, 2) < 0) {
                ::_exit(126);
            }
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Process() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Started() const { return pid_ > 0; }
    bool Running() {
        if (exited_) {
            return false;
        }
        exited_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
        return !exited_;
    }
    void Interrupt() { ::kill(pid_, SIGINT); }

    // Whether the process has a handler for SIGINT installed (SigCgt in /proc/<pid>/status).
    bool CatchesSigInt() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.compare(0, 7, "SigCgt:") == 0) {
                const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
                return (caught & (1ull << (SIGINT - 1))) != 0;
            }
        }
        return false;
    }

    // Waits up to 10 s for the end; false when it did not come.
    bool WaitForExit() {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Running()) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    bool ExitedWith(int code) const {
        return exited_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code;
    }

    std::string Stdout() const { return ReadFile(stdoutPath_); }
    std::string Stderr() const { return ReadFile(stderrPath_); }

private:
    std::string stdoutPath_;
    std::string stderrPath_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

class ReceiverProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lock_.Held()) {
            GTEST_SKIP() << "port 8000 lock " << test_port8000::kLockPath
                         << " not had within 120 s; not testing the receiver";
        }
        const int probe = test_port8000::BindPort8000();
        if (probe < 0) {
            GTEST_SKIP() << "UDP port 8000 is in use by another program; not testing the receiver";
        }
        ::close(probe);
        char pattern[] = "/tmp/korvane-receiver-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override {
        if (!directory_.empty()) {
            const std::string command = "rm -rf '" + directory_ + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
    }

    void WriteMap(const std::string& contents) {
        std::ofstream(directory_ + "/map.txt", std::ios::binary) << contents;
    }

    // Waits until the receiver has bound port 8000, so that a datagram sent now is queued
    // for it, and has its SIGINT handler in place, so that a Ctrl-C now stops its loop
    // rather than killing it. Its prompt cannot tell: it reaches the file only at exit.
    static bool WaitUntilReady(Process& receiver) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Port8000ReceiveQueue() < 0 || !receiver.CatchesSigInt()) {
            if (!receiver.Running() || Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Waits until every datagram sent has been taken off the socket: from then on its
    // line is written before the loop can see a Ctrl-C.
    static bool WaitUntilDrained() {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Port8000ReceiveQueue() != 0) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    bool RunSender() {
        Process sender(KORVANE_SENDER_PATH, directory_, "sender");
        return sender.WaitForExit() && sender.ExitedWith(0);
    }

    static bool SendRaw(const std::string& bytes) {
        const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(test_port8000::kPort);
        const bool sent = ::sendto(descriptor, bytes.data(), bytes.size(), 0,
                                   reinterpret_cast<sockaddr*>(&address),
                                   sizeof address) == static_cast<ssize_t>(bytes.size());
        ::close(descriptor);
        return sent;
    }

    // Ctrl-C, then the end: status 0.
    static void InterruptAndExpectCleanExit(Process& receiver) {
        receiver.Interrupt();
        ASSERT_TRUE(receiver.WaitForExit());
        EXPECT_TRUE(receiver.ExitedWith(0));
        EXPECT_EQ(receiver.Stderr(), "");
    }

    test_port8000::Lock lock_;
    std::string directory_;
};

TEST_F(ReceiverProgramTest, PrintsWhatTheSenderSends) {
    WriteMap("4,/lpf/1/cutoff\n");
    Process receiver(KORVANE_RECEIVER_PATH, directory_, "receiver");
    ASSERT_TRUE(WaitUntilReady(receiver));
    ASSERT_TRUE(RunSender());
    ASSERT_TRUE(WaitUntilDrained());
    InterruptAndExpectCleanExit(receiver);
    EXPECT_EQ(receiver.Stdout(), std::string(kPrompt) + kDemoLine);
}

TEST_F(ReceiverProgramTest, MalformedDatagramGivesAnErrorLineAndTheNextOneIsStillRead) {
    WriteMap("4,/lpf/1/cutoff\n");
    Process receiver(KORVANE_RECEIVER_PATH, directory_, "receiver");
    ASSERT_TRUE(WaitUntilReady(receiver));
    ASSERT_TRUE(SendRaw("abc"));
    ASSERT_TRUE(SendRaw(std::string("#bundle\0\0\0\0", 12)));
    ASSERT_TRUE(RunSender());
    ASSERT_TRUE(WaitUntilDrained());
    InterruptAndExpectCleanExit(receiver);
    EXPECT_EQ(receiver.Stdout(), std::string(kPrompt) +
                                     "error while parsing packet: message size must be multiple "
                                     "of four\n"
                                     "error while parsing packet: packet too short for bundle\n" +
                                     kDemoLine);
}

TEST_F(ReceiverProgramTest, CtrlCWhileWaitingEndsWithStatus0AndNothingMoreWritten) {
    WriteMap("4,/lpf/1/cutoff\n");
    Process receiver(KORVANE_RECEIVER_PATH, directory_, "receiver");
    ASSERT_TRUE(WaitUntilReady(receiver));
    InterruptAndExpectCleanExit(receiver);
    EXPECT_EQ(receiver.Stdout(), kPrompt);
}

// Without map.txt the sender finds no id and sends the float first.
TEST_F(ReceiverProgramTest, WithoutMapTheSendersMessageIsReportedAsWrongType) {
    Process receiver(KORVANE_RECEIVER_PATH, directory_, "receiver");
    ASSERT_TRUE(WaitUntilReady(receiver));
    ASSERT_TRUE(RunSender());
    ASSERT_TRUE(WaitUntilDrained());
    InterruptAndExpectCleanExit(receiver);
    EXPECT_EQ(receiver.Stdout(),
              std::string(kPrompt) + "error while parsing message: /: wrong argument type\n");
}

TEST_F(ReceiverProgramTest, SecondReceiverOnTheTakenPortExits1WithoutThePrompt) {
    WriteMap("4,/lpf/1/cutoff\n");
    Process first(KORVANE_RECEIVER_PATH, directory_, "first");
    ASSERT_TRUE(WaitUntilReady(first));
    Process second(KORVANE_RECEIVER_PATH, directory_, "second");
    ASSERT_TRUE(second.WaitForExit());
    EXPECT_TRUE(second.ExitedWith(1));
    EXPECT_EQ(second.Stdout(), "");
    EXPECT_EQ(second.Stderr(), "unable to bind udp socket\n");

    EXPECT_TRUE(first.Running());
    InterruptAndExpectCleanExit(first);
    EXPECT_EQ(first.Stdout(), kPrompt);
}

}  // namespace
