// What needs a network and a mount namespace of its own (tests/ip/posix/in_namespace.sh
// makes them and runs this program inside): IPv6 multicast on a veth pair made here, since
// IPv6 multicast is not delivered on lo and outside a namespace would follow the machine's
// routes; and names resolved through a private /etc/hosts bind-mounted over the real one.
// Outside such namespaces every test skips, so that it never changes the machine.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ip/EndpointText.h"
#include "ip/HostLookup.h"
#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "tests/support/DatagramArrivals.h"

using korvane_test::Arrival;
using korvane_test::ReceiveWithin;
using korvane_test::Send;

namespace {

using Bytes = std::array<std::uint8_t, 16>;
constexpr Bytes kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr Bytes kIpv6Any = {};
// ff12::4b:1, a transient group of link-local scope.
constexpr Bytes kGroup = {0xff, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4b, 0, 1};
constexpr std::uint32_t kLoopback = 0x7F000001;
// fd00::4b:1: the resolver's files backend answers an IPv4 lookup of a name of ::1 with
// 127.0.0.1, so the IPv6-only name has an address of its own.
constexpr Bytes kUniqueLocal = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4b, 0, 1};

// Whether this process's namespace of kind ("net", "mnt") is not the one that
// in_namespace.sh started from, which it names in KORVANE_OUTER_NET and KORVANE_OUTER_MNT.
bool OwnNamespace(const char* kind) {
    const char* const outer =
        std::getenv(std::string(kind) == "net" ? "KORVANE_OUTER_NET" : "KORVANE_OUTER_MNT");
    char own[64] = {};
    const std::string link = std::string("/proc/self/ns/") + kind;
    const ssize_t length = readlink(link.c_str(), own, sizeof own - 1);
    return outer != nullptr && outer[0] != '\0' && length > 0 && std::string(own) != outer;
}

bool RunShell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// The veth pair kv0 and kv1, both up with multicast on, once duplicate address detection has
// finished for their link-local addresses (a tentative address cannot send).
class VethTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!OwnNamespace("net")) {
            return;
        }
        ready_ = RunShell(
            "ip link set lo up && ip link add kv0 type veth peer name kv1 && "
            "ip link set kv0 multicast on up && ip link set kv1 multicast on up");
        for (int wait = 0; ready_ && wait < 200; ++wait) {
            // Both link-local addresses present and none tentative any more.
            if (RunShell("[ \"$(ip -6 addr show scope link | grep -c 'inet6 fe80')\" -ge 2 ] && "
                         "[ -z \"$(ip -6 addr show tentative)\" ]")) {
                kv0_ = LookupInterfaceIndex("kv0");
                kv1_ = LookupInterfaceIndex("kv1");
                return;
            }
            usleep(50000);
        }
        ready_ = false;
    }

    void SetUp() override {
        if (!OwnNamespace("net")) {
            GTEST_SKIP() << "not in a network namespace of its own (run by in_namespace.sh)";
        }
        ASSERT_TRUE(ready_) << "the veth pair did not come up, or its addresses stayed tentative";
        ASSERT_NE(kv0_, 0u);
        ASSERT_NE(kv1_, 0u);
    }

    static inline bool ready_ = false;
    static inline std::uint32_t kv0_ = 0;
    static inline std::uint32_t kv1_ = 0;
};

// A datagram sent to the group out of kv0 reaches the member on kv1, from kv0's link-local
// address with kv1 as its scope; once the member has left, the next one does not (a unicast
// marker sent after it comes first).
TEST_F(VethTest, MulticastCrossesTheLinkToAMemberUntilItLeaves) {
    UdpSocket member(IpFamily::kIpv6);
    member.Bind(IpEndpoint::Ipv6(kIpv6Any, kAnyPort));
    const std::int32_t port = member.LocalEndpoint().port;
    member.JoinMulticastGroup(IpEndpoint::Ipv6(kGroup, kAnyPort), kv1_);

    UdpSocket sender(IpFamily::kIpv6);
    sender.SetMulticastInterfaceIndex(kv0_);
    sender.SetMulticastTtl(1);
    sender.SetMulticastLoopback(false);
    Send(sender, IpEndpoint::Ipv6(kGroup, port), "to the group");
    std::vector<Arrival> got = ReceiveWithin(member, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "to the group");
    ASSERT_TRUE(got[0].from.IsIpv6());
    EXPECT_EQ(got[0].from.address6[0], 0xfe);
    EXPECT_EQ(got[0].from.address6[1] & 0xC0, 0x80);
    EXPECT_EQ(got[0].from.scopeId, kv1_) << EndpointToText(got[0].from);
    EXPECT_EQ(got[0].from.port, sender.LocalEndpoint().port);

    member.LeaveMulticastGroup(IpEndpoint::Ipv6(kGroup, kAnyPort), kv1_);
    Send(sender, IpEndpoint::Ipv6(kGroup, port), "after leaving");
    Send(sender, IpEndpoint::Ipv6(kIpv6Loopback, port), "marker");
    got = ReceiveWithin(member, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "marker");
}

