/*
 * Checks the 64-bit arithmetic of due times and waits at the edges of its range. Sums, differences
 * and conversions must stop at the nearest end instead of wrapping, because a wrapped value would
 * turn a past time into a far future one or the reverse. Timeouts are rounded up and counter
 * readings toward zero. The cases are tables of plain numbers, with no clock or shared state.
 */
#include "ip/detail/LoopTime.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace korvane::detail;

namespace {

constexpr std::int64_t kMax = kLoopTimeMax;
constexpr std::int64_t kMin = kLoopTimeMin;

TEST(LoopTimeTest, SumsAndDifferencesStopAtTheEndsOfTheRange) {
    struct Case {
        std::int64_t a;
        std::int64_t b;
        std::int64_t sum;
        std::int64_t difference;
    };
    // Subtracting can't be done by adding the negated value: -kMin has no 64-bit representation. 0
    // - kMin would be kMax + 1 and so gives kMax, while kMax + kMin fits and must stay exactly -1.
    const Case cases[] = {
        {5, 3, 8, 2},
        {-5, -3, -8, -2},
        {kMax, 1, kMax, kMax - 1},
        {kMax, kMax, kMax, 0},
        {kMax, kMin, -1, kMax},
        {kMin, -1, kMin, kMin + 1},
        {kMin, kMin, kMin, 0},
        {kMin, kMax, -1, kMin},
        {1000, kMin, kMin + 1000, kMax},  // now minus INT64_MIN
        {-1000, kMax, kMax - 1000, kMin},
        {0, kMin, kMin, kMax},
        {kMax - 10, 10, kMax, kMax - 20},
        {kMin + 10, -10, kMin, kMin + 20},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SaturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(SaturatingSubtract(c.a, c.b), c.difference) << c.a << " - " << c.b;
    }
}

TEST(LoopTimeTest, TimeoutUntilADueTimeIsZeroOnceDueAndClampedOtherwise) {
    struct Case {
        std::int64_t due;
        std::int64_t now;
        std::int64_t max;
        std::int64_t expected;
    };
    // In the first row a wrapping due - now would come out as a huge positive wait for a time long
    // past. In the last, the distance is too large for 64 bits, and the limit of 5 applies.
    const Case cases[] = {
        {kMin, 123456789, kMax, 0},  // the past at its far end: due at once
        {kMin, kMin, kMax, 0},      {kMin, kMax, kMax, 0},     {-1, 0, kMax, 0},
        {100, 100, kMax, 0},        {101, 100, kMax, 1},       {kMax, 0, 1000, 1000},
        {kMax, kMin, kMax, kMax},  // a distance beyond the range
        {kMax, -1, kMax, kMax},     {kMax, kMax - 1, kMax, 1}, {0, kMin, 5, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TimeoutUntil(c.due, c.now, c.max), c.expected) << c.due << " at " << c.now;
    }
}

TEST(LoopTimeTest, TimeoutsRoundUpToWholeMillisecondsWithinTheLimit) {
    constexpr std::int64_t kDwordLimit = 0x7FFFFFFF;
    struct Case {
        std::int64_t us;
        std::int64_t maxMs;
        std::int64_t expected;
    };
    // Rounding down would end a wait early: 999 us would become 0 ms. kMax ends in 807, so it
    // rounds up to kMax / 1000 + 1, and adding 999 before dividing would overflow; kMax - 807
    // divides evenly.
    const Case cases[] = {
        {0, kDwordLimit, 0},
        {1, kDwordLimit, 1},
        {999, kDwordLimit, 1},
        {1000, kDwordLimit, 1},
        {1001, kDwordLimit, 2},
        {kDwordLimit * 1000, kDwordLimit, kDwordLimit},
        {kDwordLimit * 1000 + 1, kDwordLimit, kDwordLimit},
        {kMax, kDwordLimit, kDwordLimit},
        {kMax, kMax, kMax / 1000 + 1},
        {kMax - 807, kMax, kMax / 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RoundUpToMilliseconds(c.us, c.maxMs), c.expected) << c.us << " us";
    }
}

// The performance counter's counts at its frequency: exact where the result fits, clamped
// where it does not, whatever the frequency.
TEST(LoopTimeTest, CounterCountsBecomeMicrosecondsRoundedDownOrClamped) {
    constexpr std::int64_t kTenMHz = 10000000;
    struct Case {
        std::int64_t counts;
        std::int64_t frequency;
        std::int64_t expected;
    };
    // At 10 MHz a microsecond is 10 counts, so 30,000,025 counts are 3,000,002.5 us, cut to
    // 3,000,002. kMax is odd, so kMax / 2 is just under half a second and gives 499,999.
    const Case cases[] = {
        {0, kTenMHz, 0},
        {kTenMHz * 3 + 25, kTenMHz, 3000002},
        {kMax, kTenMHz, kMax / 10},  // some 29,000 years of uptime
        {kMax, 1000000, kMax},
        {kMax, 1, kMax},  // 2^63 seconds: clamped
        {kMax / 1000000 + 1, 1, kMax},
        {kMax / 1000000, 1, kMax / 1000000 * 1000000},
        {-kTenMHz * 2 - 5, kTenMHz, -2000000},  // rounded toward zero
        {kMin, 1, kMin},
        // Counters faster than a million times the range of a microsecond: the rest is
        // scaled without a product past 64 bits.
        {kMax - 1, kMax, 999999},
        {kMax / 2, kMax, 499999},
        {kMax / 3, kMax, 333333},
        {kMax, kMax, 1000000},
        {kMax / 1000000 * 7, kMax / 1000000 * 10, 700000},
        {-(kMax / 2), kMax, -499999},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CountsToMicroseconds(c.counts, c.frequency), c.expected)
            << c.counts << " counts at " << c.frequency;
    }
    // kMax / 1000000 whole seconds leave room for 775,807 us more, so adding 999,999 passes the
    // end.
    EXPECT_EQ(SaturatingMicroseconds(kMax / 1000000, 999999), kMax);
    EXPECT_EQ(SaturatingMicroseconds(kMin / 1000000, -999999), kMin);
    EXPECT_EQ(SaturatingMicroseconds(12, 345678), 12345678);
}

}  // namespace
