#include "ip/NetworkUser.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "ip/HostLookup.h"
#include "ip/UdpSocket.h"
#include "ip/detail/NetworkUseCount.h"
#include "ip/detail/SystemCalls.h"

using namespace korvane::detail;

namespace {

// Stand-ins for the platform's start and stop that count their calls and pass them on to the
// real ones (which Winsock needs before any socket call); the start fails, without reaching
// the platform, while startSucceeds_ is false.
int starts_ = 0;
int stops_ = 0;
bool startSucceeds_ = true;

bool CountingStart() noexcept {
    ++starts_;
    return startSucceeds_ && DefaultSystemCalls().startLibrary();
}

void CountingStop() noexcept {
    ++stops_;
    DefaultSystemCalls().stopLibrary();
}

class NetworkUseCountTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every case begins and ends with nobody using the library.
        ASSERT_EQ(NetworkUseCount(), 0);
        ASSERT_FALSE(NetworkStarted());
        starts_ = 0;
        stops_ = 0;
        startSucceeds_ = true;
        calls_.emplace();
        (*calls_)->startLibrary = &CountingStart;
        (*calls_)->stopLibrary = &CountingStop;
        calls_->Apply();
    }

    void TearDown() override {
        calls_.reset();
        EXPECT_EQ(NetworkUseCount(), 0);
        EXPECT_FALSE(NetworkStarted());
    }

    std::optional<ScopedSystemCalls> calls_;
};

TEST_F(NetworkUseCountTest, StartsOnFirstUserAndStopsAfterLast) {
    AcquireNetwork();
    EXPECT_EQ(starts_, 1);
    EXPECT_TRUE(NetworkStarted());
    AcquireNetwork();
    ReleaseNetwork();
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(stops_, 0);
    EXPECT_EQ(NetworkUseCount(), 1);
    EXPECT_TRUE(NetworkStarted());
    ReleaseNetwork();
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(stops_, 1);
}

TEST_F(NetworkUseCountTest, FailedStartIsRetriedOnlyAtNextFirstUser) {
    startSucceeds_ = false;
    AcquireNetwork();
    AcquireNetwork();  // the count is already above 0: no second attempt
    EXPECT_EQ(starts_, 1);
    EXPECT_FALSE(NetworkStarted());
    ReleaseNetwork();
    ReleaseNetwork();  // back to 0, but nothing was started
    EXPECT_EQ(stops_, 0);

    startSucceeds_ = true;
    AcquireNetwork();
    EXPECT_EQ(starts_, 2);
    EXPECT_TRUE(NetworkStarted());
    ReleaseNetwork();
    EXPECT_EQ(stops_, 1);
}

TEST_F(NetworkUseCountTest, NetworkUserHoldsOneUseForItsLifetime) {
    {
        const NetworkUser outer;
        {
            const NetworkUser inner;
            EXPECT_EQ(NetworkUseCount(), 2);
        }
        EXPECT_EQ(NetworkUseCount(), 1);
        EXPECT_EQ(stops_, 0);
    }
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(stops_, 1);
}

TEST_F(NetworkUseCountTest, HostLookupStartsAndStopsTheLibraryAroundItself) {
    EXPECT_EQ(LookupHostAddress("127.0.0.1"), 0x7F000001u);
    EXPECT_EQ(NetworkUseCount(), 0);
    EXPECT_FALSE(NetworkStarted());
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(stops_, 1);
}

TEST_F(NetworkUseCountTest, SocketNeverBoundOrConnectedGivesItsUseBack) {
    {
        UdpSocket socket;
        EXPECT_EQ(NetworkUseCount(), 1);
    }
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(stops_, 1);
}

TEST_F(NetworkUseCountTest, FailedStartShowsAsSocketCreationFailure) {
    startSucceeds_ = false;
    try {
        UdpSocket socket;
        FAIL() << "a socket was created although the socket library did not start";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "unable to create udp socket\n");
    }
    // The use taken for the socket was given back; nothing was started, so nothing stops.
    EXPECT_EQ(NetworkUseCount(), 0);
    EXPECT_EQ(stops_, 0);

    startSucceeds_ = true;
    const UdpSocket socket;  // the next first user tries the start again
    EXPECT_EQ(starts_, 2);
}

}  // namespace