// Two sockets share a port, each a member of its own group: each gets its own group's
// datagrams and not the other's, though the machine is a member of both on that port. Each
// group gets two datagrams, one after the other; a socket that took the other group's too
// would find one of them second in its queue.
TEST_F(VethTest, EachSocketGetsOnlyTheGroupsItJoined) {
    Bytes other = kGroup;
    other[15] = 2;
    UdpSocket first(IpFamily::kIpv6);
    UdpSocket second(IpFamily::kIpv6);
    first.SetAddressReuse(true);
    second.SetAddressReuse(true);
    first.Bind(IpEndpoint::Ipv6(kIpv6Any, kAnyPort));
    const std::int32_t port = first.LocalEndpoint().port;
    second.Bind(IpEndpoint::Ipv6(kIpv6Any, port));
    first.JoinMulticastGroup(IpEndpoint::Ipv6(kGroup, kAnyPort), kv1_);
    second.JoinMulticastGroup(IpEndpoint::Ipv6(other, kAnyPort), kv1_);

    UdpSocket sender(IpFamily::kIpv6);
    sender.SetMulticastInterfaceIndex(kv0_);
    sender.SetMulticastLoopback(false);
    for (const char* round : {"1", "2"}) {
        Send(sender, IpEndpoint::Ipv6(kGroup, port), std::string("first group ") + round);
        Send(sender, IpEndpoint::Ipv6(other, port), std::string("second group ") + round);
    }
    for (UdpSocket* socket : {&first, &second}) {
        const std::string group = socket == &first ? "first group " : "second group ";
        const std::vector<Arrival> got = ReceiveWithin(*socket, 2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].data, group + "1");
        EXPECT_EQ(got[1].data, group + "2");
    }
}

// A member on the sending interface gets this machine's copy only while the sender's
// loopback is on.
TEST_F(VethTest, MulticastLoopbackDecidesTheLocalCopy) {
    UdpSocket member(IpFamily::kIpv6);
    member.Bind(IpEndpoint::Ipv6(kIpv6Any, kAnyPort));
    const std::int32_t port = member.LocalEndpoint().port;
    member.JoinMulticastGroup(IpEndpoint::Ipv6(kGroup, kAnyPort), kv0_);

    UdpSocket sender(IpFamily::kIpv6);
    sender.SetMulticastInterfaceIndex(kv0_);
    sender.SetMulticastTtl(1);
    sender.SetMulticastLoopback(false);
    Send(sender, IpEndpoint::Ipv6(kGroup, port), "quiet");
    sender.SetMulticastLoopback(true);
    Send(sender, IpEndpoint::Ipv6(kGroup, port), "loud");
    const std::vector<Arrival> got = ReceiveWithin(member, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "loud");
}

