#include "programs/FloatFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

using namespace korvane::programs;

namespace {

float FromBits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string Formatted(float value) {
    char text[kMaxFloatTextSize];
    return std::string(text, FormatFloat(text, value));
}

// What the output stream writes for the float with default flags. The Windows run time
// writes a negative NaN as "nan", the one text in which the formatter keeps to Linux
// instead; the comparisons leave that value to the table's literal text.
bool StreamTextIsTheReference(float value) {
#ifdef _WIN32
    return !(std::isnan(value) && std::signbit(value));
#else
    static_cast<void>(value);
    return true;
#endif
}

std::string StreamText(std::ostringstream& stream, float value) {
    stream.str("");
    stream << value;
    return stream.str();
}

struct Row {
    std::uint32_t bits;
    const char* text;
};

// The texts are those the Linux stream writes, which every build must write.
TEST(FloatFormatTest, WritesWhatTheStreamWrites) {
    const Row rows[] = {
        {0x3F000000, "0.5"},
        {0x40400000, "3"},
        {0xC0200000, "-2.5"},
        {0x3EAAAAAB, "0.333333"},  // 1/3
        {0x3DCCCCCD, "0.1"},
        {0xC2F6E979, "-123.456"},
        {0x00000000, "0"},
        {0x80000000, "-0"},
        {0x00000001, "1.4013e-45"},    // the smallest denormal
        {0x807FFFFF, "-1.17549e-38"},  // the largest denormal, negative
        {0x00800000, "1.17549e-38"},   // the smallest normal
        {0x7F7FFFFF, "3.40282e+38"},   // the largest finite
        {0xFF7FFFFF, "-3.40282e+38"},
        {0x7F800000, "inf"},
        {0xFF800000, "-inf"},
        {0x7FC00000, "nan"},
        {0xFFC00000, "-nan"},
        {0x7F800001, "nan"},   // signalling, with the fewest payload bits
        {0xFFFFFFFF, "-nan"},  // every payload bit
        {0x3727C5AC, "1e-05"},
        {0x5A0E1BCA, "1e+16"},
        {0x38D1B717, "0.0001"},        // the float nearest 1e-4, just below it
        {0x38D1B711, "0.0001"},        // the lowest float that rounds up to 1e-4 ...
        {0x38D1B710, "9.99999e-05"},   // ... and the one below it, which does not
        {0xB90173F8, "-0.000123456"},  // the longest plain text
        {0x3F7FFFF8, "1"},             // 0.9999995 rounds up into the next decade
        {0x3F7FFFF7, "0.999999"},
        {0x49742400, "1e+06"},
        {0x497423F8, "1e+06"},        // 999999.5: a tie, to even, and then an exponent
        {0x497423F7, "999999"},       // 999999.4375
        {0x47C34FFA, "100000"},       // 99999.953125 rounds up into the next decade
        {0x47C34FF9, "99999.9"},      // 99999.9453125
        {0x47F12040, "123456"},       // 123456.5: a tie, to even (down)
        {0x47F120C0, "123458"},       // 123457.5: a tie, to even (up)
        {0x4996B428, "1.23456e+06"},  // 1234565: a tie in exponent notation
        {0x3F820000, "1.01562"},      // 1.015625: a tie with a fraction, to even (down)
        {0x3F860000, "1.04688"},      // 1.046875: to even (up)
        {0x47800000, "65536"},
        {0x4B800000, "1.67772e+07"},
        {0x47C35000, "100000"},
        {0x3A83126F, "0.001"},
    };
    std::ostringstream stream;
    for (const Row& row : rows) {
        const float value = FromBits(row.bits);
        EXPECT_EQ(Formatted(value), row.text) << std::hex << row.bits;
        if (StreamTextIsTheReference(value)) {
            EXPECT_EQ(StreamText(stream, value), row.text) << std::hex << row.bits;
        }
    }
}

// Floats of every exponent, both signs, NaNs and denormals included, and every float near
// the edges where the notation or the number of digits changes: 10^k, where the exponent
// notation starts and stops and where plain text gains a digit, and 9.999995 * 10^k, the
// lowest value that rounds up into the next decade.
TEST(FloatFormatTest, AgreesWithTheStreamAcrossTheRangeAndAtEveryDecadeEdge) {
    std::ostringstream stream;
    int compared = 0;
    const auto check = [&](float value) {
        if (!StreamTextIsTheReference(value)) {
            return;
        }
        ++compared;
        const std::string expected = StreamText(stream, value);
        const std::string actual = Formatted(value);
        if (actual != expected) {
            std::uint32_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            ADD_FAILURE() << std::hex << bits << ": " << actual << " instead of " << expected;
        }
    };
    // A stride prime to 2^32, so that every low bit of the mantissa varies.
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 16411) {
        check(FromBits(static_cast<std::uint32_t>(bits)));
    }
    for (int k = -6; k <= 8; ++k) {
        const double power = std::pow(10.0, k);
        for (const double edge : {power, 9.999995 * power}) {
            float value = static_cast<float>(edge);
            for (int i = 0; i < 64; ++i) {
                value = std::nextafter(value, 0.0f);
            }
            for (int i = 0; i < 128; ++i) {
                check(value);
                check(-value);
                value = std::nextafter(value, 2.0f * value);
            }
        }
    }
    EXPECT_GT(compared, 250000);
}

}  // namespace
