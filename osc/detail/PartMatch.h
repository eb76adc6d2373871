#pragma once

#include <string_view>

// The matcher's third strategy, part by part and bounded for every input. Internal; not
// installed.
namespace osc::detail {

// The whole pattern against the whole address, both beginning with '/', part by part: a
// part without braces by the usual matching with a return to the last '*' (exact there, and
// at most about pattern length × address length steps), a part with braces over the set of
// address positions reached so far, token by token. No input makes the work grow faster
// than a small multiple of the product of the lengths. Instantiated for the counters of
// osc/detail/PatternRules.h.
template <class Counter>
bool MatchByParts(std::string_view pattern, std::string_view address, Counter& steps) noexcept;

// Whether no part of a pattern that begins with '/' is malformed.
bool AllPartsWellFormed(std::string_view pattern) noexcept;

}  // namespace osc::detail
