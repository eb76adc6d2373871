#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace korvane::detail {

// Arithmetic on the receive loop's times and timeouts: signed 64-bit counts of
// microseconds, where a result beyond the range stops at its end instead of overflowing.
// A real clock never comes near either end, but a caller may name any time
// (ScheduleAt(INT64_MIN), ScheduleAfter(INT64_MAX)), and a clamped time keeps its meaning:
// long past (due at once) or never due.

constexpr std::int64_t kLoopTimeMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLoopTimeMin = std::numeric_limits<std::int64_t>::min();

constexpr std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) noexcept {
    if (b > 0 && a > kLoopTimeMax - b) {
        return kLoopTimeMax;
    }
    if (b < 0 && a < kLoopTimeMin - b) {
        return kLoopTimeMin;
    }
    return a + b;
}

constexpr std::int64_t SaturatingSubtract(std::int64_t a, std::int64_t b) noexcept {
    if (b < 0 && a > kLoopTimeMax + b) {
        return kLoopTimeMax;
    }
    if (b > 0 && a < kLoopTimeMin + b) {
        return kLoopTimeMin;
    }
    return a - b;
}

// What a wait at nowUs may last for a timer due at dueUs: 0 once it is due, otherwise the
// microseconds until then, at most maxTimeoutUs (which is not negative).
constexpr std::int64_t TimeoutUntil(std::int64_t dueUs, std::int64_t nowUs,
                                    std::int64_t maxTimeoutUs) noexcept {
    if (dueUs <= nowUs) {
        return 0;
    }
    return std::min(SaturatingSubtract(dueUs, nowUs), maxTimeoutUs);
}

// A timeout of timeoutUs (not negative) in whole milliseconds, rounded up so that a wait
// never ends before it, and at most maxMs.
constexpr std::int64_t RoundUpToMilliseconds(std::int64_t timeoutUs, std::int64_t maxMs) noexcept {
    return std::min(timeoutUs / 1000 + (timeoutUs % 1000 != 0 ? 1 : 0), maxMs);
}

// seconds * 1000000 + microseconds (the latter below a million in size), clamped.
constexpr std::int64_t SaturatingMicroseconds(std::int64_t seconds,
                                              std::int64_t microseconds) noexcept {
    if (seconds > kLoopTimeMax / 1000000) {
        return kLoopTimeMax;
    }
    if (seconds < kLoopTimeMin / 1000000) {
        return kLoopTimeMin;
    }
    return SaturatingAdd(seconds * 1000000, microseconds);
}

// A count of a counter that runs at frequency (at least 1) counts a second, in
// microseconds, rounded toward zero and clamped. The whole seconds and the rest are scaled
// apart, so that no product leaves the range: the rest, below frequency, times a million
// fits unless the counter runs faster than about 9.2 THz, and then it is scaled bit by bit.
constexpr std::int64_t CountsToMicroseconds(std::int64_t counts, std::int64_t frequency) noexcept {
    const std::int64_t rest = counts % frequency;  // |rest| < frequency
    std::int64_t fraction = 0;
    if (frequency <= kLoopTimeMax / 1000000) {
        fraction = rest * 1000000 / frequency;
    } else {
        // quotient * frequency + remainder == |rest| * (the bits of a million taken so far),
        // with remainder < frequency, so neither doubling nor adding leaves 64 bits.
        const std::uint64_t divisor = static_cast<std::uint64_t>(frequency);
        const std::uint64_t magnitude = static_cast<std::uint64_t>(rest < 0 ? -rest : rest);
        std::uint64_t quotient = 0;
        std::uint64_t remainder = 0;
        for (int bit = 19; bit >= 0; --bit) {  // a million is below 2^20
            quotient *= 2;
            remainder *= 2;
            if (remainder >= divisor) {
                remainder -= divisor;
                ++quotient;
            }
            if (((1000000 >> bit) & 1) != 0) {
                remainder += magnitude;
                if (remainder >= divisor) {
                    remainder -= divisor;
                    ++quotient;
                }
            }
        }
        fraction =
            rest < 0 ? -static_cast<std::int64_t>(quotient) : static_cast<std::int64_t>(quotient);
    }
    return SaturatingMicroseconds(counts / frequency, fraction);
}

}  // namespace korvane::detail
