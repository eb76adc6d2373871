#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "osc/detail/ByteWords.h"
#include "osc/detail/PartMatch.h"
#include "osc/detail/PatternRules.h"
#include "osc/detail/QuickMatch.h"

// The matcher's first strategy, the walk in one pass. Internal; not installed.
namespace osc::detail {

// Enough for any typical pair; a pair that needs more goes to the bounded matcher, so the
// total stays within a small multiple of pattern length × address length.
inline std::ptrdiff_t QuickBudget(std::size_t patternSize, std::size_t addressSize) noexcept {
    return static_cast<std::ptrdiff_t>(patternSize + addressSize + 8);
}

// The whole pattern against the whole address, the first sharedPrefix bytes of both known to
// be equal and plain. Up to the first '*' or braces that can take more than one way, there
// is one way to match: plain text (compared eight bytes at a time), '?' and brackets each
// take one character, a '*' that ends its part takes the rest of the address's part, and
// braces that end the pattern must take the rest of the address. That is matched here at
// once, and settles most pairs; the rest goes to the quick matcher, and what that gives up
// on to the part-by-part one.
template <class Counter>
bool Match(std::string_view pattern, std::string_view address, std::size_t sharedPrefix,
           Counter& steps) noexcept {
    if (pattern.empty() || address.empty() || pattern[0] != '/' || address[0] != '/') {
        return false;
    }
    const char* const pEnd = pattern.data() + pattern.size();
    const char* const aEnd = address.data() + address.size();
    const char* p = pattern.data() + sharedPrefix;
    const char* a = address.data() + sharedPrefix;
    for (;;) {
        while (pEnd - p >= 8 && aEnd - a >= 8) {
            const std::size_t same = BytesOfEqualText(LoadWord(p), LoadWord(a));
            p += same;
            a += same;
            steps.Add(same);
            if (same != 8) {
                break;
            }
        }
        while (p != pEnd && a != aEnd && *p == *a && IsOrdinary(*p)) {
            steps.Add(1);
            ++p;
            ++a;
        }
        steps.Add(1);
        if (p == pEnd) {
            return a == aEnd;
        }
        if (*p == '?') {
            if (a == aEnd || *a == '/') {
                return false;
            }
            ++p;
            ++a;
        } else if (*p == '[') {
            if (a == aEnd || *a == '/') {
                // No character to take; the brackets are not even read, for the pair
                // cannot match whether they are well formed or not.
                return false;
            }
            if (IsSingleRange(p, pEnd)) {
                // The usual brackets, one range ([0-9]), charged their five characters.
                steps.Add(5);
                if (!SingleRangeTakes(p, *a)) {
                    return false;
                }
                p += 5;
            } else {
                const Brackets brackets = ReadBracketsApart(p, pEnd, *a);
                steps.Add(brackets.items);
                if (brackets.close == nullptr || !brackets.takes) {
                    return false;
                }
                p = brackets.close + 1;
            }
            ++a;
        } else if (*p == '{') {
            // One pass over the braces: each alternative is compared with the rest of the
            // address as it is read. That settles braces that end the pattern: one
            // alternative must be the rest of the address. Braces with more pattern after
            // them go to the quick matcher, which tries the alternatives that fit one after
            // the other.
            const auto remaining = static_cast<std::size_t>(aEnd - a);
            bool takesTheRest = false;
            const char* q = p + 1;
            for (;;) {
                const char* const alternative = q;
                q = AlternativeEnd(q, pEnd);
                const auto length = static_cast<std::size_t>(q - alternative);
                steps.Add(length + 1);
                if (q == pEnd || *q == '/') {
                    return false;  // unclosed braces
                }
                if (!takesTheRest && length == remaining) {
                    takesTheRest = SameText(alternative, a, length);
                }
                if (*q == '}') {
                    break;
                }
                ++q;
            }
            if (q + 1 != pEnd) {
                break;
            }
            return takesTheRest;
        } else if (*p == '*' && (p + 1 == pEnd || p[1] == '/')) {
            // A '*' that ends its part can only take the rest of the address's part.
            const char* const from = a;
            while (aEnd - a >= 8) {
                const std::uint64_t slash = FirstZeroByteFlag(LoadWord(a) ^ (kEveryByte * '/'));
                if (slash != 0) {
                    a += BytesBeforeFirstFlag(slash);
                    break;
                }
                a += 8;
            }
            while (a != aEnd && *a != '/') {
                ++a;
            }
            steps.Add(static_cast<std::size_t>(a - from));
            ++p;
        } else if (*p == '*') {
            break;
        } else {
            return false;  // plain text that differs
        }
    }
    const Outcome outcome =
        MatchQuickly(p, pEnd, a, aEnd, QuickBudget(pattern.size(), address.size()), steps).outcome;
    if (outcome != Outcome::kGaveUp) {
        return outcome == Outcome::kMatch;
    }
    return MatchByParts(pattern, address, steps);
}

}  // namespace osc::detail
