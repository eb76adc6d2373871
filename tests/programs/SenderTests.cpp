// Runs the built sender as its own process in a fresh working directory and looks at the
// one datagram it sends to port 8000, byte for byte, through a plain socket.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/OscBytes.h"
#include "tests/support/Port8000.h"

namespace {

using Bytes = std::string;
using korvane_test::SenderPacket;

struct Outcome {
    int exitStatus = -1;  // -1: did not exit normally within the time allowed
    std::string out;
    std::string err;
};

class SenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvane-sender-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        if (!lock_.Held()) {
            GTEST_SKIP() << "port 8000 lock " << test_port8000::kLockPath
                         << " not free within 120 s";
        }
        capture_ = test_port8000::BindPort8000();
        if (capture_ < 0) {
            GTEST_SKIP() << "UDP port 8000 is in use by another program; not testing the sender";
        }
    }

    void TearDown() override {
        if (capture_ >= 0) {
            ::close(capture_);
        }
        for (const char* name : {"map.txt", "sender.out", "sender.err"}) {
            std::remove((directory_ + "/" + name).c_str());
        }
        ::rmdir(directory_.c_str());
    }

    void WriteMap(const std::string& content) {
        std::ofstream(directory_ + "/map.txt", std::ios::binary) << content;
    }

    // Runs the sender in directory_ with standard output and error going to files there;
    // descriptorLimit > 0 caps the descriptors the sender may have open.
    Outcome RunSender(rlim_t descriptorLimit = 0) {
        korvane_test::ChildProcess sender(KORVANE_SENDER_PATH, directory_, "sender",
                                          descriptorLimit);
        Outcome outcome;
        if (!sender.Started()) {
            ADD_FAILURE() << "fork failed";
            return outcome;
        }
        if (!sender.WaitForExit()) {
            ADD_FAILURE() << "the sender did not end within 10 s";
            return outcome;
        }
        outcome.exitStatus = sender.ExitStatus();
        outcome.out = sender.Stdout();
        outcome.err = sender.Stderr();
        return outcome;
    }

    // The next datagram on port 8000 within timeoutMs, whole (up to 64 KiB), or nothing.
    bool Capture(Bytes& datagram, int timeoutMs) {
        pollfd entry{capture_, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) != 1) {
            return false;
        }
        datagram.assign(65536, 0);
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t size = ::recvfrom(capture_, datagram.data(), datagram.size(), 0,
                                        reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (size < 0) {
            return false;
        }
        datagram.resize(static_cast<std::size_t>(size));
        from_ = from;
        return true;
    }

    test_port8000::Lock lock_;
    std::string directory_;
    int capture_ = -1;
    sockaddr_in from_{};
};

struct MapCase {
    const char* name;
    const char* map;  // nullptr: no map.txt at all
    Bytes expected;
};

TEST_F(SenderTest, SendsOneBundleWithTheMappedIdAndWritesNothing) {
    const MapCase cases[] = {
        {"id 4", "4,/lpf/1/cutoff\n", SenderPacket(4)},
        {"negative id -2", "-2,/lpf/1/cutoff\n", SenderPacket(-2)},
        {"two lines for the name: the earlier wins", "7,/lpf/1/cutoff\n9,/lpf/1/cutoff\n",
         SenderPacket(7)},
        {"among other lines", "1,/lpf/1/resonance\r\n4,/lpf/1/cutoff\r\n", SenderPacket(4)},
        {"no map.txt", nullptr, korvane_test::SenderPacketWithoutId()},
        {"id 0", "0,/lpf/1/cutoff\n", korvane_test::SenderPacketWithoutId()},
        {"no line for the name", "5,/lpf/1/resonance\n", korvane_test::SenderPacketWithoutId()},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((directory_ + "/map.txt").c_str());
        if (c.map != nullptr) {
            WriteMap(c.map);
        }

        const Outcome outcome = RunSender();
        EXPECT_EQ(outcome.exitStatus, 0);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");

        Bytes datagram;
        ASSERT_TRUE(Capture(datagram, 2000)) << "no datagram reached port 8000";
        EXPECT_EQ(datagram, c.expected);
        EXPECT_EQ(ntohl(from_.sin_addr.s_addr), 0x7F000001u);
        // The sender has ended, so anything else it sent is already queued.
        Bytes extra;
        EXPECT_FALSE(Capture(extra, 0)) << "a second datagram of " << extra.size() << " bytes";
    }
}

TEST_F(SenderTest, EndsNormallyWithNothingListening) {
    // Under the lock and with the port just seen free, nothing else takes it meanwhile.
    ::close(capture_);
    capture_ = -1;
    WriteMap("4,/lpf/1/cutoff\n");
    const Outcome outcome = RunSender();
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(SenderTest, ReportsASocketThatCannotBeCreatedAndExitsWithStatus1) {
    if (!KORVANE_SENDER_IS_STATIC) {
        GTEST_SKIP() << "the dynamically linked sender needs descriptors to load its libraries";
    }
    // Standard input, output and error take the only three descriptors allowed.
    const Outcome outcome = RunSender(3);
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "unable to create udp socket\n");
    Bytes datagram;
    EXPECT_FALSE(Capture(datagram, 0));
}

}  // namespace
