// A TCP server that answers every message on the connection it came from: listens on
// HOST:PORT, prints each message and each connection that opens and closes, and replies
// to "/guide/ping" with "/guide/pong" and the same int. It ends after COUNT messages, or
// after TIMEOUT_MS milliseconds with status 1. FRAMING is length, slip or detect (each
// connection's framing taken from its first byte). PORT 0 lets the system choose; the
// first line says which it chose.
//
//     stream_server HOST PORT FRAMING COUNT TIMEOUT_MS

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include "GuideSupport.h"
#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/TcpSocket.h"
#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketListener.h"

class PongListener : public osc::OscPacketListener {
public:
    PongListener(ReceiveMultiplexer& loop, TcpListeningSocket& server, long count)
        : loop_(loop), server_(server), count_(count) {}

    // A frame that is not valid OSC throws out of OnPacket, as a datagram would; the
    // connection stays open.
    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& from) override {
        try {
            osc::OscPacketListener::OnPacket(data, size, from);
        } catch (const osc::Exception& e) {
            std::printf("invalid packet: %s\n", e.what());
        }
    }

    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        if (std::strcmp(message.AddressPattern(), "/guide/ping") == 0) {
            const std::int32_t value = message.ArgumentsBegin().GetInt32();
            std::printf("/guide/ping %d\n", static_cast<int>(value));
            // The reply goes on the connection whose frame this is, in its framing. It is
            // queued here and written before the loop waits again; a full queue refuses it.
            char buffer[64];
            osc::OutboundPacketStream reply(buffer, sizeof buffer);
            reply.BeginMessage("/guide/pong").AppendInt32(value).EndMessage();
            if (!server_.Reply(reply.PacketStart(),
                               static_cast<std::int32_t>(reply.PacketSize()))) {
                std::printf("reply refused\n");
            }
        } else {
            std::printf("%s\n", message.AddressPattern());
        }
        if (++received_ == count_) {
            loop_.Stop();
        }
    }

    long Received() const { return received_; }

private:
    ReceiveMultiplexer& loop_;
    TcpListeningSocket& server_;
    const long count_;
    long received_ = 0;
};

// Connections as they open and close, and why they closed.
class ConnectionPrinter : public StreamEventListener {
public:
    void OnConnectionOpened(const IpEndpoint&) override { std::printf("connection opened\n"); }
    void OnConnectionClosed(const IpEndpoint&, StreamCloseReason reason) override {
        std::printf("connection closed: %s\n", StreamCloseReasonText(reason));
    }
};

int main(int argc, char* argv[]) {
    if (argc != 6) {
        guide::Usage("stream_server HOST PORT FRAMING COUNT TIMEOUT_MS");
    }
    const std::uint32_t host = guide::Address(argv[1]);
    const auto port = static_cast<std::int32_t>(guide::Number(argv[2], 0, 65535, "PORT"));
    TcpSettings settings;
    if (std::strcmp(argv[3], "length") == 0) {
        settings.framing = StreamFraming::kLengthPrefix;
    } else if (std::strcmp(argv[3], "slip") == 0) {
        settings.framing = StreamFraming::kSlip;
    } else if (std::strcmp(argv[3], "detect") != 0) {
        guide::Usage("stream_server HOST PORT length|slip|detect COUNT TIMEOUT_MS");
    }
    const long count = guide::Number(argv[4], 1, 1000000, "COUNT");
    const auto timeoutMs =
        static_cast<std::int32_t>(guide::Number(argv[5], 1, 3600000, "TIMEOUT_MS"));

    try {
        TcpListeningSocket server(IpEndpoint(host, port == 0 ? kAnyPort : port), settings);
        std::printf("listening on %s:%d\n", argv[1], static_cast<int>(server.LocalEndpoint().port));
        std::fflush(stdout);

        // The same loop that serves UDP sockets: every frame of every connection goes to
        // the listener, as a datagram would.
        ReceiveMultiplexer loop;
        PongListener listener(loop, server, count);
        ConnectionPrinter connections;
        guide::StopLoop timeout(loop);
        server.SetEventListener(&connections);
        loop.AddSocketListener(&server, &listener);
        loop.AttachPeriodicTimerListener(timeoutMs, timeoutMs, &timeout);
        loop.Run();
        loop.RemoveSocketListener(&server, &listener);

        if (timeout.Fired()) {
            std::printf("timed out after %ld of %ld messages\n", listener.Received(), count);
            return 1;
        }
        std::printf("received %ld messages\n", listener.Received());
    } catch (const std::exception& e) {
        guide::PrintError("stream_server", e);
        return 1;
    }
    return 0;
}
