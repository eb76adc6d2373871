#pragma once

// The platform's socket address structures and socket handle; the one header outside the
// platform folders that has to name platform types. The conversions between them and
// IpEndpoint are shared by every socket kind of the transport.
#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h: sockaddr_in6 and socklen_t.
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// The 16-byte sockaddr_in for an IPv4 endpoint: kAnyAddress becomes INADDR_ANY, kAnyPort
// port 0, everything else network byte order; of the port only the low 16 bits are kept.
sockaddr_in ToSocketAddress(const IpEndpoint& endpoint) noexcept;

// The socket address of endpoint as a socket of socketFamily takes it, written to address;
// returns its length, or 0 when the endpoint has no form for that socket (an IPv6 address
// other than a mapped IPv4 one, for an IPv4 socket). For an IPv6 socket an IPv4 endpoint
// becomes its mapped form ::ffff:a.b.c.d (which reaches IPv4 peers only with dual stack on),
// and kAnyAddress becomes ::. For an IPv4 socket a mapped IPv6 endpoint is its IPv4 address.
// kAnyPort is port 0 in every form.
socklen_t ToSocketAddress(const IpEndpoint& endpoint, IpFamily socketFamily,
                          sockaddr_storage& address) noexcept;

// The endpoint of a socket address the system reported, of length size. A mapped IPv4
// address (::ffff:a.b.c.d, as a dual-stack socket reports IPv4 peers) is the IPv4 endpoint.
// Any other family, or a length too short for its family, gives IpEndpoint().
IpEndpoint ToIpEndpoint(const sockaddr_storage& address, socklen_t size) noexcept;

// Whether an IPv6 address is a mapped IPv4 one, ::ffff:a.b.c.d, and the IPv4 address it
// stands for, in host byte order.
bool IsMappedIpv4(const std::array<std::uint8_t, 16>& address6) noexcept;
std::uint32_t MappedIpv4(const std::array<std::uint8_t, 16>& address6) noexcept;

}  // namespace korvane::detail
