#pragma once

#include <algorithm>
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
#if defined(__GNUC__)
#define KORVANE_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define KORVANE_ALWAYS_INLINE inline
#endif

// Whether the next characters of pattern and address are the same plain one.
KORVANE_ALWAYS_INLINE bool Agree(const char* p, const char* pEnd, const char* a,
                                 const char* aEnd) noexcept {
    return p != pEnd && a != aEnd && *p == *a && IsOrdinary(*p);
}

// The tokens the walk tells apart by one table look-up: what a pattern character begins.
enum TokenKind : unsigned char {
    kPlainToken,
    kQuestionToken,
    kBracketsToken,
    kBracesToken,
    kStarToken
};

struct TokenKindTable {
    TokenKind kind[256];
};

constexpr TokenKindTable MakeTokenKindTable() noexcept {
    TokenKindTable table{};
    table.kind[static_cast<unsigned char>('?')] = kQuestionToken;
    table.kind[static_cast<unsigned char>('[')] = kBracketsToken;
    table.kind[static_cast<unsigned char>('{')] = kBracesToken;
    table.kind[static_cast<unsigned char>('*')] = kStarToken;
    return table;
}

inline constexpr TokenKindTable kTokenKinds = MakeTokenKindTable();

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
        if (p == pEnd) {
            steps.Add(1);
            return a == aEnd;
        }
        const TokenKind kind = kTokenKinds.kind[static_cast<unsigned char>(*p)];
        if (kind == kPlainToken) {
            // A run of plain text: its first two characters tested alone (runs between two
            // tokens are mostly one '/'), the rest eight bytes at a time. Each character of
            // it is charged one step, and what ends it one more, at the next turn.
            if (a == aEnd || *a != *p) {
                steps.Add(1);
                return false;  // plain text that differs
            }
            const char* const runStart = p;
            ++p;
            ++a;
            if (Agree(p, pEnd, a, aEnd)) {
                ++p;
                ++a;
                while (pEnd - p >= 8 && aEnd - a >= 8) {
                    const std::size_t same = BytesOfEqualText(LoadWord(p), LoadWord(a));
                    p += same;
                    a += same;
                    if (same != 8) {
                        break;
                    }
                }
                while (Agree(p, pEnd, a, aEnd)) {
                    ++p;
                    ++a;
                }
            }
            steps.Add(static_cast<std::size_t>(p - runStart));
            continue;
        }
        steps.Add(1);
        switch (kind) {
            case kPlainToken:
                break;  // taken above
            case kQuestionToken:
                if (a == aEnd || *a == '/') {
                    return false;
                }
                ++p;
                ++a;
                continue;
            case kBracketsToken:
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
                continue;
            case kBracesToken: {
                // One pass over the braces: each alternative is compared with the rest of
                // the address as it is read, up to where they differ, and then read to its
                // end. That settles braces that end the pattern: one alternative must be the
                // rest of the address. Braces with more pattern after them go to the quick
                // matcher, which tries the alternatives that fit one after the other.
                bool takesTheRest = false;
                const char* q = p + 1;
                for (;;) {
                    const char* const alternative = q;
                    if (!takesTheRest) {
                        // One count bounds both texts: the loop tests one end.
                        const std::size_t room = std::min(static_cast<std::size_t>(pEnd - q),
                                                          static_cast<std::size_t>(aEnd - a));
                        std::size_t i = 0;
                        while (i != room && q[i] == a[i] &&
                               !kAlternativeStop.stop[static_cast<unsigned char>(q[i])]) {
                            ++i;
                        }
                        q += i;
                        // The alternative is the rest when it ends where the rest does.
                        takesTheRest = a + i == aEnd && q != pEnd &&
                                       kAlternativeStop.stop[static_cast<unsigned char>(*q)];
                    }
                    q = AlternativeEnd(q, pEnd);
                    steps.Add(static_cast<std::size_t>(q - alternative) + 1);
                    if (q == pEnd || *q == '/') {
                        return false;  // unclosed braces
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
            }
            case kStarToken:
                if (p + 1 != pEnd && p[1] != '/') {
                    break;
                }
                {
                    // A '*' that ends its part can only take the rest of the address's part.
                    const char* const from = a;
                    while (aEnd - a >= 8) {
                        const std::uint64_t slash =
                            FirstZeroByteFlag(LoadWord(a) ^ (kEveryByte * '/'));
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
                }
                continue;
        }
        break;
    }
    const Outcome outcome =
        MatchQuickly(p, pEnd, a, aEnd, QuickBudget(pattern.size(), address.size()), steps).outcome;
    if (outcome != Outcome::kGaveUp) {
        return outcome == Outcome::kMatch;
    }
    return MatchByParts(pattern, address, steps);
}

}  // namespace osc::detail
