/*
 * Feeds hand-made resolver lists to FirstIpv4Address and checks the number it gives back. Answer
 * builds one addrinfo whose ai_addr points into the same object, and a test then spoils one field
 * or links two answers through ai_next. The result is the address in host byte order, and 0 stands
 * for no usable address, whether the list is null or its head entry is unfit.
 */
#include "ip/posix/ResolverAnswer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

using namespace korvane::detail;

namespace {

// An answer whose first entry is built by hand, to reach the shapes that a resolver asked
// for IPv4 rarely gives back.
struct Answer {
    Answer(int family, socklen_t addressLength) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_addr.s_addr = htonl(0xC0A80001);
        ipv6.sin6_family = AF_INET6;
        entry.ai_family = family;
        entry.ai_socktype = SOCK_DGRAM;
        entry.ai_addrlen = addressLength;
        // The pointer leads into this object, so a copied Answer would still refer to the sockaddr
        // of its source.
        entry.ai_addr = family == AF_INET6 ? reinterpret_cast<sockaddr*>(&ipv6)
                                           : reinterpret_cast<sockaddr*>(&ipv4);
    }

    sockaddr_in ipv4{};
    sockaddr_in6 ipv6{};
    addrinfo entry{};
};

TEST(FirstIpv4AddressTest, TakesOnlyAFourByteIpv4Address) {
    Answer ipv4(AF_INET, sizeof(sockaddr_in));
    EXPECT_EQ(FirstIpv4Address(&ipv4.entry), 0xC0A80001u);

    Answer ipv6(AF_INET6, sizeof(sockaddr_in6));
    EXPECT_EQ(FirstIpv4Address(&ipv6.entry), 0u);

    // Family and pointer are right here; only the length, 4 bytes, is too short for a sockaddr_in.
    Answer shortAddress(AF_INET, 4);
    EXPECT_EQ(FirstIpv4Address(&shortAddress.entry), 0u);

    Answer noAddress(AF_INET, sizeof(sockaddr_in));
    noAddress.entry.ai_addr = nullptr;
    EXPECT_EQ(FirstIpv4Address(&noAddress.entry), 0u);

    Answer familyMismatch(AF_INET, sizeof(sockaddr_in));
    // Now ai_family says IPv4 while the sockaddr itself says IPv6, so both have to be checked.
    familyMismatch.ipv4.sin_family = AF_INET6;
    EXPECT_EQ(FirstIpv4Address(&familyMismatch.entry), 0u);

    EXPECT_EQ(FirstIpv4Address(nullptr), 0u);
}

TEST(FirstIpv4AddressTest, OnlyTheFirstEntryCounts) {
    Answer first(AF_INET6, sizeof(sockaddr_in6));
    Answer second(AF_INET, sizeof(sockaddr_in));
    first.entry.ai_next = &second.entry;
    EXPECT_EQ(FirstIpv4Address(&first.entry), 0u);

    Answer one(AF_INET, sizeof(sockaddr_in));
    Answer two(AF_INET, sizeof(sockaddr_in));
    two.ipv4.sin_addr.s_addr = htonl(0x7F000001);
    one.entry.ai_next = &two.entry;
    EXPECT_EQ(FirstIpv4Address(&one.entry), 0xC0A80001u);
}

}  // namespace
