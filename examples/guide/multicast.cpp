// IPv4 multicast: every socket that joined GROUP gets each datagram sent to it, so several
// listeners, in one program or many, on one machine or many, share one port.
//
//     multicast listen GROUP PORT INTERFACE COUNT TIMEOUT_MS
//     multicast send GROUP PORT INTERFACE TTL COUNT
//
// "listen" joins GROUP (239.0.0.0 to 239.255.255.255 is the range for local use) on the
// interface with the address INTERFACE and prints COUNT messages, or ends with status 1
// after TIMEOUT_MS milliseconds. "send" sends COUNT messages to GROUP:PORT out of that
// interface with the time to live TTL: 0 keeps them on this machine, 1 on the local
// network. INTERFACE 127.0.0.1 and TTL 0 keep everything on this machine.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include "GuideSupport.h"
#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketListener.h"

class CountingListener : public osc::OscPacketListener {
public:
    CountingListener(ReceiveMultiplexer& loop, long count) : loop_(loop), count_(count) {}

    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& from) override {
        try {
            osc::OscPacketListener::OnPacket(data, size, from);
        } catch (const osc::Exception& e) {
            std::printf("invalid packet: %s\n", e.what());
        }
    }

    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        std::printf("%s %d\n", message.AddressPattern(),
                    static_cast<int>(message.ArgumentsBegin().GetInt32()));
        if (++received_ == count_) {
            loop_.Stop();
        }
    }

    long Received() const { return received_; }

private:
    ReceiveMultiplexer& loop_;
    const long count_;
    long received_ = 0;
};

int Listen(std::uint32_t group, std::int32_t port, std::uint32_t interfaceAddress, long count,
           std::int32_t timeoutMs) {
    UdpSocket socket;
    // Other listeners to the group bind the same port: every one of them must allow it, and
    // before it binds.
    socket.SetAddressReuse(true);
    socket.Bind(IpEndpoint(kAnyAddress, port));
    socket.JoinMulticastGroup(group, interfaceAddress);
    std::printf("joined %s on %s, port %d\n", guide::AddressText(group).text,
                guide::AddressText(interfaceAddress).text, static_cast<int>(port));
    std::fflush(stdout);

    ReceiveMultiplexer loop;
    CountingListener listener(loop, count);
    guide::StopLoop timeout(loop);
    loop.AddSocketListener(&socket, &listener);
    loop.AttachPeriodicTimerListener(timeoutMs, timeoutMs, &timeout);
    loop.Run();
    loop.RemoveSocketListener(&socket, &listener);
    socket.LeaveMulticastGroup(group, interfaceAddress);  // closing the socket would leave it too

    if (timeout.Fired()) {
        std::printf("timed out after %ld of %ld messages\n", listener.Received(), count);
        return 1;
    }
    std::printf("received %ld messages\n", listener.Received());
    return 0;
}

int Send(std::uint32_t group, std::int32_t port, std::uint32_t interfaceAddress, std::int32_t ttl,
         long count) {
    UdpSocket socket;
    socket.SetMulticastInterface(interfaceAddress);
    socket.SetMulticastTtl(ttl);
    char buffer[64];
    osc::OutboundPacketStream stream(buffer, sizeof buffer);
    for (long i = 0; i < count; ++i) {
        stream.Clear()
            .BeginMessage("/guide/multicast")
            .AppendInt32(static_cast<std::int32_t>(i))
            .EndMessage();
        socket.SendTo(IpEndpoint(group, port), stream.PacketStart(),
                      static_cast<std::int32_t>(stream.PacketSize()));
    }
    std::printf("sent %ld messages to %s:%d with TTL %d\n", count, guide::AddressText(group).text,
                static_cast<int>(port), static_cast<int>(ttl));
    return 0;
}

int main(int argc, char* argv[]) {
    const char* const usage =
        "multicast listen GROUP PORT INTERFACE COUNT TIMEOUT_MS\n"
        "       multicast send GROUP PORT INTERFACE TTL COUNT";
    if (argc != 7 || (std::strcmp(argv[1], "listen") != 0 && std::strcmp(argv[1], "send") != 0)) {
        guide::Usage(usage);
    }
    const std::uint32_t group = guide::Address(argv[2]);
    const auto port = static_cast<std::int32_t>(guide::Number(argv[3], 1, 65535, "PORT"));
    const std::uint32_t interfaceAddress = guide::Address(argv[4]);
    try {
        if (std::strcmp(argv[1], "listen") == 0) {
            return Listen(
                group, port, interfaceAddress, guide::Number(argv[5], 1, 1000000, "COUNT"),
                static_cast<std::int32_t>(guide::Number(argv[6], 1, 3600000, "TIMEOUT_MS")));
        }
        return Send(group, port, interfaceAddress,
                    static_cast<std::int32_t>(guide::Number(argv[5], 0, 255, "TTL")),
                    guide::Number(argv[6], 1, 1000000, "COUNT"));
    } catch (const std::exception& e) {
        guide::PrintError("multicast", e);
        return 1;
    }
}
