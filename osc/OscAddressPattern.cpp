#include "osc/OscAddressPattern.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "osc/detail/AddressPatternMatch.h"
#include "osc/detail/ByteWords.h"

namespace osc {
namespace {

// Step counting for the test seam, and a budget of steps for the dispatcher; the public
// matcher instantiates the same code with the counter that does nothing, so the count and
// the checks of the budget cost it nothing.
struct NoStepCounter {
    void Add(std::size_t) noexcept {}
    static constexpr bool Exhausted() noexcept { return false; }
};
struct StepCounter {
    std::uint64_t steps = 0;
    void Add(std::size_t n) noexcept { steps += n; }
    static constexpr bool Exhausted() noexcept { return false; }
};
// Draws every step from left; once it is below zero the matching stops at the next check,
// and its result means nothing. The checks stand wherever work can be repeated (a return to
// a '*', each position of a part with braces, each part), so a pair overdraws by at most
// about the length of its two texts.
struct BudgetCounter {
    std::int64_t& left;
    void Add(std::size_t n) noexcept { left -= static_cast<std::int64_t>(n); }
    bool Exhausted() const noexcept { return left < 0; }
};

constexpr bool IsPatternCharacter(char c) noexcept {
    return c == '?' || c == '*' || c == '[' || c == '{';
}

// Characters that match only themselves: all but the pattern characters, and '/' too
// while no '*' is pending (a '/' passed with a '*' pending must end that '*').
struct OrdinaryTable {
    bool ordinary[256];
};

constexpr OrdinaryTable MakeOrdinaryTable(bool slashIsOrdinary) noexcept {
    OrdinaryTable table{};
    for (int c = 0; c < 256; ++c) {
        table.ordinary[c] =
            !IsPatternCharacter(static_cast<char>(c)) && (slashIsOrdinary || c != '/');
    }
    return table;
}

constexpr OrdinaryTable kOrdinary = MakeOrdinaryTable(true);
constexpr OrdinaryTable kOrdinaryWithStarPending = MakeOrdinaryTable(false);

using detail::BytesBeforeFirstFlag;
using detail::BytesEqualTo;
using detail::NonZeroBytes;
using detail::PatternCharacterBytes;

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

// The ']' that closes the brackets opened at open, or null when they are malformed: not
// closed before end or a '/', or empty. The first ']' after the '[' and an optional '!'
// always closes, so "[]" and "[!]" are empty and a ']' cannot be listed.
template <class Counter>
const char* FindBracketClose(const char* open, const char* end, Counter& steps) noexcept {
    const char* p = open + 1;
    if (p < end && *p == '!') {
        ++p;
    }
    if (p < end && (*p == ']' || *p == '/')) {
        return nullptr;
    }
    for (; p < end && *p != '/'; ++p) {
        steps.Add(1);
        if (*p == ']') {
            return p;
        }
    }
    return nullptr;
}

// The '}' that closes the braces opened at open, or null when none does before end or a '/'.
template <class Counter>
const char* FindBraceClose(const char* open, const char* end, Counter& steps) noexcept {
    for (const char* p = open + 1; p < end && *p != '/'; ++p) {
        steps.Add(1);
        if (*p == '}') {
            return p;
        }
    }
    return nullptr;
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

// Whether the character c is among those the brackets [open, close] list. Compared as
// unsigned bytes, so that ranges order characters above 0x7F after the ASCII ones.
template <class Counter>
bool BracketsMatch(const char* open, const char* close, char c, Counter& steps) noexcept {
    const unsigned char u = static_cast<unsigned char>(c);
    const char* p = open + 1;
    bool negated = false;
    if (*p == '!') {
        negated = true;
        ++p;
    }
    bool listed = false;
    while (p < close && !listed) {
        steps.Add(1);
        const unsigned char first = static_cast<unsigned char>(p[0]);
        // A '-' between two characters makes a range; one that stands first or last, or
        // right after a range, is an ordinary character.
        if (p + 2 < close && p[1] == '-') {
            const unsigned char last = static_cast<unsigned char>(p[2]);
            listed = first <= u && u <= last;
            p += 3;
        } else {
            listed = first == u;
            ++p;
        }
    }
    return listed != negated;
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
                const char* close = FindBracketClose(p, pEnd, steps);
                if (BracketsMatch(p, close, *a, steps)) {
                    p = close + 1;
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
                    const char* stop = alternative;
                    while (*stop != ',' && *stop != '}') {
                        ++stop;
                    }
                    const std::size_t length = static_cast<std::size_t>(stop - alternative);
                    steps.Add(length + 1);
                    if (length <= n - i && std::memcmp(a + i, alternative, length) == 0) {
                        reach(i + length);
                    }
                    if (*stop == '}') {
                        break;
                    }
                    alternative = stop + 1;
                }
            } else if (i < n) {
                const bool matches = *p == '?'   ? true
                                     : *p == '[' ? BracketsMatch(p, close, a[i], steps)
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

// The whole pattern against the whole address part by part, with work bounded for every
// input. Both begin with '/'.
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

enum class Outcome { kMatch, kNoMatch, kGaveUp };

// Brackets at open, in one pass: whether they list c (or, negated, do not), and where they
// close. Null close when they are malformed (empty, or not closed before end or a '/').
// The same rules as FindBracketClose and BracketsMatch: a '-' makes a range only between
// two listed characters, so not first, not last, and not right after a range.
template <class Counter>
bool MatchBracketsAt(const char* open, const char* end, char c, const char*& close,
                     Counter& steps) noexcept {
    const unsigned char u = static_cast<unsigned char>(c);
    const char* q = open + 1;
    bool negated = false;
    if (q != end && *q == '!') {
        negated = true;
        ++q;
    }
    close = nullptr;
    if (q == end || *q == ']' || *q == '/') {
        return false;
    }
    bool listed = false;
    while (q != end && *q != ']' && *q != '/') {
        steps.Add(1);
        const unsigned char first = static_cast<unsigned char>(q[0]);
        if (end - q > 2 && q[1] == '-' && q[2] != ']' && q[2] != '/') {
            listed = listed || (first <= u && u <= static_cast<unsigned char>(q[2]));
            q += 3;
        } else {
            listed = listed || first == u;
            ++q;
        }
    }
    if (q == end || *q != ']') {
        return false;
    }
    close = q;
    return listed != negated;
}

// The quick way, which settles typical pairs in one pass: across the whole strings, going
// back to the last '*' on a mismatch (forgotten once a '/' is passed, since no '*' can take
// one, and the parts before are settled) and trying the alternatives of braces one after
// the other by recursion. The alternatives can make that exponential, so it spends at most
// budget steps and then gives up, leaving the pair to MatchByParts. It returns kMatch only
// after walking every token of the pattern, each bracket and brace checked on the way, so a
// malformed pattern never matches here either.
// What a quick match came to, and the budget left after it.
struct QuickResult {
    Outcome outcome;
    std::ptrdiff_t left;
};

// Braces nested in the recursion at most this deep: each level takes a frame of the stack,
// and the budget alone would let a long pattern of braces go hundreds of thousands deep.
constexpr int kMaxQuickDepth = 32;

template <class Counter>
QuickResult MatchQuickly(const char* p, const char* const pEnd, const char* a,
                         const char* const aEnd, std::ptrdiff_t left, Counter& steps,
                         int depth = 0) noexcept {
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
        } else if (kOrdinary.ordinary[static_cast<unsigned char>(*p)]) {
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
            if (p != pEnd && kOrdinary.ordinary[static_cast<unsigned char>(*p)]) {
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
            const char* close;
            const bool listed = MatchBracketsAt(p, pEnd, a != aEnd ? *a : '/', close, steps);
            if (close == nullptr) {
                // Malformed; charged as if read to the end, which bounds what was read.
                return {Outcome::kNoMatch, left - (pEnd - p)};
            }
            left -= close - p;
            if (listed && a != aEnd && *a != '/') {
                p = close + 1;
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
            const auto same = [a](const char* alternative, std::size_t length) {
                std::size_t i = 0;
                while (i < length && alternative[i] == a[i]) {
                    ++i;
                }
                return i == length;
            };
            bool takesTheRest = false;
            const char* close = p + 1;
            for (const char* alternative = close;; ++close) {
                if (close == pEnd || *close == '/') {
                    return {Outcome::kNoMatch, left - 2 * (close - p)};  // unclosed braces
                }
                if (*close == ',' || *close == '}') {
                    const auto length = static_cast<std::size_t>(close - alternative);
                    takesTheRest =
                        takesTheRest || (length == remaining && same(alternative, length));
                    if (*close == '}') {
                        break;
                    }
                    alternative = close + 1;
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
                    const char* stop = alternative;
                    while (stop != close && *stop != ',') {
                        ++stop;
                    }
                    const auto length = static_cast<std::size_t>(stop - alternative);
                    steps.Add(length + 1);
                    left -= static_cast<std::ptrdiff_t>(length) + 1;
                    if (length <= remaining && same(alternative, length)) {
                        // Each alternative repeats the work on the rest of the pattern (for
                        // repeated alternatives, the very same work): checked each time.
                        if (left < 0 || depth == kMaxQuickDepth || steps.Exhausted()) {
                            return {Outcome::kGaveUp, left};
                        }
                        const QuickResult rest =
                            MatchQuickly(close + 1, pEnd, a + length, aEnd, left, steps, depth + 1);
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

// Enough for any typical pair; a pair that needs more goes to the bounded matcher, so the
// total stays within a small multiple of pattern length × address length.
std::ptrdiff_t QuickBudget(std::size_t patternSize, std::size_t addressSize) noexcept {
    return static_cast<std::ptrdiff_t>(patternSize + addressSize + 8);
}

template <class Counter>
bool Match(std::string_view pattern, std::string_view address, std::size_t sharedPrefix,
           Counter& steps) noexcept {
    if (pattern.empty() || address.empty() || pattern[0] != '/' || address[0] != '/') {
        return false;
    }
    // Up to the first '*' or braces that can take more than one way, there is one way to
    // match: plain text (compared eight bytes at a time), '?' and brackets each take one
    // character, a '*' that ends its part takes the rest of the address's part, and braces
    // that end the pattern must take the rest of the address. That is matched here at once;
    // it settles most patterns without calling the quick matcher.
    const char* const pEnd = pattern.data() + pattern.size();
    const char* const aEnd = address.data() + address.size();
    const char* p = pattern.data() + sharedPrefix;
    const char* a = address.data() + sharedPrefix;
    for (;;) {
        while (pEnd - p >= 8 && aEnd - a >= 8) {
            const std::size_t same =
                detail::BytesOfEqualText(detail::LoadWord(p), detail::LoadWord(a));
            p += same;
            a += same;
            steps.Add(same);
            if (same != 8) {
                break;
            }
        }
        while (p != pEnd && a != aEnd && *p == *a &&
               kOrdinary.ordinary[static_cast<unsigned char>(*p)]) {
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
            const unsigned char u = static_cast<unsigned char>(*a);
            if (pEnd - p >= 5 && p[2] == '-' && p[4] == ']' && p[1] != '!' && p[1] != ']' &&
                p[1] != '/' && p[3] != ']' && p[3] != '/') {
                // One range, the usual brackets: [0-9].
                steps.Add(5);
                if (u < static_cast<unsigned char>(p[1]) || u > static_cast<unsigned char>(p[3])) {
                    return false;
                }
                p += 5;
            } else {
                const char* close;
                const bool listed = MatchBracketsAt(p, pEnd, *a, close, steps);
                if (close == nullptr || !listed) {
                    return false;
                }
                p = close + 1;
            }
            ++a;
        } else if (*p == '{') {
            // One pass over the braces: each alternative, up to the next ',' or '}', is
            // compared with the rest of the address as it is read. That settles braces that
            // end the pattern: one alternative must be the rest of the address. Braces with
            // more pattern after them go to the quick matcher, which tries the alternatives
            // that fit one after the other.
            const auto remaining = static_cast<std::size_t>(aEnd - a);
            bool takesTheRest = false;
            const char* q = p + 1;
            for (;;) {
                const char* const alternative = q;
                while (q != pEnd && *q != ',' && *q != '}' && *q != '/') {
                    ++q;
                }
                const auto length = static_cast<std::size_t>(q - alternative);
                steps.Add(length + 1);
                if (q == pEnd || *q == '/') {
                    return false;  // unclosed braces
                }
                if (!takesTheRest && length == remaining) {
                    std::size_t same = 0;  // short: a loop beats a call of memcmp
                    while (same < length && alternative[same] == a[same]) {
                        ++same;
                    }
                    takesTheRest = same == length;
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

}  // namespace

bool MatchesAddressPattern(std::string_view pattern, std::string_view address) noexcept {
    NoStepCounter steps;
    return Match(pattern, address, 0, steps);
}

bool HasPatternCharacters(std::string_view text) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        if (PatternCharacterBytes(detail::LoadWord(text.data() + i)) != 0) {
            return true;
        }
    }
    for (const char c : text.substr(i)) {
        if (IsPatternCharacter(c)) {
            return true;
        }
    }
    return false;
}

bool IsWellFormedAddressPattern(std::string_view pattern) noexcept {
    if (pattern.empty() || pattern[0] != '/') {
        return false;
    }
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

PatternRestShape ShapeOfPatternRest(std::string_view patternRest) noexcept {
    PatternRestShape shape{true, 0};
    NoStepCounter steps;
    const char* const end = patternRest.data() + patternRest.size();
    for (const char* p = patternRest.data(); p != end; ++p) {
        if (*p == '[' || *p == '{') {
            const char* const close =
                *p == '[' ? FindBracketClose(p, end, steps) : FindBraceClose(p, end, steps);
            if (close == nullptr) {
                return {false, -1};
            }
            if (*p == '{') {
                shape.fixedWidth = -1;
            }
            p = close;
        } else if (*p == '*') {
            shape.fixedWidth = -1;
        }
        if (shape.fixedWidth >= 0) {
            ++shape.fixedWidth;
        }
    }
    return shape;
}

bool MatchesFixedWidth(std::string_view patternRest, std::string_view addressRest) noexcept {
    NoStepCounter steps;
    const char* p = patternRest.data();
    const char* const pEnd = p + patternRest.size();
    for (const char* a = addressRest.data(); p != pEnd; ++a) {
        if (*p == '?') {
            if (*a == '/') {
                return false;
            }
            ++p;
        } else if (*p == '[') {
            const char* close;
            if (!MatchBracketsAt(p, pEnd, *a, close, steps) || *a == '/') {
                return false;
            }
            p = close + 1;
        } else {
            if (*a != *p) {
                return false;
            }
            ++p;
        }
    }
    return true;
}

}  // namespace detail
}  // namespace osc
