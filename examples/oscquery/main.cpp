// A small synthesizer's address space served over OSCQuery: four voices, each with a
// frequency, a gate and a waveform, set by OSC over UDP or over the WebSocket, read over
// HTTP. One thread: the io_context runs the HTTP and WebSocket server, steps the UDP
// receive loop and advertises both over DNS-SD.
//
//   oscquery_synth [--osc PORT] [--http PORT] [--bind ADDRESS] [--name NAME]
//                  [--no-advertise] [--seconds N]
//
// Ports of 0 (the default) are chosen by the system; the program prints both. It listens
// on ADDRESS (127.0.0.1 by default; a LAN address to be found from other machines), and
// advertises itself there as NAME unless told not to, printing what the responder said. It
// ends after N seconds, or never without --seconds, or at Ctrl-C.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "osc/OscDispatcher.h"
#include "osc/OscOutboundPacketStream.h"
#include "oscquery/Discovery.h"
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

// The UDP endpoint at the server's address (IPv4 or IPv6 text).
IpEndpoint EndpointOf(const std::string& text, int port) {
    const boost::asio::ip::address address = boost::asio::ip::make_address(text);
    if (address.is_v6()) {
        return IpEndpoint::Ipv6(address.to_v6().to_bytes(), port);
    }
    const std::uint32_t v4 = address.to_v4().to_uint();
    return IpEndpoint(v4 == 0 ? kAnyAddress : v4, port);
}

}  // namespace

int main(int argc, char** argv) {
    int oscPort = 0;
    int httpPort = 0;
    int seconds = -1;
    std::string bind = "127.0.0.1";
    std::string name = "korvane-osc synth";
    bool advertise = true;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--no-advertise") {
            advertise = false;
            continue;
        }
        const std::string value = i + 1 < argc ? argv[++i] : "";
        if (value.empty()) {
            std::cerr << "oscquery_synth: " << option << " needs a value\n";
            return 2;
        } else if (option == "--osc") {
            oscPort = std::atoi(value.c_str());
        } else if (option == "--http") {
            httpPort = std::atoi(value.c_str());
        } else if (option == "--seconds") {
            seconds = std::atoi(value.c_str());
        } else if (option == "--bind") {
            bind = value;
        } else if (option == "--name") {
            name = value;
        } else {
            std::cerr << "usage: oscquery_synth [--osc PORT] [--http PORT] [--bind ADDRESS] "
                         "[--name NAME] [--no-advertise] [--seconds N]\n";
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

        // OSC over UDP on the same interface: the receive loop, stepped by the io_context.
        const IpEndpoint oscEndpoint = EndpointOf(bind, oscPort == 0 ? kAnyPort : oscPort);
        UdpSocket osc(oscEndpoint.family);
        osc.Bind(oscEndpoint);
        ReceiveMultiplexer loop;
        loop.AddSocketListener(&osc, &dispatcher);

        oscquery::ServerSettings settings;
        settings.name = name;
        settings.bindAddress = bind;
        settings.port = static_cast<std::uint16_t>(httpPort);
        settings.oscPort = static_cast<std::uint16_t>(osc.LocalEndpoint().port);
        oscquery::Server server(io, dispatcher, settings);
        oscquery::MultiplexerDriver driver(io, loop, {&osc}, [&] { io.stop(); });

        // Found as _oscjson._tcp (HTTP) and _osc._udp (OSC). Without a responder the
        // advertiser reports why and the server serves all the same.
        std::unique_ptr<oscquery::Advertiser> advertiser;
        if (advertise) {
            advertiser = std::make_unique<oscquery::Advertiser>(
                io, oscquery::AdvertiseSettingsFor(settings, server.Port()),
                [](const oscquery::AdvertiseEvent& event) {
                    switch (event.kind) {
                        case oscquery::AdvertiseEvent::Kind::Advertised:
                            std::cout << "advertised " << event.name << std::endl;
                            break;
                        case oscquery::AdvertiseEvent::Kind::Renamed:
                            std::cout << "renamed " << event.previousName << " -> " << event.name
                                      << std::endl;
                            break;
                        case oscquery::AdvertiseEvent::Kind::Failed:
                            std::cout << "not advertised: " << event.error << std::endl;
                            break;
                    }
                });
        }

        // Ctrl-C (or SIGTERM) ends the run as the time-out does: the advertiser withdraws
        // the services on its way out.
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code& error, int) {
            if (!error) {
                io.stop();
            }
        });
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
        advertiser.reset();
        driver.Close();
        loop.RemoveSocketListener(&osc, &dispatcher);
    } catch (const std::exception& error) {
        std::cerr << "oscquery_synth: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
