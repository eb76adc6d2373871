/*
 * Turns host names into addresses through getaddrinfo, and maps network interface indexes to names
 * and back. The two public lookups hold a NetworkUser for the whole call, run the resolver, hand
 * its linked list to a helper that copies out what is usable, and then free the list. They differ
 * in how they fail: the IPv4 one returns 0, while the one for both families throws a
 * NetworkException.
 */
#include "ip/HostLookup.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "ip/NetworkException.h"
#include "ip/NetworkUser.h"
#include "ip/detail/InterfaceNames.h"
#include "ip/detail/SocketAddress.h"
#include "ip/posix/ResolverAnswer.h"

namespace korvane::detail {

namespace {

// getaddrinfo's own codes (EAI_*), which are neither errno values nor each other's across
// systems.
class ResolverCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "resolver"; }
    std::string message(int code) const override { return ::gai_strerror(code); }
};

const std::error_category& ResolverErrorCategory() noexcept {
    // A single object for the whole process, because error codes compare equal only when they
    // refer to the same category object.
    static const ResolverCategory category;
    return category;
}

}  // namespace

std::uint32_t FirstIpv4Address(const addrinfo* answer) noexcept {
    // Only the head of the list is looked at, and the exact length check comes before the copy
    // below, which reads that many bytes.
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

std::vector<IpEndpoint> AnswerEndpoints(const addrinfo* answer, std::int32_t port) {
    std::vector<IpEndpoint> endpoints;
    for (; answer != nullptr; answer = answer->ai_next) {
        // The upper bound keeps the copy below inside address; an entry that fails any test is
        // skipped and the rest are still used.
        if (answer->ai_addr == nullptr || answer->ai_addrlen <= 0 ||
            static_cast<std::size_t>(answer->ai_addrlen) > sizeof(sockaddr_storage) ||
            (answer->ai_family != AF_INET && answer->ai_family != AF_INET6)) {
            continue;
        }
        sockaddr_storage address{};
        std::memcpy(&address, answer->ai_addr, answer->ai_addrlen);
        IpEndpoint endpoint = ToIpEndpoint(address, answer->ai_addrlen);
        if (endpoint == IpEndpoint()) {
            continue;  // too short for its family
        }
        endpoint.port = port;
        // Keeps the resolver's order and the first of equal entries: A, B, A gives A, B.
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
            endpoints.push_back(endpoint);
        }
    }
    return endpoints;
}

bool InterfaceName(std::uint32_t index, char (&name)[kInterfaceNameCapacity]) noexcept {
    static_assert(kInterfaceNameCapacity >= IF_NAMESIZE, "if_indextoname writes IF_NAMESIZE bytes");
    // A false result leaves nothing usable in name.
    return index != 0 && ::if_indextoname(index, name) != nullptr;
}

std::uint32_t InterfaceIndex(const char* name) noexcept {
    return ::if_nametoindex(name);
}

}  // namespace korvane::detail

std::uint32_t LookupHostAddress(const char* name) {
    const NetworkUser networkUser;  // the library is started for the lookup alone if need be
    if (name == nullptr) {
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answer = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &answer) != 0) {
        return 0;
    }
    const std::uint32_t address = korvane::detail::FirstIpv4Address(answer);
    ::freeaddrinfo(answer);
    return address;
}

std::vector<IpEndpoint> LookupHost(const char* name, std::int32_t port) {
    using korvane::detail::ResolverErrorCategory;
    const NetworkUser networkUser;
    const char* const text = "unable to resolve host\n";
    if (name == nullptr || name[0] == '\0') {
        throw NetworkException(text, std::error_code(EAI_NONAME, ResolverErrorCategory()),
                               IpEndpoint());
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answer = nullptr;
    const int result = ::getaddrinfo(name, nullptr, &hints, &answer);
    if (result != 0) {
        // EAI_SYSTEM: the failure was a system call's, in errno.
        throw NetworkException(text,
                               result == EAI_SYSTEM
                                   ? std::error_code(errno, std::system_category())
                                   : std::error_code(result, ResolverErrorCategory()),
                               IpEndpoint());
    }
    std::vector<IpEndpoint> endpoints;
    // Growing the vector can throw, and the resolver's list has no owner that would free it.
    try {
        endpoints = korvane::detail::AnswerEndpoints(answer, port);
    } catch (...) {
        ::freeaddrinfo(answer);
        throw;
    }
    ::freeaddrinfo(answer);
    // An answer without a usable entry counts as a failure, so a caller that gets a vector back
    // can rely on a first element.
    if (endpoints.empty()) {
        throw NetworkException(text, std::error_code(EAI_NONAME, ResolverErrorCategory()),
                               IpEndpoint());
    }
    return endpoints;
}
