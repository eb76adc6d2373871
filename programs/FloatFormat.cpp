#include "programs/FloatFormat.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "osc/Assert.h"

namespace korvane::programs {

namespace {

constexpr std::uint64_t kPowersOfTen[] = {1,      10,      100,      1000,      10000,
                                          100000, 1000000, 10000000, 100000000, 1000000000};

// The magnitudes written in plain decimal notation ("%g" switches to an exponent outside
// them) that the exact path below handles; the rest goes to the general formatter.
constexpr int kLowestExponent = -4;
constexpr int kHighestExponent = 5;
constexpr double kLowerBounds[] = {1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};

// Six significant digits of every float from 1e-4 to below 1e6, computed exactly in integers.
// The float is m * 2^e with m below 2^24 and, in this range, -38 <= e <= -4; scaled by
// 10^(5 - X), X being its decimal exponent, it lies in [10^5, 10^6) and m * 10^(5 - X)
// stays below 2^54, so the quotient and remainder of one shift give the six digits and the
// exact rest, rounded half to even as printf rounds. None of the double bounds 1e-4...1e-1,
// which are not exact, has a float between it and the true power of ten, so comparing with
// them places every float correctly. Returns nullptr when the value is outside the range or
// rounds up to 10^6, which then needs an exponent.
char* FormatPlain(char* out, float value) noexcept {
    const double magnitude = std::fabs(static_cast<double>(value));
    if (!(magnitude >= kLowerBounds[0] && magnitude < kLowerBounds[10])) {
        return nullptr;  // NaN fails both tests
    }
    int exponent = kLowestExponent;
    while (magnitude >= kLowerBounds[exponent - kLowestExponent + 1]) {
        ++exponent;
    }

    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Normal in this range: the implicit leading bit is there.
    const std::uint64_t mantissa = (bits & 0x7FFFFFu) | 0x800000u;
    const int shift = 150 - static_cast<int>((bits >> 23) & 0xFFu);  // e = -shift
    KORVANE_ASSERT(shift >= 4 && shift <= 38);

    const std::uint64_t scaled = mantissa * kPowersOfTen[5 - exponent];
    std::uint64_t digits = scaled >> shift;
    const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    KORVANE_ASSERT(digits >= 100000 && digits < 1000000);
    if (rest > half || (rest == half && (digits & 1) != 0)) {
        ++digits;
    }
    if (digits == 1000000) {
        if (exponent == kHighestExponent) {
            return nullptr;  // 999999.5 and above: "1e+06"
        }
        digits = 100000;
        ++exponent;
    }

    char text[6];
    for (int i = 5; i >= 0; --i) {
        text[i] = static_cast<char>('0' + digits % 10);
        digits /= 10;
    }
    int significant = 6;
    while (significant > 1 && text[significant - 1] == '0') {
        --significant;
    }

    if (std::signbit(value)) {
        *out++ = '-';
    }
    if (exponent >= 0) {
        const int whole = exponent + 1;  // digits before the point, kept even when zeros
        std::memcpy(out, text, static_cast<std::size_t>(whole));
        out += whole;
        if (significant > whole) {
            *out++ = '.';
            std::memcpy(out, text + whole, static_cast<std::size_t>(significant - whole));
            out += significant - whole;
        }
    } else {
        *out++ = '0';
        *out++ = '.';
        for (int i = -1; i > exponent; --i) {
            *out++ = '0';
        }
        std::memcpy(out, text, static_cast<std::size_t>(significant));
        out += significant;
    }
    return out;
}

}  // namespace

char* FormatFloat(char* out, float value) noexcept {
    if (value == 0.0f) {
        if (std::signbit(value)) {
            *out++ = '-';
        }
        *out++ = '0';
        return out;
    }
    if (char* const end = FormatPlain(out, value)) {
        return end;
    }
    // Exponent notation, NaN and the infinities. The standard formatter with a precision gives
    // printf's "%.6g" text by definition, locale-free; libstdc++'s, which both the Linux and
    // the mingw build use, writes a negative NaN as "-nan" where the Windows run time's
    // printf (and so the stream there) writes "nan".
    const std::to_chars_result result = std::to_chars(
        out, out + kMaxFloatTextSize, static_cast<double>(value), std::chars_format::general, 6);
    KORVANE_ASSERT(result.ec == std::errc());
    return result.ptr;
}

}  // namespace korvane::programs
