#pragma once

#include <cstdint>
#include <vector>

#include "ip/Export.h"
#include "ip/IpEndpoint.h"

// Resolves a host name or dotted-decimal text to its first IPv4 address, in host byte
// order, or 0 when it does not resolve to one. 0 also stands for 0.0.0.0: callers cannot
// tell the two apart (LookupHost below can). Starts the socket library for the lookup when
// nobody else uses it. Throws nothing. May be called from any thread (as NetworkUser.h
// allows); it blocks while the system's resolver works, which may ask a name server.
KORVANE_IP_API std::uint32_t LookupHostAddress(const char* name);

// Every address a host name or a numeric address ("127.0.0.1", "::1", "fe80::1%eth0")
// resolves to, of either family, as endpoints with port, in the resolver's order of
// preference and each once. When it resolves to none, throws NetworkException "unable to
// resolve host\n" whose Code() is the resolver's error (in a category of its own on POSIX,
// whose messages are getaddrinfo's; Winsock's on Windows) and whose Endpoint() is
// IpEndpoint(). A null or empty name resolves to none. Threads and blocking as for
// LookupHostAddress.
KORVANE_IP_API std::vector<IpEndpoint> LookupHost(const char* name, std::int32_t port = kAnyPort);
