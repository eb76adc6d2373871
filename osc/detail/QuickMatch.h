#pragma once

#include <cstddef>
#include <cstdint>

#include "osc/detail/ByteWords.h"
#include "osc/detail/PatternRules.h"

// The matcher's second strategy, quick but budgeted. Internal; not installed, and included
// by osc/OscAddressPattern.cpp alone, which instantiates it (see the map there).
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

// Advances p and a over the longest run of ordinary characters in which the two agree:
// eight at a time while both have eight left, then one at a time.
template <class Counter>
void SkipEqualRun(const char*& p, const char* pEnd, const char*& a, const char* aEnd,
                  bool starPending, Counter& steps) noexcept {
    const bool* const ordinary =
        starPending ? kOrdinaryWithStarPending.ordinary : kOrdinary.ordinary;
    // Most runs between two pattern characters are short or empty.
    if (p == pEnd || a == aEnd || *p != *a || !ordinary[static_cast<unsigned char>(*p)]) {
        return;
    }
    const char* const start = p;
    while (pEnd - p >= 8 && aEnd - a >= 8) {
        const std::uint64_t wp = detail::LoadWord(p);
        const std::uint64_t wa = detail::LoadWord(a);
        std::uint64_t stops = NonZeroBytes(wp ^ wa) | PatternCharacterBytes(wp);
        if (starPending) {
            stops |= BytesEqualTo(wp, '/');
        }
        if (stops != 0) {
            const auto same = static_cast<std::ptrdiff_t>(BytesBeforeFirstFlag(stops));
            p += same;
            a += same;
            steps.Add(static_cast<std::size_t>(p - start));
            return;
        }
        p += 8;
        a += 8;
    }
    while (p != pEnd && a != aEnd && *p == *a && ordinary[static_cast<unsigned char>(*p)]) {
        ++p;
        ++a;
    }
    steps.Add(static_cast<std::size_t>(p - start));
}

