// Our side of the IPv6 interoperability cases (interop.py, oscjs-udp6-*): the transport over
// ::1, the bytes left to the peers to read.
//
//   interop_ipv6_peer receive COUNT  binds [::1] on a port of the system's choosing, prints
//                                    "port N", then one line per datagram: the sender's
//                                    endpoint as text and the datagram's hex; exits after
//                                    COUNT datagrams, or with status 1 after 10 s
//   interop_ipv6_peer send PORT      sends packets built by osc::OutboundPacketStream to
//                                    [::1]:PORT and prints each one's hex
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ip/EndpointText.h"
#include "ip/IpEndpoint.h"
#include "ip/PacketListener.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/TimerHandler.h"
#include "ip/UdpSocket.h"
#include "osc/OscOutboundPacketStream.h"

namespace {

const std::array<std::uint8_t, 16> kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

void PrintHex(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        std::printf("%02x", static_cast<unsigned char>(data[i]));
    }
    std::printf("\n");
}

int Receive(long count) {
    struct Printer : PacketListener, TimerHandler {
        void OnPacket(const char* data, std::int32_t size, const IpEndpoint& from) override {
            std::printf("%s ", EndpointToText(from).c_str());
            PrintHex(data, static_cast<std::size_t>(size));
            std::fflush(stdout);
            if (--remaining == 0) {
                multiplexer->Stop();
            }
        }
        void OnTimer() override {
            timedOut = true;
            multiplexer->Stop();
        }
        ReceiveMultiplexer* multiplexer = nullptr;
        long remaining = 0;
        bool timedOut = false;
    } printer;
    UdpSocket socket(IpFamily::kIpv6);
    socket.Bind(IpEndpoint::Ipv6(kIpv6Loopback, kAnyPort));
    std::printf("port %d\n", static_cast<int>(socket.LocalEndpoint().port));
    std::fflush(stdout);
    ReceiveMultiplexer multiplexer;
    printer.multiplexer = &multiplexer;
    printer.remaining = count;
    multiplexer.AddSocketListener(&socket, &printer);
    multiplexer.AttachPeriodicTimerListener(10000, &printer);
    multiplexer.Run();
    multiplexer.RemoveSocketListener(&socket, &printer);
    return printer.timedOut ? 1 : 0;
}

int Send(std::int32_t port) {
    UdpTransmitSocket socket(IpEndpoint::Ipv6(kIpv6Loopback, port));
    char buffer[256];
    osc::OutboundPacketStream message(buffer, sizeof buffer);
    message.BeginMessage("/six").AppendInt32(6).AppendFloat(0.5f).AppendString("over ipv6");
    message.EndMessage();
    osc::OutboundPacketStream bundle(buffer + 128, 128);
    bundle.BeginImmediateBundle().BeginMessage("/in/bundle").AppendInt64(-5000000000);
    bundle.EndMessage().EndBundle();
    for (const osc::OutboundPacketStream* packet : {&message, &bundle}) {
        PrintHex(packet->PacketStart(), packet->PacketSize());
        socket.Send(packet->PacketStart(), static_cast<std::int32_t>(packet->PacketSize()));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "receive" && argc == 3) {
        return Receive(std::strtol(argv[2], nullptr, 10));
    }
    if (command == "send" && argc == 3) {
        return Send(static_cast<std::int32_t>(std::strtol(argv[2], nullptr, 10)));
    }
    std::fprintf(stderr, "usage: interop_ipv6_peer receive COUNT | send PORT\n");
    return 2;
}
