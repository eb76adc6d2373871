#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "osc/detail/PatternRules.h"

// The matcher's third strategy, part by part and bounded for every input. Internal; not
// installed, and included by osc/OscAddressPattern.cpp alone, which instantiates it (see the
// map there).
namespace osc::detail {

// What the matcher needs to know of one part of a pattern, [begin, end), end being the next
// '/' or the end of the pattern. Since a part ends at the first '/', a '/' inside brackets
// or braces shows up as brackets or braces left open within the part.
struct PartShape {
    bool wellFormed = true;
    bool hasPattern = false;  // any of ? * [ {
    bool hasBraces = false;
    bool hasStar = false;
    // The longest address run the part can match when it has no '*'.
    std::size_t longestMatch = 0;
};

// What this matcher charges for finding where brackets close: the characters read up to
// the ']', or up to where malformed ones end.
inline std::size_t ClosingSteps(const Brackets& brackets) noexcept {
    return static_cast<std::size_t>(
        (brackets.close != nullptr ? brackets.close + 1 : brackets.stop) - brackets.first);
}

// The ']' that closes the brackets opened at open, or null when they are malformed.
template <class Counter>
const char* FindBracketClose(const char* open, const char* end, Counter& steps) noexcept {
    const Brackets brackets = ReadBrackets(open, end, '\0');
    steps.Add(ClosingSteps(brackets));
    return brackets.close;
}

// Whether the well-formed brackets at open take c; charged the items read up to the first
// that lists it.
template <class Counter>
bool BracketsTake(const char* open, const char* end, char c, Counter& steps) noexcept {
    const Brackets brackets = ReadBrackets(open, end, c);
    steps.Add(brackets.itemsToTaking);
    return brackets.takes;
}

// The '}' that closes the braces opened at open, or null when none does before end or a '/';
// charged the characters read.
template <class Counter>
const char* FindBraceClose(const char* open, const char* end, Counter& steps) noexcept {
    const Braces braces = ReadBraces(open, end);
    steps.Add(static_cast<std::size_t>(braces.close != nullptr ? braces.close - open
                                                               : braces.stop - open - 1));
    return braces.close;
}

template <class Counter>
PartShape AnalysePart(const char* begin, const char* end, Counter& steps) noexcept {
    PartShape shape;
    for (const char* p = begin; p < end; ++p) {
        steps.Add(1);
        switch (*p) {
            case '[': {
                const char* close = FindBracketClose(p, end, steps);
                if (close == nullptr) {
                    shape.wellFormed = false;
                    return shape;
                }
                shape.hasPattern = true;
                ++shape.longestMatch;
                p = close;
                break;
            }
            case '{': {
                const char* close = FindBraceClose(p, end, steps);
                if (close == nullptr) {
                    shape.wellFormed = false;
                    return shape;
                }
                shape.hasPattern = true;
                shape.hasBraces = true;
                // No alternative is longer than the braces' contents.
                shape.longestMatch += static_cast<std::size_t>(close - p - 1);
                p = close;
                break;
            }
            case '*':
                shape.hasPattern = true;
                shape.hasStar = true;
                break;
            case '?':
                shape.hasPattern = true;
                ++shape.longestMatch;
                break;
            default:
                ++shape.longestMatch;
                break;
        }
    }
    return shape;
}

// A well-formed part without braces. Every token but '*' takes exactly one character, so
// the usual matching with a return to the last '*' is exact: a later '*' can absorb
// anything an earlier one could, and on a mismatch only the run of the last '*' grows by
// one. Each return advances the address position where the last '*' resumes, so the work
// is at most about (pattern length + 1) × (address length + 1) steps.
template <class Counter>
bool MatchPartWithoutBraces(const char* p, const char* pEnd, const char* a, const char* aEnd,
                            Counter& steps) noexcept {
    const char* starPattern = nullptr;  // just after the last '*' met
    const char* starAddress = nullptr;  // where that '*''s run ends for now
    while (a < aEnd) {
        steps.Add(1);
        if (p < pEnd) {
            if (*p == '*') {
                starPattern = ++p;
                starAddress = a;
                continue;
            }
            if (*p == '?') {
                ++p;
                ++a;
                continue;
            }
            if (*p == '[') {
                const Brackets brackets = ReadBrackets(p, pEnd, *a);
                steps.Add(ClosingSteps(brackets));
                steps.Add(brackets.itemsToTaking);
                if (brackets.takes) {
                    p = brackets.close + 1;
                    ++a;
                    continue;
                }
            } else if (*p == *a) {
                ++p;
                ++a;
                continue;
            }
        }
        if (starPattern == nullptr || steps.Exhausted()) {
            return false;
        }
        p = starPattern;
        a = ++starAddress;
    }
    while (p < pEnd && *p == '*') {
        steps.Add(1);
        ++p;
    }
    return p == pEnd;
}

// The set of address positions a matching can have reached, one bit per position 0..n of
// the address part.
class PositionSet {
public:
    static constexpr std::size_t kStackPositions = 8192 + 1;

