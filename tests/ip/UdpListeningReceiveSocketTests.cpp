#include "ip/UdpListeningReceiveSocket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "ip/detail/NetworkUseCount.h"

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

class StoppingListener : public PacketListener {
public:
    void OnPacket(const char* data, std::int32_t size, const IpEndpoint&) override {
        received.assign(data, static_cast<std::size_t>(size));
        socket->Stop();
    }
    UdpListeningReceiveSocket* socket = nullptr;
    std::string received;
};

class UdpListeningReceiveSocketTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(NetworkUseCount(), 0); }
};

TEST_F(UdpListeningReceiveSocketTest, BindsAndHandsDatagramsToItsListener) {
    StoppingListener listener;
    UdpListeningReceiveSocket socket(IpEndpoint(kLoopback, kAnyPort), &listener);
    listener.socket = &socket;
    const IpEndpoint local = socket.LocalEndpoint();
    EXPECT_EQ(local.address, kLoopback);
    ASSERT_GT(local.port, 0);

    UdpTransmitSocket sender(IpEndpoint(kLoopback, local.port));
    sender.Send("/abc", 4);
    socket.Run();
    EXPECT_EQ(listener.received, "/abc");
}

TEST_F(UdpListeningReceiveSocketTest, FailedBindThrowsAndLeavesNothingBehind) {
    UdpSocket holder;
    holder.Bind(IpEndpoint(kLoopback, kAnyPort));
    const std::int32_t usesBefore = NetworkUseCount();
    StoppingListener listener;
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
