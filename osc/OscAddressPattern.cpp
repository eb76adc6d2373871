#include "osc/OscAddressPattern.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "osc/detail/AddressPatternSteps.h"

namespace osc {
namespace {

// Step counting for the test seam; the public matcher instantiates the same code with the
// counter that does nothing, so the count costs it nothing.
struct NoStepCounter {
    void Add(std::size_t) noexcept {}
};
struct StepCounter {
    std::uint64_t steps = 0;
    void Add(std::size_t n) noexcept { steps += n; }
};

constexpr bool IsPatternCharacter(char c) noexcept {
    return c == '?' || c == '*' || c == '[' || c == '{';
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

// The ']' that closes the brackets opened at open, or null. "[]" and "[!]" are malformed:
// the first ']' after the '[' and an optional '!' always closes, so it cannot be listed.
template <class Counter>
const char* FindBracketClose(const char* open, const char* end, Counter& steps) noexcept {
    const char* p = open + 1;
    if (p < end && *p == '!') {
        ++p;
    }
    if (p < end && *p == ']') {
        return nullptr;
    }
    for (; p < end; ++p) {
        steps.Add(1);
        if (*p == ']') {
            return p;
        }
    }
    return nullptr;
}

template <class Counter>
const char* FindBraceClose(const char* open, const char* end, Counter& steps) noexcept {
    for (const char* p = open + 1; p < end; ++p) {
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
        if (starPattern == nullptr) {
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

template <class Counter>
bool Match(std::string_view pattern, std::string_view address, Counter& steps) noexcept {
    if (pattern.empty() || address.empty() || pattern[0] != '/' || address[0] != '/') {
        return false;
    }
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

}  // namespace

bool MatchesAddressPattern(std::string_view pattern, std::string_view address) noexcept {
    NoStepCounter steps;
    return Match(pattern, address, steps);
}

bool HasPatternCharacters(std::string_view text) noexcept {
    for (const char c : text) {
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
    const bool matches = Match(pattern, address, counter);
    steps = counter.steps;
    return matches;
}

}  // namespace detail
}  // namespace osc
