#include "ip/detail/SocketAddress.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

using namespace korvane::detail;

namespace {

struct SocketAddressBytes {
    unsigned char port[2];
    unsigned char address[4];
    unsigned char zero[8];
};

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
        EXPECT_EQ(std::memcmp(bytes.port, c.port, 2), 0)
            << int{bytes.port[0]} << " " << int{bytes.port[1]};
        EXPECT_EQ(std::memcmp(bytes.address, c.address, 4), 0);
        EXPECT_EQ(std::memcmp(bytes.zero, zero, 8), 0);
    }
}

}  // namespace
