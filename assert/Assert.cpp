/*
 * Reports a failed check on standard error, then ends the process.
 */
#include "assert/Assert.h"

#include <cstdio>
#include <cstdlib>

namespace osc {

void AssertionFailed(const char* condition, const char* file, int line) noexcept {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, file, line);
    // abort() need not flush buffered streams.
    std::fflush(stderr);
    std::abort();
}

}  // namespace osc
