#include "ip/UdpSocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ip/NetworkException.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/detail/AssertionTexts.h"
#include "ip/detail/NetworkUseCount.h"
#include "ip/detail/SystemCalls.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/SocketProbe.h"
#include "tests/support/ThrownText.h"

using namespace korvane::detail;

namespace {

using korvane_test::kLoopback;
using korvane_test::kNothingThrown;
using korvane_test::ThrownText;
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
        return korvane_test::BoundLoopbackSocket();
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
        EXPECT_EQ(ThrownText([&] { second.Bind(taken); }), "unable to bind udp socket\n");
        EXPECT_EQ(ThrownText([&] { second.Bind(IpEndpoint(kAnyAddress, taken.port)); }),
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
    EXPECT_EQ(ThrownText([&] { socket.Connect(broadcast); }), "unable to connect udp socket\n");
    socket.Connect(IpEndpoint(kLoopback, 9));  // the socket stays usable
    EXPECT_EQ(NetworkUseCount(), 1);

    EXPECT_EQ(ThrownText([&] { UdpTransmitSocket transmitter(broadcast); }),
              "unable to connect udp socket\n");
    EXPECT_EQ(NetworkUseCount(), 1);
}

TEST_F(UdpSocketTest, SendThatTheSystemRefusesThrows) {
    const auto receiver = BoundReceiver();
    UdpTransmitSocket transmitter(IpEndpoint(kLoopback, receiver->LocalEndpoint().port));
    // Larger than any UDP datagram over IPv4 can be.
    const std::vector<char> tooLong(70000);
    EXPECT_EQ(ThrownText([&] { transmitter.Send(tooLong.data(), 70000); }),
              "unable to send udp packet\n");
    EXPECT_EQ(ThrownText([&] { transmitter.Send(tooLong.data(), -1); }),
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
    EXPECT_EQ(ThrownText([&] { transmitter.Send("first", 5); }), kNothingThrown);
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
        EXPECT_EQ(ThrownText([&] { transmitter.Send("nobody", 6); }), kNothingThrown);
    }
}

bool Readable(int descriptor) {
    pollfd entry{descriptor, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// The kernel counts what it drops at a full queue itself; the count is there as soon as
// the datagrams have been dropped, before any other datagram comes to report it, and it is
// the exact shortfall of what arrived.
TEST_F(UdpSocketTest, DropCountIsTheShortfallOfAnOverrunQueueReadWhenAsked) {
    const auto receiver = BoundReceiver();
    const std::int32_t port = receiver->LocalEndpoint().port;
    const int descriptor = test_probe::FindSocketDescriptor(port);
    ASSERT_GE(descriptor, 0);
#ifndef __linux__
    // No per-socket count here: the socket says so rather than reporting none.
    EXPECT_FALSE(receiver->ReceiveDropCount().has_value());
    GTEST_SKIP() << "this system keeps no per-socket drop count";
#endif
    ASSERT_TRUE(receiver->ReceiveDropCount().has_value()) << "Linux before 4.12 has no count";
    EXPECT_EQ(*receiver->ReceiveDropCount(), 0u);

    // The smallest queue the system grants, as the system reports it.
    const std::int32_t granted = receiver->SetReceiveQueueSize(1);
    int reported = 0;
    socklen_t size = sizeof reported;
    ASSERT_EQ(::getsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &reported, &size), 0);
    EXPECT_EQ(granted, reported);

    constexpr int kSent = 64;
    const std::string payload(1000, 'd');
    test_probe::PlainSender plain;
    for (int i = 0; i < kSent; ++i) {
        ASSERT_TRUE(plain.SendTo(port, payload.data(), payload.size()));
    }
    // Loopback delivery may finish on another CPU after sendto() returns; nothing else is
    // sent from here on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::optional<std::uint32_t> drops = receiver->ReceiveDropCount();
    ASSERT_TRUE(drops.has_value());

    int queued = 0;
    IpEndpoint sender;
    while (Readable(descriptor)) {
        ASSERT_EQ(receiver->Receive(sender, buffer_.get(), kCapacity), 1000);
        ++queued;
    }
    EXPECT_GT(queued, 0);
    EXPECT_GT(*drops, 0u);
    EXPECT_EQ(*drops + static_cast<std::uint32_t>(queued), static_cast<std::uint32_t>(kSent));
    EXPECT_EQ(receiver->ReceiveDropCount(), drops) << "reading the queue changed the count";
}

// Stands in for a send queue that is full: what sendto() reports then on a non-blocking
// socket. A blocking socket would wait instead, so its sends go through.
ssize_t FullQueueSendTo(int socket, const void* data, std::size_t size, int flags,
                        const sockaddr* destination, socklen_t destinationSize) {
    const int status = ::fcntl(socket, F_GETFL);
    if (status >= 0 && (status & O_NONBLOCK) != 0) {
        errno = EAGAIN;
        return -1;
    }
    return ::sendto(socket, data, size, flags, destination, destinationSize);
}

class FullSendQueueTest : public UdpSocketTest {
protected:
    void SetUp() override {
        UdpSocketTest::SetUp();
        calls_.emplace();
        (*calls_)->sendTo = &FullQueueSendTo;
        calls_->Apply();
    }
    void TearDown() override {
        calls_.reset();
        UdpSocketTest::TearDown();
    }

private:
    std::optional<ScopedSystemCalls> calls_;
};

// Replies sent from callbacks on sockets the loop holds non-blocking: a send that would
// block is dropped and counted, the loop goes on to the next datagram, and once the run
// has ended the same sockets send normally again.
TEST_F(FullSendQueueTest, SendThatWouldBlockInsideTheLoopIsDroppedAndCounted) {
    const auto peer = BoundReceiver();
    const auto unconnected = BoundReceiver();
    const auto connected = BoundReceiver();
    connected->Connect(peer->LocalEndpoint());

    ReceiveMultiplexer multiplexer;
    int delivered = 0;
    struct Replier : PacketListener {
        Replier(ReceiveMultiplexer& m, UdpSocket& s, bool c, int& d)
            : multiplexer(m), socket(s), isConnected(c), delivered(d) {}
        void OnPacket(const char*, std::int32_t, const IpEndpoint& from) override {
            if (isConnected) {
                socket.Send("reply", 5);
            } else {
                socket.SendTo(from, "reply", 5);
            }
            if (++delivered == 4) {
                multiplexer.Stop();
            }
        }
        ReceiveMultiplexer& multiplexer;
        UdpSocket& socket;
        bool isConnected;
        int& delivered;
    } toUnconnected(multiplexer, *unconnected, false, delivered),
        toConnected(multiplexer, *connected, true, delivered);
    multiplexer.AddSocketListener(unconnected.get(), &toUnconnected);
    multiplexer.AddSocketListener(connected.get(), &toConnected);

    // The peer is blocking, so its sends pass the stand-in.
    for (int i = 0; i < 2; ++i) {
        peer->SendTo(unconnected->LocalEndpoint(), "ask", 3);
        peer->SendTo(connected->LocalEndpoint(), "ask", 3);
    }
    EXPECT_NO_THROW(multiplexer.Run());
    EXPECT_EQ(delivered, 4);
    EXPECT_EQ(unconnected->SendDropCount(), 2u);
    EXPECT_EQ(connected->SendDropCount(), 2u);
    EXPECT_EQ(peer->SendDropCount(), 0u);
    EXPECT_FALSE(Readable(test_probe::FindSocketDescriptor(peer->LocalEndpoint().port)));

    // Blocking again after the run: both replies go out and nothing more is counted.
    unconnected->SendTo(peer->LocalEndpoint(), "later", 5);
    connected->Send("later", 5);
    IpEndpoint from;
    for (UdpSocket* socket : {unconnected.get(), connected.get()}) {
        ASSERT_EQ(peer->Receive(from, buffer_.get(), kCapacity), 5);
        EXPECT_EQ(std::memcmp(buffer_.get(), "later", 5), 0);
        EXPECT_EQ(from, socket->LocalEndpoint());
        EXPECT_EQ(socket->SendDropCount(), 2u);
    }
}

// Stands in for a system without per-socket membership (Linux before 2.6.31), which refuses
// IP_MULTICAST_ALL; every other option goes through.
bool membershipAdded = false;
int NoMulticastAllSetOption(int socket, int level, int name, const void* value, socklen_t size) {
#ifdef IP_MULTICAST_ALL
    if (level == IPPROTO_IP && name == IP_MULTICAST_ALL) {
        errno = ENOPROTOOPT;
        return -1;
    }
#endif
    const int result = ::setsockopt(socket, level, name, value, size);
    if (level == IPPROTO_IP && name == IP_ADD_MEMBERSHIP && result == 0) {
        membershipAdded = true;
    }
    return result;
}

// The join fails as a whole: the membership the system had granted is given up again, so
// a later join of the same group is not refused as a second one.
TEST_F(UdpSocketTest, JoinFailsWithoutMembershipWhenReceivingOnlyJoinedGroupsIsRefused) {
#ifndef IP_MULTICAST_ALL
    GTEST_SKIP() << "this system's membership is the socket's own without an option";
#endif
    constexpr std::uint32_t kGroup = 0xEFFF4D16;  // 239.255.77.22, which no other test joins
    UdpSocket socket;
    socket.Bind(IpEndpoint(kAnyAddress, kAnyPort));
    membershipAdded = false;
    std::optional<ScopedSystemCalls> calls(std::in_place);
    (*calls)->setSockOpt = &NoMulticastAllSetOption;
    calls->Apply();
    std::optional<NetworkException> refused;
    try {
        socket.JoinMulticastGroup(kGroup, kLoopback);
    } catch (const NetworkException& error) {
        refused = error;
    }
    calls.reset();
    if (!membershipAdded) {
        GTEST_SKIP() << "this machine does not allow multicast on loopback";
    }
    ASSERT_TRUE(refused) << "the join did not fail";
    EXPECT_STREQ(refused->what(), "unable to join multicast group\n");
    EXPECT_EQ(refused->Code(), std::errc::no_protocol_option) << refused->Code().message();
    EXPECT_EQ(refused->Endpoint(), IpEndpoint(kGroup, kAnyPort));

    EXPECT_NO_THROW(socket.JoinMulticastGroup(kGroup, kLoopback));
    EXPECT_NO_THROW(socket.LeaveMulticastGroup(kGroup, kLoopback));
}

using UdpSocketDeathTest = UdpSocketTest;

TEST_F(UdpSocketDeathTest, SendRequiresConnectedSocket) {
    UdpSocket socket;
    socket.Bind(IpEndpoint(kLoopback, kAnyPort));
    EXPECT_DEATH(socket.Send("x", 1), std::string("^Assertion failed: ") + kSocketConnectedText +
                                          ", file ip/posix/UdpSocket\\.cpp, line [0-9]+\n");
}

TEST_F(UdpSocketDeathTest, ReceiveRequiresBoundSocket) {
    UdpTransmitSocket socket(IpEndpoint(kLoopback, 9));
    IpEndpoint sender;
    EXPECT_DEATH(socket.Receive(sender, buffer_.get(), kCapacity),
                 std::string("^Assertion failed: ") + kSocketBoundText +
                     ", file ip/posix/UdpSocket\\.cpp, line [0-9]+\n");
}

}  // namespace
