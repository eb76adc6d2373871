#include "programs/tools/TextParsing.h"

#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>

namespace korvane::tools {

namespace {

bool IsDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Requires from_chars to stop exactly at the end, so "12x" is refused, and so is a number outside
// the type, such as "2147483648" for 32 bits.
template <typename Integer>
std::optional<Integer> ParseInteger(std::string_view text) {
    // from_chars takes a '-' but no '+'.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        // With the '+' gone, "+-5" would otherwise be read as -5.
        if (!text.empty() && text[0] == '-') {
            return std::nullopt;
        }
    }
    Integer value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// The decimal form checked here, since from_chars also reads hexadecimal-free forms such
// as "infinity" and "nan(...)" that the tools do not promise. Sets decimalExponent to the
// power of ten of the first non-zero digit (for telling an overflow from an underflow);
// returns false for anything that is not the form.
bool IsDecimalNumber(std::string_view text, long long& decimalExponent) noexcept {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    // Both counts are kept because digits may be missing on one side of the point but not on both.
    // digitIndex runs on across the point, so firstNonZero counts integer and fraction digits as
    // one sequence.
    std::size_t integerDigits = 0;
    std::size_t fractionDigits = 0;
    long long firstNonZero = -1;  // index of the first non-zero digit among all digits
    long long digitIndex = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i, ++integerDigits, ++digitIndex) {
        if (firstNonZero < 0 && text[i] != '0') {
            firstNonZero = digitIndex;
        }
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (; i < text.size() && IsDigit(text[i]); ++i, ++fractionDigits, ++digitIndex) {
            if (firstNonZero < 0 && text[i] != '0') {
                firstNonZero = digitIndex;
            }
        }
    }
    // Refuses "", "+" and ".", while ".5" and "5." pass.
    if (integerDigits + fractionDigits == 0) {
        return false;
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        // An exponent needs digits: "1e" and "1e+" end here. In "1ex" the loop below reads nothing
        // and the final length check refuses it.
        if (i == text.size()) {
            return false;
        }
        for (; i < text.size() && IsDigit(text[i]); ++i) {
            // Saturates: beyond a million the answer (overflow or underflow) is the same.
            if (exponent < 1000000) {
                exponent = exponent * 10 + (text[i] - '0');
            }
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    if (i != text.size()) {
        return false;
    }
    // For "123.4" this is 3 - 1 - 0 = 2. For "0.05" the first non-zero digit has index 2, giving 1
    // - 1 - 2 = -2. A number made of zeros alone has no such digit and gives 0.
    decimalExponent =
        firstNonZero < 0 ? 0 : static_cast<long long>(integerDigits) - 1 - firstNonZero + exponent;
    return true;
}

template <typename Real>
std::optional<Real> ParseReal(std::string_view text) {
    using Limits = std::numeric_limits<Real>;
    // These spellings are matched exactly; "NaN", "-nan" or "infinity" fall through to the form
    // check, which refuses them.
    if (text == "nan") {
        return Limits::quiet_NaN();
    }
    if (text == "inf" || text == "+inf") {
        return Limits::infinity();
    }
    if (text == "-inf") {
        return -Limits::infinity();
    }
    long long decimalExponent = 0;
    if (!IsDecimalNumber(text, decimalExponent)) {
        return std::nullopt;
    }
    // The form check has passed, so text holds at least one digit and text[0] exists.
    const bool negative = text[0] == '-';
    // from_chars does not accept a leading '+'.
    if (text[0] == '+') {
        text.remove_prefix(1);
    }
    Real value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // "1e400" as a double has exponent 400 and becomes infinity; "-1e-400" has exponent -400 and
    // becomes -0.0, keeping its sign.
    if (error == std::errc::result_out_of_range) {
        // from_chars leaves value alone; the nearest value is an infinity or a zero.
        const Real magnitude = decimalExponent >= 0 ? Limits::infinity() : Real(0);
        return negative ? -magnitude : magnitude;
    }
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::int32_t> ParseInt32(std::string_view text) {
    return ParseInteger<std::int32_t>(text);
}

std::optional<std::int64_t> ParseInt64(std::string_view text) {
    return ParseInteger<std::int64_t>(text);
}

std::optional<float> ParseFloat(std::string_view text) {
    return ParseReal<float>(text);
}

std::optional<double> ParseDouble(std::string_view text) {
    return ParseReal<double>(text);
}

// The digit check excludes the signs that ParseInt32 would take, such as "+80". Empty text passes
// the loop and is refused by ParseInt32; leading zeros are allowed.
std::optional<std::int32_t> ParsePort(std::string_view text) {
    for (const char c : text) {
        if (!IsDigit(c)) {
            return std::nullopt;
        }
    }
    const std::optional<std::int32_t> port = ParseInt32(text);
    if (!port || *port < 1 || *port > 65535) {
        return std::nullopt;
    }
    return port;
}

// Consumes text from the front, one part per round, with a dot required before all but the first.
// Leading zeros do not mean octal: "010" is 10.
std::optional<std::uint32_t> ParseIpv4Address(std::string_view text) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text[0] != '.') {
                return std::nullopt;
            }
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < text.size() && IsDigit(text[digits]) && digits < 3) {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            ++digits;
        }
        // A fourth digit is refused here rather than left over, so "1234" is an error of its part.
        if (digits == 0 || value > 255 || (digits < text.size() && IsDigit(text[digits]))) {
            return std::nullopt;
        }
        address = address << 8 | value;
        text.remove_prefix(digits);
    }
    if (!text.empty()) {
        return std::nullopt;
    }
    return address;
}

int HexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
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

namespace {

// Undoes the escapes of text up to the first stop byte, which is left in text; a field that
// needs its stop ends with an error at the end of text.
std::optional<std::string> ReadEscapedField(std::string_view& text, char stop, bool stopRequired) {
    std::string bytes;
    std::size_t i = 0;
    for (; i < text.size() && text[i] != stop; ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (++i == text.size()) {
            return std::nullopt;
        }
        const char escaped = text[i];
        if (escaped == '\\' || escaped == '"' || escaped == '\'') {
            bytes += escaped;
        } else if (escaped == 'x' && text.size() - i > 2 && HexDigitValue(text[i + 1]) >= 0 &&
                   HexDigitValue(text[i + 2]) >= 0) {
            bytes +=
                static_cast<char>(HexDigitValue(text[i + 1]) << 4 | HexDigitValue(text[i + 2]));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    if (stopRequired && i == text.size()) {
        return std::nullopt;
    }
    text.remove_prefix(i);
    return bytes;
}

}  // namespace

std::optional<std::string> ReadDumpedAddress(std::string_view& text) {
    return ReadEscapedField(text, ' ', false);
}

std::optional<std::string> ReadDumpedQuoted(std::string_view& text, char quote) {
    if (text.empty() || text[0] != quote) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(1);
    std::optional<std::string> bytes = ReadEscapedField(rest, quote, true);
    if (bytes) {
        text = rest.substr(1);  // past the closing quote
    }
    return bytes;
}

}  // namespace korvane::tools
