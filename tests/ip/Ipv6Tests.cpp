// IPv6 and dual stack, the same on every platform: endpoints of both families, their text,
// sockets of both families on loopback (::1 and 127.0.0.1), the host lookup.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "ip/EndpointText.h"
#include "ip/HostLookup.h"
#include "ip/IpEndpoint.h"
#include "ip/NetworkException.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "ip/detail/NetworkUseCount.h"
#include "tests/support/DatagramArrivals.h"
#include "tests/support/ThrownText.h"

using korvane_test::Arrival;
using korvane_test::kNothingThrown;
using korvane_test::ReceiveWithin;
using korvane_test::Send;
using korvane_test::ThrownText;

namespace {

// A field that makes IpEndpoint larger than 32 bytes, or a member that can't be copied as plain
// bytes, stops the build here rather than failing in a test.
static_assert(std::is_trivially_copyable_v<IpEndpoint>);
static_assert(sizeof(IpEndpoint) == 32);

constexpr std::uint32_t kLoopback = 0x7F000001;

using Bytes = std::array<std::uint8_t, 16>;
// IPv6 addresses are kept as bytes in the order they are written, unlike the IPv4 number above, so
// the 1 of ::1 is the last byte.
constexpr Bytes kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr Bytes kIpv6Any = {};

// Builds the 16 address bytes from the eight groups as they read in the text. Each group is split
// by shifting, high byte first, so the result doesn't depend on the machine's byte order: 0xfe80
// as g0 gives bytes[0] = 0xfe and bytes[1] = 0x80.
Bytes Groups(std::uint16_t g0, std::uint16_t g1, std::uint16_t g2, std::uint16_t g3,
             std::uint16_t g4, std::uint16_t g5, std::uint16_t g6, std::uint16_t g7) {
    const std::uint16_t groups[8] = {g0, g1, g2, g3, g4, g5, g6, g7};
    Bytes bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
    }
    return bytes;
}

class Ipv6Test : public ::testing::Test {
protected:
    // Runs after the test body has returned and its local sockets are destroyed, also when an
    // ASSERT ended the body early. A count above 0 therefore means that a socket or a lookup kept
    // its use of the network.
    void TearDown() override { EXPECT_EQ(korvane::detail::NetworkUseCount(), 0); }
};

TEST(IpEndpointTest, IpFourConstructorAndDefaultAreUnchanged) {
    const IpEndpoint any;
    EXPECT_EQ(any.address, kAnyAddress);
    EXPECT_EQ(any.port, kAnyPort);
    EXPECT_EQ(any.family, IpFamily::kIpv4);
    const IpEndpoint loopback(kLoopback, 8000);
    EXPECT_EQ(loopback.address, kLoopback);
    EXPECT_EQ(loopback.port, 8000);
    EXPECT_FALSE(loopback.IsIpv6());
    const IpEndpoint six = IpEndpoint::Ipv6(kIpv6Loopback, 9000, 3);
    EXPECT_TRUE(six.IsIpv6());
    // The unused IPv4 field of an IPv6 endpoint is 0, not kAnyAddress, so code must ask for the
    // family before it reads address.
    EXPECT_EQ(six.address, 0u);
    EXPECT_EQ(six.port, 9000);
    EXPECT_EQ(six.scopeId, 3u);
}

