// Routes messages to handlers by address. The program sends itself a few messages over
// UDP, to HOST:PORT (PORT 0: one the system chooses), and an osc::Dispatcher hands each to
// the methods its address names, until "/quit" arrives or TIMEOUT_MS milliseconds pass.
//
//     dispatch HOST PORT TIMEOUT_MS

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "GuideSupport.h"
#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "osc/OscDispatcher.h"
#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"

// The two hooks say what became of the messages that reached no handler, and of the
// datagrams and reads that failed. Neither is needed: by default both do nothing.
class SynthDispatcher : public osc::Dispatcher {
protected:
    void OnUnmatchedMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        std::printf("no method for %s\n", message.AddressPattern());
    }
    void OnDispatchError(const osc::Exception& error, const IpEndpoint&) override {
        // The message the error belongs to, if it belongs to one: null for a datagram
        // refused whole.
        if (const osc::InboundMessage* message = FailedMessage()) {
            const std::string_view tags = message->TypeTags();
            std::printf("error: %s, in %s ,%.*s\n", error.what(), message->AddressPattern(),
                        static_cast<int>(tags.size()), tags.data());
        } else {
            std::printf("error: %s\n", error.what());
        }
    }
};

// Sends the messages the dispatcher below receives, each in a datagram of its own.
void SendMessages(UdpSocket& socket, const IpEndpoint& to) {
    char buffer[256];
    osc::OutboundPacketStream stream(buffer, sizeof buffer);
    const auto send = [&] {
        socket.SendTo(to, stream.PacketStart(), static_cast<std::int32_t>(stream.PacketSize()));
        stream.Clear();
    };
    stream.BeginMessage("/synth/1/freq").AppendFloat(440.0f).EndMessage();
    send();
    stream.BeginMessage("/synth/2/freq").AppendFloat(660.0f).EndMessage();
    send();
    stream.BeginMessage("/synth/*/gate").AppendBool(true).EndMessage();  // a pattern
    send();
    stream.BeginMessage("/synth/3/freq").AppendInt32(880).EndMessage();  // not a float
    send();
    stream.BeginMessage("/volume").AppendString("loud").EndMessage();
    send();
    stream.BeginMessage("/hello").EndMessage();
    send();
    stream.BeginMessage("/hello").EndMessage();
    send();
    socket.SendTo(to, "/bad", 4);  // not an OSC packet: no type tags and no NUL
    stream.BeginMessage("/quit").EndMessage();
    send();
}

int main(int argc, char* argv[]) {
    if (argc != 4) {
        guide::Usage("dispatch HOST PORT TIMEOUT_MS");
    }
    const std::uint32_t host = guide::Address(argv[1]);
    const auto port = static_cast<std::int32_t>(guide::Number(argv[2], 0, 65535, "PORT"));
    const auto timeoutMs =
        static_cast<std::int32_t>(guide::Number(argv[3], 1, 3600000, "TIMEOUT_MS"));

    try {
        ReceiveMultiplexer loop;
        SynthDispatcher dispatcher;

        // A method address without pattern characters takes the messages whose address
        // (or address pattern) names it; one with them is a pattern that a message's
        // address must match. The optional filter gives the type tags a message must have.
        dispatcher.AddMethod("/synth/*/freq", "f",
                             [](const osc::InboundMessage& message, const IpEndpoint&) {
                                 std::printf("%s: %g Hz\n", message.AddressPattern(),
                                             message.ArgumentsBegin().GetFloat());
                             });
        for (const char* gate : {"/synth/1/gate", "/synth/2/gate"}) {
            dispatcher.AddMethod(gate, "T",
                                 [gate](const osc::InboundMessage& message, const IpEndpoint&) {
                                     std::printf("%s: on, by %s\n", gate, message.AddressPattern());
                                 });
        }
        // No filter: the handler reads what it expects, and a read of the wrong type throws
        // osc::WrongArgumentTypeException, which reaches OnDispatchError.
        dispatcher.AddMethod("/volume", [](const osc::InboundMessage& message, const IpEndpoint&) {
            std::printf("volume %g\n", message.ArgumentsBegin().GetFloat());
        });
        // A method may remove itself (or any other) while it runs.
        osc::Dispatcher::MethodId hello = 0;
        hello =
            dispatcher.AddMethod("/hello", "", [&](const osc::InboundMessage&, const IpEndpoint&) {
                std::printf("hello, once\n");
                dispatcher.RemoveMethod(hello);
            });
        dispatcher.AddMethod("/quit", [&](const osc::InboundMessage&, const IpEndpoint&) {
            std::printf("quit\n");
            loop.Stop();
        });

        UdpSocket receiving;
        receiving.Bind(IpEndpoint(host, port == 0 ? kAnyPort : port));
        UdpSocket sending;  // unconnected: SendTo names the destination
        // Bound to every interface ("any"), it is reached through loopback.
        const IpEndpoint to(host == kAnyAddress ? 0x7F000001 : host,
                            receiving.LocalEndpoint().port);
        SendMessages(sending, to);

        guide::StopLoop timeout(loop);
        loop.AddSocketListener(&receiving, &dispatcher);
        loop.AttachPeriodicTimerListener(timeoutMs, timeoutMs, &timeout);
        loop.Run();
        loop.RemoveSocketListener(&receiving, &dispatcher);

        std::printf("errors: %d\n", static_cast<int>(dispatcher.ErrorCount()));
        if (timeout.Fired()) {
            std::printf("timed out\n");
            return 1;
        }
    } catch (const std::exception& e) {
        guide::PrintError("dispatch", e);
        return 1;
    }
    return 0;
}
