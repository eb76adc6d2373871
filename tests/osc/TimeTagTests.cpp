#include "osc/OscTimeTag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::system_clock;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (the well-known
// civil-date algorithm), so that the table below gives dates, not precomputed seconds.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // January and February count as the end of the previous year, which puts the leap day last,
    // where it shifts no other month.
    year -= month <= 2;
    // Taking 399 off a negative year makes the truncating division round down, so yearOfEra stays
    // within 0 to 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    // March is month 0: January gives 10, with (153 * 10 + 2) / 5 = 306 days before it. From March
    // on, adding -3 to the unsigned month wraps to the right small value.
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 1970-01-01, era is 4 and dayOfEra 135080, so the result is 584388 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

// A UTC time point to the nanosecond.
Clock::time_point Utc(int year, unsigned month, unsigned day, int hour, int minute, int second,
                      std::int64_t nanosecond = 0) {
    const std::int64_t s =
        DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(seconds(s) + nanoseconds(nanosecond)));
}

std::string Show(Clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count());
}

// Exact both ways. The fractions are rounded to nearest: a nanosecond is 4.29 units of
// 2^-32 s, and a unit 0.23 ns.
TEST(TimeTag, ConvertsBothWaysOnEitherSideOfTheEraBoundary) {
    struct Case {
        const char* name;
        Clock::time_point time;
        osc::TimeTag tag;
    };
    const Case kCases[] = {
        {"first second of the range", Utc(1968, 1, 20, 3, 14, 8), 0x8000000000000000u},
        {"half a second before 1970", Utc(1969, 12, 31, 23, 59, 59, 500000000),
         0x83AA7E7F80000000u},
        {"1970", Utc(1970, 1, 1, 0, 0, 0), 0x83AA7E8000000000u},
        {"one nanosecond: 4.29 units", Utc(1970, 1, 1, 0, 0, 0, 1), 0x83AA7E8000000004u},
        {"three nanoseconds: 12.88 units", Utc(1970, 1, 1, 0, 0, 0, 3), 0x83AA7E800000000Du},
        {"2000", Utc(2000, 1, 1, 0, 0, 0), 0xBC17C20000000000u},
        {"half a second before the wrap", Utc(2036, 2, 7, 6, 28, 15, 500000000),
         0xFFFFFFFF80000000u},
        {"last nanosecond before the wrap", Utc(2036, 2, 7, 6, 28, 15, 999999999),
         0xFFFFFFFFFFFFFFFCu},
        {"the wrap", Utc(2036, 2, 7, 6, 28, 16), 0x0000000000000000u},
        {"a nanosecond after the wrap", Utc(2036, 2, 7, 6, 28, 16, 1), 0x0000000000000004u},
        {"a quarter second after the wrap", Utc(2036, 2, 7, 6, 28, 16, 250000000),
         0x0000000040000000u},
        {"a second after the wrap", Utc(2036, 2, 7, 6, 28, 17), 0x0000000100000000u},
        {"last nanosecond of the range", Utc(2104, 2, 26, 9, 42, 23, 999999999),
         0x7FFFFFFFFFFFFFFCu},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(osc::TimeTagFromTimePoint(c.time), c.tag);
        // 999999999 ns is 4294967291.7 units, stored as 0xFFFFFFFC; that is 999999999.07 ns, which
        // rounds back to the same nanosecond.
        EXPECT_EQ(Show(osc::TimePointFromTimeTag(c.tag)), Show(c.time));
    }
}

TEST(TimeTag, TimePointsAreRoundedToNearest) {
    struct Case {
        const char* name;
        osc::TimeTag tag;
        Clock::time_point time;
    };
    const Case kCases[] = {
        {"one unit: 0.23 ns", 0x83AA7E8000000001u, Utc(1970, 1, 1, 0, 0, 0)},
        {"two units: 0.47 ns", 0x83AA7E8000000002u, Utc(1970, 1, 1, 0, 0, 0)},
        {"three units: 0.70 ns", 0x83AA7E8000000003u, Utc(1970, 1, 1, 0, 0, 0, 1)},
        {"2^22 units: 976562.5 ns, half up", 0x83AA7E8000400000u, Utc(1970, 1, 1, 0, 0, 0, 976563)},
        // The last unit of a second rounds up to the next second, across the wrap too.
        {"last unit before the wrap", 0xFFFFFFFFFFFFFFFFu, Utc(2036, 2, 7, 6, 28, 16)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Show(osc::TimePointFromTimeTag(c.tag)), Show(c.time));
    }
}

// The end of the range is excluded, so the units that would round onto it take the
// clock's last tick before it instead: 0.23 and 0.47 ns before the end, both nearer to
// the end than to the last nanosecond.
TEST(TimeTag, TheLastUnitsOfTheRangeTakeTheLastTickBeforeItsEnd) {
    const Clock::time_point lastTick = Utc(2104, 2, 26, 9, 42, 24) - Clock::duration(1);
    struct Case {
        const char* name;
        osc::TimeTag tag;
        Clock::time_point time;
        osc::TimeTag back;
    };
    const Case kCases[] = {
        {"last unit", 0x7FFFFFFFFFFFFFFFu, lastTick, 0x7FFFFFFFFFFFFFFCu},
        {"one unit before", 0x7FFFFFFFFFFFFFFEu, lastTick, 0x7FFFFFFFFFFFFFFCu},
        {"two units before: nearer the last nanosecond", 0x7FFFFFFFFFFFFFFDu,
         Utc(2104, 2, 26, 9, 42, 23, 999999999), 0x7FFFFFFFFFFFFFFCu},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Show(osc::TimePointFromTimeTag(c.tag)), Show(c.time));
        EXPECT_EQ(osc::TimeTagFromTimePoint(osc::TimePointFromTimeTag(c.tag)), c.back);
    }
}

