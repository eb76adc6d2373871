#pragma once

// The strict readers of the tools' command-line values. Each takes the whole text and
// gives std::nullopt for anything but the one form it accepts (no spaces, no trailing
// characters), so that a typing error is reported instead of half read.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tools {

// A decimal number with an optional sign: "-5", "+7", "007".
std::optional<std::int32_t> ParseInt32(std::string_view text);
std::optional<std::int64_t> ParseInt64(std::string_view text);

// A decimal floating-point number ("1.5", "-2", ".5", "5.", "1e-3", with an optional sign)
// or one of "nan", "inf", "+inf", "-inf". The nearest value of the type; a value beyond its
// range gives the infinity of its sign, one too small for its smallest subnormal the zero
// of its sign.
std::optional<float> ParseFloat(std::string_view text);
std::optional<double> ParseDouble(std::string_view text);

// A UDP port, 1 to 65535, in decimal.
std::optional<std::int32_t> ParsePort(std::string_view text);

// Dotted-decimal IPv4, four numbers of 0 to 255 ("127.0.0.1"), in host byte order.
std::optional<std::uint32_t> ParseIpv4Address(std::string_view text);

// A hexadecimal digit of either case, or -1.
int HexDigitValue(char c) noexcept;

}  // namespace tools
