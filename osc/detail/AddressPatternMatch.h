#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Internal to the library and its tests; not installed.
namespace osc::detail {

// The matcher of MatchesAddressPattern, counting its elementary steps (a character of the
// pattern or of the address examined, a position of the address considered) into steps.
// A seam for tests that show the bound on the work.
bool MatchesAddressPatternCountingSteps(std::string_view pattern, std::string_view address,
                                        std::uint64_t& steps) noexcept;

// MatchesAddressPattern for a pair known to begin with the same sharedPrefix bytes, none of
// them a pattern character (an exact method address found by the pattern's literal
// prefix): the prefix is not compared again.
bool MatchesAddressPatternAfterPrefix(std::string_view pattern, std::string_view address,
                                      std::size_t sharedPrefix) noexcept;

}  // namespace osc::detail
