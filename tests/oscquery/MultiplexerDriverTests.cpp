#include "oscquery/MultiplexerDriver.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/PacketListener.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"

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

}  // namespace
