// Listens on HOST:PORT and prints every message it receives, one line each, until COUNT
// messages have arrived or TIMEOUT_MS milliseconds have passed (then exits with status 1).
// HOST is the local address to listen on: 127.0.0.1 for this machine only, "any" for
// every interface. PORT 0 lets the system choose; the first line says which it chose.
//
//     receive HOST PORT COUNT TIMEOUT_MS

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string_view>

#include "GuideSupport.h"
#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscPacketListener.h"

class PrintingListener : public osc::OscPacketListener {
public:
    PrintingListener(ReceiveMultiplexer& loop, long count) : loop_(loop), count_(count) {}

    // Anyone on the network can send anything: a datagram that is not valid OSC throws
    // out of OnPacket, and would end the loop if it were not caught here.
    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& from) override {
        try {
            osc::OscPacketListener::OnPacket(data, size, from);
        } catch (const osc::Exception& e) {
            std::printf("invalid packet: %s\n", e.what());
        }
    }

    // Every message, also each one of a bundle, in packet order. The views point into the
    // receive buffer and are valid only during the call.
    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        std::printf("%s", message.AddressPattern());
        for (const osc::ArgumentCursor& argument : message.Arguments()) {
            switch (argument.TypeTag()) {
                case 'i':
                    std::printf(" %d", static_cast<int>(argument.GetInt32()));
                    break;
                case 'f':
                    std::printf(" %g", argument.GetFloat());
                    break;
                case 's': {
                    const std::string_view text = argument.GetString();
                    std::printf(" \"%.*s\"", static_cast<int>(text.size()), text.data());
                    break;
                }
                default:  // the types program shows how to read the others
                    std::printf(" (%c)", argument.TypeTag());
                    break;
            }
        }
        std::printf("\n");
        if (++received_ == count_) {
            loop_.Stop();  // Run returns once this callback is done
        }
    }

    long Received() const { return received_; }

private:
    ReceiveMultiplexer& loop_;
    const long count_;
    long received_ = 0;
};

int main(int argc, char* argv[]) {
    if (argc != 5) {
        guide::Usage("receive HOST PORT COUNT TIMEOUT_MS");
    }
    const std::uint32_t host = guide::Address(argv[1]);
    const auto port = static_cast<std::int32_t>(guide::Number(argv[2], 0, 65535, "PORT"));
    const long count = guide::Number(argv[3], 1, 1000000, "COUNT");
    const auto timeoutMs =
        static_cast<std::int32_t>(guide::Number(argv[4], 1, 3600000, "TIMEOUT_MS"));

    try {
        UdpSocket socket;
        socket.Bind(IpEndpoint(host, port == 0 ? kAnyPort : port));
        std::printf("listening on %s:%d\n", argv[1], static_cast<int>(socket.LocalEndpoint().port));
        std::fflush(stdout);  // so that whoever waits for this line sees it now

        // The loop waits on every socket added to it and on its timers, and hands each
        // datagram to its socket's listener.
        ReceiveMultiplexer loop;
        PrintingListener listener(loop, count);
        guide::StopLoop timeout(loop);
        loop.AddSocketListener(&socket, &listener);
        loop.AttachPeriodicTimerListener(timeoutMs, timeoutMs, &timeout);
        loop.Run();
        loop.RemoveSocketListener(&socket, &listener);

        if (timeout.Fired()) {
            std::printf("timed out after %ld of %ld messages\n", listener.Received(), count);
            return 1;
        }
        std::printf("received %ld messages\n", listener.Received());
    } catch (const std::exception& e) {  // port taken, for example
        guide::PrintError("receive", e);
        return 1;
    }
    return 0;
}
