/*
 * Turns the command line into one DumpCommand, or throws UsageError with a text that names the bad
 * value. The options are read first, then the single operand, which is a plain port number or an
 * OSC URL. A URL can fill the same address and group fields as --bind and --multicast, so a clash
 * between them is looked for while the URL is taken apart. Rules that span several options are
 * checked last, once the operand has settled whether the transport is TCP.
 */
#include "programs/tools/DumpCommand.h"

#include <cmath>
#include <string>
#include <string_view>

#include "ip/EndpointText.h"
#include "programs/tools/OptionReader.h"
#include "programs/tools/OscUrl.h"
#include "programs/tools/TextParsing.h"
#include "programs/tools/ToolText.h"

namespace korvane::tools {

namespace {

constexpr double kLongestHorizonSeconds = 365.0 * 24 * 3600;

bool IsMulticast(std::uint32_t address) noexcept {
    return (address >> 28) == 0xE;
}

// An IPv6 address alone ("::1", "fe80::1%eth0"); IPv4 text is not one.
std::optional<IpEndpoint> ParseIpv6Address(std::string_view text) {
    // Without a colon the answer is none before AddressFromText is asked, so dotted IPv4 text and
    // an empty URL host fall through to the caller's IPv4 handling.
    if (text.find(':') == std::string_view::npos) {
        return std::nullopt;
    }
    return AddressFromText(text);
}

// Looks at the first byte alone, which is 0xFF throughout ff00::/8.
bool IsMulticast(const IpEndpoint& address) noexcept {
    return address.address6[0] == 0xFF;
}

}  // namespace

// --help and --version return at once, so nothing after them is examined and PORT may be missing.
// A bad option in front of them still throws.
DumpCommand ParseDumpArguments(int argc, const char* const* argv) {
    DumpCommand command;
    // These two flags record that an option was given at all: "--late deliver" and "--framing
    // detect" leave the same values as the defaults, yet must still be refused in the wrong
    // company.
    bool lateGiven = false;
    bool framing = false;
    OptionReader options(argc, argv);
    while (options.Next()) {
        const std::string_view name = options.Name();
        if (options.Is("--help") || options.Is("-h")) {
            command.action = DumpCommand::Action::kHelp;
            return command;
        }
        if (options.Is("--version")) {
            command.action = DumpCommand::Action::kVersion;
            return command;
        }
        if (options.Is("--immediate")) {
            command.immediate = true;
        } else if (options.Is("--stats")) {
            command.stats = true;
        } else if (options.Is("--time") || options.Is("-T")) {
            command.time = true;
        } else if (name == "--horizon") {
            const std::string_view text = options.TakeValue();
            const std::optional<double> seconds = ParseDouble(text);
            // Up to a year: far beyond any schedule, and the microseconds fit easily.
            if (!seconds || !(*seconds >= 0.0 && *seconds <= kLongestHorizonSeconds)) {
                throw UsageError("bad --horizon value " + QuotedText(text) +
                                 ": seconds from 0 to 31536000");
            }
            // 1.5 becomes 1500000. The upper limit gives 31536000000000, well within 64 bits, and
            // 0 is stored as a set value, distinct from no horizon.
            command.horizonUs = static_cast<std::int64_t>(std::llround(*seconds * 1e6));
        } else if (name == "--late") {
            const std::string_view text = options.TakeValue();
            if (text != "deliver" && text != "drop") {
                throw UsageError("bad --late value " + QuotedText(text) + ": deliver or drop");
            }
            command.dropLate = text == "drop";
            lateGiven = true;
        } else if (name == "--bind") {
            const std::string_view text = options.TakeValue();
            // Both fields are assigned each time, so a repeated --bind replaces the earlier one
            // even when the family changes.
            command.bindAddress = ParseIpv4Address(text);
            command.ipv6Bind = command.bindAddress ? std::nullopt : ParseIpv6Address(text);
            if (!command.bindAddress && !command.ipv6Bind) {
                throw UsageError("bad --bind value " + QuotedText(text) +
                                 ": an IPv4 or IPv6 address such as 127.0.0.1 or ::1");
            }
        } else if (name == "--multicast") {
            const std::string_view text = options.TakeValue();
            const std::size_t at = text.find('@');
            // The last --multicast wins: this clears an earlier IPv6 group, and the IPv6 branch
            // below clears the IPv4 group and interface.
            command.ipv6Group.reset();
            // Just the part before '@' decides the family. Without an '@', at is npos and substr
            // gives the whole text.
            if (text.substr(0, at).find(':') != std::string_view::npos) {
                // An IPv6 group, its interface given by name or index after '@' or as its
                // scope.
                std::string group(text.substr(0, at));
                if (at != std::string_view::npos) {
                    // "ff02::1@eth0" is parsed as "ff02::1%eth0", which puts the interface into
                    // the endpoint's scope.
                    group += "%" + std::string(text.substr(at + 1));
                }
                command.ipv6Group = ParseIpv6Address(group);
                if (!command.ipv6Group || !IsMulticast(*command.ipv6Group)) {
                    throw UsageError("bad --multicast value " + QuotedText(text) +
                                     ": an IPv6 group of ff00::/8, optionally followed by @ "
                                     "and the name or index of an interface");
                }
                command.multicastGroup.reset();
                command.multicastInterface.reset();
                continue;
            }
            command.multicastGroup = ParseIpv4Address(text.substr(0, at));
            if (!command.multicastGroup || !IsMulticast(*command.multicastGroup)) {
                throw UsageError("bad --multicast value " + QuotedText(text) +
                                 ": a group of 224.0.0.0 to 239.255.255.255, optionally "
                                 "followed by @ and the IPv4 address of an interface");
            }
            // Drops the interface of an earlier --multicast, which would otherwise be paired with
            // this group.
            command.multicastInterface.reset();
            if (at != std::string_view::npos) {
                command.multicastInterface = ParseIpv4Address(text.substr(at + 1));
                if (!command.multicastInterface) {
                    throw UsageError("bad interface in --multicast value " + QuotedText(text) +
                                     ": an IPv4 address such as 127.0.0.1");
                }
            }
        } else if (name == "--framing") {
            command.framing = ParseFramingOption(options.TakeValue(), true);
            framing = true;
        } else {
            throw UsageError("unknown option " + QuotedText(options.Option()));
        }
    }
    // Tests that a horizon is present, not its value, so "--horizon 0" is refused here too.
    if (command.immediate && (command.horizonUs || lateGiven)) {
        throw UsageError("--horizon and --late hold or drop bundles: not with --immediate");
    }
    int i = options.OperandIndex();
    if (i >= argc) {
        throw UsageError("missing PORT");
    }
    if (const auto url = ParseOscUrl(argv[i])) {
        command.port = url->port;
        command.tcp = url->tcp;
        if (const auto ipv6 = ParseIpv6Address(url->host)) {
            // An address counts as a group for UDP only; a TCP URL's host goes to the bind field.
            const bool group = IsMulticast(*ipv6) && !url->tcp;
            // The clash is per role: a group in the URL may go with --bind, but not with
            // --multicast.
            if (group ? command.ipv6Group.has_value() : command.ipv6Bind.has_value()) {
                throw UsageError(std::string("URL ") + QuotedText(argv[i]) + " and " +
                                 (group ? "--multicast" : "--bind") + " both give the " +
                                 (group ? "group" : "address"));
            }
            (group ? command.ipv6Group : command.ipv6Bind) = ipv6;
        } else if (!url->host.empty()) {
            const auto address = ParseIpv4Address(url->host);
            if (!address) {
                throw UsageError("bad host in URL " + QuotedText(argv[i]) +
                                 ": an address to bind or a group to join, or none");
            }
            const bool group = IsMulticast(*address) && !url->tcp;
            if (group ? command.multicastGroup.has_value() : command.bindAddress.has_value()) {
                throw UsageError(std::string("URL ") + QuotedText(argv[i]) + " and " +
                                 (group ? "--multicast" : "--bind") + " both give the " +
                                 (group ? "group" : "address"));
            }
            (group ? command.multicastGroup : command.bindAddress) = address;
        }
    } else {
        const auto port = ParsePort(argv[i]);
        if (!port) {
            throw UsageError("bad PORT " + QuotedText(argv[i]) + ": a number from 1 to 65535");
        }
        command.port = *port;
    }
    if (++i < argc) {
        throw UsageError("extra argument " + QuotedText(argv[i]) + " after PORT");
    }
    // Has to wait until the operand is read, since only a URL sets tcp.
    if (framing && !command.tcp) {
        throw UsageError("--framing is for osc.tcp:// URLs only");
    }
    if (command.tcp && (command.multicastGroup || command.ipv6Group)) {
        throw UsageError("--multicast is for UDP only");
    }
    const bool ipv4 = command.bindAddress || command.multicastGroup;
    const bool ipv6 = command.ipv6Bind || command.ipv6Group;
    if (ipv4 && ipv6) {
        throw UsageError("the address to bind and the group to join must be of one family");
    }
    return command;
}

}  // namespace korvane::tools
