#pragma once

#include <cstddef>

// The matcher's second strategy, quick but budgeted. Internal; not installed.
namespace osc::detail {

enum class Outcome { kMatch, kNoMatch, kGaveUp };

// What a quick match came to, and the budget left after it.
struct QuickResult {
    Outcome outcome;
    std::ptrdiff_t left;
};

// Braces nested in the recursion at most this deep: each level takes a frame of the stack,
// and the budget alone would let a long pattern of braces go hundreds of thousands deep.
inline constexpr int kMaxQuickDepth = 32;

// The quick way, which settles typical pairs in one pass: across the whole strings, going
// back to the last '*' on a mismatch (forgotten once a '/' is passed, since no '*' can take
// one, and the parts before are settled) and trying the alternatives of braces one after
// the other by recursion. The alternatives can make that exponential, so it spends at most
// budget steps (left) and then gives up, leaving the pair to MatchByParts. It returns kMatch
// only after walking every token of the pattern, each bracket and brace checked on the way,
// so a malformed pattern never matches here either. Instantiated for the counters of
// osc/detail/PatternRules.h.
template <class Counter>
QuickResult MatchQuickly(const char* p, const char* pEnd, const char* a, const char* aEnd,
                         std::ptrdiff_t left, Counter& steps) noexcept;

}  // namespace osc::detail