// == looks at what the family uses: family, port, and the IPv4 address or the IPv6 bytes
// and scope; fields the family does not use are ignored.
TEST(IpEndpointTest, EqualityComparesFamilyAddressScopeAndPort) {
    const IpEndpoint six = IpEndpoint::Ipv6(kIpv6Loopback, 9000);
    // The stray values are written straight into the fields, which leaves the family as it was.
    // Equality that compared whole objects, byte by byte, would fail on these two endpoints.
    IpEndpoint fourWithStrayBytes(kLoopback, 9000);
    fourWithStrayBytes.address6 = kIpv6Loopback;
    fourWithStrayBytes.scopeId = 7;
    IpEndpoint sixWithStrayAddress = six;
    sixWithStrayAddress.address = kLoopback;
    struct Case {
        const char* name;
        IpEndpoint a;
        IpEndpoint b;
        bool equal;
    };
    const Case cases[] = {
        {"same ipv6", six, IpEndpoint::Ipv6(kIpv6Loopback, 9000), true},
        {"other port", six, IpEndpoint::Ipv6(kIpv6Loopback, 9001), false},
        {"other scope", six, IpEndpoint::Ipv6(kIpv6Loopback, 9000, 1), false},
        {"other bytes", six, IpEndpoint::Ipv6(kIpv6Any, 9000), false},
        {"ipv4 against ipv6 of the same port", IpEndpoint(0, 9000),
         IpEndpoint::Ipv6(kIpv6Any, 9000), false},
        {"ipv4 ignores the ipv6 fields", IpEndpoint(kLoopback, 9000), fourWithStrayBytes, true},
        {"ipv6 ignores the ipv4 field", six, sixWithStrayAddress, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both operators are called for each pair, so a change to one that isn't made to the other
        // shows up here.
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

// Each endpoint's text, and the endpoint read back from it.
TEST(EndpointTextTest, RoundTripsInBothFamilies) {
    struct Case {
        IpEndpoint endpoint;
        const char* text;
    };
    // "*" stands for kAnyAddress and for kAnyPort, while address 0 and port 0 are written as
    // numbers, so all four stay distinct when read back. IPv6 has no "*" address: all zeros is
    // "::". A scope follows "%" only when it isn't 0. Of the mapped address, the last two groups
    // 0x7f00 and 1 are the bytes 7f 00 00 01, written as 127.0.0.1.
    const Case cases[] = {
        {IpEndpoint(kLoopback, 8000), "127.0.0.1:8000"},
        {IpEndpoint(0, 0), "0.0.0.0:0"},
        {IpEndpoint(0xFFFFFFFE, 65535), "255.255.255.254:65535"},
        {IpEndpoint(kAnyAddress, 8000), "*:8000"},
        {IpEndpoint(kLoopback, kAnyPort), "127.0.0.1:*"},
        {IpEndpoint(), "*:*"},
        {IpEndpoint::Ipv6(kIpv6Loopback, 9000), "[::1]:9000"},
        {IpEndpoint::Ipv6(kIpv6Any, kAnyPort), "[::]:*"},
        {IpEndpoint::Ipv6(Groups(0xfe80, 0, 0, 0, 0, 0, 0, 1), 9000, 4242), "[fe80::1%4242]:9000"},
        {IpEndpoint::Ipv6(Groups(0x2001, 0xdb8, 0, 0, 1, 0, 0, 1), 1), "[2001:db8::1:0:0:1]:1"},
        // Equal runs of zeros: the first is compressed; a single zero group never is.
        {IpEndpoint::Ipv6(Groups(1, 0, 0, 2, 0, 0, 3, 4), 1), "[1::2:0:0:3:4]:1"},
        {IpEndpoint::Ipv6(Groups(1, 0, 2, 3, 4, 5, 6, 7), 1), "[1:0:2:3:4:5:6:7]:1"},
        {IpEndpoint::Ipv6(Groups(1, 2, 3, 4, 5, 6, 7, 0), 1), "[1:2:3:4:5:6:7:0]:1"},
        {IpEndpoint::Ipv6(Groups(1, 2, 3, 4, 5, 6, 0, 0), 1), "[1:2:3:4:5:6::]:1"},
        {IpEndpoint::Ipv6(Groups(0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xabcd),
                          1),
         "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:abcd]:1"},
        {IpEndpoint::Ipv6(Groups(0, 0, 0, 0, 0, 0xffff, 0x7f00, 1), 80), "[::ffff:127.0.0.1]:80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(EndpointToText(c.endpoint), c.text);
        const auto back = EndpointFromText(c.text);
        // An ASSERT, because reading *back below needs a value.
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.endpoint);
        EXPECT_EQ(back->family, c.endpoint.family);
    }
}

// Other spellings of the same endpoints are read, and written in the one form.
TEST(EndpointTextTest, ReadsOtherSpellingsOfAnAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"[0:0:0:0:0:0:0:1]:9000", "[::1]:9000"},
        {"[2001:0DB8:0000::0001]:7", "[2001:db8::1]:7"},
        {"[::FFFF:7F00:1]:80", "[::ffff:127.0.0.1]:80"},
        {"[::1.2.3.4]:5", "[::102:304]:5"},
        {"[1:2:3:4:5:6:1.2.3.4]:5", "[1:2:3:4:5:6:102:304]:5"},
        {"[::%0]:1", "[::]:1"},
    };
    for (const auto& [input, written] : cases) {
        SCOPED_TRACE(input);
        const auto endpoint = EndpointFromText(input);
        ASSERT_TRUE(endpoint.has_value());
        EXPECT_EQ(EndpointToText(*endpoint), written);
    }
}

TEST(EndpointTextTest, RefusesMalformedText) {
    // An IPv6 address needs its brackets, and "::" may appear once and must stand for at least one
    // group: 1:2:3:4::5:6:7:8 already has eight. A dotted tail counts as two groups, so seven
    // groups before it make nine. The scope is a 32-bit number, and 4294967296 is one past its
    // end.
    const char* const cases[] = {
        "",
        "127.0.0.1",
        "127.0.0.1:",
        "127.0.0.1:65536",
        "127.0.0.1:-1",
        "127.0.0.1:08000",
        "127.0.0.1:80x",
        "127.0.0.1:80:90",
        " 127.0.0.1:80",
        "256.0.0.1:80",
        "1.2.3:80",
        "1.2.3.4.5:80",
        "01.2.3.4:80",
        "1..3.4:80",
        "255.255.255.255:80",  // kAnyAddress's value
        "127.0.0.1%1:80",
        "localhost:80",
        "::1:9000",
        "[::1]",
        "[::1]:",
        "[::1]9000",
        "[::1:9000",
        "[::1]:9000 ",
        "[127.0.0.1]:80",
        "[*]:80",
        "[]:80",
        "[:1]:80",
        "[1:]:80",
        "[:::]:80",
        "[1::2::3]:80",
        "[1:2:3:4:5:6:7]:80",
        "[1:2:3:4:5:6:7:8:9]:80",
        "[1:2:3:4::5:6:7:8]:80",
        "[12345::]:80",
        "[::g]:80",
        "[::1.2.3]:80",
        "[::1.2.3.4:5]:80",
        "[1:2:3:4:5:6:7:1.2.3.4]:80",
        "[::1%]:80",
        "[::1%no-such-interface]:80",
        "[::1%4294967296]:80",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(EndpointFromText(text).has_value());
    }
}

TEST(EndpointTextTest, WritesNothingIntoTooSmallABuffer) {
    // Every part has its greatest length: 39 characters of address, 10 of scope, 5 of port and 4
    // of punctuation make 58. With the terminating zero, kEndpointTextCapacity must be at least
    // 59, and a longer text form would need it raised.
    const IpEndpoint longest = IpEndpoint::Ipv6(
        Groups(0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff), 65535, 4294967295u);
    char buffer[kEndpointTextCapacity];
    const std::size_t length = EndpointToText(longest, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, length),
              "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535");
    // The capacity includes the terminating zero, so a buffer of just the text's length is one too
    // small. The result is then 0 and an empty string, never a cut-off endpoint that could be read
    // as another one.
    EXPECT_EQ(EndpointToText(longest, buffer, length), 0u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(EndpointToText(IpEndpoint(kLoopback, 1), buffer, 12), 11u);
    EXPECT_EQ(EndpointToText(IpEndpoint(kLoopback, 1), buffer, 11), 0u);
}

// AddressFromText takes the bare address, so brackets and ports, which the endpoint text needs,
// are refused here. The port of the result is kAnyPort, which makes "*" equal to a default
// IpEndpoint.
TEST_F(Ipv6Test, AddressAloneForTheTools) {
    EXPECT_EQ(AddressFromText("::1"), IpEndpoint::Ipv6(kIpv6Loopback, kAnyPort));
    EXPECT_EQ(AddressFromText("127.0.0.1"), IpEndpoint(kLoopback, kAnyPort));
    EXPECT_EQ(AddressFromText("*"), IpEndpoint());
    EXPECT_FALSE(AddressFromText("[::1]").has_value());
    EXPECT_FALSE(AddressFromText("127.0.0.1:80").has_value());
}

// Both directions over ::1, unconnected and connected, with the sender's endpoint reported
// as IPv6, and the local endpoint as the system chose it.
TEST_F(Ipv6Test, SocketsSendAndReceiveOverIpv6Loopback) {
    UdpSocket receiver(IpFamily::kIpv6);
    EXPECT_EQ(receiver.Family(), IpFamily::kIpv6);
    // With kAnyPort the system picks a free port, so tests running side by side don't collide. The
    // port is known only after the bind, from LocalEndpoint.
    receiver.Bind(IpEndpoint::Ipv6(kIpv6Loopback, kAnyPort));
    const IpEndpoint receiverEndpoint = receiver.LocalEndpoint();
    ASSERT_TRUE(receiverEndpoint.IsIpv6());
    EXPECT_EQ(receiverEndpoint.address6, kIpv6Loopback);
    EXPECT_NE(receiverEndpoint.port, 0);

    UdpSocket sender(IpFamily::kIpv6);
    sender.Bind(IpEndpoint::Ipv6(kIpv6Loopback, kAnyPort));
    Send(sender, receiverEndpoint, "to ::1");
    // The transmit socket is given no family; it takes that of the endpoint it connects to.
    UdpTransmitSocket connected(receiverEndpoint);
    EXPECT_EQ(connected.Family(), IpFamily::kIpv6);
    connected.Send("connected", 9);

    // Both datagrams were sent before anything is read; the receiver was bound first, so they wait
    // in its buffer in the order they were sent.
    const std::vector<Arrival> got = ReceiveWithin(receiver, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, "to ::1");
    EXPECT_EQ(got[0].from, sender.LocalEndpoint());
    EXPECT_EQ(got[1].data, "connected");
    // Only the family is compared, because the connected socket was bound to no endpoint the test
    // knows.
    EXPECT_TRUE(got[1].from.IsIpv6());

    // The answer goes back to the endpoint the datagram came from.
    Send(receiver, got[0].from, "answer");
    const std::vector<Arrival> answer = ReceiveWithin(sender, 1);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].data, "answer");
    EXPECT_EQ(answer[0].from, receiverEndpoint);
}

