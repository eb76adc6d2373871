#pragma once

// What korvane-monitor's command line asks for: korvane-dump's listening options, and where
// the page is served and may send.

#include <cstdint>
#include <string>
#include <vector>

#include "ip/IpEndpoint.h"
#include "programs/tools/DumpCommand.h"
#include "programs/tools/UsageError.h"

namespace korvane::monitor {

// A destination the page may send to, as given and as resolved.
struct SendDestination {
    std::string text;  // "HOST:PORT" as the page shows and names it
    IpEndpoint endpoint;
};

struct MonitorCommand {
    enum class Action { kRun, kHelp, kVersion };

    Action action = Action::kRun;
    tools::DumpCommand listen;  // the OSC side, as korvane-dump reads it
    std::uint16_t httpPort = 0;
    std::string httpBind = "127.0.0.1";
    std::vector<SendDestination> allowSend;
};

// --allow-send's value: IPV4:PORT, localhost:PORT or osc.udp://IPV4:PORT. Throws UsageError.
SendDestination ParseSendDestination(std::string_view text);

// argv[0] is the program's name and is not looked at. --http, --http-bind and --allow-send
// are the monitor's own; every other argument is korvane-dump's (osc.tcp:// and --framing
// included), except --time and --stats (the page always has both).
// Throws UsageError.
MonitorCommand ParseMonitorArguments(int argc, const char* const* argv);

}  // namespace korvane::monitor
