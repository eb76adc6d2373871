// Routes OSC messages to handlers by address with osc::Dispatcher: one method per voice's
// frequency, one pattern method for every voice's gate, and a message whose address is a
// pattern reaching two voices at once. The packets are built in memory here; to take them
// from the network, hand the dispatcher to a UdpListeningReceiveSocket instead. Exits 0
// when every handler got what it should.
#include <cstdint>
#include <cstdio>
#include <string>

#include "ip/IpEndpoint.h"
#include "osc/OscDispatcher.h"
#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"

int main() {
    float frequency[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int gates = 0;

    osc::Dispatcher dispatcher;
    for (int voice = 0; voice < 4; ++voice) {
        // Only messages with one float argument: the filter is the type tags without ','.
        dispatcher.AddMethod(
            "/synth/" + std::to_string(voice) + "/freq", "f",
            [&frequency, voice](const osc::InboundMessage& message, const IpEndpoint&) {
                frequency[voice] = message.ArgumentsBegin().GetFloat();
            });
    }
    // A method address with pattern characters takes every address it matches.
    dispatcher.AddMethod("/synth/*/gate",
                         [&gates](const osc::InboundMessage& message, const IpEndpoint&) {
                             std::printf("gate: %s\n", message.AddressPattern());
                             ++gates;
                         });

    char buffer[256];  // the stream writes here and allocates nothing
    osc::OutboundPacketStream stream(buffer, sizeof buffer);
    stream.BeginImmediateBundle()
        .BeginMessage({"/synth/[01]/freq", 0})  // a pattern: voices 0 and 1 (0: no id)
        .AppendFloat(440.0f)
        .EndMessage()
        .BeginMessage({"/synth/3/freq", 0})
        .AppendFloat(220.0f)
        .EndMessage()
        .BeginMessage({"/synth/2/gate", 0})
        .EndMessage()
        .EndBundle();
    const IpEndpoint from(0x7F000001u, 9000);
    dispatcher.OnPacket(stream.PacketStart(), static_cast<std::int32_t>(stream.PacketSize()), from);

    // A malformed datagram ('q' is no type tag) delivers nothing and throws nothing: the
    // dispatcher counts it and hands it to its error hook, here a callable (a subclass may
    // override OnDispatchError instead). message names the failing message when the error
    // belongs to one; a datagram refused whole has none.
    dispatcher.SetErrorHandler(
        [](const osc::Exception& error, const IpEndpoint&, const osc::InboundMessage* message) {
            std::printf("error: %s, in %s\n", error.what(),
                        message != nullptr ? message->AddressPattern() : "the whole datagram");
        });
    const char malformed[8] = {'/', 'x', '\0', '\0', ',', 'q', '\0', '\0'};
    dispatcher.OnPacket(malformed, sizeof malformed, from);

    std::printf("frequencies: %g %g %g %g; gates: %d; errors: %llu\n", frequency[0], frequency[1],
                frequency[2], frequency[3], gates,
                static_cast<unsigned long long>(dispatcher.ErrorCount()));
    const bool expected = frequency[0] == 440.0f && frequency[1] == 440.0f &&
                          frequency[2] == 0.0f && frequency[3] == 220.0f && gates == 1 &&
                          dispatcher.ErrorCount() == 1;
    return expected ? 0 : 1;
}