// A dual-stack socket on :: serves an IPv4 and an IPv6 peer; the IPv4 peer is reported as
// the IPv4 endpoint it is (never ::ffff:127.0.0.1), so that it equals the peer's own
// LocalEndpoint and answers reach it. Read one datagram per call and in batches.
TEST_F(Ipv6Test, DualStackSocketServesBothFamilies) {
    for (const std::int32_t batch : {1, 8}) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        UdpSocket hub(IpFamily::kIpv6);
        // Must come before Bind: on a bound socket SetDualStack throws.
        hub.SetDualStack(true);
        hub.Bind(IpEndpoint::Ipv6(kIpv6Any, kAnyPort));
        const std::int32_t port = hub.LocalEndpoint().port;

        UdpSocket four;
        four.Bind(IpEndpoint(kLoopback, kAnyPort));
        UdpSocket six(IpFamily::kIpv6);
        six.Bind(IpEndpoint::Ipv6(kIpv6Loopback, kAnyPort));
        Send(four, IpEndpoint(kLoopback, port), "from four");
        Send(six, IpEndpoint::Ipv6(kIpv6Loopback, port), "from six");

        const std::vector<Arrival> got = ReceiveWithin(hub, 2, batch);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].data, "from four");
        EXPECT_EQ(got[0].from, four.LocalEndpoint());
        EXPECT_FALSE(got[0].from.IsIpv6());
        EXPECT_EQ(EndpointToText(got[0].from), EndpointToText(four.LocalEndpoint()));
        EXPECT_EQ(got[1].data, "from six");
        EXPECT_EQ(got[1].from, six.LocalEndpoint());

        for (const Arrival& arrival : got) {
            // The hub is an IPv6 socket, yet it is handed a plain IPv4 endpoint for the first
            // answer. That works only with dual stack on; without it the same send fails, as the
            // next test shows.
            Send(hub, arrival.from, "answer " + arrival.data);
        }
        const std::vector<Arrival> toFour = ReceiveWithin(four, 1);
        ASSERT_EQ(toFour.size(), 1u);
        EXPECT_EQ(toFour[0].data, "answer from four");
        EXPECT_EQ(toFour[0].from, IpEndpoint(kLoopback, port));
        const std::vector<Arrival> toSix = ReceiveWithin(six, 1);
        ASSERT_EQ(toSix.size(), 1u);
        EXPECT_EQ(toSix[0].data, "answer from six");
    }
}

