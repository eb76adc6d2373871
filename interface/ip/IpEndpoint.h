#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

// Wildcards: in a socket address they stand for INADDR_ANY and port 0. Because
// 0xFFFFFFFF is taken, 255.255.255.255 cannot be named by an IpEndpoint.
inline constexpr std::uint32_t kAnyAddress = 0xFFFFFFFFu;
inline constexpr std::int32_t kAnyPort = -1;

// The address family of an endpoint.
enum class IpFamily : std::uint8_t { kIpv4 = 4, kIpv6 = 6 };

// An IPv4 or IPv6 endpoint and its UDP port. A small value, copied freely.
//
// IPv4 (the default, and what the two-argument constructor makes): address holds the
// address in host byte order (127.0.0.1 is 0x7F000001); address6 and scopeId are zero.
//
// IPv6 (made by Ipv6): address6 holds the 16 bytes in network order (::1 is fifteen zeros
// and a 1) and scopeId the interface of a link-local address (0 for none). address is 0
// and means nothing for an IPv6 endpoint; port is the port as for IPv4, kAnyPort included.
// The IPv6 wildcard is ::, all zeros. An IPv4 address that a dual-stack socket sees in its
// mapped form (::ffff:127.0.0.1) is reported as the IPv4 endpoint, never as IPv6.
//
// == compares the family, then the port and, for IPv4, address, for IPv6, address6 and
// scopeId; the fields the family does not use are not compared.
struct IpEndpoint {
    IpEndpoint() noexcept : address(kAnyAddress), port(kAnyPort) {}
    IpEndpoint(std::uint32_t address_, std::int32_t port_) noexcept
        : address(address_), port(port_) {}

    static IpEndpoint Ipv6(const std::array<std::uint8_t, 16>& address6_, std::int32_t port_,
                           std::uint32_t scopeId_ = 0) noexcept {
        IpEndpoint endpoint(0, port_);
        endpoint.family = IpFamily::kIpv6;
        endpoint.address6 = address6_;
        endpoint.scopeId = scopeId_;
        return endpoint;
    }

    bool IsIpv6() const noexcept { return family == IpFamily::kIpv6; }

    friend bool operator==(const IpEndpoint& a, const IpEndpoint& b) noexcept {
        if (a.family != b.family || a.port != b.port) {
            return false;
        }
        return a.IsIpv6() ? a.address6 == b.address6 && a.scopeId == b.scopeId
                          : a.address == b.address;
    }
    friend bool operator!=(const IpEndpoint& a, const IpEndpoint& b) noexcept { return !(a == b); }

    std::uint32_t address;
    std::int32_t port;
    std::array<std::uint8_t, 16> address6{};
    std::uint32_t scopeId = 0;
    IpFamily family = IpFamily::kIpv4;
};

// Listeners and the scheduling listener's store copy endpoints as plain bytes.
static_assert(std::is_trivially_copyable_v<IpEndpoint>, "IpEndpoint is copied as bytes");
static_assert(sizeof(IpEndpoint) == 32, "IpEndpoint's size is part of the library's interface");
