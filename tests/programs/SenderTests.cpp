// Runs the built sender as its own process in a fresh working directory and looks at the
// one datagram it sends to port 8000, byte for byte, through a plain socket.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/programs/Port8000.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The bundle with id: "#bundle", time tag 1, size 16, "/", ",if", the id, 0.5f.
Bytes PacketWithId(std::uint32_t id) {
    return {0x23,
            0x62,
            0x75,
            0x6E,
            0x64,
            0x6C,
            0x65,
            0x00,  //
            0x00,
            0x00,
            0x00,
            0x00,
            0x00,
            0x00,
            0x00,
            0x01,  //
            0x00,
            0x00,
            0x00,
            0x10,  //
            0x2F,
            0x00,
            0x00,
            0x00,  //
            0x2C,
            0x69,
            0x66,
            0x00,  //
            static_cast<unsigned char>(id >> 24),
            static_cast<unsigned char>(id >> 16),
            static_cast<unsigned char>(id >> 8),
            static_cast<unsigned char>(id),  //
            0x3F,
            0x00,
            0x00,
            0x00};
}

// Without an id the message's only argument is the float: size 12, ",f".
const Bytes kPacketWithoutId = {0x23, 0x62, 0x75, 0x6E, 0x64, 0x6C, 0x65, 0x00,  //
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  //
                                0x00, 0x00, 0x00, 0x0C,                          //
                                0x2F, 0x00, 0x00, 0x00,                          //
                                0x2C, 0x66, 0x00, 0x00,                          //
                                0x3F, 0x00, 0x00, 0x00};

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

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
        for (const char* name : {"map.txt", "stdout", "stderr"}) {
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
        const std::string outPath = directory_ + "/stdout";
        const std::string errPath = directory_ + "/stderr";
        const pid_t child = ::fork();
        if (child == 0) {
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
                ::chdir(directory_.c_str()) != 0) {
                ::_exit(126);
            }
            const rlimit limit{descriptorLimit, descriptorLimit};
            if (descriptorLimit > 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                ::_exit(126);
            }
            ::execl(KORVANE_SENDER_PATH, "sender", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        Outcome outcome;
        if (child < 0) {
            ADD_FAILURE() << "fork failed";
            return outcome;
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        pid_t waited = 0;
        while ((waited = ::waitpid(child, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (waited == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "the sender did not end within 10 s";
            return outcome;
        }
        if (WIFEXITED(status)) {
            outcome.exitStatus = WEXITSTATUS(status);
        }
        outcome.out = ReadFile(outPath);
        outcome.err = ReadFile(errPath);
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
        {"id 4", "4,/lpf/1/cutoff\n", PacketWithId(4)},
        {"negative id -2", "-2,/lpf/1/cutoff\n", PacketWithId(0xFFFFFFFE)},
        {"two lines for the name: the earlier wins", "7,/lpf/1/cutoff\n9,/lpf/1/cutoff\n",
         PacketWithId(7)},
        {"among other lines", "1,/lpf/1/resonance\r\n4,/lpf/1/cutoff\r\n", PacketWithId(4)},
        {"no map.txt", nullptr, kPacketWithoutId},
        {"id 0", "0,/lpf/1/cutoff\n", kPacketWithoutId},
        {"no line for the name", "5,/lpf/1/resonance\n", kPacketWithoutId},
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
