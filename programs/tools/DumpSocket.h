#pragma once

#include <memory>

#include "ip/UdpSocket.h"
#include "programs/tools/DumpCommand.h"

namespace korvane::tools {

// The UDP socket korvane-dump listens on, bound and joined as the command asks (IPv4 or IPv6,
// dual stack on ::, address reuse for a group). Throws NetworkException.
std::unique_ptr<UdpSocket> OpenDumpSocket(const DumpCommand& command);

}  // namespace korvane::tools
