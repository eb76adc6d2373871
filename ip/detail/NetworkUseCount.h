#pragma once

#include <cstdint>

namespace korvane::detail {

// The state behind AcquireNetwork and ReleaseNetwork: the process-wide use count, and
// whether the socket library is started. Read by the platform socket code, which reports a
// failed start when it creates a socket, and by tests.
std::int32_t NetworkUseCount() noexcept;
bool NetworkStarted() noexcept;

}  // namespace korvane::detail
