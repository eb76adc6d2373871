/*
 * Turns endpoints into text and text back into endpoints. Writing goes through one bounded
 * TextWriter, which remembers any overflow, so the formatting steps need no checks of their own
 * and the result is judged once, in Finish. Reading works on string views and peels the text from
 * the outside in: EndpointFromText splits off the port, AddressFromText picks the family and
 * splits off the scope, and the small parsers below them take a whole piece or refuse it. A
 * refusal at any level comes back as std::nullopt and ends the parse. Interface names and indexes
 * are the one part that depends on the system.
 */
#include "ip/EndpointText.h"

#include <array>
#include <cstring>

#include "ip/detail/InterfaceNames.h"
#include "ip/detail/SocketAddress.h"

using korvane::detail::IsMappedIpv4;
using korvane::detail::kInterfaceNameCapacity;

namespace {

// A bounded writer into the caller's buffer; Overflowed() once anything did not fit.
class TextWriter {
public:
    TextWriter(char* buffer, std::size_t capacity) noexcept
        : buffer_(buffer), capacity_(capacity) {}

    void Put(char c) noexcept {
        // Keeps one byte back for the NUL that Finish writes: with a capacity of 4, three
        // characters fit and the fourth sets overflowed_. The flag is never cleared, so a text
        // that was cut short cannot be reported as complete.
        if (length_ + 1 < capacity_) {
            buffer_[length_++] = c;
        } else {
            overflowed_ = true;
        }
    }
    void Put(const char* text) noexcept {
        while (*text != '\0') {
            Put(*text++);
        }
    }
    void Decimal(std::uint32_t value) noexcept {
        // Ten digits are enough for the largest 32-bit value, 4294967295. They are produced lowest
        // first and put out in reverse; the do-while makes 0 come out as "0" rather than as
        // nothing.
        char digits[10];
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) {
            Put(digits[--count]);
        }
    }
    // Writes the low 16 bits, one address group, from the top digit down. Leading zeros are
    // skipped until a digit has been written, and the last digit is written regardless, so 0x0db8
    // gives "db8" and 0 gives "0".
    void Hex(unsigned value) noexcept {
        static constexpr char kDigits[] = "0123456789abcdef";
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (value >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                Put(kDigits[digit]);
                started = true;
            }
        }
    }
    void Ipv4(std::uint32_t address) noexcept {
        for (int shift = 24; shift >= 0; shift -= 8) {
            Decimal((address >> shift) & 0xFF);
            if (shift != 0) {
                Put('.');
            }
        }
    }

    // The text's length, NUL-terminated, or 0 with the buffer untouched past its start.
    std::size_t Finish() noexcept {
        // A capacity of 0 needs its own test, since nothing may have been put yet, and then even
        // the NUL has no room. Otherwise a failed text leaves an empty string in the buffer.
        if (overflowed_ || capacity_ == 0) {
            if (capacity_ > 0) {
                buffer_[0] = '\0';
            }
            return 0;
        }
        buffer_[length_] = '\0';
        return length_;
    }

private:
    char* buffer_;
    std::size_t capacity_;
    std::size_t length_ = 0;
    bool overflowed_ = false;
};

