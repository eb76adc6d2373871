#include "osc/Assert.h"

#include <gtest/gtest.h>

namespace {

void RequirePositive(int value) {
    KORVANE_ASSERT(value > 0);
}

TEST(AssertDeathTest, NamesConditionRelativePathAndLine) {
    RequirePositive(1);  // a holding condition does nothing
    // The line of the KORVANE_ASSERT above is 8; the path is relative to the repository.
    EXPECT_DEATH(RequirePositive(0),
                 "^Assertion failed: value > 0, file tests/osc/AssertTests\\.cpp, line 8\n");
}

}  // namespace
