#include "ip/HostLookup.h"

#include <gtest/gtest.h>

#include "ip/detail/NetworkUseCount.h"

using namespace korvane::detail;

namespace {

TEST(LookupHostAddressTest, DottedDecimalGivesHostByteOrder) {
    EXPECT_EQ(LookupHostAddress("127.0.0.1"), 0x7F000001u);
    EXPECT_EQ(LookupHostAddress("10.1.2.3"), 0x0A010203u);
    EXPECT_EQ(NetworkUseCount(), 0);
}

TEST(LookupHostAddressTest, NameThatDoesNotResolveGivesZero) {
    // Neither is a dotted-decimal address, and ".invalid" is never a registered name.
    EXPECT_EQ(LookupHostAddress("256.1.1.1"), 0u);
    EXPECT_EQ(LookupHostAddress("no-such-host.invalid"), 0u);
    EXPECT_EQ(LookupHostAddress(""), 0u);
    EXPECT_EQ(NetworkUseCount(), 0);
}

}  // namespace