// An IPv6 socket is IPv6 only unless told: an IPv4 socket can take the same port beside it,
// it gets the IPv4 datagrams, and the IPv6 socket cannot send to an IPv4 endpoint.
TEST_F(Ipv6Test, IpSixSocketIsIpSixOnlyByDefault) {
    UdpSocket six(IpFamily::kIpv6);
    six.Bind(IpEndpoint::Ipv6(kIpv6Any, kAnyPort));
    const std::int32_t port = six.LocalEndpoint().port;
    UdpSocket four;
    // If the IPv6 socket also held the IPv4 side of the port, the two would compete for it and the
    // datagram below might not reach this socket.
    EXPECT_EQ(ThrownText([&] { four.Bind(IpEndpoint(kAnyAddress, port)); }), kNothingThrown);

    // Never bound by the test: the system gives it a port at its first send.
    UdpSocket peer;
    Send(peer, IpEndpoint(kLoopback, port), "ipv4");
    const std::vector<Arrival> got = ReceiveWithin(four, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "ipv4");

    try {
        Send(six, IpEndpoint(kLoopback, port), "x");
        ADD_FAILURE() << "an IPv6-only socket sent to an IPv4 endpoint";
    } catch (const NetworkException& error) {
        EXPECT_STREQ(error.what(), "unable to send udp packet to endpoint\n");
        // This is reported as a failed send, with an error code and the destination, and not as
        // the std::logic_error that the misuse cases below expect.
        EXPECT_TRUE(error.Code());
        EXPECT_EQ(error.Endpoint(), IpEndpoint(kLoopback, port));
    }
}

