#pragma once

#include <cstddef>

namespace korvane::programs {

// The longest text FormatFloat writes, "-1.17549e-38" for one.
constexpr std::size_t kMaxFloatTextSize = 12;

// Writes value as an output stream with default flags writes a float on Linux: general
// notation with six significant digits (printf's "%g" of the value widened to double, in
// the C locale), and "nan", "-nan", "inf", "-inf" for the values that have no digits. The
// text is the same on every platform and whatever the stream's locale. Writes at most
// kMaxFloatTextSize characters, no terminating NUL, and returns one past the last.
char* FormatFloat(char* out, float value) noexcept;

}  // namespace korvane::programs
