#pragma once

// The time tag and its conversions to and from the system clock. A time tag is NTP's 64-bit
// timestamp: whole seconds in the upper 32 bits, the fraction of a second in units of
// 2^-32 s in the lower 32. The 32-bit seconds wrap on 2036-02-07 06:28:16 UTC, so the
// conversions follow NTP's era rule to stay right after it: seconds with the top bit set
// count from 1900-01-01 00:00:00 UTC (1968-01-20 03:14:08 to 2036-02-07 06:28:16), seconds
// with it clear from 2036-02-07 06:28:16 UTC (to 2104-02-26 09:42:24).

#include <chrono>
#include <cstdint>

#include "osc/Export.h"

namespace osc {

using TimeTag = std::uint64_t;

// Time tag 1: the bundle is due at once. The sender writes no other.
inline constexpr TimeTag kImmediateTimeTag = 1;

// The time tag nearest to the time point (the fraction rounded to nearest, half up).
// Throws std::out_of_range when the rounded time lies outside 1968-01-20 03:14:08 UTC
// (included) to 2104-02-26 09:42:24 UTC (excluded). Never gives kImmediateTimeTag: the
// clock's tick is coarser than the 2^-32 s it would take.
KORVANE_OSC_API TimeTag TimeTagFromTimePoint(std::chrono::system_clock::time_point timePoint);

// The time point nearest to the time tag, except at the end of the range: the last units
// before 2104-02-26 09:42:24 UTC, which would round to that excluded end, give the clock's
// last tick before it. So every time point given here is one TimeTagFromTimePoint takes.
// The immediate tag stands for "at once", not for a time, and throws
// std::invalid_argument.
KORVANE_OSC_API std::chrono::system_clock::time_point TimePointFromTimeTag(TimeTag timeTag);

// The system clock's present time as a time tag.
KORVANE_OSC_API TimeTag CurrentTimeTag();

constexpr bool IsImmediateTimeTag(TimeTag timeTag) noexcept {
    return timeTag == kImmediateTimeTag;
}

}  // namespace osc
