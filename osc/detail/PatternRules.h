#pragma once

#include <cstddef>
#include <cstdint>

// What every matcher of address patterns shares: the pattern characters, the reading of
// brackets and braces, and the counters through which a matcher reports its steps. The
// rules themselves are those of osc/OscAddressPattern.h. Internal; not installed.
namespace osc::detail {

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

inline constexpr OrdinaryTable kOrdinary = MakeOrdinaryTable(true);
inline constexpr OrdinaryTable kOrdinaryWithStarPending = MakeOrdinaryTable(false);

constexpr bool IsOrdinary(char c) noexcept {
    return kOrdinary.ordinary[static_cast<unsigned char>(c)];
}

// Brackets as one pass reads them, and what each matcher charges for them.
struct Brackets {
    const char* first;  // the first listed character, after the '[' and an optional '!'
    // The ']' that closes them; null when they are malformed: empty ("[]", "[!]"), or not
    // closed before the end or a '/'. The first ']' after first closes, so a ']' cannot be
    // listed.
    const char* close;
    const char* stop;           // where the reading ended: close, or where it found none
    bool takes;                 // whether they take the character (with a close only)
    bool singleRange;           // exactly "[x-y]", the usual form, read at once
    std::size_t items;          // characters and ranges read
    std::size_t itemsToTaking;  // those read up to the first that lists the character, all
                                // of them when none does
};

// The characters that may stand at each end of "[x-y]": not ']' or '/' (which would end
// or break the brackets), and first not '!' (which would negate them).
struct RangeEndTable {
    bool first[256];
    bool last[256];
};

constexpr RangeEndTable MakeRangeEndTable() noexcept {
    RangeEndTable table{};
    for (int c = 0; c < 256; ++c) {
        table.last[c] = c != ']' && c != '/';
        table.first[c] = table.last[c] && c != '!';
    }
    return table;
}

inline constexpr RangeEndTable kRangeEnds = MakeRangeEndTable();

// Whether the brackets at open are exactly "[x-y]", the usual form, which needs no loop.
constexpr bool IsSingleRange(const char* open, const char* end) noexcept {
    return end - open >= 5 && open[2] == '-' && open[4] == ']' &&
           kRangeEnds.first[static_cast<unsigned char>(open[1])] &&
           kRangeEnds.last[static_cast<unsigned char>(open[3])];
}

constexpr bool SingleRangeTakes(const char* open, char c) noexcept {
    const unsigned char u = static_cast<unsigned char>(c);
    return static_cast<unsigned char>(open[1]) <= u && u <= static_cast<unsigned char>(open[3]);
}

// The brackets opened at open, before end, and whether they take c. A '-' between two
// listed characters makes a range, compared as unsigned bytes so that characters above 0x7F
// order after the ASCII ones; a '-' first, last, or right after a range is an ordinary
// character, and a reversed range ([z-a]) lists nothing. A '!' first takes every character
// the rest does not list.
inline Brackets ReadBrackets(const char* open, const char* end, char c) noexcept {
    if (IsSingleRange(open, end)) {
        return {open + 1, open + 4, open + 4, SingleRangeTakes(open, c), true, 1, 1};
    }
    const unsigned char u = static_cast<unsigned char>(c);
    const char* q = open + 1;
    bool negated = false;
    if (q != end && *q == '!') {
        negated = true;
        ++q;
    }
    Brackets brackets{q, nullptr, q, false, false, 0, 0};
    if (q == end || *q == ']' || *q == '/') {
        return brackets;
    }
    bool listed = false;
    while (q != end && *q != ']' && *q != '/') {
        ++brackets.items;
        const unsigned char low = static_cast<unsigned char>(q[0]);
        bool lists;
        if (end - q > 2 && q[1] == '-' && q[2] != ']' && q[2] != '/') {
            lists = low <= u && u <= static_cast<unsigned char>(q[2]);
            q += 3;
        } else {
            lists = low == u;
            ++q;
        }
        if (lists && !listed) {
            listed = true;
            brackets.itemsToTaking = brackets.items;
        }
    }
    if (!listed) {
        brackets.itemsToTaking = brackets.items;
    }
    brackets.stop = q;
    if (q != end && *q == ']') {
        brackets.close = q;
        brackets.takes = listed != negated;
    }
    return brackets;
}

// ReadBrackets out of line, for the matchers' main loops: inlined there, its reading would
// take the registers that hold the loop's state.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
inline Brackets
ReadBracketsApart(const char* open, const char* end, char c) noexcept {
    return ReadBrackets(open, end, c);
}

// Braces: comma-separated alternatives up to a '}'; inside them only ',' and '}' are
// special, and braces do not nest.
//
// The end of the alternative that begins at begin: the ',' after it (another follows), the
// '}' (it is the last), or, in braces that are not closed, the end or a '/'.
// The three characters that end an alternative, looked up in one table.
struct AlternativeStopTable {
    bool stop[256];
};

constexpr AlternativeStopTable MakeAlternativeStopTable() noexcept {
    AlternativeStopTable table{};
    table.stop[static_cast<unsigned char>(',')] = true;
    table.stop[static_cast<unsigned char>('}')] = true;
    table.stop[static_cast<unsigned char>('/')] = true;
    return table;
}

inline constexpr AlternativeStopTable kAlternativeStop = MakeAlternativeStopTable();

inline const char* AlternativeEnd(const char* begin, const char* end) noexcept {
    while (begin != end && !kAlternativeStop.stop[static_cast<unsigned char>(*begin)]) {
        ++begin;
    }
    return begin;
}

struct Braces {
    const char* close;  // the '}'; null when none closes them before the end or a '/'
    const char* stop;   // where the reading ended: close, or the end or the '/'
};

inline Braces ReadBraces(const char* open, const char* end) noexcept {
    const char* q = open + 1;
    for (;;) {
        q = AlternativeEnd(q, end);
        if (q == end || *q == '/') {
            return {nullptr, q};
        }
        if (*q == '}') {
            return {q, q};
        }
        ++q;
    }
}

// Whether the length bytes at a and at b are equal. Alternatives are short: a loop does
// better than a call.
inline bool SameText(const char* a, const char* b, std::size_t length) noexcept {
    std::size_t i = 0;
    while (i < length && a[i] == b[i]) {
        ++i;
    }
    return i == length;
}

}  // namespace osc::detail
