#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/TcpSocket.h"

// What the stream tests share: loopback endpoints, a message and a bundle to frame, a log of
// connection events, and a run that cannot hang.
namespace korvane_test {

constexpr std::uint32_t kStreamLoopback = 0x7F000001;
inline const IpEndpoint kAnyLoopbackPort(kStreamLoopback, kAnyPort);

// "/a" with the int32 7, and a bundle with the immediate tag holding it.
inline const std::string kStreamMessage("/a\0\0,i\0\0\0\0\0\x07", 12);
inline const std::string kStreamBundle = std::string("#bundle\0", 8) + std::string(8, '\0') +
                                         std::string("\0\0\0\x0C", 4) + kStreamMessage;

// Records the connection events, and runs an action after each.
struct EventLog : StreamEventListener {
    void OnConnectionOpened(const IpEndpoint& remote) override {
        opened.push_back(remote);
        if (action) {
            action();
        }
    }
    void OnConnectionClosed(const IpEndpoint& remote, StreamCloseReason reason) override {
        closed.emplace_back(remote, reason);
        if (action) {
            action();
        }
    }
    std::vector<IpEndpoint> opened;
    std::vector<std::pair<IpEndpoint, StreamCloseReason>> closed;
    std::function<void()> action;
};

// Runs the loop until a test's own condition stops it. A loop that never gets there is
// stopped after 20 s and the test fails, rather than hanging: the guard fires only then.
inline void RunGuarded(ReceiveMultiplexer& loop) {
    bool expired = false;
    const Scheduler::TimerId guard = loop.ScheduleAfter(std::chrono::seconds(20), [&] {
        expired = true;
        loop.Stop();
    });
    loop.Run();
    loop.Cancel(guard);
    EXPECT_FALSE(expired) << "the loop was still waiting after 20 s";
}

inline TcpSettings Framed(StreamFraming framing) {
    TcpSettings settings;
    settings.framing = framing;
    return settings;
}

}  // namespace korvane_test
