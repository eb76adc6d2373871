// What a UdpSocket offers beyond the connected send and the bound receive, the same on every
// platform: sending to any endpoint, broadcast, multicast, shared ports, the receive queue
// size, and the code and endpoint that every failure carries. All traffic stays on
// loopback: multicast is joined and sent on 127.0.0.1 with TTL 0, broadcast goes to
// 127.255.255.255 only.
#include "ip/UdpSocket.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ip/NetworkException.h"
#include "ip/NetworkUser.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/detail/NetworkUseCount.h"
#include "tests/support/ThrownText.h"

using namespace korvane::detail;

namespace {

using korvane_test::kNothingThrown;
using korvane_test::ThrownText;

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::uint32_t kLoopbackBroadcast = 0x7FFFFFFF;  // 127.255.255.255
// One group per test, so that a test that leaves a group never takes it from another test
// running beside it in another process.
constexpr std::uint32_t kLeavingGroup = 0xEFFF4D11;    // 239.255.77.17, site-local scope
constexpr std::uint32_t kSharedGroup = 0xEFFF4D12;     // 239.255.77.18
constexpr std::uint32_t kFirstOwnGroup = 0xEFFF4D13;   // 239.255.77.19
constexpr std::uint32_t kSecondOwnGroup = 0xEFFF4D14;  // 239.255.77.20
constexpr std::uint32_t kCommonGroup = 0xEFFF4D15;     // 239.255.77.21

struct Arrival {
    std::string data;
    IpEndpoint from;
};

// Runs a receive loop on socket until count datagrams have arrived or timeoutMs has passed,
// whichever is first; onArrival runs inside the loop's callback, where the loop holds the
// socket non-blocking.
std::vector<Arrival> ReceiveWithin(UdpSocket& socket, std::size_t count, std::int32_t timeoutMs,
                                   const std::function<void(const Arrival&)>& onArrival = {}) {
    struct Collector : PacketListener, TimerHandler {
        void OnPacket(const char* data, std::int32_t size, const IpEndpoint& from) override {
            arrivals.push_back({std::string(data, static_cast<std::size_t>(size)), from});
            if (onArrival) {
                onArrival(arrivals.back());
            }
            if (arrivals.size() >= count) {
                multiplexer->Stop();
            }
        }
        void OnTimer() override { multiplexer->Stop(); }

        ReceiveMultiplexer* multiplexer = nullptr;
        std::size_t count = 0;
        std::function<void(const Arrival&)> onArrival;
        std::vector<Arrival> arrivals;
    } collector;
    ReceiveMultiplexer multiplexer;
    collector.multiplexer = &multiplexer;
    collector.count = count;
    collector.onArrival = onArrival;
    multiplexer.AddSocketListener(&socket, &collector);
    multiplexer.AttachPeriodicTimerListener(timeoutMs, &collector);
    multiplexer.Run();
    multiplexer.RemoveSocketListener(&socket, &collector);
    return collector.arrivals;
}

void Send(UdpSocket& socket, const IpEndpoint& to, const std::string& data) {
    socket.SendTo(to, data.data(), static_cast<std::int32_t>(data.size()));
}

// A socket bound to a port of the system's choosing on address.
std::unique_ptr<UdpSocket> BoundSocket(std::uint32_t address = kLoopback) {
    auto socket = std::make_unique<UdpSocket>();
    socket->Bind(IpEndpoint(address, kAnyPort));
    return socket;
}

// The exception an action throws, so that its accessors can be checked; fails the test
// when there is none.
template <typename Exception>
Exception Thrown(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& error) {
        return error;
    }
    ADD_FAILURE() << "nothing thrown";
    return Exception("(nothing thrown)", std::error_code(), IpEndpoint());
}

class UdpSocketFeatureTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(NetworkUseCount(), 0); }
};