    bool Reset(std::size_t n) noexcept {
        const std::size_t words = n / 64 + 1;
        if (n + 1 <= kStackPositions) {
            bits_ = stackBits_;
        } else {
            heapBits_.reset(new (std::nothrow) std::uint64_t[words]);
            if (heapBits_ == nullptr) {
                return false;
            }
            bits_ = heapBits_.get();
        }
        std::memset(bits_, 0, words * sizeof(std::uint64_t));
        return true;
    }

    bool Test(std::size_t i) const noexcept { return (bits_[i / 64] >> (i % 64) & 1u) != 0; }
    void Set(std::size_t i) noexcept { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }
    void Clear(std::size_t i) noexcept { bits_[i / 64] &= ~(std::uint64_t{1} << (i % 64)); }

private:
    std::uint64_t stackBits_[kStackPositions / 64 + 1];
    std::unique_ptr<std::uint64_t[]> heapBits_;
    std::uint64_t* bits_ = stackBits_;
};

// A well-formed part with braces. An alternative may be longer or shorter than another, so
// one position in the pattern can stand for several in the address: the part is matched
// token by token over the set of address positions reached so far (all at once, never one
// choice after another). Each token looks at each position at most once, with at most its
// own length of character comparisons, so the work is bounded by about pattern length ×
// (address length + 1) steps.
template <class Counter>
bool MatchPartWithBraces(const char* p, const char* pEnd, const char* a, std::size_t n,
                         const PartShape& shape, Counter& steps) noexcept {
    if (!shape.hasStar && n > shape.longestMatch) {
        return false;
    }
    PositionSet reached;
    if (!reached.Reset(n)) {
        return false;
    }
    reached.Set(0);
    std::size_t lowest = 0;  // every reached position lies in [lowest, highest]
    std::size_t highest = 0;
    while (p < pEnd) {
        if (*p == '*') {
            steps.Add(n - lowest + 1);
            for (std::size_t i = lowest; i <= n; ++i) {
                reached.Set(i);
            }
            highest = n;
            ++p;
            continue;
        }
        // The token [p, tokenEnd) and what it does at one position. Positions are visited
        // from the highest down and a token only moves forward (or, for an empty
        // alternative, stays), so the set can be updated in place: every position above i
        // already holds only the new ones.
        const char* tokenEnd = p + 1;
        const char* close = nullptr;
        if (*p == '[') {
            close = FindBracketClose(p, pEnd, steps);
            tokenEnd = close + 1;
        } else if (*p == '{') {
            close = FindBraceClose(p, pEnd, steps);
            tokenEnd = close + 1;
        }
        std::size_t newLowest = n + 1;
        std::size_t newHighest = 0;
        const auto reach = [&](std::size_t i) {
            reached.Set(i);
            newLowest = i < newLowest ? i : newLowest;
            newHighest = i > newHighest ? i : newHighest;
        };
        for (std::size_t i = highest + 1; i-- > lowest;) {
            steps.Add(1);
            if (!reached.Test(i)) {
                continue;
            }
            reached.Clear(i);
            if (steps.Exhausted()) {
                return false;
            }
            if (*p == '{') {
                // Each alternative, from just after the '{' or a ',' to the next ',' or '}'.
                const char* alternative = p + 1;
                for (;;) {
                    const char* const stop = AlternativeEnd(alternative, pEnd);
                    const std::size_t length = static_cast<std::size_t>(stop - alternative);
                    steps.Add(length + 1);
                    if (length <= n - i && SameText(a + i, alternative, length)) {
                        reach(i + length);
                    }
                    if (*stop == '}') {
                        break;
                    }
                    alternative = stop + 1;
                }
            } else if (i < n) {
                const bool matches = *p == '?'   ? true
                                     : *p == '[' ? BracketsTake(p, pEnd, a[i], steps)
                                                 : *p == a[i];
                if (matches) {
                    reach(i + 1);
                }
            }
        }
        if (newLowest > newHighest) {
            return false;
        }
        lowest = newLowest;
        highest = newHighest;
        p = tokenEnd;
    }
    return reached.Test(n);
}

template <class Counter>
const char* FindSeparator(const char* begin, const char* end, Counter& steps) noexcept {
    const void* slash = std::memchr(begin, '/', static_cast<std::size_t>(end - begin));
    const char* found = slash != nullptr ? static_cast<const char*>(slash) : end;
    steps.Add(static_cast<std::size_t>(found - begin) + 1);
    return found;
}

// The whole pattern against the whole address, both beginning with '/', part by part: a
// part without braces by the usual matching with a return to the last '*' (exact there, and
// at most about pattern length × address length steps), a part with braces over the set of
// address positions reached so far, token by token. No input makes the work grow faster
// than a small multiple of the product of the lengths.
template <class Counter>
bool MatchByParts(std::string_view pattern, std::string_view address, Counter& steps) noexcept {
    // The parts before the one holding the first pattern character are plain text: they,
    // with their separators, must equal the address's text of the same length.
    std::size_t literal = 0;
    while (literal < pattern.size() && !IsPatternCharacter(pattern[literal])) {
        ++literal;
    }
    steps.Add(literal);
    if (literal == pattern.size()) {
        return pattern == address;
    }
    const std::size_t prefix = pattern.rfind('/', literal) + 1;
    if (address.size() < prefix || std::memcmp(pattern.data(), address.data(), prefix) != 0) {
        return false;
    }
    const char* const patternEnd = pattern.data() + pattern.size();
    const char* const addressEnd = address.data() + address.size();
    const char* p = pattern.data() + prefix;
    const char* a = address.data() + prefix;
    for (;;) {
        if (steps.Exhausted()) {
            return false;
        }
        const char* const partEnd = FindSeparator(p, patternEnd, steps);
        const char* const addressPartEnd = FindSeparator(a, addressEnd, steps);
        const PartShape shape = AnalysePart(p, partEnd, steps);
        if (!shape.wellFormed) {
            return false;
        }
        const std::size_t n = static_cast<std::size_t>(addressPartEnd - a);
        bool matches;
        if (!shape.hasPattern) {
            steps.Add(n);
            matches = static_cast<std::size_t>(partEnd - p) == n && std::memcmp(p, a, n) == 0;
        } else if (!shape.hasBraces) {
            matches = MatchPartWithoutBraces(p, partEnd, a, addressPartEnd, steps);
        } else {
            matches = MatchPartWithBraces(p, partEnd, a, n, shape, steps);
        }
        if (!matches) {
            return false;
        }
        if (partEnd == patternEnd || addressPartEnd == addressEnd) {
            return partEnd == patternEnd && addressPartEnd == addressEnd;
        }
        p = partEnd + 1;
        a = addressPartEnd + 1;
    }
}

// Whether no part of a pattern that begins with '/' is malformed.
inline bool AllPartsWellFormed(std::string_view pattern) noexcept {
    NoStepCounter steps;
    const char* const end = pattern.data() + pattern.size();
    for (const char* p = pattern.data() + 1;;) {
        const char* const partEnd = FindSeparator(p, end, steps);
        if (!AnalysePart(p, partEnd, steps).wellFormed) {
            return false;
        }
        if (partEnd == end) {
            return true;
        }
        p = partEnd + 1;
    }
}

}  // namespace osc::detail
