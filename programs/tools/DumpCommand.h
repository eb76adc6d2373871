#pragma once

// What korvane-dump's command line asks for.

#include <cstdint>
#include <optional>

#include "ip/IpEndpoint.h"
#include "ip/StreamFraming.h"

#include "programs/tools/UsageError.h"

namespace korvane::tools {

struct DumpCommand {
    enum class Action { kListen, kHelp, kVersion };

    Action action = Action::kListen;
    bool immediate = false;
    bool stats = false;
    bool time = false;  // each line begins with its datagram's time of arrival
    // Bundles due further ahead are written at once (--horizon, in microseconds); none when
    // empty.
    std::optional<std::int64_t> horizonUs;
    bool dropLate = false;  // --late drop: bundles whose tag has passed are not written
    std::optional<std::uint32_t> bindAddress;  // host byte order; all interfaces if none
    std::optional<std::uint32_t> multicastGroup;
    std::optional<std::uint32_t> multicastInterface;  // only with a group
    // IPv6 in place of the IPv4 fields above (never both): the address to bind (:: listens
    // dual stack, for IPv4 peers too) and the group to join, on the interface of its scope
    // id (0: the system's choice); their ports are not used.
    std::optional<IpEndpoint> ipv6Bind;
    std::optional<IpEndpoint> ipv6Group;
    std::int32_t port = 0;
    bool tcp = false;  // an osc.tcp:// URL: listen for stream connections
    StreamFraming framing = StreamFraming::kDetect;  // --framing, with tcp only
};

// argv[0] is the program's name and is not looked at. PORT may be an osc.udp:// URL, whose
#include "ip/IpEndpoint.h"
#include "ip/StreamFraming.h"

DumpCommand ParseDumpArguments(int argc, const char* const* argv);

}  // namespace korvane::tools
