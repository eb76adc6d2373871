/*
 * Classifies the rest of a pattern, then compares such a rest with an address in one forward walk.
 * The walk checks neither the address's end nor for unclosed brackets, so it needs a rest found
 * well formed whose fixed width equals the address rest's size. A '*' or brace gives width -1 and
 * must not reach it, since it would be compared as plain text.
 */
#include "osc/detail/FixedWidthPattern.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "osc/detail/ByteWords.h"
#include "osc/detail/PatternRules.h"

namespace osc::detail {

PatternRestShape ShapeOfPatternRest(std::string_view patternRest) noexcept {
    // Most rests hold only '?' beside plain text: one character each, found eight at a time.
    const char* const end = patternRest.data() + patternRest.size();
    const char* p = patternRest.data();
    for (; end - p >= 8; p += 8) {
        const std::uint64_t word = LoadWord(p);
        if ((BytesEqualTo(word, '*') | BytesEqualTo(word, '[') | BytesEqualTo(word, '{')) != 0) {
            break;
        }
    }
    // Finishes a tail shorter than eight bytes, or finds the exact stop within the flagged word.
    while (p != end && *p != '*' && *p != '[' && *p != '{') {
        ++p;
    }
    if (p == end) {
        return {true, static_cast<std::ptrdiff_t>(patternRest.size()), false};
    }
    PatternRestShape shape{true, 0, false};
    for (p = patternRest.data(); p != end; ++p) {
        if (*p == '[' || *p == '{') {
            const char* const close =
                *p == '[' ? ReadBrackets(p, end, '\0').close : ReadBraces(p, end).close;
            if (close == nullptr) {
                return {false, -1, shape.brackets};
            }
            if (*p == '{') {
                // The -1 sticks, but reading goes on because later brackets or braces may still be
                // malformed.
                shape.fixedWidth = -1;
            } else {
                shape.brackets = true;
            }
            // The loop's ++p then steps past the close, so "[0-9]?b" counts 1, 2, 3.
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
    const char* p = patternRest.data();
    const char* const pEnd = p + patternRest.size();
    for (const char* a = addressRest.data(); p != pEnd; ++a) {
        if (*p == '?') {
            if (*a == '/') {
                return false;
            }
            ++p;
        } else if (*p == '[') {
            const Brackets brackets = ReadBrackets(p, pEnd, *a);
            // A '/' is refused even when the brackets would take it.
            if (!brackets.takes || *a == '/') {
                return false;
            }
            p = brackets.close + 1;
        } else {
            if (*a != *p) {
                return false;
            }
            ++p;
        }
    }
    return true;
}

}  // namespace osc::detail
