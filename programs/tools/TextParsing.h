#pragma once

// The strict readers of the tools' command-line values. Each takes the whole text and
// gives std::nullopt for anything but the one form it accepts (no spaces, no trailing
// characters), so that a typing error is reported instead of half read. At the end, the
// readers of korvane-dump's text fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::tools {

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

// korvane-dump's text fields read back to the bytes they were written from (DumpFormat.h),
// for tools that take its lines in. Each reads the field at the start of text and moves text
// past it; std::nullopt, with text unchanged, for a malformed field. In a field "\xNN" (two
// hexadecimal digits of either case) is the byte NN, "\\", "\"" and "\'" are the character
// after the backslash, any other backslash is an error, and every other byte is itself.
//   ReadDumpedAddress  up to the first space or the end of text
//   ReadDumpedQuoted   from quote ('"' for s and S, '\'' for c) to the next one not escaped
std::optional<std::string> ReadDumpedAddress(std::string_view& text);
std::optional<std::string> ReadDumpedQuoted(std::string_view& text, char quote);

}  // namespace korvane::tools
