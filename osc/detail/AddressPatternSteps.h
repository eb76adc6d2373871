#pragma once

#include <cstdint>
#include <string_view>

namespace osc::detail {

// The matcher of MatchesAddressPattern, counting its elementary steps (a character of the
// pattern or of the address examined, a position of the address considered) into steps.
// A seam for tests that show the bound on the work; not installed.
bool MatchesAddressPatternCountingSteps(std::string_view pattern, std::string_view address,
                                        std::uint64_t& steps) noexcept;

}  // namespace osc::detail
