#include "ip/detail/SocketAddress.h"

#include <cstring>

namespace korvane::detail {

sockaddr_in ToSocketAddress(const IpEndpoint& endpoint) noexcept {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    if (endpoint.address != kAnyAddress) {
        address.sin_addr.s_addr = htonl(endpoint.address);
    }
    if (endpoint.port != kAnyPort) {
        address.sin_port = htons(static_cast<std::uint16_t>(endpoint.port & 0xFFFF));
    }
    return address;
}

}  // namespace korvane::detail
