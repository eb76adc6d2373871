#include "osc/OscAddressPattern.h"

#include <cstddef>
#include <cstdint>

#include "osc/detail/AddressPatternMatch.h"
#include "osc/detail/ByteWords.h"
#include "osc/detail/OnePassMatch.h"
#include "osc/detail/PartMatch.h"
#include "osc/detail/PatternRules.h"

// Which input takes which path, and why. Every matcher reads brackets and braces through
// osc/detail/PatternRules.h, so they cannot disagree on the rules.
//
//   osc/detail/OnePassMatch.h   every pair first. Plain text eight bytes at a time, '?',
//                               brackets, a '*' that ends its part and braces that end the
//                               pattern each leave one way to match, so the walk settles a
//                               pair without going back: typical patterns end here.
//   osc/detail/QuickMatch.h     the rest of a pair from the first '*' inside a part, or
//                               braces with more pattern after them, where a mismatch must
//                               go back: back to the last '*', and each alternative that
//                               fits tried in turn. Fast on typical input but exponential
//                               on some, so it spends at most a budget of about the two
//                               lengths (QuickBudget, and kMaxQuickDepth levels of braces),
//                               then gives up.
//   osc/detail/PartMatch.h      a pair the quick matcher gave up on, matched again part by
//                               part, in work bounded by a small multiple of the product of
//                               the lengths for every input; also the check of well-formed
//                               patterns.
//   osc/detail/FixedWidthPattern.h/.cpp   the dispatcher's own path, for a message's
//                               pattern without '*' and braces tried against many exact
//                               method addresses: prepared once, compared a word at a time.
//
// The public matcher, the step-counting seam and the dispatcher's budgeted matcher are the
// same code instantiated with the counters of osc/detail/PatternRules.h. The three matchers
// are defined in their headers and instantiated here alone: in one unit the compiler builds
// the walk with the others as its own code (its arguments in registers, the part-by-part
// matcher inlined), which a call across units would cost a typical pair.
namespace osc {

bool MatchesAddressPattern(std::string_view pattern, std::string_view address) noexcept {
    detail::NoStepCounter steps;
    return detail::Match(pattern, address, std::size_t{0}, steps);
}

bool HasPatternCharacters(std::string_view text) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        if (detail::PatternCharacterBytes(detail::LoadWord(text.data() + i)) != 0) {
            return true;
        }
    }
    for (const char c : text.substr(i)) {
        if (detail::IsPatternCharacter(c)) {
            return true;
        }
    }
    return false;
}

bool IsWellFormedAddressPattern(std::string_view pattern) noexcept {
    return !pattern.empty() && pattern[0] == '/' && detail::AllPartsWellFormed(pattern);
}

namespace detail {

bool MatchesAddressPatternCountingSteps(std::string_view pattern, std::string_view address,
                                        std::uint64_t& steps) noexcept {
    StepCounter counter;
    const bool matches = Match(pattern, address, 0, counter);
    steps = counter.steps;
    return matches;
}

bool MatchesAddressPatternAfterPrefix(std::string_view pattern, std::string_view address,
                                      std::size_t sharedPrefix) noexcept {
    NoStepCounter steps;
    return Match(pattern, address, sharedPrefix, steps);
}

bool MatchesAddressPatternWithinBudget(std::string_view pattern, std::string_view address,
                                       std::size_t sharedPrefix, std::int64_t& budget) noexcept {
    std::int64_t left = budget;
    BudgetCounter steps{left};
    const bool matches = Match(pattern, address, sharedPrefix, steps);
    budget = left;
    return matches && left >= 0;
}

}  // namespace detail
}  // namespace osc
