// Sends COUNT messages to HOST:PORT, one datagram each: "/guide/note" with the message's
// index (int32), a frequency (float) and a waveform's name (string).
//
//     send HOST PORT COUNT
//
// Try it with the receive program, or with korvane-dump PORT.

#include <cstdint>
#include <cstdio>
#include <exception>

#include "GuideSupport.h"
#include "ip/UdpSocket.h"
#include "osc/OscOutboundPacketStream.h"

int main(int argc, char* argv[]) {
    if (argc != 4) {
        guide::Usage("send HOST PORT COUNT");
    }
    const std::uint32_t host = guide::Address(argv[1]);
    const auto port = static_cast<std::int32_t>(guide::Number(argv[2], 1, 65535, "PORT"));
    const long count = guide::Number(argv[3], 1, 1000000, "COUNT");

    try {
        // A socket connected to one peer; Send then needs no endpoint.
        UdpTransmitSocket socket(IpEndpoint(host, port));

        // The packet is written into this buffer; the stream allocates nothing.
        char buffer[256];
        osc::OutboundPacketStream stream(buffer, sizeof buffer);
        for (long i = 0; i < count; ++i) {
            stream
                .Clear()  // one packet per stream: start the next over the same buffer
                .BeginMessage("/guide/note")
                .AppendInt32(static_cast<std::int32_t>(i))
                .AppendFloat(440.0f * static_cast<float>(i + 1))
                .AppendString("sine")
                .EndMessage();
            socket.Send(stream.PacketStart(), static_cast<std::int32_t>(stream.PacketSize()));
        }
    } catch (const std::exception& e) {  // a NetworkException, say
        guide::PrintError("send", e);
        return 1;
    }
    std::printf("sent %ld messages to %s:%d\n", count, argv[1], static_cast<int>(port));
    return 0;
}
