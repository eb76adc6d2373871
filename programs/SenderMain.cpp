// Sends one OSC bundle to UDP port 8000 of the local host and ends. The bundle's message
// has the trivial address "/" and carries the address it means, "/lpf/1/cutoff", as its
// numeric id from map.txt (first argument, left out when the map gives none), then 0.5.

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "ip/HostLookup.h"
#include "ip/IpEndpoint.h"
#include "ip/UdpSocket.h"
#include "osc/OscOutboundPacketStream.h"
#include "programs/AddressMap.h"

namespace {

constexpr const char* kHostName = "127.0.0.1";
constexpr std::int32_t kPort = 8000;
constexpr std::size_t kOutputBufferSize = 1024;

// The map is read before main; a missing map.txt leaves it empty and the id 0.
const bool addressMapLoaded_ = LoadAddressMap();

}  // namespace

int main() {
    // 0 is what a failed lookup gives; connecting to it would send to 0.0.0.0.
    const std::uint32_t address = LookupHostAddress(kHostName);
    if (address == 0) {
        std::fputs("unable to resolve host 127.0.0.1\n", stderr);
        return 1;
    }

    try {
        UdpTransmitSocket socket(IpEndpoint(address, kPort));

        // The packet is at most 36 bytes and built in a valid order, so the stream cannot
        // throw; its errors are osc::Exception and would not be caught here.
        char buffer[kOutputBufferSize];
        osc::OutboundPacketStream stream(buffer, kOutputBufferSize);
        const osc::MessageBegin message{"/", LookupAddressId("/lpf/1/cutoff")};
        stream.BeginImmediateBundle()
            .BeginMessage(message)
            .AppendFloat(0.5f)
            .EndMessage()
            .EndBundle();

        socket.Send(stream.PacketStart(), static_cast<std::int32_t>(stream.PacketSize()));
    } catch (const std::runtime_error& error) {
        std::fputs(error.what(), stderr);
        return 1;
    }
    return 0;
}
