#include "osc/OscTimeTag.h"

#include <cstdint>
#include <stdexcept>

namespace osc {

namespace {

using Clock = std::chrono::system_clock;
using Ticks = Clock::duration;
using Rep = Ticks::rep;

// Whole clock ticks per second. A tick finer than 2^-31 s could make a fraction product
// overflow 64 bits below, and could round a time point onto the immediate tag.
static_assert(Ticks::period::num == 1 && Ticks::period::den <= (std::intmax_t{1} << 31),
              "system_clock ticks must be whole fractions of a second, no finer than 2^-31 s");
constexpr std::uint64_t kTicksPerSecond = static_cast<std::uint64_t>(Ticks::period::den);

constexpr std::uint64_t kFractionsPerSecond = std::uint64_t{1} << 32;

// Seconds from 1970-01-01 (the clock's epoch) to the ends of the range: 1900-01-01 is
// 2208988800 s before 1970, and the range spans the two halves of the seconds field on
// either side of the era boundary, 2^31 s each.
constexpr std::int64_t kUnixToNtpSeconds = 2208988800;
constexpr std::int64_t kFirstSecond = (std::int64_t{1} << 31) - kUnixToNtpSeconds;
constexpr std::int64_t kEndSecond = (std::int64_t{3} << 31) - kUnixToNtpSeconds;

}  // namespace

TimeTag TimeTagFromTimePoint(Clock::time_point timePoint) {
    const Ticks sinceEpoch = timePoint.time_since_epoch();
    const std::chrono::seconds floorSeconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    // Far outside the range before anything else: near the clock's own limits the whole
    // seconds would not convert back to ticks. Rounding adds at most one second.
    if (floorSeconds.count() < kFirstSecond - 1 || floorSeconds.count() >= kEndSecond) {
        throw std::out_of_range("time point outside the time tag range");
    }
    // 0 <= ticks < kTicksPerSecond <= 2^31, so the product stays below 2^63.
    const std::uint64_t ticks = static_cast<std::uint64_t>((sinceEpoch - floorSeconds).count());
    std::uint64_t fraction = (ticks * kFractionsPerSecond + kTicksPerSecond / 2) / kTicksPerSecond;
    std::int64_t seconds = floorSeconds.count();
    if (fraction == kFractionsPerSecond) {
        fraction = 0;
        ++seconds;
    }
    if (seconds < kFirstSecond || seconds >= kEndSecond) {
        throw std::out_of_range("time point outside the time tag range");
    }
    // Both eras at once: the NTP seconds modulo 2^32.
    const std::uint64_t ntpSeconds =
        static_cast<std::uint64_t>(seconds + kUnixToNtpSeconds) & 0xFFFFFFFFu;
    return ntpSeconds << 32 | fraction;
}

Clock::time_point TimePointFromTimeTag(TimeTag timeTag) {
    if (IsImmediateTimeTag(timeTag)) {
        throw std::invalid_argument("the immediate time tag has no time point");
    }
    const std::uint64_t ntpSeconds = timeTag >> 32;
    const std::uint64_t fraction = timeTag & 0xFFFFFFFFu;
    // Top bit set: the era that began in 1900; clear: the one that begins in 2036.
    const std::int64_t seconds = static_cast<std::int64_t>(ntpSeconds) - kUnixToNtpSeconds +
                                 ((ntpSeconds & 0x80000000u) != 0 ? 0 : std::int64_t{1} << 32);
    // fraction < 2^32 and kTicksPerSecond <= 2^31: no overflow. The rounded ticks may reach
    // a whole second, which the addition carries.
    const std::uint64_t ticks =
        (fraction * kTicksPerSecond + kFractionsPerSecond / 2) / kFractionsPerSecond;
    // The last units of the range round up to its excluded end, where TimeTagFromTimePoint
    // would refuse them: they take the last tick before it, so that every time point given
    // here converts back.
    if (seconds == kEndSecond - 1 && ticks == kTicksPerSecond) {
        return Clock::time_point(
            std::chrono::duration_cast<Ticks>(std::chrono::seconds(kEndSecond)) - Ticks(1));
    }
    return Clock::time_point(std::chrono::duration_cast<Ticks>(std::chrono::seconds(seconds)) +
                             Ticks(static_cast<Rep>(ticks)));
}

TimeTag CurrentTimeTag() {
    return TimeTagFromTimePoint(Clock::now());
}

}  // namespace osc