// Every tag but the immediate one gives a time point that converts back, to within one
// clock tick (4.29 units for nanoseconds): at the edges of both eras and across the range.
TEST(TimeTag, EveryTagButTheImmediateOneComesBackThroughATimePoint) {
    std::vector<osc::TimeTag> tags;
    for (const osc::TimeTag edge :
         {osc::TimeTag{0}, osc::TimeTag{0x7FFFFFFF00000000u}, osc::TimeTag{0x8000000000000000u},
          osc::TimeTag{0xFFFFFFFF00000000u}}) {
        for (osc::TimeTag unit = 0; unit < 300; ++unit) {
            tags.push_back(edge + unit);
            tags.push_back(edge + 0xFFFFFFFFu - unit);
        }
    }
    std::uint64_t state = 0x2545F4914F6CDD1Du;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        tags.push_back(state);
    }
    const double kTickUnits = 4294967296.0 * Clock::period::num / Clock::period::den;
    for (const osc::TimeTag tag : tags) {
        if (osc::IsImmediateTimeTag(tag)) {
            continue;
        }
        osc::TimeTag back = 0;
        ASSERT_NO_THROW(back = osc::TimeTagFromTimePoint(osc::TimePointFromTimeTag(tag)))
            << std::hex << tag;
        // Modulo 2^64: the last units before the wrap come back as its first ones.
        const auto difference = static_cast<std::int64_t>(back - tag);
        ASSERT_LE(static_cast<double>(difference < 0 ? -difference : difference), kTickUnits)
            << std::hex << tag;
    }
}

TEST(TimeTag, TimePointsOutsideTheRangeAreRefused) {
    // The range is half open: the first entry is one nanosecond before its start, the second the
    // first instant past its end. The last tag of the range rounds up to that second instant, so
    // its time point cannot be converted back.
    const Clock::time_point kOutside[] = {
        Utc(1968, 1, 20, 3, 14, 7, 999999999),
        Utc(2104, 2, 26, 9, 42, 24),
        Utc(1900, 1, 1, 0, 0, 0),
        Utc(2200, 1, 1, 0, 0, 0),
        Clock::time_point::min(),
        Clock::time_point::max(),
    };
    for (const Clock::time_point& time : kOutside) {
        EXPECT_THROW(osc::TimeTagFromTimePoint(time), std::out_of_range) << Show(time);
    }
}

// Nanoseconds survive the way through a time tag unchanged across the whole range.
TEST(TimeTag, NanosecondsSurviveTheRoundTrip) {
    // The ends lie 49710 days and 23296 seconds apart, exactly 2^32 seconds, one for each value of
    // the tag's upper half.
    const std::int64_t first = DaysFromCivil(1968, 1, 20) * 86400 + 11648;  // 03:14:08
    const std::int64_t end = DaysFromCivil(2104, 2, 26) * 86400 + 34944;    // 09:42:24
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 20000; ++i) {
        // The generator relies on unsigned overflow wrapping modulo 2^64. Its fixed start value
        // repeats the same times on each run.
        state = state * 6364136223846793005u + 1442695040888963407u;
        const std::int64_t s = first + static_cast<std::int64_t>(
                                           (state >> 16) % static_cast<std::uint64_t>(end - first));
        const std::int64_t ns = static_cast<std::int64_t>((state >> 8) % 1000000000u);
        const Clock::time_point time(std::chrono::duration_cast<Clock::duration>(
            seconds(s) + nanoseconds(i < 1000 ? i : ns)));
        const osc::TimeTag tag = osc::TimeTagFromTimePoint(time);
        // No whole nanosecond gives tag 1: in the second of the wrap, 0 ns gives fraction 0 and 1
        // ns already gives 4.
        ASSERT_FALSE(osc::IsImmediateTimeTag(tag));
        ASSERT_EQ(Show(osc::TimePointFromTimeTag(tag)), Show(time)) << std::hex << tag;
    }
}

TEST(TimeTag, ImmediateTagHasNoTimePoint) {
    static_assert(osc::IsImmediateTimeTag(1));
    static_assert(osc::IsImmediateTimeTag(osc::kImmediateTimeTag));
    EXPECT_FALSE(osc::IsImmediateTimeTag(0));
    // A lower half of 1 is not enough; the seconds must be zero too.
    EXPECT_FALSE(osc::IsImmediateTimeTag(0x0000000100000001u));
    EXPECT_FALSE(osc::IsImmediateTimeTag(0x8000000000000001u));
    EXPECT_THROW(osc::TimePointFromTimeTag(1), std::invalid_argument);
    // Its neighbours are ordinary times just after the wrap.
    EXPECT_EQ(Show(osc::TimePointFromTimeTag(0)), Show(Utc(2036, 2, 7, 6, 28, 16)));
    EXPECT_EQ(Show(osc::TimePointFromTimeTag(2)), Show(Utc(2036, 2, 7, 6, 28, 16)));
}

// The tag must fall between two clock readings. Equality is allowed because the clock may not
// advance between calls, and the lower bound holds only because whole nanoseconds survive the
// conversion.
TEST(TimeTag, CurrentTimeTagIsTheClocksTime) {
    const Clock::time_point before = Clock::now();
    const osc::TimeTag now = osc::CurrentTimeTag();
    const Clock::time_point after = Clock::now();
    const Clock::time_point converted = osc::TimePointFromTimeTag(now);
    EXPECT_GE(converted, before);
    EXPECT_LE(converted, after);
}

}  // namespace