// One unconnected socket serves two peers, and each peer answers the endpoint the datagram
// came from, from inside its receive loop.
TEST_F(UdpSocketFeatureTest, SendToReachesTwoEndpointsAndRepliesReachTheSender) {
    const auto hub = BoundSocket();
    const auto first = BoundSocket();
    const auto second = BoundSocket();
    const IpEndpoint hubEndpoint = hub->LocalEndpoint();

    Send(*hub, first->LocalEndpoint(), "to first");
    Send(*hub, second->LocalEndpoint(), "to second");

    for (UdpSocket* peer : {first.get(), second.get()}) {
        const std::vector<Arrival> got = ReceiveWithin(
            *peer, 1, 5000, [&](const Arrival& a) { Send(*peer, a.from, "reply to " + a.data); });
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data, peer == first.get() ? "to first" : "to second");
        EXPECT_EQ(got[0].from, hubEndpoint);
        EXPECT_EQ(peer->SendDropCount(), 0u);
    }

    const std::vector<Arrival> replies = ReceiveWithin(*hub, 2, 5000);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].data, "reply to to first");
    EXPECT_EQ(replies[0].from, first->LocalEndpoint());
    EXPECT_EQ(replies[1].data, "reply to to second");
    EXPECT_EQ(replies[1].from, second->LocalEndpoint());
}

TEST_F(UdpSocketFeatureTest, SendToAndSendBroadcastRefuseBadDestinationsAndConnectedSockets) {
    const char* const badDestination =
        "udp destination must name an address and a port of 1 to 65535\n";
    const char* const connectedSocket = "udp send to an endpoint on a connected socket\n";
    UdpSocket unconnected;
    const auto receiver = BoundSocket();
    UdpTransmitSocket connected(receiver->LocalEndpoint());

    struct Case {
        const char* name;
        UdpSocket* socket;
        IpEndpoint to;
        const char* expected;
    };
    const Case cases[] = {
        {"kAnyAddress", &unconnected, IpEndpoint(kAnyAddress, 9), badDestination},
        {"port 0", &unconnected, IpEndpoint(kLoopback, 0), badDestination},
        {"kAnyPort", &unconnected, IpEndpoint(kLoopback, kAnyPort), badDestination},
        {"port 65536", &unconnected, IpEndpoint(kLoopback, 65536), badDestination},
        {"connected socket", &connected, receiver->LocalEndpoint(), connectedSocket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ThrownText([&] { c.socket->SendTo(c.to, "x", 1); }), c.expected);
    }
    EXPECT_THROW(unconnected.SendTo(IpEndpoint(kLoopback, 0), "x", 1), std::invalid_argument);
    EXPECT_THROW(connected.SendTo(receiver->LocalEndpoint(), "x", 1), std::logic_error);

    // The limited broadcast address itself is never sent to here: only the checks that
    // come before any system call.
    for (const std::int32_t port : {0, -1, 65536}) {
        SCOPED_TRACE(port);
        EXPECT_THROW(unconnected.SendBroadcast(port, "x", 1), std::invalid_argument);
    }
    EXPECT_THROW(connected.SendBroadcast(9, "x", 1), std::logic_error);
    // The ports at the edges pass the check: 65535 is sent to, on loopback.
    EXPECT_NO_THROW(unconnected.SendTo(IpEndpoint(kLoopback, 65535), "x", 1));

    // Nothing refused above reached the receiver: the next datagram is the first it gets.
    Send(unconnected, receiver->LocalEndpoint(), "first");
    const std::vector<Arrival> got = ReceiveWithin(*receiver, 1, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "first");
}

