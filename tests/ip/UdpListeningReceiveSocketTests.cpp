/*
 * Exercises a UDP socket that binds and receives in one object, over loopback: one datagram goes
 * through its loop to a listener, and a bind to a taken port must throw without leaving a network
 * use counted.
 */
#include "ip/UdpListeningReceiveSocket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip/detail/NetworkUseCount.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/RecordingListener.h"

using namespace korvane::detail;

namespace {

using korvane_test::kLoopback;

class UdpListeningReceiveSocketTest : public ::testing::Test {
protected:
    // Runs after the test body's locals are destroyed, so a count above zero means a use outlived
    // its socket.
    void TearDown() override { EXPECT_EQ(NetworkUseCount(), 0); }
};

TEST_F(UdpListeningReceiveSocketTest, BindsAndHandsDatagramsToItsListener) {
    korvane_test::RecordingListener listener;
    UdpListeningReceiveSocket socket(IpEndpoint(kLoopback, kAnyPort), &listener);
    listener.action = [&socket] { socket.Stop(); };
    const IpEndpoint local = socket.LocalEndpoint();
    EXPECT_EQ(local.address, kLoopback);
    ASSERT_GT(local.port, 0);

    UdpTransmitSocket sender(IpEndpoint(kLoopback, local.port));
    // Sent before Run: the socket is already bound, so the datagram waits in its receive queue.
    sender.Send("/abc", 4);
    socket.Run();
    EXPECT_EQ(listener.datagrams, (std::vector<std::string>{"/abc"}));
}

TEST_F(UdpListeningReceiveSocketTest, FailedBindThrowsAndLeavesNothingBehind) {
    UdpSocket holder;
    holder.Bind(IpEndpoint(kLoopback, kAnyPort));
    // Read while holder is alive, so whatever it counts is in the baseline.
    const std::int32_t usesBefore = NetworkUseCount();
    korvane_test::RecordingListener listener;
    std::string text;
    try {
        UdpListeningReceiveSocket socket(IpEndpoint(kLoopback, holder.LocalEndpoint().port),
                                         &listener);
    } catch (const std::runtime_error& error) {
        text = error.what();
    }
    EXPECT_EQ(text, "unable to bind udp socket\n");
    EXPECT_EQ(NetworkUseCount(), usesBefore);
}

}  // namespace
