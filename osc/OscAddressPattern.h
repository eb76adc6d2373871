#pragma once

#include <string_view>

#include "osc/Export.h"

namespace osc {

// Address patterns, applied part by part between the '/' separators; no wildcard ever
// matches a '/', so a pattern matches only addresses with as many parts as it has.
//   ?          any one character
//   *          any run of zero or more characters
//   [abc]      any one of the characters listed; [a-z] a range; [!a-z], [!abc] any other
//              character. A '-' first or last in the brackets is an ordinary character, and
//              a reversed range ([z-a]) matches no character.
//   {foo,bar}  any one of the comma-separated strings; an empty one matches the empty run.
//              Inside the braces only ',' and '}' are special; braces do not nest.
// Every other character matches itself, and so do ']', '}' and ',' outside brackets and
// braces. A malformed pattern (an unclosed '[' or '{', the empty brackets "[]" or "[!]", a
// '/' inside brackets or braces) matches nothing, as does a pattern or an address that does
// not begin with '/'. The address is taken literally.
//
// The work is bounded by a small multiple of the pattern's length times the address's, for
// every input: there is no backtracking that could grow exponentially. Allocates nothing,
// with one exception: a part that holds braces, matched against an address part of more
// than 8192 characters that the quick first attempt cannot settle, needs a larger table of
// positions than the stack holds (if that allocation fails, the part does not match).
KORVANE_OSC_API bool MatchesAddressPattern(std::string_view pattern,
                                           std::string_view address) noexcept;

// Whether the text holds any of the characters that begin a wildcard: ? * [ {
KORVANE_OSC_API bool HasPatternCharacters(std::string_view text) noexcept;

// Whether the text begins with '/' and none of its parts is malformed in the sense above.
// A text without pattern characters that begins with '/' is well formed.
KORVANE_OSC_API bool IsWellFormedAddressPattern(std::string_view pattern) noexcept;

}  // namespace osc