// The hop limit set is the one the datagrams carry, read on the far side by a plain
// socket that asks for it. (Linux puts a hop limit of 0 on the link too.)
TEST_F(VethTest, MulticastHopLimitIsTheOneSet) {
    const int member = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(member, 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ASSERT_EQ(bind(member, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    socklen_t size = sizeof any;
    ASSERT_EQ(getsockname(member, reinterpret_cast<sockaddr*>(&any), &size), 0);
    const std::int32_t port = ntohs(any.sin6_port);
    ipv6_mreq membership{};
    std::memcpy(&membership.ipv6mr_multiaddr, kGroup.data(), 16);
    membership.ipv6mr_interface = kv1_;
    const int on = 1;
    ASSERT_EQ(setsockopt(member, IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof membership), 0);
    ASSERT_EQ(setsockopt(member, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on), 0);

    UdpSocket sender(IpFamily::kIpv6);
    sender.SetMulticastInterfaceIndex(kv0_);
    sender.SetMulticastLoopback(false);
    for (const int hops : {0, 7, 255}) {
        SCOPED_TRACE(hops);
        sender.SetMulticastTtl(hops);
        Send(sender, IpEndpoint::Ipv6(kGroup, port), "x");
        pollfd ready{member, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 5000), 1);
        char data[16];
        iovec part{data, sizeof data};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ASSERT_EQ(recvmsg(member, &message, 0), 1);
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        ASSERT_NE(header, nullptr);
        ASSERT_EQ(header->cmsg_type, IPV6_HOPLIMIT);
        int carried = -1;
        std::memcpy(&carried, CMSG_DATA(header), sizeof carried);
        EXPECT_EQ(carried, hops);
    }
    close(member);
}

// Names of either family through a private /etc/hosts: the lookup finds every address, the
// old lookup keeps to IPv4, and datagrams go both ways to what the names resolve to.
class HostsFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!OwnNamespace("mnt") || !OwnNamespace("net") || !RunShell("ip link set lo up")) {
            return;
        }
        char path[] = "/tmp/korvane-hosts-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) {
            return;
        }
        close(fd);
        std::ofstream(path) << "127.0.0.1 localhost\n"
                               "fd00::4b:1 korvane-six.test\n"
                               "127.0.0.1 korvane-dual.test\n"
                               "::1 korvane-dual.test\n";
        mounted_ = mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
        unlink(path);  // the mount keeps the file
    }

    void SetUp() override {
        if (!OwnNamespace("mnt") || !OwnNamespace("net")) {
            GTEST_SKIP() << "not in mount and network namespaces of their own (run by "
                            "in_namespace.sh)";
        }
        ASSERT_TRUE(mounted_) << "could not bind-mount the private /etc/hosts";
    }

    static inline bool mounted_ = false;
};

TEST_F(HostsFileTest, NamesResolveToEveryAddressOfEitherFamily) {
    EXPECT_EQ(LookupHost("korvane-six.test", 9000),
              std::vector<IpEndpoint>{IpEndpoint::Ipv6(kUniqueLocal, 9000)});
    std::vector<IpEndpoint> dual = LookupHost("korvane-dual.test", 9000);
    ASSERT_EQ(dual.size(), 2u);
    std::sort(dual.begin(), dual.end(),
              [](const IpEndpoint& a, const IpEndpoint& b) { return a.IsIpv6() < b.IsIpv6(); });
    EXPECT_EQ(dual[0], IpEndpoint(kLoopback, 9000));
    EXPECT_EQ(dual[1], IpEndpoint::Ipv6(kIpv6Loopback, 9000));
    EXPECT_EQ(LookupHostAddress("korvane-six.test"), 0u);
    EXPECT_EQ(LookupHostAddress("korvane-dual.test"), kLoopback);
}

TEST_F(HostsFileTest, DatagramsGoBothWaysToResolvedAddresses) {
    UdpSocket six(IpFamily::kIpv6);
    six.SetDualStack(true);
    six.Bind(IpEndpoint::Ipv6(kIpv6Any, kAnyPort));
    UdpSocket four;
    four.Bind(IpEndpoint(kLoopback, kAnyPort));

    // To the dual-stack socket by each of the name's addresses, from an IPv4 and an IPv6
    // socket; and back to each sender.
    for (const IpEndpoint& to : LookupHost("korvane-dual.test", six.LocalEndpoint().port)) {
        UdpSocket from(to.family);
        from.Bind(to.IsIpv6() ? IpEndpoint::Ipv6(kIpv6Loopback, kAnyPort)
                              : IpEndpoint(kLoopback, kAnyPort));
        Send(from, to, "to " + EndpointToText(to));
        const std::vector<Arrival> got = ReceiveWithin(six, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data, "to " + EndpointToText(to));
        EXPECT_EQ(got[0].from.family, to.family);
        Send(six, got[0].from, "back");
        const std::vector<Arrival> back = ReceiveWithin(from, 1);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].data, "back");
    }
    // An IPv6 name from an IPv4 socket: the family check, not a datagram to 0.0.0.0.
    const IpEndpoint sixOnly = LookupHost("korvane-six.test", four.LocalEndpoint().port).front();
    EXPECT_THROW(Send(four, sixOnly, "x"), std::invalid_argument);
}

}  // namespace