// RFC 5952: lower-case hexadecimal without leading zeros, the longest run of two or more
// zero groups (the first of equal runs) as "::", a mapped IPv4 address in dotted decimal.
void WriteIpv6(TextWriter& out, const std::array<std::uint8_t, 16>& bytes) noexcept {
    const bool mapped = IsMappedIpv4(bytes);
    // In a mapped address the last two groups are written as dotted decimal, so both the search
    // for zeros and the hexadecimal loop stop after six.
    const int groups = mapped ? 6 : 8;
    unsigned group[8];
    for (int i = 0; i < 8; ++i) {
        group[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    }
    int bestStart = -1;
    // Starting at 1 means a run must have at least two zero groups to be chosen; a single zero
    // group is written as "0".
    int bestLength = 1;
    for (int i = 0; i < groups;) {
        if (group[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < groups && group[end] == 0) {
            ++end;
        }
        // Strictly longer, so the first of equal runs stays: 2001:db8:0:0:1:0:0:1 has runs of two
        // at groups 2 and 5 and becomes 2001:db8::1:0:0:1.
        if (end - i > bestLength) {
            bestStart = i;
            bestLength = end - i;
        }
        i = end;
    }
    for (int i = 0; i < groups; ++i) {
        if (i == bestStart) {
            out.Put("::");
            i += bestLength - 1;
            continue;
        }
        // The group right after the run gets no colon because "::" already ends in one. With no
        // run, bestStart + bestLength is -1 + 1 = 0, which i > 0 excludes anyway, so every later
        // group gets its colon.
        if (i > 0 && i != bestStart + bestLength) {
            out.Put(':');
        }
        out.Hex(group[i]);
    }
    if (mapped) {
        if (bestStart + bestLength != groups) {
            out.Put(':');
        }
        out.Ipv4((std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                 (std::uint32_t{bytes[14]} << 8) | std::uint32_t{bytes[15]});
    }
}

bool IsDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// The digit's value from 0 to 15 in either case, or -1 for any other character, which callers must
// test before shifting it in.
int HexValue(char c) noexcept {
    if (IsDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decimal digits only, no sign, no leading zeros beyond a lone 0, at most maximum.
std::optional<std::uint32_t> ParseDecimal(std::string_view text, std::uint32_t maximum) noexcept {
    // The limit of ten characters also keeps the sum below from overflowing: 9999999999 fits
    // easily in 64 bits, so comparing with maximum after the loop is enough.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!IsDigit(c)) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > maximum) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Four numbers of 0 to 255 with dots between them.
std::optional<std::uint32_t> ParseIpv4(std::string_view text) noexcept {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        // The last part takes all the text that remains, so a fifth number or trailing characters
        // reach ParseDecimal and fail there on a character that is no digit.
        const std::size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) {
            return std::nullopt;
        }
        const auto value = ParseDecimal(text.substr(0, dot), 255);
        if (!value) {
            return std::nullopt;
        }
        address = (address << 8) | *value;
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return address;
}

// Groups of one to four hexadecimal digits, at most one "::", and a dotted IPv4 address in
// place of the last two groups.
std::optional<std::array<std::uint8_t, 16>> ParseIpv6(std::string_view text) noexcept {
    // Groups before "::" collect in head and those after it in tail, because how many zeros lie
    // between them is known only once the text has ended.
    std::uint16_t head[8];
    std::uint16_t tail[8];
    int headCount = 0;
    int tailCount = 0;
    bool compressed = false;
    if (text.size() >= 2 && text.substr(0, 2) == "::") {
        compressed = true;
        text.remove_prefix(2);
    } else if (!text.empty() && text[0] == ':') {
        return std::nullopt;
    }
    while (!text.empty()) {
        // Chosen anew for each piece, so that groups go to tail from the moment "::" has been
        // seen.
        std::uint16_t* const groups = compressed ? tail : head;
        int& count = compressed ? tailCount : headCount;
        const std::size_t end = text.find(':');
        const std::string_view piece = text.substr(0, end);
        // A dotted address is accepted only as the last piece, with no colon after it. It fills
        // two groups, hence the check for two free places before either is stored.
        if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
            const auto ipv4 = ParseIpv4(piece);
            if (!ipv4 || headCount + tailCount + 2 > 8) {
                return std::nullopt;
            }
            groups[count++] = static_cast<std::uint16_t>(*ipv4 >> 16);
            groups[count++] = static_cast<std::uint16_t>(*ipv4 & 0xFFFF);
            text = {};
            break;
        }
        // An empty piece means a stray colon, as in "1:::2". The count is checked before storing,
        // which keeps both arrays within their eight entries.
        if (piece.empty() || piece.size() > 4 || headCount + tailCount >= 8) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (const char c : piece) {
            const int digit = HexValue(c);
            if (digit < 0) {
                return std::nullopt;
            }
            value = (value << 4) | static_cast<unsigned>(digit);
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        if (end == std::string_view::npos) {
            text = {};
        } else if (text.substr(end, 2) == "::") {
            if (compressed) {
                return std::nullopt;
            }
            compressed = true;
            text.remove_prefix(end + 2);
        } else {
            text.remove_prefix(end + 1);
            if (text.empty()) {
                return std::nullopt;  // a trailing single ':'
            }
        }
    }
    const int total = headCount + tailCount;
    // "::" has to stand for at least one group, so at most seven may be written out beside it;
    // without it all eight are required.
    if (compressed ? total > 7 : total != 8) {
        return std::nullopt;
    }
    std::uint16_t all[8] = {};
    for (int i = 0; i < headCount; ++i) {
        all[i] = head[i];
    }
    // Tail is aligned to the end and the gap stays zero: fe80::1 has one group in each array,
    // giving all[0] = 0xfe80 and all[7] = 1.
    for (int i = 0; i < tailCount; ++i) {
        all[8 - tailCount + i] = tail[i];
    }
    std::array<std::uint8_t, 16> bytes;
    for (int i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xFF);
    }
    return bytes;
}

// A scope: an interface index as a number, or an interface's name.
std::optional<std::uint32_t> ParseScope(std::string_view text) {
    // A name as long as the capacity is refused, since the copy below needs a final NUL for the
    // lookup.
    if (text.empty() || text.size() >= kInterfaceNameCapacity) {
        return std::nullopt;
    }
    // Numbers are tried first, so an interface whose name is itself a plain number is read as an
    // index.
    if (const auto number = ParseDecimal(text, 0xFFFFFFFFu)) {
        return number;
    }
    char name[kInterfaceNameCapacity] = {};
    std::memcpy(name, text.data(), text.size());
    const std::uint32_t index = LookupInterfaceIndex(name);
    if (index == 0) {
        return std::nullopt;
    }
    return index;
}

}  // namespace

std::size_t EndpointToText(const IpEndpoint& endpoint, char* buffer,
                           std::size_t capacity) noexcept {
    TextWriter out(buffer, capacity);
    if (endpoint.IsIpv6()) {
        out.Put('[');
        WriteIpv6(out, endpoint.address6);
        if (endpoint.scopeId != 0) {
            out.Put('%');
            char name[kInterfaceNameCapacity];
            // The name buffer is used only when the lookup succeeds; an index without a name is
            // written as a number, which ParseScope reads back.
            if (korvane::detail::InterfaceName(endpoint.scopeId, name)) {
                out.Put(name);
            } else {
                out.Decimal(endpoint.scopeId);
            }
        }
        out.Put(']');
    } else if (endpoint.address == kAnyAddress) {
        out.Put('*');
    } else {
        out.Ipv4(endpoint.address);
    }
    out.Put(':');
    if (endpoint.port == kAnyPort) {
        out.Put('*');
    } else {
        out.Decimal(static_cast<std::uint32_t>(endpoint.port));
    }
    return out.Finish();
}

std::string EndpointToText(const IpEndpoint& endpoint) {
    char text[kEndpointTextCapacity];
    const std::size_t length = EndpointToText(endpoint, text, sizeof text);
    return std::string(text, length);
}

std::optional<IpEndpoint> AddressFromText(std::string_view text) {
    if (text == "*") {
        return IpEndpoint(kAnyAddress, kAnyPort);
    }
    // Any colon means IPv6, since IPv4 text has none here: the port has already been split off.
    if (text.find(':') == std::string_view::npos) {
        const auto ipv4 = ParseIpv4(text);
        if (!ipv4 || *ipv4 == kAnyAddress) {
            return std::nullopt;
        }
        return IpEndpoint(*ipv4, kAnyPort);
    }
    std::uint32_t scope = 0;
    const std::size_t percent = text.find('%');
    // The scope is cut off before the address is parsed, because ParseIpv6 knows no '%'.
    if (percent != std::string_view::npos) {
        const auto parsed = ParseScope(text.substr(percent + 1));
        if (!parsed) {
            return std::nullopt;
        }
        scope = *parsed;
        text = text.substr(0, percent);
    }
    const auto bytes = ParseIpv6(text);
    if (!bytes) {
        return std::nullopt;
    }
    return IpEndpoint::Ipv6(*bytes, kAnyPort, scope);
}

std::optional<IpEndpoint> EndpointFromText(std::string_view text) {
    std::string_view address;
    std::string_view rest;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        address = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (address.find(':') == std::string_view::npos) {
            return std::nullopt;  // brackets hold IPv6 addresses only
        }
    } else {
        // Without brackets the first colon starts the port. Bare IPv6 text is thus refused:
        // "::1:9000" leaves an empty address.
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        address = text.substr(0, colon);
        // The colon stays in rest, so both branches meet the same check below, which wants a colon
        // and at least one character of port.
        rest = text.substr(colon);
        if (address.find('%') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if (rest.size() < 2 || rest[0] != ':') {
        return std::nullopt;
    }
    auto endpoint = AddressFromText(address);
    if (!endpoint) {
        return std::nullopt;
    }
    // AddressFromText has set the port to kAnyPort; it is replaced here by the one in the text.
    const std::string_view port = rest.substr(1);
    if (port == "*") {
        endpoint->port = kAnyPort;
    } else {
        const auto number = ParseDecimal(port, 65535);
        if (!number) {
            return std::nullopt;
        }
        endpoint->port = static_cast<std::int32_t>(*number);
    }
    return endpoint;
}

std::uint32_t LookupInterfaceIndex(const char* name) noexcept {
    // Answers 0 for a null or empty name without asking the system; ParseScope treats 0 as not
    // found.
    if (name == nullptr || name[0] == '\0') {
        return 0;
    }
    return korvane::detail::InterfaceIndex(name);
}