// The text stays the one callers compare today; the code and the endpoint tell why and
// where, for example a port in use from a permission refused.
TEST_F(UdpSocketFeatureTest, FailuresCarryTheSystemsCodeAndTheEndpoint) {
    const auto owner = BoundSocket();
    const IpEndpoint taken = owner->LocalEndpoint();
    UdpSocket second;
    const NetworkException bind = Thrown<NetworkException>([&] { second.Bind(taken); });
    EXPECT_STREQ(bind.what(), "unable to bind udp socket\n");
    EXPECT_EQ(bind.Code(), std::errc::address_in_use) << bind.Code().message();
    EXPECT_EQ(bind.Endpoint(), taken);

    // A broadcast address without SetBroadcast: the system refuses before anything is sent.
    const IpEndpoint broadcast(kLoopbackBroadcast, taken.port);
    const NetworkException refused =
        Thrown<NetworkException>([&] { Send(second, broadcast, "x"); });
    EXPECT_STREQ(refused.what(), "unable to send udp packet to endpoint\n");
    EXPECT_EQ(refused.Code(), std::errc::permission_denied) << refused.Code().message();
    EXPECT_EQ(refused.Endpoint(), broadcast);

    const std::vector<char> tooLong(70000);
    const NetworkException oversized = Thrown<NetworkException>(
        [&] { second.SendTo(taken, tooLong.data(), static_cast<std::int32_t>(tooLong.size())); });
    EXPECT_STREQ(oversized.what(), "unable to send udp packet to endpoint\n");
    EXPECT_EQ(oversized.Code(), std::errc::message_size) << oversized.Code().message();
    EXPECT_EQ(oversized.Endpoint(), taken);
    EXPECT_FALSE(oversized.Code().message().empty());

    // Still what callers of the transport catch.
    EXPECT_THROW(second.Bind(taken), std::runtime_error);
}

TEST_F(UdpSocketFeatureTest, MulticastOnLoopbackReachesMembersUntilTheyLeave) {
    const auto member = BoundSocket(kAnyAddress);
    try {
        member->JoinMulticastGroup(kLeavingGroup, kLoopback);
    } catch (const NetworkException& error) {
        GTEST_SKIP() << "this machine does not allow multicast on loopback: "
                     << error.Code().message();
    }
    UdpSocket sender;
    sender.SetMulticastInterface(kLoopback);
    sender.SetMulticastTtl(0);
    sender.SetMulticastLoopback(true);
    const IpEndpoint group(kLeavingGroup, member->LocalEndpoint().port);

    Send(sender, group, "to the group");
    std::vector<Arrival> got = ReceiveWithin(*member, 1, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "to the group");
    EXPECT_EQ(got[0].from.port, sender.LocalEndpoint().port);

    member->LeaveMulticastGroup(kLeavingGroup, kLoopback);
    Send(sender, group, "after leaving");
    EXPECT_TRUE(ReceiveWithin(*member, 1, 300).empty());

    // Leaving twice names the group that was not joined.
    const NetworkException leave =
        Thrown<NetworkException>([&] { member->LeaveMulticastGroup(kLeavingGroup, kLoopback); });
    EXPECT_STREQ(leave.what(), "unable to leave multicast group\n");
    EXPECT_EQ(leave.Endpoint(), IpEndpoint(kLeavingGroup, kAnyPort));
    EXPECT_TRUE(leave.Code());
}

// Two sockets bound to one port of every address, with address reuse; that port.
std::int32_t BindBothToOnePort(UdpSocket& first, UdpSocket& second) {
    first.SetAddressReuse(true);
    second.SetAddressReuse(true);
    first.Bind(IpEndpoint(kAnyAddress, kAnyPort));
    const std::int32_t port = first.LocalEndpoint().port;
    second.Bind(IpEndpoint(kAnyAddress, port));
    return port;
}

