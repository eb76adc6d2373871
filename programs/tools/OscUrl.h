#pragma once

// The URL form of a destination or a listening address that liblo's tools take,
// osc.udp://HOST:PORT or osc.tcp://HOST:PORT, read into its transport, host and port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ip/StreamFraming.h"
#include "programs/tools/UsageError.h"

namespace korvane::tools {

struct OscUrl {
    std::string host;  // empty for osc.udp://:PORT; an IPv6 address without its brackets
    std::int32_t port = 0;
    bool tcp = false;  // osc.tcp
};

// std::nullopt when text has no "://", so that it is taken for a plain HOST. Otherwise the
// URL: the scheme osc.udp or osc.tcp, a host (a name, an IPv4 address, an IPv6 address in
// brackets with an optional %scope, or none), ':', a port of 1 to 65535 and an optional '/'.
// Throws UsageError for anything else, naming a scheme that is not supported yet
// (osc.unix).
std::optional<OscUrl> ParseOscUrl(std::string_view text);

// A --framing value: "length" or "slip", and "detect" where detect is allowed. Throws
// UsageError naming the value otherwise.
StreamFraming ParseFramingOption(std::string_view text, bool detect);

}  // namespace korvane::tools
