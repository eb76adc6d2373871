#pragma once

// Texts the two tools share: the version and how failures and endpoints are written.

#include <cstdint>
#include <string>

#include "ip/IpEndpoint.h"
#include "ip/NetworkException.h"

namespace tools {

// The project's version, from CMake.
inline constexpr const char* kVersion = KORVANE_VERSION;

// "a.b.c.d" for an address in host byte order.
std::string Ipv4Text(std::uint32_t address);

// "a.b.c.d:port".
std::string EndpointText(const IpEndpoint& endpoint);

// The transport's text without its line end, and the system's reason when there is one:
// "unable to bind udp socket (Address already in use)".
std::string SystemErrorText(const NetworkException& error);

}  // namespace tools
