// A small synthesizer's address space served over OSCQuery: four voices, each with a
// frequency, a gate and a waveform, set by OSC over UDP or over the WebSocket, read over
// HTTP. One thread: the io_context runs the HTTP and WebSocket server and steps the UDP
// receive loop.
//
//   oscquery_synth [--osc PORT] [--http PORT] [--seconds N]
//
// Ports of 0 (the default) are chosen by the system; the program prints both. It ends
// after N seconds, or never without --seconds.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "osc/OscDispatcher.h"
#include "osc/OscOutboundPacketStream.h"
#include "oscquery/MultiplexerDriver.h"
#include "oscquery/OscQueryServer.h"

namespace {

struct Voice {
    float freq = 440;
    bool gate = false;
    std::string wave = "sine";
};

// The voices' methods: each setter takes what its range allows and ignores the rest.
void AddVoice(osc::Dispatcher& dispatcher, int number, Voice& voice) {
    const std::string prefix = "/synth/" + std::to_string(number);

    osc::MethodInfo freq;
    freq.description = "oscillator frequency of voice " + std::to_string(number);
    freq.unit = "Hz";
    freq.ranges.push_back(osc::ValueRange::Between(20.0, 20000.0));
    freq.value = [&voice](osc::OutboundPacketStream& s) { s.AppendFloat(voice.freq); };
    dispatcher.AddMethod(
        prefix + "/freq", "f",
        [&voice](const osc::InboundMessage& m, const IpEndpoint&) {
            const float f = m.ArgumentsBegin().GetFloat();
            if (f >= 20 && f <= 20000) {
                voice.freq = f;
            }
        },
        freq);

    // The gate comes as a true or a false: one method for each tag, the first describing
    // the node.
    osc::MethodInfo gate;
    gate.description = "whether voice " + std::to_string(number) + " sounds";
    gate.value = [&voice](osc::OutboundPacketStream& s) { s.AppendBool(voice.gate); };
    const auto setGate = [&voice](const osc::InboundMessage& m, const IpEndpoint&) {
        voice.gate = m.ArgumentsBegin().GetBool();
    };
    dispatcher.AddMethod(prefix + "/gate", "T", setGate, gate);
    dispatcher.AddMethod(prefix + "/gate", "F", setGate, gate);

    osc::MethodInfo wave;
    wave.description = "waveform of voice " + std::to_string(number);
    wave.ranges.push_back(osc::ValueRange::OneOf({"sine", "square", "saw"}));
    wave.value = [&voice](osc::OutboundPacketStream& s) { s.AppendString(voice.wave); };
    dispatcher.AddMethod(
        prefix + "/wave", "s",
        [&voice](const osc::InboundMessage& m, const IpEndpoint&) {
            const std::string_view w = m.ArgumentsBegin().GetString();
            if (w == "sine" || w == "square" || w == "saw") {
                voice.wave = std::string(w);
            }
        },
        wave);
}

}  // namespace

int main(int argc, char** argv) {
    int oscPort = 0;
    int httpPort = 0;
    int seconds = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (option == "--osc") {
            oscPort = value;
        } else if (option == "--http") {
            httpPort = value;
        } else if (option == "--seconds") {
            seconds = value;
        } else {
            std::cerr << "usage: oscquery_synth [--osc PORT] [--http PORT] [--seconds N]\n";
            return 2;
        }
    }

    try {
        boost::asio::io_context io;
        osc::Dispatcher dispatcher;
        Voice voices[4];
        for (int v = 0; v < 4; ++v) {
            AddVoice(dispatcher, v + 1, voices[v]);
        }

        // OSC over UDP, on loopback: the receive loop, stepped by the io_context.
        UdpSocket osc;
        osc.Bind(IpEndpoint(0x7F000001u, oscPort == 0 ? kAnyPort : oscPort));
        ReceiveMultiplexer loop;
        loop.AddSocketListener(&osc, &dispatcher);

        oscquery::ServerSettings settings;
        settings.name = "korvane-osc synth";
        settings.port = static_cast<std::uint16_t>(httpPort);
        settings.oscPort = static_cast<std::uint16_t>(osc.LocalEndpoint().port);
        oscquery::Server server(io, dispatcher, settings);
        oscquery::MultiplexerDriver driver(io, loop, {&osc}, [&] { io.stop(); });

        boost::asio::steady_timer end(io);
        if (seconds >= 0) {
            end.expires_after(std::chrono::seconds(seconds));
            end.async_wait([&](const boost::system::error_code& error) {
                if (!error) {
                    io.stop();
                }
            });
        }
        std::cout << "osc " << settings.oscPort << "\nhttp " << server.Port() << std::endl;
        io.run();
        driver.Close();
        loop.RemoveSocketListener(&osc, &dispatcher);
    } catch (const std::exception& error) {
        std::cerr << "oscquery_synth: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
