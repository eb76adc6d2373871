#include "ip/UdpSocket.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip/detail/NetworkUseCount.h"
#include "tests/ip/posix/SocketProbe.h"

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::int32_t kCapacity = 4098;  // the receive loop's buffer

// Every case runs on loopback; a datagram that never arrives would block Receive, so a
// case that hangs is ended by SIGALRM instead of by the CTest timeout.
class UdpSocketTest : public ::testing::Test {
protected:
    void SetUp() override { alarm(30); }
    void TearDown() override {
        alarm(0);
        EXPECT_EQ(NetworkUseCount(), 0);
    }

    // A socket bound to a port of the system's choosing on loopback.
    static std::unique_ptr<UdpSocket> BoundReceiver() {
        auto socket = std::make_unique<UdpSocket>();
        socket->Bind(IpEndpoint(kLoopback, kAnyPort));
        return socket;
    }

    static std::string ErrorText(const std::function<void()>& action) {
        try {
            action();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "(nothing thrown)";
    }

    // Heap storage of exactly the capacity, so that a write past it is caught by ASan.
    std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kCapacity);
};

TEST_F(UdpSocketTest, SocketIsCloseOnExec) {
    const auto receiver = BoundReceiver();
    const int descriptor = test_probe::FindSocketDescriptor(receiver->LocalEndpoint().port);
    ASSERT_GE(descriptor, 0);
    EXPECT_TRUE(test_probe::IsCloseOnExec(descriptor));
}

TEST_F(UdpSocketTest, ReceivesWithSenderEndpointInHostByteOrder) {
    const auto receiver = BoundReceiver();
    const IpEndpoint local = receiver->LocalEndpoint();
    EXPECT_EQ(local.address, kLoopback);
    EXPECT_GT(local.port, 0);

    // From a plain socket whose port the probe reads itself, so that the check does not
    // rest on this library's own byte-order conversions.
    test_probe::PlainSender plain;
    ASSERT_TRUE(plain.SendTo(local.port, "from plain", 10));
    IpEndpoint sender(0, 0);
    ASSERT_EQ(receiver->Receive(sender, buffer_.get(), kCapacity), 10);
    EXPECT_EQ(std::memcmp(buffer_.get(), "from plain", 10), 0);
    EXPECT_EQ(sender.address, kLoopback);
    EXPECT_EQ(sender.port, plain.Port());

    UdpTransmitSocket transmitter(IpEndpoint(kLoopback, local.port));
    transmitter.Send("hello", 5);
    ASSERT_EQ(receiver->Receive(sender, buffer_.get(), kCapacity), 5);
    EXPECT_EQ(std::memcmp(buffer_.get(), "hello", 5), 0);
    EXPECT_EQ(sender, IpEndpoint(kLoopback, transmitter.LocalEndpoint().port));
}

TEST_F(UdpSocketTest, DeliversWholeDatagramsOrNone) {
    const auto receiver = BoundReceiver();
    UdpTransmitSocket transmitter(IpEndpoint(kLoopback, receiver->LocalEndpoint().port));
    std::vector<char> payload(kCapacity + 1);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(i * 7 + 1);
    }

    struct Case {
        const char* name;
        std::int32_t size;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"one byte", 1, 1},
        {"exactly the capacity", kCapacity, kCapacity},
        {"one byte over the capacity: discarded, not cut short", kCapacity + 1, 0},
        {"empty datagram", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transmitter.Send(payload.data(), c.size);
        // The marker behind each case shows that the case's datagram was taken off the
        // queue whole, whatever Receive returned for it.
        transmitter.Send("marker", 6);

        const IpEndpoint untouched(1, 2);
        IpEndpoint sender = untouched;
        std::memset(buffer_.get(), 0, kCapacity);
        ASSERT_EQ(receiver->Receive(sender, buffer_.get(), kCapacity), c.expected);
        if (c.expected > 0) {
            EXPECT_EQ(std::memcmp(buffer_.get(), payload.data(), c.expected), 0);
            EXPECT_EQ(sender.address, kLoopback);
        } else {
            EXPECT_EQ(sender, untouched);
        }

        ASSERT_EQ(receiver->Receive(sender, buffer_.get(), kCapacity), 6);
        EXPECT_EQ(std::memcmp(buffer_.get(), "marker", 6), 0);
    }
}

