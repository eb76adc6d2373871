/*
 * Turns the monitor's command line into a MonitorCommand in two passes. The first handles the
 * monitor's own options and copies the other arguments, in order, into a second argument list.
 * That list goes to korvane-dump's parser, whose result becomes the listening side. The page's
 * port is settled last, because its default derives from the listening port.
 */
#include "programs/monitor/MonitorCommand.h"

#include <string_view>

#include "ip/EndpointText.h"
#include "programs/tools/OptionReader.h"
#include "programs/tools/OscUrl.h"
#include "programs/tools/TextParsing.h"
#include "programs/tools/ToolText.h"

namespace korvane::monitor {

namespace {

// Text without a colon has to pass ParseIpv4Address; AddressFromText is consulted just for text
// with one, so a bare word or number cannot get in through it.
bool IsWebAddress(std::string_view text) {
    return tools::ParseIpv4Address(text).has_value() ||
           (text.find(':') != std::string_view::npos && AddressFromText(text).has_value());
}

}  // namespace

SendDestination ParseSendDestination(std::string_view text) {
    const std::string bad = "bad --allow-send value " + tools::QuotedText(text) +
                            ": IPV4:PORT, localhost:PORT or osc.udp://IPV4:PORT";
    std::string host;
    std::int32_t port = 0;
    if (const auto url = tools::ParseOscUrl(text)) {
        if (url->tcp) {
            throw tools::UsageError(bad);
        }
        host = url->host;
        port = url->port;
    } else {
        // The last colon separates host and port, so "localhost:9000" gives "localhost" and 9000.
        // Port 0 is refused because it names no port to send to.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            throw tools::UsageError(bad);
        }
        host = std::string(text.substr(0, colon));
        const auto parsed = tools::ParsePort(text.substr(colon + 1));
        if (!parsed || *parsed == 0) {
            throw tools::UsageError(bad);
        }
        port = *parsed;
    }
    const auto address = host == "localhost" ? std::optional<std::uint32_t>(0x7F000001)
                                             : tools::ParseIpv4Address(host);
    if (!address) {
        throw tools::UsageError(bad);
    }
    SendDestination destination;
    destination.endpoint = IpEndpoint(*address, port);
    destination.text = tools::Ipv4Text(*address) + ":" + std::to_string(port);
    return destination;
}

MonitorCommand ParseMonitorArguments(int argc, const char* const* argv) {
    MonitorCommand command;
    // The second parser expects the shape of argv, so the list starts with a program name even
    // when argc is 0.
    std::vector<const char*> dumpArguments = {argc > 0 ? argv[0] : "korvane-monitor"};
    bool httpGiven = false;
    tools::OptionReader options(argc, argv);
    while (options.Next()) {
        const std::string_view name = options.Name();
        // Help and version end the parsing at once: later arguments are not looked at, while a bad
        // one before them has already thrown.
        if (options.Is("--help") || options.Is("-h")) {
            command.action = MonitorCommand::Action::kHelp;
            return command;
        }
        if (options.Is("--version")) {
            command.action = MonitorCommand::Action::kVersion;
            return command;
        }
        if (name == "--http") {
            const std::string_view text = options.TakeValue();
            const auto port = tools::ParsePort(text);
            if (!port || *port == 0) {
                throw tools::UsageError("bad --http value " + tools::QuotedText(text) +
                                        ": a port of 1 to 65535");
            }
            command.httpPort = static_cast<std::uint16_t>(*port);
            httpGiven = true;
        } else if (name == "--http-bind") {
            const std::string_view text = options.TakeValue();
            if (!IsWebAddress(text)) {
                throw tools::UsageError("bad --http-bind value " + tools::QuotedText(text) +
                                        ": an IPv4 or IPv6 address such as 127.0.0.1 or ::1");
            }
            command.httpBind = std::string(text);
        } else if (name == "--allow-send") {
            command.allowSend.push_back(ParseSendDestination(options.TakeValue()));
        } else if (options.Is("--time") || options.Is("-T") || options.Is("--stats")) {
            throw tools::UsageError(std::string(options.Option()) +
                                    ": the page always shows arrival times and the counts");
        } else {
            // korvane-dump's, read again below; a value of its own goes with it.
            dumpArguments.push_back(argv[options.OperandIndex()]);
            // An option given as --bind=ADDRESS is a single argument and is already copied. Given
            // as --bind ADDRESS, its value has to be taken here too, or this loop would read it as
            // the next argument. When nothing follows, the option is passed on alone and
            // korvane-dump's parser decides. A new korvane-dump option that takes a value must be
            // added to this list of names.
            if (options.Option().find('=') == std::string_view::npos &&
                (name == "--horizon" || name == "--late" || name == "--bind" ||
                 name == "--multicast" || name == "--framing") &&
                options.OperandIndex() + 1 < argc) {
                dumpArguments.push_back(options.TakeValue().data());
            }
        }
    }
    // What is left after the options goes through unchanged, behind the options already copied.
    for (int i = options.OperandIndex(); i < argc; ++i) {
        dumpArguments.push_back(argv[i]);
    }
    command.listen =
        tools::ParseDumpArguments(static_cast<int>(dumpArguments.size()), dumpArguments.data());
    // Returned before the port is derived, since a help or version request need not carry a
    // listening port.
    if (command.listen.action != tools::DumpCommand::Action::kListen) {
        command.action = command.listen.action == tools::DumpCommand::Action::kHelp
                             ? MonitorCommand::Action::kHelp
                             : MonitorCommand::Action::kVersion;
        return command;
    }
    // The stamps of every line, which the page shows and saves.
    command.listen.time = true;
    if (!httpGiven) {
        // Listening on 9000 puts the page on 9001. 65534 is the highest port that still has a
        // successor, and the check also keeps the narrowing to 16 bits exact.
        if (command.listen.port >= 65535) {
            throw tools::UsageError(
                "the page's default port, PORT + 1, is past 65535: give "
                "--http PORT");
        }
        command.httpPort = static_cast<std::uint16_t>(command.listen.port + 1);
    }
    return command;
}

}  // namespace korvane::monitor
