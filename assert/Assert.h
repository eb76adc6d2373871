#pragma once

// Checks of preconditions that only a wrong caller can break, never bad input. They stay
// active in every build type, NDEBUG included: a failure prints the condition, the source
// path (relative to the repository root) and the line to standard error, then aborts.
#define KORVANE_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::osc::AssertionFailed(#condition, __FILE__, __LINE__))

// The same check reporting text in place of the condition as written: for a check whose
// reported text is fixed, so that the condition's code can be laid out freely.
#define KORVANE_ASSERT_TEXT(condition, text) \
    ((condition) ? static_cast<void>(0) : ::osc::AssertionFailed(text, __FILE__, __LINE__))

namespace osc {

[[noreturn]] void AssertionFailed(const char* condition, const char* file, int line) noexcept;

}  // namespace osc