template <class Counter>
QuickResult MatchFrom(const char* p, const char* const pEnd, const char* a, const char* const aEnd,
                      std::ptrdiff_t left, Counter& steps, int depth) noexcept {
    const char* starPattern = nullptr;  // just after the last '*' met in this part
    const char* starAddress = nullptr;  // where that '*''s run ends for now
    for (;;) {
        // The budget is charged on every step but checked only where work can be repeated
        // (a return to a '*', braces): between two checks the walk only moves forward, so
        // it overdraws by at most a few times the two lengths (PairStepsBetweenChecks).
        steps.Add(1);
        --left;
        if (p == pEnd) {
            if (a == aEnd) {
                return {Outcome::kMatch, left};
            }
        } else if (IsOrdinary(*p)) {
            // A character that matches only itself, '/' included; then the run of them that
            // follows, compared eight at a time where it can be.
            if (a != aEnd && *a == *p) {
                if (*p == '/') {
                    starPattern = nullptr;  // no '*' can take a '/': the part is settled
                }
                ++p;
                ++a;
                const char* const runStart = p;
                SkipEqualRun(p, pEnd, a, aEnd, starPattern != nullptr, steps);
                left -= p - runStart;
                continue;
            }
        } else if (*p == '*') {
            starPattern = ++p;
            // Before a character that matches only itself, the run can end only where that
            // character stands, and at the latest before the next '/': go there at once.
            if (p != pEnd && IsOrdinary(*p)) {
                const char* const from = a;
                while (a != aEnd && *a != *p && *a != '/') {
                    ++a;
                }
                steps.Add(static_cast<std::size_t>(a - from));
                left -= a - from;
                if (a == aEnd || *a != *p) {
                    return {Outcome::kNoMatch, left};
                }
            }
            starAddress = a;
            continue;
        } else if (*p == '?') {
            if (a != aEnd && *a != '/') {
                ++p;
                ++a;
                continue;
            }
        } else if (*p == '[') {
            const Brackets brackets = ReadBracketsApart(p, pEnd, a != aEnd ? *a : '/');
            steps.Add(brackets.items);
            if (brackets.close == nullptr) {
                // Malformed; charged as if read to the end, which bounds what was read.
                return {Outcome::kNoMatch, left - (pEnd - p)};
            }
            left -= brackets.close - p;
            if (brackets.takes && a != aEnd && *a != '/') {
                p = brackets.close + 1;
                ++a;
                continue;
            }
        } else {
            // '{': one pass reads the braces to their close, noting whether an
            // alternative is the whole rest of the address, which settles braces that end
            // the pattern. Braces with more pattern after them take a second pass, which
            // matches the rest after each alternative that fits.
            if (left < 0 || steps.Exhausted()) {
                return {Outcome::kGaveUp, left};
            }
            const std::size_t remaining = static_cast<std::size_t>(aEnd - a);
            bool takesTheRest = false;
            const char* close;
            for (const char* alternative = p + 1;; alternative = close + 1) {
                close = AlternativeEnd(alternative, pEnd);
                if (close == pEnd || *close == '/') {
                    return {Outcome::kNoMatch, left - 2 * (close - p)};  // unclosed braces
                }
                const auto length = static_cast<std::size_t>(close - alternative);
                takesTheRest =
                    takesTheRest || (length == remaining && SameText(alternative, a, length));
                if (*close == '}') {
                    break;
                }
            }
            steps.Add(2 * static_cast<std::size_t>(close - p));
            left -= 2 * (close - p);
            if (close + 1 == pEnd) {
                if (takesTheRest) {
                    return {Outcome::kMatch, left};
                }
            } else {
                for (const char* alternative = p + 1;;) {
                    const char* const stop = AlternativeEnd(alternative, close);
                    const auto length = static_cast<std::size_t>(stop - alternative);
                    steps.Add(length + 1);
                    left -= static_cast<std::ptrdiff_t>(length) + 1;
                    if (length <= remaining && SameText(alternative, a, length)) {
                        // Each alternative repeats the work on the rest of the pattern (for
                        // repeated alternatives, the very same work): checked each time.
                        if (left < 0 || depth == kMaxQuickDepth || steps.Exhausted()) {
                            return {Outcome::kGaveUp, left};
                        }
                        const QuickResult rest =
                            MatchFrom(close + 1, pEnd, a + length, aEnd, left, steps, depth + 1);
                        left = rest.left;
                        if (rest.outcome != Outcome::kNoMatch) {
                            return rest;
                        }
                    }
                    if (stop == close) {
                        break;
                    }
                    alternative = stop + 1;
                }
            }
            // No alternative leads to a match from here.
        }
        // A mismatch: the last '*' of this part takes one character more, if it can.
        if (starPattern == nullptr || starAddress == aEnd || *starAddress == '/') {
            return {Outcome::kNoMatch, left};
        }
        if (left < 0 || steps.Exhausted()) {
            return {Outcome::kGaveUp, left};
        }
        p = starPattern;
        a = ++starAddress;
    }
}

// The quick way, which settles typical pairs in one pass: across the whole strings, going
// back to the last '*' on a mismatch (forgotten once a '/' is passed, since no '*' can take
// one, and the parts before are settled) and trying the alternatives of braces one after
// the other by recursion. The alternatives can make that exponential, so it spends at most
// budget steps (left) and then gives up, leaving the pair to MatchByParts. It returns kMatch
// only after walking every token of the pattern, each bracket and brace checked on the way,
// so a malformed pattern never matches here either.
template <class Counter>
QuickResult MatchQuickly(const char* p, const char* pEnd, const char* a, const char* aEnd,
                         std::ptrdiff_t left, Counter& steps) noexcept {
    return MatchFrom(p, pEnd, a, aEnd, left, steps, 0);
}

}  // namespace osc::detail
