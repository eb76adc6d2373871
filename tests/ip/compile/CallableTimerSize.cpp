// Compiled, not run, by tests/ip/compile/ExpectCompile.cmake: a timer's callable of
// CAPTURE_BYTES bytes of captures, with a move that may throw when THROWING_MOVE is 1.
#include <array>

#include "ip/ReceiveMultiplexer.h"

struct Callable {
    Callable() = default;
    Callable(const Callable&) = default;
#if THROWING_MOVE
    Callable(Callable&&) noexcept(false) {}
#else
    Callable(Callable&&) noexcept = default;
#endif
    void operator()() const {}
    std::array<unsigned char, CAPTURE_BYTES> bytes{};
};

void Schedule(ReceiveMultiplexer& multiplexer) {
    multiplexer.ScheduleAfter(std::chrono::milliseconds(1), Callable());
    const std::array<unsigned char, CAPTURE_BYTES> bytes{};
    multiplexer.ScheduleAt(0, [bytes] { static_cast<void>(bytes); });
}
