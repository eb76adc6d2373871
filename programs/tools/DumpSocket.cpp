#include "programs/tools/DumpSocket.h"

namespace korvane::tools {

// kAnyAddress goes in as a copy: value_or would take the inline constant by reference and
// make it a symbol of this library.
std::unique_ptr<UdpSocket> OpenDumpSocket(const DumpCommand& command) {
    const bool ipv6 = command.ipv6Bind || command.ipv6Group;
    auto socket = std::make_unique<UdpSocket>(ipv6 ? IpFamily::kIpv6 : IpFamily::kIpv4);
    if (command.multicastGroup || command.ipv6Group) {
        // Only listeners to a group share their port; a second plain listener must fail.
        socket->SetAddressReuse(true);
    }
    if (ipv6) {
        const IpEndpoint bind = command.ipv6Bind.value_or(IpEndpoint::Ipv6({}, kAnyPort));
        // Bound to :: (and no group), it listens to IPv4 peers too.
        if (!command.ipv6Group && bind == IpEndpoint::Ipv6({}, kAnyPort)) {
            socket->SetDualStack(true);
        }
        socket->Bind(IpEndpoint::Ipv6(bind.address6, command.port, bind.scopeId));
    } else {
        socket->Bind(
            IpEndpoint(command.bindAddress.value_or(std::uint32_t{kAnyAddress}), command.port));
    }
    if (command.multicastGroup) {
        socket->JoinMulticastGroup(*command.multicastGroup,
                                   command.multicastInterface.value_or(std::uint32_t{kAnyAddress}));
    }
    if (command.ipv6Group) {
        socket->JoinMulticastGroup(*command.ipv6Group, command.ipv6Group->scopeId);
    }
    return socket;
}

}  // namespace korvane::tools