// Several listeners of one group on one port: each needs address reuse, and each gets
// every datagram of the group.
TEST_F(UdpSocketFeatureTest, ListenersSharingAPortWithAddressReuseEachGetTheGroupsDatagrams) {
    UdpSocket first, second;
    const std::int32_t port = BindBothToOnePort(first, second);
    try {
        first.JoinMulticastGroup(kSharedGroup, kLoopback);
        second.JoinMulticastGroup(kSharedGroup, kLoopback);
    } catch (const NetworkException& error) {
        GTEST_SKIP() << "this machine does not allow multicast on loopback: "
                     << error.Code().message();
    }
    UdpSocket sender;
    sender.SetMulticastInterface(kLoopback);
    sender.SetMulticastTtl(0);
    Send(sender, IpEndpoint(kSharedGroup, port), "shared");
    for (UdpSocket* listener : {&first, &second}) {
        const std::vector<Arrival> got = ReceiveWithin(*listener, 1, 5000);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data, "shared");
    }
}

// Wine makes a Windows socket's memberships those of a socket of the Linux host, which it
// does not ask to receive only its own groups: there membership is the host's, machine-wide.
bool MembershipIsTheLinuxHosts() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

std::vector<std::string> Data(const std::vector<Arrival>& arrivals) {
    std::vector<std::string> data;
    for (const Arrival& arrival : arrivals) {
        data.push_back(arrival.data);
    }
    return data;
}

// Membership is the socket's own on every platform: of two sockets sharing a port, each gets
// the datagrams of the groups it joined and not those of the group the other joined. The
// common group's datagram, sent last, marks the end of what each can get; after leaving
// every group a socket gets no multicast at all.
TEST_F(UdpSocketFeatureTest, SocketsSharingAPortEachGetOnlyTheGroupsTheyJoined) {
    if (MembershipIsTheLinuxHosts()) {
        GTEST_SKIP() << "under wine multicast membership is the Linux host's, machine-wide";
    }
    UdpSocket first, second;
    const std::int32_t port = BindBothToOnePort(first, second);
    try {
        first.JoinMulticastGroup(kFirstOwnGroup, kLoopback);
        second.JoinMulticastGroup(kSecondOwnGroup, kLoopback);
        first.JoinMulticastGroup(kCommonGroup, kLoopback);
        second.JoinMulticastGroup(kCommonGroup, kLoopback);
    } catch (const NetworkException& error) {
        GTEST_SKIP() << "this machine does not allow multicast on loopback: "
                     << error.Code().message();
    }
    UdpSocket sender;
    sender.SetMulticastInterface(kLoopback);
    sender.SetMulticastTtl(0);
    const auto sendToEveryGroup = [&] {
        Send(sender, IpEndpoint(kFirstOwnGroup, port), "first's");
        Send(sender, IpEndpoint(kSecondOwnGroup, port), "second's");
        Send(sender, IpEndpoint(kCommonGroup, port), "common");
    };

    sendToEveryGroup();
    EXPECT_EQ(Data(ReceiveWithin(first, 2, 5000)), (std::vector<std::string>{"first's", "common"}));
    EXPECT_EQ(Data(ReceiveWithin(second, 2, 5000)),
              (std::vector<std::string>{"second's", "common"}));

    first.LeaveMulticastGroup(kFirstOwnGroup, kLoopback);
    first.LeaveMulticastGroup(kCommonGroup, kLoopback);
    sendToEveryGroup();
    EXPECT_EQ(Data(ReceiveWithin(second, 2, 5000)),
              (std::vector<std::string>{"second's", "common"}));
    // Each datagram reaches all its sockets at once: once second has the common one, first
    // would have its copy.
    EXPECT_EQ(Data(ReceiveWithin(first, 1, 200)), std::vector<std::string>{});
}

TEST_F(UdpSocketFeatureTest, MulticastTtlOutsideAByteIsRefused) {
    UdpSocket socket;
    for (const std::int32_t ttl : {-1, 256}) {
        SCOPED_TRACE(ttl);
        EXPECT_EQ(ThrownText([&] { socket.SetMulticastTtl(ttl); }),
                  "multicast ttl must be 0 to 255\n");
    }
    EXPECT_NO_THROW(socket.SetMulticastTtl(255));
    // Not a multicast address: the system refuses the membership.
    const NetworkException join =
        Thrown<NetworkException>([&] { socket.JoinMulticastGroup(kLoopback, kLoopback); });
    EXPECT_STREQ(join.what(), "unable to join multicast group\n");
    EXPECT_EQ(join.Endpoint(), IpEndpoint(kLoopback, kAnyPort));
}

