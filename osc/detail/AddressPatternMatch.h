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

// MatchesAddressPatternAfterPrefix (sharedPrefix 0: MatchesAddressPattern) drawing each step
// it takes from budget. Once the budget is below zero the matching stops at its next check
// and returns false; the caller must then take the pair as not settled. The checks stand
// wherever work can be repeated, so between two of them a pair takes at most
// PairStepsBetweenChecks of its lengths (braces are read up to four times: to settle braces
// that end the pattern, to find their close, to compare the rest with each alternative,
// and each alternative once more); that is what it can overdraw. The steps are those
// counted by MatchesAddressPatternCountingSteps.
bool MatchesAddressPatternWithinBudget(std::string_view pattern, std::string_view address,
                                       std::size_t sharedPrefix, std::int64_t& budget) noexcept;

// The most steps MatchesAddressPatternWithinBudget takes between two checks of its budget on
// texts of these lengths: a pair begun only while its budget covers this overdraws by at
// most this, so it never takes more than twice what was left when it began.
constexpr std::int64_t PairStepsBetweenChecks(std::size_t patternSize,
                                              std::size_t addressSize) noexcept {
    return 4 * static_cast<std::int64_t>(patternSize + addressSize) + 8;
}

}  // namespace osc::detail
