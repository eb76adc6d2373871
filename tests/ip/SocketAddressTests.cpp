/*
 * Checks how an IpEndpoint is turned into the socket address structures the system uses and back
 * again. The first group copies a sockaddr_in into plain byte arrays and compares them with
 * literal bytes, so the expectations hold whatever the host's byte order is. The second group
 * writes an endpoint in the form a socket of a given family takes, then hands the filled storage
 * and the returned size to ToIpEndpoint. The last test keeps the storage but changes the size or
 * the family, and expects the default endpoint.
 */
#include "ip/detail/SocketAddress.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace korvane::detail;

namespace {

struct SocketAddressBytes {
    unsigned char port[2];
    unsigned char address[4];
    unsigned char zero[8];
};

// The fields are copied out by offset so that they are seen as they lie in memory. Read as an
// integer on a little-endian host, the port bytes 1F 40 of port 8000 would show up as 0x401F.
SocketAddressBytes BytesOf(const sockaddr_in& socketAddress) {
    unsigned char raw[sizeof socketAddress];
    std::memcpy(raw, &socketAddress, sizeof raw);
    SocketAddressBytes bytes;
    std::memcpy(bytes.port, raw + offsetof(sockaddr_in, sin_port), 2);
    std::memcpy(bytes.address, raw + offsetof(sockaddr_in, sin_addr), 4);
    std::memcpy(bytes.zero, raw + offsetof(sockaddr_in, sin_zero), 8);
    return bytes;
}

TEST(ToSocketAddressTest, IsTheSixteenByteIpv4Address) {
    EXPECT_EQ(sizeof(sockaddr_in), 16u);
    EXPECT_EQ(ToSocketAddress(IpEndpoint()).sin_family, AF_INET);
}

TEST(ToSocketAddressTest, BytesInNetworkOrder) {
    struct Case {
        const char* name;
        IpEndpoint endpoint;
        unsigned char port[2];
        unsigned char address[4];
    };
    // Endpoints take host-order numbers: 0x7F000001 must come out as 7F 00 00 01. In the last row
    // 0x12345 does not fit in 16 bits, so its top digit is dropped and 0x2345 gives the bytes 23
    // 45.
    const Case cases[] = {
        {"default endpoint: any address, any port", IpEndpoint(), {0, 0}, {0, 0, 0, 0}},
        {"127.0.0.1 port 8000", IpEndpoint(0x7F000001, 8000), {0x1F, 0x40}, {0x7F, 0, 0, 1}},
        {"any address, port 8000", IpEndpoint(kAnyAddress, 8000), {0x1F, 0x40}, {0, 0, 0, 0}},
        {"only the low 16 bits of the port",
         IpEndpoint(0x0A000002, 0x12345),
         {0x23, 0x45},
         {0x0A, 0, 0, 2}},
    };
    const unsigned char zero[8] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SocketAddressBytes bytes = BytesOf(ToSocketAddress(c.endpoint));
        // The bytes are printed as int because an unsigned char would be streamed as a character.
        EXPECT_EQ(std::memcmp(bytes.port, c.port, 2), 0)
            << int{bytes.port[0]} << " " << int{bytes.port[1]};
        EXPECT_EQ(std::memcmp(bytes.address, c.address, 4), 0);
        // The padding has to be written too; bytes left over from an uninitialised structure would
        // fail here.
        EXPECT_EQ(std::memcmp(bytes.zero, zero, 8), 0);
    }
}

}  // namespace

