// IPv6 and dual stack: one socket on :: takes messages from IPv6 and IPv4 peers alike and
// reports each in its own family; endpoints as text; a lookup that says when it finds
// nothing.
//
//     ipv6 LISTEN TIMEOUT_MS HOST...
//
// Listens on LISTEN, an endpoint as text ("[::]:0": every address of both families, on a
// port the system chooses). For each HOST (a name, or an address of either family) it
// looks up every address and sends "/hello HOST" to each, on the port it listens on, from a
// socket of that address's family; a HOST that does not resolve is reported and skipped.
// Then it prints each message as it arrives and the address it came from, and ends with
// status 0 once all have come, or 1 after TIMEOUT_MS milliseconds.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "GuideSupport.h"
#include "ip/EndpointText.h"
#include "ip/HostLookup.h"
#include "ip/IpEndpoint.h"
#include "ip/NetworkException.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketListener.h"

// An endpoint's address without its port: "::1", "127.0.0.1".
std::string AddressOf(const IpEndpoint& endpoint) {
    std::string text = EndpointToText(endpoint);
    text.erase(text.rfind(':'));
    if (text.front() == '[') {
        text = text.substr(1, text.size() - 2);
    }
    return text;
}

class HelloListener : public osc::OscPacketListener {
public:
    HelloListener(ReceiveMultiplexer& loop, long count) : loop_(loop), count_(count) {}

    void OnMessage(const osc::InboundMessage& message, const IpEndpoint& from) override {
        // A dual-stack socket's IPv4 peers are IPv4 endpoints here, never ::ffff:a.b.c.d.
        const std::string_view text = message.ArgumentsBegin().GetString();
        std::printf("%s \"%.*s\" over %s from %s\n", message.AddressPattern(),
                    static_cast<int>(text.size()), text.data(), from.IsIpv6() ? "IPv6" : "IPv4",
                    AddressOf(from).c_str());
        if (++received_ == count_) {
            loop_.Stop();
        }
    }

private:
    ReceiveMultiplexer& loop_;
    const long count_;
    long received_ = 0;
};

int main(int argc, char* argv[]) {
    if (argc < 4) {
        guide::Usage("ipv6 LISTEN TIMEOUT_MS HOST...");
    }
    const auto listen = EndpointFromText(argv[1]);
    if (!listen) {
        std::fprintf(stderr, "not an endpoint: %s\n", argv[1]);
        return 2;
    }
    const auto timeoutMs =
        static_cast<std::int32_t>(guide::Number(argv[2], 1, 3600000, "TIMEOUT_MS"));
    try {
        UdpSocket socket(listen->family);
        if (listen->IsIpv6()) {
            socket.SetDualStack(true);  // before Bind: IPv4 peers too, where LISTEN is ::
        }
        socket.Bind(*listen);
        const std::int32_t port = socket.LocalEndpoint().port;

        char buffer[256];
        osc::OutboundPacketStream stream(buffer, sizeof buffer);
        long sent = 0;
        for (int i = 3; i < argc; ++i) {
            std::vector<IpEndpoint> addresses;
            try {
                addresses = LookupHost(argv[i], port);
            } catch (const NetworkException&) {
                // The reason, error.Code().message(), is the resolver's own text.
                std::printf("%s: does not resolve\n", argv[i]);
                continue;
            }
            for (const IpEndpoint& to : addresses) {
                stream.Clear().BeginMessage("/hello").AppendString(argv[i]).EndMessage();
                UdpSocket sender(to.family);
                sender.SendTo(to, stream.PacketStart(),
                              static_cast<std::int32_t>(stream.PacketSize()));
                std::printf("%s: sent to %s\n", argv[i], AddressOf(to).c_str());
                ++sent;
            }
        }

        ReceiveMultiplexer loop;
        HelloListener listener(loop, sent);
        guide::StopLoop timeout(loop);
        loop.AddSocketListener(&socket, &listener);
        loop.AttachPeriodicTimerListener(timeoutMs, timeoutMs, &timeout);
        if (sent > 0) {
            loop.Run();
        }
        loop.RemoveSocketListener(&socket, &listener);
        if (timeout.Fired()) {
            std::printf("timed out\n");
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        guide::PrintError("ipv6", e);
        return 1;
    }
}
