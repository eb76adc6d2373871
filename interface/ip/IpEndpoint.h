#pragma once

#include <cstdint>

// Wildcards: in a socket address they stand for INADDR_ANY and port 0. Because
// 0xFFFFFFFF is taken, 255.255.255.255 cannot be named by an IpEndpoint.
inline constexpr std::uint32_t kAnyAddress = 0xFFFFFFFFu;
inline constexpr std::int32_t kAnyPort = -1;

// An IPv4 endpoint: the address in host byte order (127.0.0.1 is 0x7F000001) and the UDP
// port. A small value, copied freely.
struct IpEndpoint {
    IpEndpoint() noexcept : address(kAnyAddress), port(kAnyPort) {}
    IpEndpoint(std::uint32_t address_, std::int32_t port_) noexcept
        : address(address_), port(port_) {}

    friend bool operator==(const IpEndpoint& a, const IpEndpoint& b) noexcept {
        return a.address == b.address && a.port == b.port;
    }
    friend bool operator!=(const IpEndpoint& a, const IpEndpoint& b) noexcept { return !(a == b); }

    std::uint32_t address;
    std::int32_t port;
};
