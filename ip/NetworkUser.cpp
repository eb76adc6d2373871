#include "ip/NetworkUser.h"

#include <atomic>
#include <cstdint>

#include "ip/detail/NetworkUseCount.h"
#include "ip/detail/SystemCalls.h"

namespace {

// Process-wide, zero at start, never destroyed (constant-initialised).
std::atomic<std::int32_t> networkUseCount_{0};
// Written only on the 0 -> 1 and 1 -> 0 transitions; a first acquire racing a last release
// on another thread is not supported.
std::atomic<bool> networkStarted_{false};

}  // namespace

void AcquireNetwork() noexcept {
    if (networkUseCount_.fetch_add(1) + 1 == 1) {
        if (korvane::detail::Calls().startLibrary()) {
            networkStarted_.store(true);
        }
    }
}

void ReleaseNetwork() noexcept {
    if (networkUseCount_.fetch_sub(1) - 1 == 0 && networkStarted_.load()) {
        korvane::detail::Calls().stopLibrary();
        networkStarted_.store(false);
    }
}

namespace korvane::detail {

std::int32_t NetworkUseCount() noexcept {
    return networkUseCount_.load();
}
bool NetworkStarted() noexcept {
    return networkStarted_.load();
}

}  // namespace korvane::detail
