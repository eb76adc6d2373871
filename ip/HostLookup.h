#pragma once

#include <cstdint>

#include "ip/Export.h"

// Resolves a host name or dotted-decimal text to its first IPv4 address, in host byte
// order, or 0 when it does not resolve to one. 0 also stands for 0.0.0.0: callers cannot
// tell the two apart. Starts the socket library for the lookup when nobody else uses it.
// Throws nothing. May be called from any thread (as NetworkUser.h allows); it blocks while
// the system's resolver works, which may ask a name server.
KORVANE_IP_API std::uint32_t LookupHostAddress(const char* name);
