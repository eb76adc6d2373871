#include "programs/tools/ToolText.h"

#include "ip/EndpointText.h"

namespace korvane::tools {

namespace {

constexpr bool InRange(unsigned char byte, unsigned char low, unsigned char high) noexcept {
    return byte >= low && byte <= high;
}

// U+0080 to U+009F (U+009B starts a control sequence on some terminals), and the
// embeddings, overrides and isolates, which reorder the rest of the line on screen.
bool IsHiddenControl(const unsigned char* p, std::size_t length) noexcept {
    if (length == 2) {
        return p[0] == 0xC2 && p[1] <= 0x9F;
    }
    return length == 3 && p[0] == 0xE2 &&
           ((p[1] == 0x80 && InRange(p[2], 0xAA, 0xAE)) ||
            (p[1] == 0x81 && InRange(p[2], 0xA6, 0xA9)));
}

}  // namespace

std::size_t ShownUtf8Length(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned char lead = p[0];
    std::size_t length = 0;
    // The range of the second byte excludes the overlong forms (after E0 and F0), the
    // surrogates (after ED) and the values above U+10FFFF (after F4).
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (InRange(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (InRange(lead, 0xE0, 0xEF)) {
        length = 3;
        secondLow = lead == 0xE0 ? 0xA0 : 0x80;
        secondHigh = lead == 0xED ? 0x9F : 0xBF;
    } else if (InRange(lead, 0xF0, 0xF4)) {
        length = 4;
        secondLow = lead == 0xF0 ? 0x90 : 0x80;
        secondHigh = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < length || !InRange(p[1], secondLow, secondHigh)) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (!InRange(p[i], 0x80, 0xBF)) {
            return 0;
        }
    }
    return IsHiddenControl(p, length) ? 0 : length;
}

std::string QuotedText(std::string_view text) {
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    std::string quoted = "'";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p != end) {
        const std::size_t shown =
            *p < 0x80 ? (*p < 0x20 || *p == 0x7F ? 0 : 1) : ShownUtf8Length(p, end);
        if (shown == 0) {
            quoted += {'\\', 'x', kUpperHex[*p >> 4], kUpperHex[*p & 0xF]};
            ++p;
        } else {
            quoted.append(reinterpret_cast<const char*>(p), shown);
            p += shown;
        }
    }
    return quoted + "'";
}

std::string Ipv4Text(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
           std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string EndpointText(const IpEndpoint& endpoint) {
    if (endpoint.IsIpv6()) {
        return ::EndpointToText(endpoint);
    }
    return Ipv4Text(endpoint.address) + ":" + std::to_string(endpoint.port);
}

std::string SystemErrorText(const NetworkException& error) {
    std::string text = error.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    // An error code of zero means the system gave no reason, so no brackets are added.
    if (error.Code()) {
        std::string reason = error.Code().message();
        // System messages may end in a full stop or line break, which would look wrong before the
        // closing bracket.
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                                   reason.back() == ' ' || reason.back() == '.')) {
            reason.pop_back();
        }
        text += " (" + reason + ")";
    }
    return text;
}

}  // namespace korvane::tools
