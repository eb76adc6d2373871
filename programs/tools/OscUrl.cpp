/*
 * Splits a URL into transport, host and port, and maps a framing word to its enum value.
 * ParseOscUrl cuts the text from the left: scheme, one trailing slash, host, then port. Each step
 * either narrows what remains or throws a UsageError that quotes the whole URL.
 */
#include "programs/tools/OscUrl.h"

#include "ip/EndpointText.h"
#include "programs/tools/TextParsing.h"
#include "programs/tools/ToolText.h"

namespace korvane::tools {

std::optional<OscUrl> ParseOscUrl(std::string_view text) {
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view scheme = text.substr(0, separator);
    if (scheme != "osc.udp" && scheme != "osc.tcp") {
        throw UsageError("URL " + QuotedText(text) + ": scheme " + QuotedText(scheme) +
                         " is not supported" + (scheme == "osc.unix" ? " yet" : "") +
                         "; only osc.udp://HOST:PORT and osc.tcp://HOST:PORT");
    }
    // The 3 skips "://". Only one trailing slash is removed; a second one stays in the port text.
    std::string_view rest = text.substr(separator + 3);
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    OscUrl url;
    url.tcp = scheme == "osc.tcp";
    std::size_t colon = 0;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            throw UsageError("URL " + QuotedText(text) + ": no ']' after the IPv6 address");
        }
        // For "[::1]:9000" close is 4, so the host is "::1" and the port's colon is expected at 5.
        url.host = std::string(rest.substr(1, close - 1));
        if (!AddressFromText(url.host) || url.host.find(':') == std::string::npos) {
            throw UsageError("URL " + QuotedText(text) + ": bad IPv6 address " +
                             QuotedText(url.host));
        }
        colon = close + 1;
        if (colon >= rest.size() || rest[colon] != ':') {
            throw UsageError("URL " + QuotedText(text) + ": no port; the form is " +
                             std::string(scheme) + "://[ADDRESS]:PORT");
        }
    } else {
        // The last colon splits host from port, so an unbracketed "::1:9000" leaves "::1" as the
        // host, which the check below refuses. For ":9000" the host is empty, and that passes.
        colon = rest.rfind(':');
        if (colon == std::string_view::npos) {
            throw UsageError("URL " + QuotedText(text) + ": no port; the form is " +
                             std::string(scheme) + "://HOST:PORT");
        }
        url.host = std::string(rest.substr(0, colon));
        if (url.host.find_first_of(":/[]") != std::string::npos) {
            throw UsageError("URL " + QuotedText(text) + ": bad host " + QuotedText(url.host) +
                             " (an IPv6 address goes in brackets)");
        }
    }
    const auto port = ParsePort(rest.substr(colon + 1));
    if (!port) {
        throw UsageError("URL " + QuotedText(text) + ": bad port " +
                         QuotedText(rest.substr(colon + 1)) + ": a number from 1 to 65535");
    }
    url.port = *port;
    return url;
}

StreamFraming ParseFramingOption(std::string_view text, bool detect) {
    if (text == "length") {
        return StreamFraming::kLengthPrefix;
    }
    if (text == "slip") {
        return StreamFraming::kSlip;
    }
    // Without detect the word falls through to the error, whose list of choices then leaves it out
    // too.
    if (detect && text == "detect") {
        return StreamFraming::kDetect;
    }
    throw UsageError("bad --framing value " + QuotedText(text) +
                     (detect ? ": length, slip or detect" : ": length or slip"));
}

}  // namespace korvane::tools
