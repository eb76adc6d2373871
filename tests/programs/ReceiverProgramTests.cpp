// The built receiver (and sender) run as processes in a temporary directory with a
// map.txt, on the fixed port 8000. The receiver never flushes standard output, so its
// lines are read from a file after it has ended.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/Port8000.h"
#include "tests/support/SocketProbe.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kPrompt = "press ctrl-c to end\n";
const char* const kDemoLine = "received: 4 (denoting /lpf/1/cutoff), parameter: 0.5\n";

using korvane_test::ChildProcess;
using test_port8000::Port8000ReceiveQueue;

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
    static bool WaitUntilReady(ChildProcess& receiver) {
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
        ChildProcess sender(KORVANE_SENDER_PATH, directory_, "sender");
        return sender.WaitForExit() && sender.ExitedWith(0);
    }

    static bool SendRaw(const std::string& bytes) {
        return test_probe::PlainSender().SendTo(test_port8000::kPort, bytes.data(), bytes.size());
    }

    // Ctrl-C, then the end: status 0.
    static void InterruptAndExpectCleanExit(ChildProcess& receiver) {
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
    ChildProcess receiver(KORVANE_RECEIVER_PATH, directory_, "receiver");
    ASSERT_TRUE(WaitUntilReady(receiver));
    ASSERT_TRUE(RunSender());
    ASSERT_TRUE(WaitUntilDrained());
    InterruptAndExpectCleanExit(receiver);
    EXPECT_EQ(receiver.Stdout(), std::string(kPrompt) + kDemoLine);
}

TEST_F(ReceiverProgramTest, MalformedDatagramGivesAnErrorLineAndTheNextOneIsStillRead) {
    WriteMap("4,/lpf/1/cutoff\n");
    ChildProcess receiver(KORVANE_RECEIVER_PATH, directory_, "receiver");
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
    ChildProcess receiver(KORVANE_RECEIVER_PATH, directory_, "receiver");
    ASSERT_TRUE(WaitUntilReady(receiver));
    InterruptAndExpectCleanExit(receiver);
    EXPECT_EQ(receiver.Stdout(), kPrompt);
}

// Without map.txt the sender finds no id and sends the float first.
TEST_F(ReceiverProgramTest, WithoutMapTheSendersMessageIsReportedAsWrongType) {
    ChildProcess receiver(KORVANE_RECEIVER_PATH, directory_, "receiver");
    ASSERT_TRUE(WaitUntilReady(receiver));
    ASSERT_TRUE(RunSender());
    ASSERT_TRUE(WaitUntilDrained());
    InterruptAndExpectCleanExit(receiver);
    EXPECT_EQ(receiver.Stdout(),
              std::string(kPrompt) + "error while parsing message: /: wrong argument type\n");
}

TEST_F(ReceiverProgramTest, SecondReceiverOnTheTakenPortExits1WithoutThePrompt) {
    WriteMap("4,/lpf/1/cutoff\n");
    ChildProcess first(KORVANE_RECEIVER_PATH, directory_, "first");
    ASSERT_TRUE(WaitUntilReady(first));
    ChildProcess second(KORVANE_RECEIVER_PATH, directory_, "second");
    ASSERT_TRUE(second.WaitForExit());
    EXPECT_TRUE(second.ExitedWith(1));
    EXPECT_EQ(second.Stdout(), "");
    EXPECT_EQ(second.Stderr(), "unable to bind udp socket\n");

    EXPECT_TRUE(first.Running());
    InterruptAndExpectCleanExit(first);
    EXPECT_EQ(first.Stdout(), kPrompt);
}

}  // namespace
