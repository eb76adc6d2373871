#pragma once

// The platform's IPv4 socket address structure and socket handle; the one header outside
// the platform folders that has to name platform types.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include "ip/IpEndpoint.h"

namespace korvane::detail {

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket kInvalidSocket = INVALID_SOCKET;
#else
using NativeSocket = int;
constexpr NativeSocket kInvalidSocket = -1;
#endif

// The 16-byte sockaddr_in for an endpoint: kAnyAddress becomes INADDR_ANY, kAnyPort port 0,
// everything else network byte order; of the port only the low 16 bits are kept.
sockaddr_in ToSocketAddress(const IpEndpoint& endpoint) noexcept;

}  // namespace korvane::detail
