#pragma once

// Texts the two tools share: the version and how failures and endpoints are written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ip/IpEndpoint.h"
#include "ip/NetworkException.h"

namespace korvane::tools {

// The length of the UTF-8 character of 2 to 4 bytes at p (before end) when the tools may
// write it as it stands, else 0: for a byte that begins no valid sequence (a continuation
// byte, an overlong form, a surrogate, a value above U+10FFFF, a sequence cut short) and
// for the C1 controls U+0080 to U+009F and the bidirectional controls U+202A to U+202E and
// U+2066 to U+2069, which a terminal acts on instead of showing. Each byte not written as it
// stands is written \xNN (upper-case hex), one at a time.
std::size_t ShownUtf8Length(const unsigned char* p, const unsigned char* end) noexcept;

// text between single quotes, for a message on standard error about a command-line value:
// bytes below 0x20, 0x7F and the bytes that ShownUtf8Length refuses as \xNN, so that no
// value can add a line to the message or reach the terminal as a control sequence; every
// other byte as it is.
std::string QuotedText(std::string_view text);

// The project's version, from CMake.
inline constexpr const char* kVersion = KORVANE_VERSION;

// "a.b.c.d" for an address in host byte order.
std::string Ipv4Text(std::uint32_t address);

// "a.b.c.d:port", or "[ipv6]:port" for an IPv6 endpoint.
std::string EndpointText(const IpEndpoint& endpoint);

// The transport's text without its line end, and the system's reason when there is one:
// "unable to bind udp socket (Address already in use)".
std::string SystemErrorText(const NetworkException& error);

}  // namespace korvane::tools