TEST_F(Ipv6Test, MisuseAcrossFamiliesIsRefused) {
    const IpEndpoint sixLoopback = IpEndpoint::Ipv6(kIpv6Loopback, 9000);
    // An address whose first byte is 0xff is an IPv6 multicast group, so the joins below fail for
    // the socket's family and not for a bad group.
    const IpEndpoint group = IpEndpoint::Ipv6(Groups(0xff12, 0, 0, 0, 0, 0, 0x4b, 1), kAnyPort);
    UdpSocket four;
    UdpSocket six(IpFamily::kIpv6);
    const char* const wrongFamily = "ipv6 endpoint on an ipv4 udp socket\n";
    const char* const badMulticast = "ipv6 multicast needs an ipv6 group and socket\n";
    struct Case {
        const char* name;
        // The calls capture the sockets by reference and run only in the loop below, so the
        // sockets are declared before the table. The connect case makes a socket of its own, so
        // that four stays unconnected for the cases after it.
        std::function<void()> call;
        std::string text;
    };
    const Case cases[] = {
        {"bind ipv4 to ipv6", [&] { four.Bind(sixLoopback); }, wrongFamily},
        {"connect ipv4 to ipv6",
         [&] {
             UdpSocket s;
             s.Connect(sixLoopback);
         },
         wrongFamily},
        {"send ipv4 to ipv6", [&] { four.SendTo(sixLoopback, "x", 1); }, wrongFamily},
        {"send to ::", [&] { six.SendTo(IpEndpoint::Ipv6(kIpv6Any, 9000), "x", 1); },
         "udp destination must name an address and a port of 1 to 65535\n"},
        {"send to port 0", [&] { six.SendTo(IpEndpoint::Ipv6(kIpv6Loopback, 0), "x", 1); },
         "udp destination must name an address and a port of 1 to 65535\n"},
        {"broadcast on ipv6", [&] { six.SendBroadcast(9000, "x", 1); },
         "udp broadcast needs an ipv4 socket\n"},
        {"dual stack on ipv4", [&] { four.SetDualStack(true); },
         "udp dual stack needs an ipv6 socket\n"},
        {"ipv6 join on ipv4", [&] { four.JoinMulticastGroup(group, 0); }, badMulticast},
        {"ipv4 group on ipv6 join", [&] { six.JoinMulticastGroup(IpEndpoint(0xEFFF4D16, 0), 0); },
         badMulticast},
        {"ipv6 leave on ipv4", [&] { four.LeaveMulticastGroup(group, 0); }, badMulticast},
        {"interface index on ipv4", [&] { four.SetMulticastInterfaceIndex(1); },
         "ipv6 multicast interface needs an ipv6 socket\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only a std::logic_error counts: these calls are wrong by their arguments or the socket's
        // family, whatever the network's state.
        EXPECT_EQ(ThrownText<std::logic_error>(c.call), c.text);
    }
    // Bound only now, since the cases above share this socket and the check below needs one that
    // is already bound.
    six.Bind(IpEndpoint::Ipv6(kIpv6Loopback, kAnyPort));
    EXPECT_EQ(ThrownText<std::logic_error>([&] { six.SetDualStack(true); }),
              "udp dual stack must be set before bind\n");
}

// A mapped IPv6 endpoint names its IPv4 address on an IPv4 socket too.
TEST_F(Ipv6Test, MappedEndpointReachesAnIpFourSocket) {
    UdpSocket receiver;
    receiver.Bind(IpEndpoint(kLoopback, kAnyPort));
    const std::int32_t port = receiver.LocalEndpoint().port;
    UdpSocket sender;
    // The groups spell ::ffff:127.0.0.1. An IPv4 socket refuses other IPv6 endpoints, such as ::1
    // in the misuse cases, so the mapped form has to be recognised before the family is checked.
    Send(sender, IpEndpoint::Ipv6(Groups(0, 0, 0, 0, 0, 0xffff, 0x7f00, 1), port), "mapped");
    const std::vector<Arrival> got = ReceiveWithin(receiver, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "mapped");
}

// The calls of IPv6 multicast on a socket that sends none: hops and loopback are the IPv6
// options, membership is taken and given back. Delivery is tested in a network namespace
// of its own (tests/ip/posix/NamespaceTests.cpp).
TEST_F(Ipv6Test, MulticastOptionsOfAnIpSixSocket) {
    UdpSocket six(IpFamily::kIpv6);
    // 0 and 255 are the two ends of the hop limit's range, which is one byte in the IPv6 header.
    EXPECT_EQ(ThrownText([&] { six.SetMulticastTtl(0); }), kNothingThrown);
    EXPECT_EQ(ThrownText([&] { six.SetMulticastTtl(255); }), kNothingThrown);
    EXPECT_EQ(ThrownText([&] { six.SetMulticastLoopback(false); }), kNothingThrown);
    // Index 0 names no interface and leaves the choice to the system, so it must be accepted,
    // unlike the unknown index at the end.
    EXPECT_EQ(ThrownText([&] { six.SetMulticastInterfaceIndex(0); }), kNothingThrown);
    // Membership on the loopback interface (index 1 on Linux and Windows), where no datagram
    // leaves the machine; a group not joined cannot be left.
    const IpEndpoint group = IpEndpoint::Ipv6(Groups(0xff12, 0, 0, 0, 0, 0, 0x4b, 3), kAnyPort);
    six.Bind(IpEndpoint::Ipv6(kIpv6Any, kAnyPort));
    EXPECT_EQ(ThrownText([&] { six.JoinMulticastGroup(group, 1); }), kNothingThrown);
    EXPECT_EQ(ThrownText([&] { six.LeaveMulticastGroup(group, 1); }), kNothingThrown);
    // The first leave gave the membership back, so this second one has to fail and name the group
    // in its error.
    try {
        six.LeaveMulticastGroup(group, 1);
        ADD_FAILURE() << "a group not joined was left";
    } catch (const NetworkException& error) {
        EXPECT_STREQ(error.what(), "unable to leave multicast group\n");
        EXPECT_TRUE(error.Code());
        EXPECT_EQ(error.Endpoint(), group);
    }
    const std::uint32_t noSuchInterface = 0x7FFFFFF0;
    try {
        six.SetMulticastInterfaceIndex(noSuchInterface);
        ADD_FAILURE() << "an interface index that no interface has was taken";
    } catch (const NetworkException& error) {
        EXPECT_STREQ(error.what(), "unable to set multicast interface\n");
        EXPECT_TRUE(error.Code());
    }
}

TEST_F(Ipv6Test, LookupReturnsEveryAddressOrSaysItFoundNone) {
    EXPECT_EQ(LookupHost("127.0.0.1", 8000), std::vector<IpEndpoint>{IpEndpoint(kLoopback, 8000)});
    EXPECT_EQ(LookupHost("::1", 9000),
              std::vector<IpEndpoint>{IpEndpoint::Ipv6(kIpv6Loopback, 9000)});
    EXPECT_EQ(LookupHost("0.0.0.0"), std::vector<IpEndpoint>{IpEndpoint(0, kAnyPort)});
    for (const char* name : {"no-such-host.invalid", "", "256.1.1.1"}) {
        SCOPED_TRACE(name);
        try {
            LookupHost(name, 9000);
            ADD_FAILURE() << "resolved";
        } catch (const NetworkException& error) {
            EXPECT_STREQ(error.what(), "unable to resolve host\n");
            EXPECT_TRUE(error.Code());
            EXPECT_FALSE(error.Code().message().empty());
            // No address was found, so the error holds a default endpoint, without the port that
            // was asked for.
            EXPECT_EQ(error.Endpoint(), IpEndpoint());
        }
    }
    // A null name is reported like a name that doesn't resolve.
    EXPECT_EQ(ThrownText([] { LookupHost(nullptr); }), "unable to resolve host\n");
    // The lookup of old is kept: the first IPv4 address, 0 for none.
    EXPECT_EQ(LookupHostAddress("::1"), 0u);
}

}  // namespace
