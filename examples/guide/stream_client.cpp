// A TCP client: connects to HOST:PORT, sends COUNT pings ("/guide/ping" with 0, 1, ...) in
// FRAMING (length or slip) and prints each pong that comes back on the same connection,
// sending the next ping when the last pong has come. Ends after COUNT pongs, or after
// TIMEOUT_MS milliseconds with status 1.
//
//     stream_client HOST PORT FRAMING COUNT TIMEOUT_MS

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include "GuideSupport.h"
#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/TcpSocket.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketListener.h"

// Sends one ping; false when it was refused.
bool SendPing(TcpClientSocket& client, std::int32_t value) {
    char buffer[64];
    osc::OutboundPacketStream ping(buffer, sizeof buffer);
    ping.BeginMessage("/guide/ping").AppendInt32(value).EndMessage();
    return client.Send(ping.PacketStart(), static_cast<std::int32_t>(ping.PacketSize()));
}

class PingPong : public osc::OscPacketListener {
public:
    PingPong(ReceiveMultiplexer& loop, TcpClientSocket& client, long count)
        : loop_(loop), client_(client), count_(count) {}

    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        std::printf("%s %d\n", message.AddressPattern(),
                    static_cast<int>(message.ArgumentsBegin().GetInt32()));
        if (++received_ == count_) {
            loop_.Stop();
            return;
        }
        // Inside the loop a send never blocks: it is queued whole, or refused whole.
        if (!SendPing(client_, static_cast<std::int32_t>(received_))) {
            std::printf("ping refused\n");
            loop_.Stop();
        }
    }

    long Received() const { return received_; }

private:
    ReceiveMultiplexer& loop_;
    TcpClientSocket& client_;
    const long count_;
    long received_ = 0;
};

int main(int argc, char* argv[]) {
    if (argc != 6) {
        guide::Usage("stream_client HOST PORT FRAMING COUNT TIMEOUT_MS");
    }
    const std::uint32_t host = guide::Address(argv[1]);
    const auto port = static_cast<std::int32_t>(guide::Number(argv[2], 1, 65535, "PORT"));
    TcpSettings settings;
    if (std::strcmp(argv[3], "slip") == 0) {
        settings.framing = StreamFraming::kSlip;
    } else if (std::strcmp(argv[3], "length") == 0) {
        settings.framing = StreamFraming::kLengthPrefix;
    } else {
        guide::Usage("stream_client HOST PORT length|slip COUNT TIMEOUT_MS");
    }
    const long count = guide::Number(argv[4], 1, 1000000, "COUNT");
    const auto timeoutMs =
        static_cast<std::int32_t>(guide::Number(argv[5], 1, 3600000, "TIMEOUT_MS"));

    try {
        // Connects at once, waiting up to settings.connectTimeout; a refusal throws.
        TcpClientSocket client(IpEndpoint(host, port), settings);
        ReceiveMultiplexer loop;
        PingPong listener(loop, client, count);
        guide::StopLoop timeout(loop);
        loop.AddSocketListener(&client, &listener);
        loop.AttachPeriodicTimerListener(timeoutMs, timeoutMs, &timeout);
        // Outside a loop's run a send waits until the system has taken the frame.
        SendPing(client, 0);
        loop.Run();
        loop.RemoveSocketListener(&client, &listener);

        if (timeout.Fired()) {
            std::printf("timed out after %ld of %ld pongs\n", listener.Received(), count);
            return 1;
        }
        std::printf("received %ld pongs\n", listener.Received());
    } catch (const std::exception& e) {  // refused, for example
        guide::PrintError("stream_client", e);
        return 1;
    }
    return 0;
}
