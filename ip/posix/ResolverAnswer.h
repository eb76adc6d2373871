#pragma once

#include <netdb.h>

#include <cstdint>
#include <vector>

#include "ip/IpEndpoint.h"

namespace korvane::detail {

// The address that LookupHostAddress takes from the resolver's answer list: the first
// entry's IPv4 address in host byte order, or 0 when there is no entry or the first one
// is not a 4-byte IPv4 address (another family, or an address of another length).
std::uint32_t FirstIpv4Address(const addrinfo* answer) noexcept;

// The endpoints that LookupHost takes from it: every IPv4 and IPv6 entry in order, each
// address once, with port; entries of other families or lengths are left out.
std::vector<IpEndpoint> AnswerEndpoints(const addrinfo* answer, std::int32_t port);

}  // namespace korvane::detail
