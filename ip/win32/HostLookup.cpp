#include "ip/HostLookup.h"

#include <winsock2.h>

#include "ip/NetworkUser.h"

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