TEST_F(UdpSocketFeatureTest, BroadcastOnLoopbackArrivesOnceEnabled) {
    const auto listener = BoundSocket(kAnyAddress);
    const IpEndpoint broadcast(kLoopbackBroadcast, listener->LocalEndpoint().port);
    UdpSocket sender;
    sender.SetBroadcast(true);
    try {
        Send(sender, broadcast, "to everyone here");
    } catch (const NetworkException& error) {
        GTEST_SKIP() << "this machine refuses broadcast on loopback: " << error.Code().message();
    }
    const std::vector<Arrival> got = ReceiveWithin(*listener, 1, 2000);
    if (got.empty()) {
        GTEST_SKIP() << "this machine does not deliver broadcast on loopback";
    }
    EXPECT_EQ(got[0].data, "to everyone here");

    // Off again: refused as before it was enabled.
    sender.SetBroadcast(false);
    EXPECT_EQ(ThrownText([&] { Send(sender, broadcast, "x"); }),
              "unable to send udp packet to endpoint\n");
}

// A taken port stays taken unless every socket on it asked for reuse.
TEST_F(UdpSocketFeatureTest, AddressReuseIsOffByDefaultAndNeedsEverySocketOnThePort) {
    struct Case {
        bool firstReuses;
        bool secondReuses;
        bool secondBinds;
    };
    const Case cases[] = {
        {false, false, false},
        {false, true, false},
        {true, false, false},
        {true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("first reuses: ") + (c.firstReuses ? "yes" : "no") +
                     ", second reuses: " + (c.secondReuses ? "yes" : "no"));
        UdpSocket first, second;
        if (c.firstReuses) {
            first.SetAddressReuse(true);
        }
        first.Bind(IpEndpoint(kLoopback, kAnyPort));
        if (c.secondReuses) {
            second.SetAddressReuse(true);
        }
        const std::string outcome = ThrownText([&] { second.Bind(first.LocalEndpoint()); });
        EXPECT_EQ(outcome, c.secondBinds ? kNothingThrown : "unable to bind udp socket\n");
    }

    // Turned on and off again before the bind: the port is exclusive as by default.
    const auto owner = BoundSocket();
    UdpSocket changedMind;
    changedMind.SetAddressReuse(true);
    changedMind.SetAddressReuse(false);
    EXPECT_EQ(ThrownText([&] { changedMind.Bind(owner->LocalEndpoint()); }),
              "unable to bind udp socket\n");
    // After the failed bind the socket is still unbound, and may still ask for reuse.
    EXPECT_NO_THROW(changedMind.SetAddressReuse(true));

    EXPECT_EQ(ThrownText([&] { owner->SetAddressReuse(true); }),
              "udp address reuse must be set before bind\n");
}

TEST_F(UdpSocketFeatureTest, ReceiveQueueSizeReportsWhatTheSystemGranted) {
    UdpSocket socket;
    for (const std::int32_t bytes : {0, -1}) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(ThrownText([&] { socket.SetReceiveQueueSize(bytes); }),
                  "udp receive queue size must be at least 1\n");
    }
    // Within every system's default limits; the grant may be rounded or doubled.
    const std::int32_t small = socket.SetReceiveQueueSize(4096);
    const std::int32_t large = socket.SetReceiveQueueSize(65536);
    EXPECT_GE(small, 4096);
    EXPECT_GE(large, 65536);
    EXPECT_LT(small, large);
    EXPECT_EQ(socket.SetReceiveQueueSize(4096), small);
}

}  // namespace
