#pragma once

#include <cstdint>

// Milliseconds of CLOCK_MONOTONIC as a 64-bit count: it does not jump with the wall clock
// and does not wrap, so timers need no wrap handling.
std::int64_t MonotonicMilliseconds() noexcept;
