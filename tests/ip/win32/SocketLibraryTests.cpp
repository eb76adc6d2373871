// The use count with the real WSAStartup and WSACleanup behind it: Winsock refuses every
// call with WSANOTINITIALISED while it is not started, which shows whether it is.
#include "ip/detail/SystemCalls.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include "ip/HostLookup.h"
#include "ip/NetworkUser.h"
#include "ip/UdpSocket.h"
#include "ip/detail/NetworkUseCount.h"

using namespace korvane::detail;

namespace {

// True when Winsock accepts calls: a socket can be made (and is closed again at once).
bool WinsockStarted() {
    const SOCKET probe = socket(AF_INET, SOCK_DGRAM, 0);
    if (probe == INVALID_SOCKET) {
        EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
        return false;
    }
    closesocket(probe);
    return true;
}

class SocketLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(NetworkUseCount(), 0);
        ASSERT_FALSE(WinsockStarted());
    }
    void TearDown() override {
        EXPECT_EQ(NetworkUseCount(), 0);
        EXPECT_FALSE(NetworkStarted());
        EXPECT_FALSE(WinsockStarted());
    }
};

TEST_F(SocketLibraryTest, WinsockRunsFromFirstAcquireToLastRelease) {
    AcquireNetwork();
    EXPECT_TRUE(NetworkStarted());
    EXPECT_TRUE(WinsockStarted());
    AcquireNetwork();
    ReleaseNetwork();
    EXPECT_TRUE(WinsockStarted()) << "stopped while a user remained";
    ReleaseNetwork();
    EXPECT_FALSE(WinsockStarted());
}

TEST_F(SocketLibraryTest, SocketsAndLookupsHoldWinsockOnlyWhileTheyLast) {
    {
        const UdpSocket socket;
        EXPECT_TRUE(WinsockStarted());
    }
    EXPECT_FALSE(WinsockStarted());

    EXPECT_EQ(LookupHostAddress("127.0.0.1"), 0x7F000001u);
    EXPECT_EQ(LookupHostAddress("localhost"), 0x7F000001u);
    EXPECT_EQ(LookupHostAddress("no-such-host.invalid"), 0u);
    EXPECT_FALSE(WinsockStarted());
}

}  // namespace
