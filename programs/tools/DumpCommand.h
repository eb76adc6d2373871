#pragma once

// What korvane-dump's command line asks for.

#include <cstdint>
#include <optional>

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
    std::int32_t port = 0;
};

// argv[0] is the program's name and is not looked at. PORT may be an osc.udp:// URL, whose
// host, when given, is the IPv4 address to bind or the group to join. Throws UsageError,
// naming the argument at fault, for anything malformed (a group outside 224.0.0.0/4
// included).
DumpCommand ParseDumpArguments(int argc, const char* const* argv);

}  // namespace korvane::tools
