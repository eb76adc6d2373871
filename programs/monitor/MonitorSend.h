#pragma once

// The page's send form: a message that the monitor sends for it, only to a destination given
// on its command line.

#include <cstddef>
#include <string_view>
#include <vector>

#include "osc/OscWireFormat.h"
#include "programs/monitor/MonitorCommand.h"

namespace korvane::monitor {

struct SendRequest {
    std::size_t destination = 0;  // an index into the allowed destinations
    std::size_t size = 0;         // the packet's bytes in the buffer
};

// data: the SEND command's JSON, {"to":"HOST:PORT","address":"/a","types":"if",
// "values":["1","0.5"]}, each value as korvane-send takes it on its command line. "to" must
// be one of allowed's texts exactly. Writes the packet into buffer; throws
// tools::UsageError with the reason for anything else (an unknown destination among them).
SendRequest BuildRequestedPacket(std::string_view data, const std::vector<SendDestination>& allowed,
                                 osc::TimeTag now, char* buffer, std::size_t capacity);

}  // namespace korvane::monitor
