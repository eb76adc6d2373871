#include "ip/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "ip/NetworkUser.h"
#include "ip/posix/ResolverAnswer.h"

namespace korvane::detail {

std::uint32_t FirstIpv4Address(const addrinfo* answer) noexcept {
    if (answer == nullptr || answer->ai_family != AF_INET || answer->ai_addr == nullptr ||
        answer->ai_addrlen != sizeof(sockaddr_in)) {
        return 0;
    }
    // Copied out rather than read through a cast pointer: the resolver's storage is only
    // guaranteed to hold the bytes of a sockaddr_in.
    sockaddr_in address;
    std::memcpy(&address, answer->ai_addr, sizeof address);
    if (address.sin_family != AF_INET) {
        return 0;
    }
    return ntohl(address.sin_addr.s_addr);
}

}  // namespace korvane::detail

std::uint32_t LookupHostAddress(const char* name) {
    const NetworkUser networkUser;  // the library is started for the lookup alone if need be
    if (name == nullptr) {
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answer = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &answer) != 0) {
        return 0;
    }
    const std::uint32_t address = korvane::detail::FirstIpv4Address(answer);
    ::freeaddrinfo(answer);
    return address;
}