namespace {

using Bytes = std::array<std::uint8_t, 16>;

// Does not look at the family, so the caller must have seen AF_INET6 first.
Bytes Ipv6Bytes(const sockaddr_storage& storage) {
    sockaddr_in6 ipv6;
    std::memcpy(&ipv6, &storage, sizeof ipv6);
    Bytes bytes;
    std::memcpy(bytes.data(), &ipv6.sin6_addr, 16);
    return bytes;
}

// The form a socket of each family is given for an endpoint, and what is read back from it.
TEST(SocketAddressOfFamilyTest, EndpointsForEitherSocketFamily) {
    const Bytes loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x7F, 0, 0, 1};
    struct Case {
        const char* name;
        IpEndpoint endpoint;
        IpFamily socket;
        int family;     // of the socket address written; 0 for none
        Bytes address;  // IPv6 only
        std::uint16_t port;
        std::uint32_t scope;
        IpEndpoint readBack;
    };
    // Reading back does not always return the endpoint that went in. A mapped address comes back
    // as plain IPv4, while the default IPv4 endpoint becomes :: on an IPv6 socket and comes back
    // as an IPv6 endpoint.
    const Case cases[] = {
        {"ipv6 with scope", IpEndpoint::Ipv6(loopback6, 9000, 5), IpFamily::kIpv6, AF_INET6,
         loopback6, 9000, 5, IpEndpoint::Ipv6(loopback6, 9000, 5)},
        {"ipv4 on an ipv6 socket is mapped", IpEndpoint(0x7F000001, 80), IpFamily::kIpv6, AF_INET6,
         mapped, 80, 0, IpEndpoint(0x7F000001, 80)},
        {"any ipv4 address on an ipv6 socket is ::", IpEndpoint(), IpFamily::kIpv6, AF_INET6,
         Bytes{}, 0, 0, IpEndpoint::Ipv6(Bytes{}, 0)},
        {"mapped ipv6 on an ipv4 socket", IpEndpoint::Ipv6(mapped, 80), IpFamily::kIpv4, AF_INET,
         Bytes{}, 80, 0, IpEndpoint(0x7F000001, 80)},
        {"other ipv6 on an ipv4 socket has no form", IpEndpoint::Ipv6(loopback6, 80),
         IpFamily::kIpv4, 0, Bytes{}, 0, 0, IpEndpoint()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sockaddr_storage storage;
        const socklen_t size = ToSocketAddress(c.endpoint, c.socket, storage);
        // A size of 0 means that the endpoint has no form for this family. The storage starts
        // uninitialised, so it must not be read in this case.
        if (c.family == 0) {
            EXPECT_EQ(size, socklen_t{0});
            continue;
        }
        EXPECT_EQ(storage.ss_family, c.family);
        if (c.family == AF_INET6) {
            ASSERT_EQ(size, static_cast<socklen_t>(sizeof(sockaddr_in6)));
            sockaddr_in6 ipv6;
            std::memcpy(&ipv6, &storage, sizeof ipv6);
            EXPECT_EQ(Ipv6Bytes(storage), c.address);
            EXPECT_EQ(ntohs(ipv6.sin6_port), c.port);
            EXPECT_EQ(ipv6.sin6_scope_id, c.scope);
        } else {
            ASSERT_EQ(size, static_cast<socklen_t>(sizeof(sockaddr_in)));
            EXPECT_EQ(ntohs(ToSocketAddress(IpEndpoint(0x7F000001, c.port)).sin_port), c.port);
        }
        EXPECT_EQ(ToIpEndpoint(storage, size), c.readBack);
    }
}

// What the system reports is read only as far as it wrote: too short for its family, or of
// another family, is no endpoint.
TEST(SocketAddressOfFamilyTest, ShortOrForeignAddressesReadAsNoEndpoint) {
    sockaddr_storage storage;
    const socklen_t size =
        ToSocketAddress(IpEndpoint::Ipv6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1),
                        IpFamily::kIpv6, storage);
    // One byte short of a full sockaddr_in6. The storage still holds the complete address here and
    // on the next line, so it is the size alone that makes the result empty.
    EXPECT_EQ(ToIpEndpoint(storage, size - 1), IpEndpoint());
    EXPECT_EQ(ToIpEndpoint(storage, 0), IpEndpoint());
    // Now the size is right again and the family is what rules the address out.
    storage.ss_family = AF_UNSPEC;
    EXPECT_EQ(ToIpEndpoint(storage, size), IpEndpoint());
}

}  // namespace
