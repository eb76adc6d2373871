#include "osc/OscAddressPattern.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "osc/detail/AddressPatternMatch.h"

namespace {

struct MatchCase {
    std::string_view pattern;
    std::string_view address;
    bool matches;
};

// One row per rule, and per way a rule can be got wrong.
const MatchCase kMatchCases[] = {
    // Literal text, the '/' boundary and empty parts.
    {"/synth/3/freq", "/synth/3/freq", true},
    {"/synth/3/freq", "/synth/3/fre", false},
    {"/synth/3/freq", "/synth/3/freqs", false},
    {"/synth/3", "/synth/3/freq", false},
    {"/synth/3/freq", "/synth/3", false},
    {"/", "/", true},
    {"/", "/a", false},
    {"//", "//", true},
    {"/a//b", "/a//b", true},
    {"/a//b", "/a/b", false},
    {"/a/", "/a/", true},
    {"/a/", "/a", false},
    {"/a]b}c,d", "/a]b}c,d", true},  // ] } , outside brackets and braces are literal
    {"/a!b-c", "/a!b-c", true},
    // ?
    {"/a?c", "/abc", true},
    {"/a?c", "/ac", false},
    {"/a?c", "/a/c", false},
    {"/?", "/", false},
    {"/??", "/ab", true},
    // * at the start, the end, in the middle, in a row, alone
    {"/*", "/", true},
    {"/*", "/anything", true},
    {"/*", "/a/b", false},
    {"/*/b", "/a/b", true},
    {"/*/*", "/a/b", true},
    {"/*/*", "/a/b/c", false},
    {"/*c", "/abc", true},
    {"/*c", "/abd", false},
    {"/a*", "/abc", true},
    {"/a*", "/bac", false},
    {"/a*c", "/ac", true},
    {"/a*c", "/abcbc", true},
    {"/a*c", "/abcb", false},
    {"/a**c", "/abc", true},
    {"/***", "/", true},
    {"/*a*b*", "/xaxbx", true},
    {"/*a*b*", "/xbxax", false},
    {"/synth/*/freq", "/synth/57/freq", true},
    {"/synth/*/freq", "/synth/5/7/freq", false},
    {"/a*b", "/a/b", false},
    // [...] lists, ranges, '-' at either end, negation
    {"/[abc]", "/b", true},
    {"/[abc]", "/d", false},
    {"/[abc]", "/", false},
    {"/[a-c]x", "/bx", true},
    {"/[a-c]x", "/dx", false},
    {"/[0-9][0-9]", "/57", true},
    {"/[-a]", "/-", true},
    {"/[-a]", "/b", false},
    {"/[a-]", "/-", true},
    {"/[a-]", "/a", true},
    {"/[a-]", "/b", false},
    {"/[!a-c]", "/d", true},
    {"/[!a-c]", "/b", false},
    {"/[!abc]", "/d", true},
    {"/[!abc]", "/a", false},
    {"/[!-]", "/-", false},
    {"/[!-]", "/x", true},
    {"/[z-a]", "/m", false},  // a reversed range matches no character
    {"/[z-a]", "/z", false},
    {"/[!z-a]", "/m", true},
    {"/[a-cx-z]", "/y", true},
    {"/[*?{]", "/*", true},  // ordinary characters inside brackets
    {"/[*?{]", "/a", false},
    {"/[!!]", "/!", false},
    {"/[!!]", "/a", true},
    // Five characters like "[x-y]" that are not one range: negation, a ']' that closes
    // early, a '/' that breaks them.
    {"/[!-z]", "/m", true},
    {"/[!-z]", "/z", false},
    {"/[!-z]", "/-", false},
    {"/[a-]]", "/-]", true},
    {"/[a-]]", "/b]", false},
    {"/[/-a]", "/0", false},
    {"/[0-/]", "/0", false},
    {"/[\x80-\xff]", "/\xe9", true},  // bytes compared unsigned
    {"/[\x80-\xff]", "/e", false},
    // {...}
    {"/{freq,gate}", "/gate", true},
    {"/{freq,gate}", "/freq", true},
    {"/{freq,gate}", "/fre", false},
    {"/{freq,gate}", "/freqgate", false},
    {"/x{,y}", "/x", true},  // an empty alternative matches the empty run
    {"/x{,y}", "/xy", true},
    {"/x{}", "/x", true},
    {"/{a,ab}c", "/abc", true},  // overlapping alternatives: the shorter must not win alone
    {"/{ab,a}bc", "/abc", true},
    {"/{ab,a}bc", "/abbc", true},
    {"/{a,ab}{b,bc}d", "/abcd", true},
    {"/{a*,?b}", "/a*", true},  // * and ? are ordinary inside braces
    {"/{a*,?b}", "/ab", false},
    {"/{a*,?b}", "/?b", true},
    {"/{[a],x}", "/[a]", true},
    {"/{[a],x}", "/a", false},
    {"/*{x,y}", "/aax", true},
    {"/*{x,y}*z", "/ayyz", true},
    {"/*{x,y}*z", "/aaaz", false},
    {"/{a,b}/{c,d}", "/b/c", true},
    {"/{a,b}/{c,d}", "/b/e", false},
    // Several parts together
    {"/synth/[0-9]?/{freq,gate}", "/synth/57/gate", true},
    {"/synth/[0-9]?/{freq,gate}", "/synth/5/gate", false},
    {"/synth/5?/freq", "/synth/57/freq", true},
    {"/synth/5?/freq", "/synth/67/freq", false},
    // Malformed patterns match nothing, even where the malformed part is not reached first
    {"/a[bc", "/ab", false},
    {"/a[bc", "/a[bc", false},
    {"/a{b,c", "/ab", false},
    {"/a{b,c", "/a{b,c", false},
    {"/[]", "/]", false},
    {"/[]a]", "/a", false},
    {"/[!]", "/!", false},
    {"/[a/b]", "/a", false},
    {"/[a/b]", "/a/b]", false},
    {"/{a/b}", "/a/b}", false},
    {"/*/[x", "/a/x", false},
    {"/a/b/[", "/a/b/[", false},
    // Both must begin with '/'
    {"", "", false},
    {"a", "a", false},
    {"*", "a", false},
    {"/*", "a", false},
    {"/*", "", false},
    {"a/b", "/a/b", false},
    // The address is taken literally: its pattern characters are ordinary
    {"/a?", "/a*", true},
    {"/a*", "/a[", true},
    {"/a", "/?", false},
    {"/[*]", "/*", true},
};

TEST(AddressPatternTest, MatchesEachRule) {
    for (const MatchCase& c : kMatchCases) {
        EXPECT_EQ(osc::MatchesAddressPattern(c.pattern, c.address), c.matches)
            << "pattern \"" << c.pattern << "\", address \"" << c.address << "\"";
    }
}

TEST(AddressPatternTest, NulInsideIsAnOrdinaryByte) {
    using namespace std::string_view_literals;
    EXPECT_TRUE(osc::MatchesAddressPattern("/a\0b"sv, "/a\0b"sv));
    EXPECT_TRUE(osc::MatchesAddressPattern("/a?b"sv, "/a\0b"sv));
    EXPECT_FALSE(osc::MatchesAddressPattern("/a\0b"sv, "/a"sv));
}

TEST(AddressPatternTest, ClassifiesPatterns) {
    struct Case {
        std::string_view text;
        bool hasPatternCharacters;
        bool wellFormed;
    };
    const Case cases[] = {
        {"/synth/3/freq", false, true},
        {"/", false, true},
        {"/a]b}c,d!-", false, true},
        {"/a?", true, true},
        {"/*", true, true},
        {"/[a-z]", true, true},
        {"/{a,b}", true, true},
        {"/{}", true, true},
        {"synth", false, false},
        {"", false, false},
        {"*", true, false},
        {"/[", true, false},
        {"/[]", true, false},
        {"/[!]", true, false},
        {"/{a", true, false},
        {"/[a/b]", true, false},
        {"/{a/b}", true, false},
        {"/ok/ok/[", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(osc::HasPatternCharacters(c.text), c.hasPatternCharacters) << c.text;
        EXPECT_EQ(osc::IsWellFormedAddressPattern(c.text), c.wellFormed) << c.text;
    }
}

// The work stays within a small multiple of pattern length × address length, counted in
// steps, for the inputs that make a backtracking matcher take exponential time.
TEST(AddressPatternTest, WorkIsBoundedByTheProductOfTheLengths) {
    struct Case {
        std::string pattern;
        std::string address;
        bool matches;
    };
    std::string stars = "/";
    for (int i = 0; i < 14; ++i) {
        stars += "*a";
    }
    std::string braces = "/";
    for (int i = 0; i < 20; ++i) {
        braces += "{a,aa}";
    }
    std::string starBraces = "/";
    for (int i = 0; i < 14; ++i) {
        starBraces += "*{a,aa}";
    }
    // Many alternatives that all fit, each followed by the same rest: an empty one, or the
    // same one again, must not repeat that rest's work without limit.
    const std::string emptyAlternatives = "/{" + std::string(30, ',') + "}[" + std::string(40, 'x');
    std::string sameAlternatives = "/{a";
    for (int i = 0; i < 30; ++i) {
        sameAlternatives += ",a";
    }
    sameAlternatives += "}*a*a*b";
    const std::string as = "/" + std::string(28, 'a');
    const std::string longAs = "/" + std::string(2000, 'a');
    const Case cases[] = {
        {stars + "b", as, false},
        {stars + "b", longAs, false},
        {stars, longAs, true},
        {braces + "b", as, false},
        {braces, "/" + std::string(40, 'a'), true},
        {braces, "/" + std::string(41, 'a'), false},
        {starBraces + "b", as, false},
        {starBraces + "b", longAs, false},
        {"/" + std::string(50, '?') + "*b", longAs, false},
        {"/*[a-z]*[!b]*[a]*b", longAs, false},
        {emptyAlternatives, "/", false},
        {emptyAlternatives, "/x", false},
        {sameAlternatives, as, false},
        {sameAlternatives, longAs, false},
        // Found by fuzzing: the quick matcher's spending before it gave up, added to the
        // bounded matcher's, once went over the bound against a one-character address.
        {"/{,,,,}{abcaa{ab    ,,,*[a }#z", "/", false},
    };
    for (const Case& c : cases) {
        std::uint64_t steps = 0;
        EXPECT_EQ(osc::detail::MatchesAddressPatternCountingSteps(c.pattern, c.address, steps),
                  c.matches)
            << c.pattern << " against " << c.address.size() << " characters";
        EXPECT_EQ(osc::MatchesAddressPattern(c.pattern, c.address), c.matches);
        const std::uint64_t bound = 4 * (c.pattern.size() + 1) * (c.address.size() + 1);
        EXPECT_LE(steps, bound) << c.pattern << " against " << c.address.size() << " characters";
    }
}

// The counter is not a constant: a longer address takes more steps on the same pattern, so
// the bound above is measured, not assumed.
TEST(AddressPatternTest, StepCountGrowsWithTheInput) {
    std::uint64_t shortSteps = 0;
    std::uint64_t longSteps = 0;
    osc::detail::MatchesAddressPatternCountingSteps("/*a*a*b", "/" + std::string(10, 'a'),
                                                    shortSteps);
    osc::detail::MatchesAddressPatternCountingSteps("/*a*a*b", "/" + std::string(100, 'a'),
                                                    longSteps);
    EXPECT_GT(shortSteps, 10u);
    EXPECT_GT(longSteps, 5 * shortSteps);
}

// A part with braces and a '*' against an address part too long for the positions kept on
// the stack still matches correctly.
TEST(AddressPatternTest, LongAddressPartWithBraces) {
    const std::string address = "/" + std::string(20000, 'x') + "gate";
    EXPECT_TRUE(osc::MatchesAddressPattern("/*{freq,gate}", address));
    EXPECT_FALSE(osc::MatchesAddressPattern("/*{freq,pan}", address));
    EXPECT_TRUE(osc::MatchesAddressPattern("/x*{freq,gate}/", address + "/"));
}

// Braces followed by more pattern are tried one alternative after another by recursion;
// a long run of them must not take a frame of the stack each.
TEST(AddressPattern, LongRunsOfBracesDoNotExhaustTheStack) {
    std::string braces;
    for (std::size_t i = 0; i < (1u << 20) / 6; ++i) {
        braces += "{,x,y}";
    }
    EXPECT_TRUE(osc::MatchesAddressPattern("/a/" + braces, "/a/xyxyxyxyxyxyxyxy"));
    EXPECT_FALSE(osc::MatchesAddressPattern("/a/" + braces + "z", "/a/xyxyxyxyxyxyxyxy"));
    EXPECT_TRUE(osc::MatchesAddressPattern("/a/" + braces + "/b", "/a/xyx/b"));
}

}  // namespace
