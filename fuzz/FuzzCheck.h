#pragma once

#include <cstdio>
#include <cstdlib>

// A property a fuzz target checks on the code under test. A failure prints the condition
// and where it stands, then aborts, which libFuzzer reports as a crash and saves the input.
#define KORVANE_FUZZ_CHECK(condition)                                                              \
    ((condition) ? static_cast<void>(0)                                                            \
                 : (std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", #condition, __FILE__, \
                                 __LINE__),                                                        \
                    std::abort()))
