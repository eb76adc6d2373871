#include "osc/Assert.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Returns the line of its assertion (the macro expands its __LINE__ on the line of this one),
// which is the line a failure must name.
int RequirePositive(int value) {
    return KORVANE_ASSERT(value > 0), __LINE__;
}

// The report gives the fixed text, spacing and all, not the condition as written.
int RequireEven(int value) {
    return KORVANE_ASSERT_TEXT(value % 2 == 0, "( value  is even )"), __LINE__;
}

TEST(AssertDeathTest, NamesConditionRelativePathAndLine) {
    const int line = RequirePositive(1);  // a holding condition does nothing
    // The path is relative to the repository.
    EXPECT_DEATH(RequirePositive(0),
                 "^Assertion failed: value > 0, file tests/osc/AssertTests\\.cpp, line " +
                     std::to_string(line) + "\n");
}

TEST(AssertDeathTest, AnExplicitTextIsReportedAsGiven) {
    const int line = RequireEven(2);
    EXPECT_DEATH(
        RequireEven(3),
        "^Assertion failed: \\( value  is even \\), file tests/osc/AssertTests\\.cpp, line " +
            std::to_string(line) + "\n");
}

}  // namespace