TEST_F(UdpSocketTest, BindToTakenPortThrowsAndLeavesSocketUsable) {
    const auto owner = BoundReceiver();
    const IpEndpoint taken = owner->LocalEndpoint();
    {
        UdpSocket second;
        EXPECT_EQ(ErrorText([&] { second.Bind(taken); }), "unable to bind udp socket\n");
        EXPECT_EQ(ErrorText([&] { second.Bind(IpEndpoint(kAnyAddress, taken.port)); }),
                  "unable to bind udp socket\n");
        EXPECT_EQ(NetworkUseCount(), 2);
        // Still unbound and usable: a bind to a free port succeeds afterwards.
        second.Bind(IpEndpoint(kLoopback, kAnyPort));
        EXPECT_NE(second.LocalEndpoint().port, taken.port);
    }
    EXPECT_EQ(NetworkUseCount(), 1);
}

TEST_F(UdpSocketTest, FailedConnectThrowsAndTransmitSocketGivesBackItsUse) {
    // The loopback broadcast address: the system refuses to connect to a broadcast address
    // while SO_BROADCAST is off. Nothing is sent.
    const IpEndpoint broadcast(0x7FFFFFFF, 9);
    UdpSocket socket;
    EXPECT_EQ(ErrorText([&] { socket.Connect(broadcast); }), "unable to connect udp socket\n");
    socket.Connect(IpEndpoint(kLoopback, 9));  // the socket stays usable
    EXPECT_EQ(NetworkUseCount(), 1);

    EXPECT_EQ(ErrorText([&] { UdpTransmitSocket transmitter(broadcast); }),
              "unable to connect udp socket\n");
    EXPECT_EQ(NetworkUseCount(), 1);
}

TEST_F(UdpSocketTest, SendThatTheSystemRefusesThrows) {
    const auto receiver = BoundReceiver();
    UdpTransmitSocket transmitter(IpEndpoint(kLoopback, receiver->LocalEndpoint().port));
    // Larger than any UDP datagram over IPv4 can be.
    const std::vector<char> tooLong(70000);
    EXPECT_EQ(ErrorText([&] { transmitter.Send(tooLong.data(), 70000); }),
              "unable to send udp packet\n");
    EXPECT_EQ(ErrorText([&] { transmitter.Send(tooLong.data(), -1); }),
              "unable to send udp packet\n");
}

TEST_F(UdpSocketTest, RefusalLeftByEarlierDatagramLosesNoDatagram) {
    // A port with nobody on it: taken from the system, then given back.
    std::int32_t port = 0;
    {
        const auto probe = BoundReceiver();
        port = probe->LocalEndpoint().port;
    }
    UdpTransmitSocket transmitter(IpEndpoint(kLoopback, port));
    transmitter.Send("lost", 4);  // answered by ICMP port unreachable
    const int descriptor = test_probe::FindSocketDescriptor(transmitter.LocalEndpoint().port);
    ASSERT_GE(descriptor, 0);
    if (!test_probe::WaitForPendingError(descriptor, 2000)) {
        GTEST_SKIP() << "this system leaves no connection-refused report on the socket";
    }

    UdpSocket receiver;
    receiver.Bind(IpEndpoint(kLoopback, port));
    EXPECT_EQ(ErrorText([&] { transmitter.Send("first", 5); }), "(nothing thrown)");
    transmitter.Send("second", 6);

    IpEndpoint sender;
    ASSERT_EQ(receiver.Receive(sender, buffer_.get(), kCapacity), 5);
    EXPECT_EQ(std::memcmp(buffer_.get(), "first", 5), 0);
}

TEST_F(UdpSocketTest, SendWithNobodyListeningIsNotAFailure) {
    std::int32_t port = 0;
    {
        const auto probe = BoundReceiver();
        port = probe->LocalEndpoint().port;
    }
    UdpTransmitSocket transmitter(IpEndpoint(kLoopback, port));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ErrorText([&] { transmitter.Send("nobody", 6); }), "(nothing thrown)");
    }
}

using UdpSocketDeathTest = UdpSocketTest;

TEST_F(UdpSocketDeathTest, SendRequiresConnectedSocket) {
    UdpSocket socket;
    socket.Bind(IpEndpoint(kLoopback, kAnyPort));
    EXPECT_DEATH(socket.Send("x", 1),
                 "^Assertion failed: isConnected_, file ip/posix/UdpSocket\\.cpp, line [0-9]+\n");
}

TEST_F(UdpSocketDeathTest, ReceiveRequiresBoundSocket) {
    UdpTransmitSocket socket(IpEndpoint(kLoopback, 9));
    IpEndpoint sender;
    EXPECT_DEATH(socket.Receive(sender, buffer_.get(), kCapacity),
                 "^Assertion failed: isBound_, file ip/posix/UdpSocket\\.cpp, line [0-9]+\n");
}

}  // namespace
