#pragma once

#include <netdb.h>

#include <cstdint>

namespace korvane::detail {

// The address that LookupHostAddress takes from the resolver's answer list: the first
// entry's IPv4 address in host byte order, or 0 when there is no entry or the first one
// is not a 4-byte IPv4 address (another family, or an address of another length).
std::uint32_t FirstIpv4Address(const addrinfo* answer) noexcept;

}  // namespace korvane::detail
