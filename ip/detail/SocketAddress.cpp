#include "ip/detail/SocketAddress.h"

#include <cstring>

namespace korvane::detail {

namespace {

std::uint16_t NetworkPort(std::int32_t port) noexcept {
    return port == kAnyPort ? 0 : htons(static_cast<std::uint16_t>(port & 0xFFFF));
}

socklen_t WriteIpv4(const sockaddr_in& ipv4, sockaddr_storage& address) noexcept {
    std::memcpy(&address, &ipv4, sizeof ipv4);
    return static_cast<socklen_t>(sizeof ipv4);
}

}  // namespace

sockaddr_in ToSocketAddress(const IpEndpoint& endpoint) noexcept {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    if (endpoint.address != kAnyAddress) {
        address.sin_addr.s_addr = htonl(endpoint.address);
    }
    address.sin_port = NetworkPort(endpoint.port);
    return address;
}

bool IsMappedIpv4(const std::array<std::uint8_t, 16>& address6) noexcept {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(address6.data(), kPrefix, sizeof kPrefix) == 0;
}

std::uint32_t MappedIpv4(const std::array<std::uint8_t, 16>& address6) noexcept {
    return (std::uint32_t{address6[12]} << 24) | (std::uint32_t{address6[13]} << 16) |
           (std::uint32_t{address6[14]} << 8) | std::uint32_t{address6[15]};
}

socklen_t ToSocketAddress(const IpEndpoint& endpoint, IpFamily socketFamily,
                          sockaddr_storage& address) noexcept {
    std::memset(&address, 0, sizeof address);
    if (socketFamily == IpFamily::kIpv4) {
        if (!endpoint.IsIpv6()) {
            return WriteIpv4(ToSocketAddress(endpoint), address);
        }
        if (!IsMappedIpv4(endpoint.address6)) {
            return 0;
        }
        return WriteIpv4(ToSocketAddress(IpEndpoint(MappedIpv4(endpoint.address6), endpoint.port)),
                         address);
    }
    sockaddr_in6 ipv6;
    std::memset(&ipv6, 0, sizeof ipv6);
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = NetworkPort(endpoint.port);
    if (endpoint.IsIpv6()) {
        std::memcpy(&ipv6.sin6_addr, endpoint.address6.data(), 16);
        ipv6.sin6_scope_id = endpoint.scopeId;
    } else if (endpoint.address != kAnyAddress) {
        unsigned char* const bytes = reinterpret_cast<unsigned char*>(&ipv6.sin6_addr);
        bytes[10] = 0xFF;
        bytes[11] = 0xFF;
        bytes[12] = static_cast<unsigned char>(endpoint.address >> 24);
        bytes[13] = static_cast<unsigned char>(endpoint.address >> 16);
        bytes[14] = static_cast<unsigned char>(endpoint.address >> 8);
        bytes[15] = static_cast<unsigned char>(endpoint.address);
    }
    std::memcpy(&address, &ipv6, sizeof ipv6);
    return static_cast<socklen_t>(sizeof ipv6);
}

IpEndpoint ToIpEndpoint(const sockaddr_storage& address, socklen_t size) noexcept {
    const std::size_t length = size > 0 ? static_cast<std::size_t>(size) : 0;
    if (address.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in ipv4;
        std::memcpy(&ipv4, &address, sizeof ipv4);
        return IpEndpoint(ntohl(ipv4.sin_addr.s_addr), ntohs(ipv4.sin_port));
    }
    if (address.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 ipv6;
        std::memcpy(&ipv6, &address, sizeof ipv6);
        std::array<std::uint8_t, 16> bytes;
        std::memcpy(bytes.data(), &ipv6.sin6_addr, 16);
        const std::int32_t port = ntohs(ipv6.sin6_port);
        if (IsMappedIpv4(bytes)) {
            return IpEndpoint(MappedIpv4(bytes), port);
        }
        return IpEndpoint::Ipv6(bytes, port, ipv6.sin6_scope_id);
    }
    return IpEndpoint();
}

}  // namespace korvane::detail
