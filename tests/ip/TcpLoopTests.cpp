// TCP streams in the loop through the public calls alone, on every platform (under wine
// too): both framings both ways between our client and listening sockets, more
// connections than one wait of Windows takes, a refused connect, a reconnect.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ip/NetworkException.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/TcpSocket.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/StreamTestSupport.h"

using korvane_test::EventLog;
using korvane_test::Framed;
using korvane_test::kAnyLoopbackPort;
using korvane_test::RecordingListener;
using korvane_test::RunGuarded;

namespace {

const std::string& kMessage = korvane_test::kStreamMessage;
const std::string& kBundle = korvane_test::kStreamBundle;

// 100 clients, past the 63 sockets that one wait takes on Windows, each with a frame that
// is answered on its own connection.
TEST(TcpLoopTest, ManyClientsInBothFramingsAreEachAnsweredOnTheirOwnConnection) {
    constexpr int kClients = 100;
    for (const StreamFraming framing : {StreamFraming::kLengthPrefix, StreamFraming::kSlip}) {
        ReceiveMultiplexer loop;
        TcpListeningSocket server(kAnyLoopbackPort);
        RecordingListener atServer;
        atServer.action = [&] {
            // The reply: the frame back with its sender's port as one more int argument's
            // worth of bytes.
            const std::int32_t port = atServer.remotes.back().port;
            const std::string reply =
                atServer.datagrams.back() + std::string{'\0', '\0', static_cast<char>(port >> 8),
                                                        static_cast<char>(port & 0xFF)};
            EXPECT_TRUE(server.Reply(reply.data(), static_cast<std::int32_t>(reply.size())));
        };
        loop.AddSocketListener(&server, &atServer);
        std::vector<std::unique_ptr<TcpClientSocket>> clients;
        std::vector<std::unique_ptr<RecordingListener>> atClients;
        int answered = 0;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(
                std::make_unique<TcpClientSocket>(server.LocalEndpoint(), Framed(framing)));
            atClients.push_back(std::make_unique<RecordingListener>());
            atClients.back()->action = [&] {
                if (++answered == kClients) {
                    loop.Stop();
                }
            };
            loop.AddSocketListener(clients.back().get(), atClients.back().get());
            const std::string& packet = i % 2 == 0 ? kMessage : kBundle;
            EXPECT_TRUE(
                clients.back()->Send(packet.data(), static_cast<std::int32_t>(packet.size())));
        }
        RunGuarded(loop);
        for (int i = 0; i < kClients; ++i) {
            const std::int32_t port = clients[i]->LocalEndpoint().port;
            const std::string expected = (i % 2 == 0 ? kMessage : kBundle) +
                                         std::string{'\0', '\0', static_cast<char>(port >> 8),
                                                     static_cast<char>(port & 0xFF)};
            ASSERT_EQ(atClients[i]->datagrams, std::vector<std::string>{expected}) << i;
        }
        EXPECT_EQ(server.ConnectionCount(), static_cast<std::size_t>(kClients));
        EXPECT_EQ(server.Counters().framesReceived, static_cast<std::uint64_t>(kClients));
    }
}

TEST(TcpClientTest, ARefusedConnectThrowsConnectionRefused) {
    IpEndpoint closedPort;
    {
        TcpListeningSocket gone(kAnyLoopbackPort);
        closedPort = gone.LocalEndpoint();
    }
    TcpClientSocket client;
    try {
        client.Connect(closedPort);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const NetworkException& error) {
        EXPECT_STREQ(error.what(), "unable to connect tcp socket\n");
        EXPECT_EQ(error.Code(), std::errc::connection_refused);
        EXPECT_EQ(error.Endpoint(), closedPort);
    }
    EXPECT_FALSE(client.IsConnected());
}

TEST(TcpClientTest, AClosedConnectionStaysClosedUntilReconnect) {
    ReceiveMultiplexer loop;
    TcpListeningSocket server(kAnyLoopbackPort);
    EventLog serverEvents;
    server.SetEventListener(&serverEvents);
    TcpClientSocket client(server.LocalEndpoint());
    EventLog clientEvents;
    client.SetEventListener(&clientEvents);
    RecordingListener atServer;
    RecordingListener atClient;
    loop.AddSocketListener(&server, &atServer);
    loop.AddSocketListener(&client, &atClient);
    // The server closes the first connection at its first frame; the client reconnects
    // when told, and its frame then arrives on the new connection.
    atServer.action = [&] {
        if (atServer.Count() == 1) {
            EXPECT_TRUE(server.Close(atServer.remotes.back()));
        } else {
            loop.Stop();
        }
    };
    clientEvents.action = [&] {
        if (clientEvents.closed.size() == 1 && clientEvents.opened.size() == 0) {
            EXPECT_FALSE(client.IsConnected());
            EXPECT_FALSE(client.Send(kMessage.data(), 12));  // refused, not thrown
            client.Reconnect();
            EXPECT_TRUE(client.Send(kBundle.data(), static_cast<std::int32_t>(kBundle.size())));
        }
    };
    client.Send(kMessage.data(), 12);
    RunGuarded(loop);
    ASSERT_EQ(clientEvents.closed.size(), 1u);
    EXPECT_EQ(clientEvents.closed[0].second, StreamCloseReason::kPeerClosed);
    ASSERT_EQ(serverEvents.closed.size(), 1u);
    EXPECT_EQ(serverEvents.closed[0].second, StreamCloseReason::kClosedHere);
    EXPECT_EQ(atServer.datagrams, (std::vector<std::string>{kMessage, kBundle}));
    EXPECT_NE(atServer.remotes[0], atServer.remotes[1]);
    EXPECT_EQ(client.Counters().sendRefused, 1u);
}

}  // namespace
