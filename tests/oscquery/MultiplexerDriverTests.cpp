#include "oscquery/MultiplexerDriver.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/PacketListener.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/TcpSocket.h"
#include "ip/UdpSocket.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/StreamTestSupport.h"

namespace {

const IpEndpoint kLoopbackAnyPort(0x7F000001u, kAnyPort);

// Records each datagram's text and stops the loop after the last one expected.
struct Collect : PacketListener {
    ReceiveMultiplexer* loop = nullptr;
    std::size_t stopAfter = 0;
    std::vector<std::string> received;
    void OnPacket(const char* data, std::int32_t size, const IpEndpoint&) override {
        received.emplace_back(data, static_cast<std::size_t>(size));
        if (received.size() == stopAfter) {
            loop->Stop();
        }
    }
};

// Datagrams queued before the io_context runs are all delivered, though the io_context is
// told of a readable socket only once; the loop's stop ends the driver and the run.
TEST(MultiplexerDriver, DeliversEveryQueuedDatagramAndEndsOnStop) {
    boost::asio::io_context io;
    ReceiveMultiplexer loop;
    UdpSocket receiving;
    receiving.Bind(kLoopbackAnyPort);
    Collect collect;
    collect.loop = &loop;
    collect.stopAfter = 3;
    loop.AddSocketListener(&receiving, &collect);
    UdpSocket sending;
    for (const char* text : {"one", "two", "three"}) {
        sending.SendTo(receiving.LocalEndpoint(), text,
                       static_cast<std::int32_t>(std::string(text).size()));
    }
    bool stopped = false;
    oscquery::MultiplexerDriver driver(io, loop, {&receiving}, [&] { stopped = true; });
    EXPECT_TRUE(driver.Driving());
    io.run_for(std::chrono::seconds(20));  // returns at once when the driver has ended
    EXPECT_EQ(collect.received, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(driver.Driving());
    EXPECT_FALSE(loop.IsOpen());
    loop.RemoveSocketListener(&receiving, &collect);
}

// The loop's timers fire through the io_context's own timer.
TEST(MultiplexerDriver, FiresTheLoopsTimers) {
    boost::asio::io_context io;
    ReceiveMultiplexer loop;
    std::vector<int> fired;
    loop.ScheduleAfter(std::chrono::microseconds(2000), [&] { fired.push_back(2); });
    loop.ScheduleAfter(std::chrono::microseconds(1000), [&] { fired.push_back(1); });
    loop.ScheduleAfter(std::chrono::microseconds(3000), [&] {
        fired.push_back(3);
        loop.Stop();
    });
    oscquery::MultiplexerDriver driver(io, loop, {});
    io.run_for(std::chrono::seconds(20));
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(driver.Driving());
}

// Closed by the program, it leaves the loop closed and the io_context without work.
TEST(MultiplexerDriver, CloseEndsTheWaits) {
    boost::asio::io_context io;
    ReceiveMultiplexer loop;
    UdpSocket receiving;
    receiving.Bind(kLoopbackAnyPort);
    Collect collect;
    loop.AddSocketListener(&receiving, &collect);
    bool stopped = false;
    oscquery::MultiplexerDriver driver(io, loop, {&receiving}, [&] { stopped = true; });
    EXPECT_TRUE(loop.IsOpen());
    driver.Close();
    EXPECT_FALSE(loop.IsOpen());
    io.run_for(std::chrono::seconds(20));
    EXPECT_FALSE(stopped);
    // The socket is still ours and usable: the driver released its handle.
    UdpSocket sending;
    sending.SendTo(receiving.LocalEndpoint(), "x", 1);
    IpEndpoint from;
    char buffer[8];
    EXPECT_EQ(receiving.Receive(from, buffer, sizeof buffer), 1);
    loop.RemoveSocketListener(&receiving, &collect);
}

// Stream sockets through the multiplexer's one stream handle, on two drivers of one
// io_context: the listening side accepts, takes a message and a bundle in either framing
// and answers each from its callback (the second answer larger than a connection takes at
// once); the client closes after the second answer and stops its loop, and the listening
// side's close event stops the other.
TEST(MultiplexerDriver, ServesStreamSocketsAndWritesTheirReplies) {
    const std::string large(8 * 1024 * 1024, 'y');
    const std::string prefix("re\0\0", 4);  // a length prefix takes whole groups of 4
    for (const StreamFraming framing : {StreamFraming::kLengthPrefix, StreamFraming::kSlip}) {
        SCOPED_TRACE(framing == StreamFraming::kSlip ? "slip" : "length prefix");
        boost::asio::io_context io;
        ReceiveMultiplexer serverLoop, clientLoop;
        TcpSettings serverSettings;  // detects each connection's framing
        serverSettings.sendQueueBytes = 2 * large.size();
        TcpListeningSocket server(kLoopbackAnyPort, serverSettings);
        korvane_test::EventLog serverEvents;
        serverEvents.action = [&] {
            if (!serverEvents.closed.empty()) {
                serverLoop.Stop();
            }
        };
        server.SetEventListener(&serverEvents);
        korvane_test::RecordingListener atServer;
        atServer.action = [&] {
            const std::string& frame = atServer.datagrams.back();
            const std::string reply = frame == korvane_test::kStreamBundle ? large : prefix + frame;
            EXPECT_TRUE(server.Reply(reply.data(), static_cast<std::int32_t>(reply.size())));
        };
        serverLoop.AddSocketListener(&server, &atServer);

        TcpSettings clientSettings = korvane_test::Framed(framing);
        clientSettings.frameLimit = 16 * 1024 * 1024;
        TcpClientSocket client(server.LocalEndpoint(), clientSettings);
        korvane_test::RecordingListener atClient;
        atClient.action = [&] {
            if (atClient.Count() == 2) {
                client.Close();
                clientLoop.Stop();
            }
        };
        clientLoop.AddSocketListener(&client, &atClient);
        for (const std::string* frame :
             {&korvane_test::kStreamMessage, &korvane_test::kStreamBundle}) {
            client.Send(frame->data(), static_cast<std::int32_t>(frame->size()));
        }

        int stopped = 0;
        oscquery::MultiplexerDriver serverDriver(io, serverLoop, {}, [&] { ++stopped; });
        oscquery::MultiplexerDriver clientDriver(io, clientLoop, {}, [&] { ++stopped; });
        io.run_for(std::chrono::seconds(20));  // returns at once when both drivers have ended
        EXPECT_EQ(stopped, 2);
        EXPECT_EQ(serverEvents.opened.size(), 1u);
        EXPECT_EQ(atServer.datagrams, (std::vector<std::string>{korvane_test::kStreamMessage,
                                                                korvane_test::kStreamBundle}));
        ASSERT_EQ(atClient.Count(), 2u);
        EXPECT_EQ(atClient.datagrams[0], prefix + korvane_test::kStreamMessage);
        EXPECT_TRUE(atClient.datagrams[1] == large);  // not printed whole when it differs
        ASSERT_EQ(serverEvents.closed.size(), 1u);
        EXPECT_EQ(serverEvents.closed[0].second, StreamCloseReason::kPeerClosed);
        clientLoop.RemoveSocketListener(&client, &atClient);
        serverLoop.RemoveSocketListener(&server, &atServer);
    }
}

// What a step leaves ready (more connections waiting to be accepted, and more of them
// readable, than one pass takes) is served by the next steps, with nothing new arriving to
// wake the io_context.
TEST(MultiplexerDriver, ServesWhatAStepLeftReady) {
    constexpr std::size_t kClients = 300;
    boost::asio::io_context io;
    ReceiveMultiplexer loop;
    TcpListeningSocket server(kLoopbackAnyPort);
    korvane_test::RecordingListener atServer;
    atServer.action = [&] {
        if (atServer.Count() == kClients) {
            loop.Stop();
        }
    };
    loop.AddSocketListener(&server, &atServer);
    std::vector<std::unique_ptr<TcpClientSocket>> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TcpClientSocket>(server.LocalEndpoint()));
        clients.back()->Send(korvane_test::kStreamMessage.data(),
                             static_cast<std::int32_t>(korvane_test::kStreamMessage.size()));
    }
    oscquery::MultiplexerDriver driver(io, loop, {});
    io.run_for(std::chrono::seconds(20));
    EXPECT_EQ(atServer.Count(), kClients);
    EXPECT_FALSE(driver.Driving());
    loop.RemoveSocketListener(&server, &atServer);
}

// A first stream socket registered by a callback while driven is watched from then on.
TEST(MultiplexerDriver, WatchesStreamSocketsRegisteredWhileDriven) {
    boost::asio::io_context io;
    ReceiveMultiplexer loop;
    TcpListeningSocket server(kLoopbackAnyPort);
    korvane_test::RecordingListener atServer;
    atServer.action = [&] { loop.Stop(); };
    loop.ScheduleAfter(std::chrono::microseconds(0), [&] {
        loop.AddSocketListener(&server, &atServer);
        TcpClientSocket client(server.LocalEndpoint());
        client.Send(korvane_test::kStreamMessage.data(),
                    static_cast<std::int32_t>(korvane_test::kStreamMessage.size()));
    });
    oscquery::MultiplexerDriver driver(io, loop, {});
    io.run_for(std::chrono::seconds(20));
    EXPECT_EQ(atServer.datagrams, (std::vector<std::string>{korvane_test::kStreamMessage}));
    EXPECT_FALSE(driver.Driving());
    loop.RemoveSocketListener(&server, &atServer);
}

}  // namespace
