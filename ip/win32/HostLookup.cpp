#include "ip/HostLookup.h"

// winsock2.h before ws2tcpip.h and the interface calls of iphlpapi.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "ip/NetworkException.h"
#include "ip/NetworkUser.h"
#include "ip/detail/InterfaceNames.h"
#include "ip/detail/SocketAddress.h"
#include "ip/detail/SystemCalls.h"

std::uint32_t LookupHostAddress(const char* name) {
    // Holds the library started for the lookup even when no socket exists yet.
    NetworkUser networkUser;
    // gethostbyname takes a null or empty name for the local host's own; neither names a
    // host here.
    if (name == nullptr || name[0] == '\0') {
        return 0;
    }
    const hostent* entry = gethostbyname(name);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
        entry->h_addr_list[0] == nullptr) {
        return 0;
    }
    // The address is 4 bytes in network order; assembled byte by byte, it needs no
    // alignment and no cast to a wider type.
    const auto* bytes = reinterpret_cast<const unsigned char*>(entry->h_addr_list[0]);
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::vector<IpEndpoint> LookupHost(const char* name, std::int32_t port) {
    using korvane::detail::WinsockErrorCategory;
    NetworkUser networkUser;
    const char* const text = "unable to resolve host\n";
    if (name == nullptr || name[0] == '\0') {
        throw NetworkException(text, std::error_code(WSAHOST_NOT_FOUND, WinsockErrorCategory()),
                               IpEndpoint());
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answer = nullptr;
    // getaddrinfo returns the Winsock error itself.
    const int result = getaddrinfo(name, nullptr, &hints, &answer);
    if (result != 0) {
        throw NetworkException(text, std::error_code(result, WinsockErrorCategory()), IpEndpoint());
    }
    std::vector<IpEndpoint> endpoints;
    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr || entry->ai_addrlen == 0 ||
            entry->ai_addrlen > sizeof(sockaddr_storage) ||
            (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)) {
            continue;
        }
        sockaddr_storage address{};
        std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
        IpEndpoint endpoint =
            korvane::detail::ToIpEndpoint(address, static_cast<socklen_t>(entry->ai_addrlen));
        endpoint.port = port;
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
            endpoints.push_back(endpoint);
        }
    }
    freeaddrinfo(answer);
    if (endpoints.empty()) {
        throw NetworkException(text, std::error_code(WSAHOST_NOT_FOUND, WinsockErrorCategory()),
                               IpEndpoint());
    }
    return endpoints;
}

namespace korvane::detail {

bool InterfaceName(std::uint32_t index, char (&name)[kInterfaceNameCapacity]) noexcept {
    // Windows' names may be longer than the capacity; those are written as numbers.
    char full[NDIS_IF_MAX_STRING_SIZE + 1] = {};
    if (index == 0 || if_indextoname(index, full) == nullptr ||
        std::strlen(full) >= kInterfaceNameCapacity) {
        return false;
    }
    std::memcpy(name, full, std::strlen(full) + 1);
    return true;
}

std::uint32_t InterfaceIndex(const char* name) noexcept {
    return if_nametoindex(name);
}

}  // namespace korvane::detail
