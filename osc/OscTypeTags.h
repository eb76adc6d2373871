#pragma once

namespace osc {

// Arrays: a '[' opens one, the matching ']' closes it, and the tags between are its
// elements, arrays among them. Messages are read and written with at most this many arrays
// open at once; a '[' beyond it is refused, so that code which takes arrays apart by
// recursion (into nested containers, say) has a bound on its depth. The table of what
// follows each type tag is internal (osc/detail/TypeTags.h).
inline constexpr int kMaxArrayDepth = 16;

}  // namespace osc
