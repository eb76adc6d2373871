// korvane-send: sends one OSC message, bare or in a bundle, or several in one bundle, to
// HOST:PORT over UDP (or over one TCP connection, each packet a frame) and exits; or, with
// --replay, the messages of a dump at their original spacing. Exit status 0 when sent, 1 when the
// host does not resolve, the file cannot be read or the socket fails, 2 for a usage error (nothing
// is sent then).

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "ip/HostLookup.h"
#include "ip/IpEndpoint.h"
#include "ip/NetworkException.h"
#include "ip/TcpSocket.h"
#include "ip/UdpSocket.h"
#include "osc/OscTimeTag.h"
#include "programs/tools/CommandLine.h"
#include "programs/tools/Replay.h"
#include "programs/tools/SendCommand.h"
#include "programs/tools/ToolText.h"

namespace {

constexpr char kUsage[] =
    "Usage: korvane-send [--bundle | --delay SECONDS] [--interface ADDRESS] [--ttl N]\n"
    "                    HOST PORT ADDRESS [TYPES [VALUE...]] [, ADDRESS [TYPES [VALUE...]]]...\n"
    "       korvane-send --replay FILE [--speed FACTOR] [--interface ADDRESS] [--ttl N] HOST PORT\n"
    "       korvane-send [--framing length|slip] ... osc.tcp://HOST:PORT ...\n"
    "Sends one OSC message to HOST:PORT over UDP, or several, separated by ',', in one bundle.\n"
    "HOST PORT may also be given as the URL osc.udp://HOST:PORT. HOST is a name, an IPv4\n"
    "address, or an IPv6 address (::1, ff02::1%eth0; in a URL in brackets, [::1]); a name\n"
    "with addresses of both families is sent to over IPv4.\n"
    "osc.tcp://HOST:PORT sends over a TCP connection instead.\n"
    "\n"
    "Options (only before HOST):\n"
    "  --bundle             wrap the message in a bundle with the immediate time tag\n"
    "  --delay SECONDS      wrap it in a bundle due SECONDS (decimal, not negative) from now\n"
    "  --replay FILE        send the messages of FILE, lines of korvane-dump --time or of\n"
    "                       oscdump, with the spacing of their time stamps\n"
    "  --speed FACTOR       replay FACTOR times as fast (decimal, above 0; default 1)\n"
    "  --interface ADDRESS  the IPv4 address of the interface a multicast datagram leaves by\n"
    "  --ttl N              a multicast datagram's time to live, 0 to 255 (0: this machine\n"
    "                       only; 1, the default, the local network)\n"
    "  --framing length|slip  how packets are framed on an osc.tcp:// connection: each\n"
    "                       preceded by its size (length, the default, as OSC 1.0) or\n"
    "                       between SLIP END bytes (slip, as OSC 1.1)\n"
    "  --help, --version\n"
    "\n"
    "HOST may be a multicast group or a broadcast address. ADDRESS begins with '/'.\n"
    "TYPES: one character per argument; each of i h f d s S c m r b t takes the next VALUE:\n"
    "  i, h   decimal int32, int64          f, d   decimal number, nan, inf, -inf\n"
    "  s, S   string, symbol as given       c      exactly one byte\n"
    "  m      MIDI: 8 hex digits (port, status, data1, data2)\n"
    "  r      RGBA colour: 8 hex digits     b      blob: an even number of hex digits\n"
    "  t      time tag: immediate, now, or SECONDS.FRACTION as 8 and 8 hex digits\n"
    "  T F N I  true, false, nil, infinitum (no VALUE)\n"
    "  [ ]    an array around the types between them (no VALUE), up to 16 deep\n"
    "Example: korvane-send 127.0.0.1 9000 /synth/1/freq if 3 440.5\n";

std::string HostPortText(const std::string& host, std::int32_t port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

// The address to send to among those the host resolves to: its first IPv4 address, else
// its first IPv6 one. IPv4 first, since a listener that takes IPv4 only is the common case
// among OSC peers and a dual-stack one takes IPv4 too; a resolver that puts ::1 first for
// localhost would otherwise miss every IPv4-only listener on this machine.
IpEndpoint ChooseDestination(const std::vector<IpEndpoint>& endpoints) {
    for (const IpEndpoint& endpoint : endpoints) {
        if (!endpoint.IsIpv6()) {
            return endpoint;
        }
    }
    return endpoints.front();
}

// Resolves the destination and sets up the socket, then hands send what sends a datagram.
template <typename Body>
int WithSocket(const korvane::tools::SendCommand& command, const Body& body) {
    IpEndpoint destination;
    try {
        destination = ChooseDestination(LookupHost(command.host.c_str(), command.port));
    } catch (const NetworkException& error) {
        std::fprintf(stderr, "korvane-send: cannot resolve host %s (%s)\n",
                     korvane::tools::QuotedText(command.host).c_str(),
                     error.Code().message().c_str());
        return 1;
    }
    // 0.0.0.0 is no destination.
    if (destination == IpEndpoint(0, command.port)) {
        std::fprintf(stderr, "korvane-send: cannot send to host %s\n",
                     korvane::tools::QuotedText(command.host).c_str());
        return 1;
    }
    if (destination.IsIpv6() && command.interfaceAddress) {
        std::fprintf(stderr,
                     "korvane-send: --interface takes an IPv4 address; an IPv6 group's "
                     "interface is its scope, as in ff02::1%%eth0\n");
        return 2;
    }
    try {
        if (command.tcp) {
            TcpSettings settings;
            settings.framing = command.framing;
            TcpClientSocket client(destination, settings);
            body([&](const char* packet, std::size_t size) {
                client.Send(packet, static_cast<std::int32_t>(size));
            });
            client.Close();  // what the system still holds goes out before the close
            return 0;
        }
        UdpSocket socket(destination.family);
        if (!destination.IsIpv6()) {
            socket.SetBroadcast(true);
        }
        if (command.interfaceAddress) {
            socket.SetMulticastInterface(*command.interfaceAddress);
        }
        // An IPv6 group's scope names the interface it is sent out of.
        if (destination.IsIpv6() && destination.address6[0] == 0xFF && destination.scopeId != 0) {
            socket.SetMulticastInterfaceIndex(destination.scopeId);
        }
        if (command.multicastTtl) {
            socket.SetMulticastTtl(*command.multicastTtl);
        }
        body([&](const char* packet, std::size_t size) {
            // 255.255.255.255 is the one address an IpEndpoint cannot name.
            if (destination == IpEndpoint(kAnyAddress, command.port)) {
                socket.SendBroadcast(command.port, packet, static_cast<std::int32_t>(size));
            } else {
                socket.SendTo(destination, packet, static_cast<std::int32_t>(size));
            }
        });
    } catch (const NetworkException& error) {
        std::fprintf(stderr, "korvane-send: sending to %s: %s\n",
                     HostPortText(command.host, command.port).c_str(),
                     korvane::tools::SystemErrorText(error).c_str());
        return 1;
    }
    return 0;
}

int Replay(const korvane::tools::SendCommand& command, std::vector<char>& packet) {
    std::ifstream file(command.replayFile, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "korvane-send: cannot read %s\n",
                     korvane::tools::QuotedText(command.replayFile).c_str());
        return 1;
    }
    std::vector<korvane::tools::ReplayLine> lines;
    try {
        lines = korvane::tools::ReadReplayLines(file, command.replayFile);
    } catch (const korvane::tools::UsageError& error) {
        std::fprintf(stderr, "korvane-send: %s\n", error.what());
        return 2;
    }
    if (file.bad()) {
        std::fprintf(stderr, "korvane-send: cannot read %s\n",
                     korvane::tools::QuotedText(command.replayFile).c_str());
        return 1;
    }
    return WithSocket(command, [&](const korvane::tools::DatagramSink& send) {
        korvane::tools::SteadyReplayClock clock;
        korvane::tools::RunReplay(lines, command.speed, clock, send, packet.data(), packet.size());
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = korvane::tools::CommandLineArguments(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& a : arguments) {
        pointers.push_back(a.c_str());
    }
    korvane::tools::SendCommand command;
    std::vector<char> packet(korvane::tools::kMaximumDatagramSize);
    std::size_t size = 0;
    try {
        command =
            korvane::tools::ParseSendArguments(static_cast<int>(pointers.size()), pointers.data());
        if (command.action == korvane::tools::SendCommand::Action::kHelp) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (command.action == korvane::tools::SendCommand::Action::kVersion) {
            std::printf("korvane-send %s\n", korvane::tools::kVersion);
            return 0;
        }
        if (command.action == korvane::tools::SendCommand::Action::kReplay) {
            return Replay(command, packet);
        }
        size = korvane::tools::BuildSendPacket(command, osc::CurrentTimeTag(), packet.data(),
                                               packet.size());
    } catch (const korvane::tools::UsageError& error) {
        std::fprintf(stderr, "korvane-send: %s\nTry 'korvane-send --help'.\n", error.what());
        return 2;
    }
    return WithSocket(command,
                      [&](const korvane::tools::DatagramSink& send) { send(packet.data(), size); });
}
