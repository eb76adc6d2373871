#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/PacketListener.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/TimerHandler.h"
#include "ip/UdpSocket.h"

namespace korvane_test {

// A datagram as it arrived: its bytes and its sender.
struct Arrival {
    std::string data;
    IpEndpoint from;
};

// Runs a receive loop on socket, reading up to batch datagrams a pass, until count datagrams
// have arrived or timeoutMs has passed; what arrived, in order.
inline std::vector<Arrival> ReceiveWithin(UdpSocket& socket, std::size_t count,
                                          std::int32_t batch = 1, std::int32_t timeoutMs = 5000) {
    struct Collector : PacketListener, TimerHandler {
        void OnPacket(const char* data, std::int32_t size, const IpEndpoint& from) override {
            arrivals.push_back({std::string(data, static_cast<std::size_t>(size)), from});
            if (arrivals.size() >= count) {
                multiplexer->Stop();
            }
        }
        void OnTimer() override { multiplexer->Stop(); }

        ReceiveMultiplexer* multiplexer = nullptr;
        std::size_t count = 0;
        std::vector<Arrival> arrivals;
    } collector;
    ReceiveMultiplexer multiplexer;
    multiplexer.SetReceiveBatchSize(batch);
    collector.multiplexer = &multiplexer;
    collector.count = count;
    multiplexer.AddSocketListener(&socket, &collector);
    multiplexer.AttachPeriodicTimerListener(timeoutMs, &collector);
    multiplexer.Run();
    multiplexer.RemoveSocketListener(&socket, &collector);
    return collector.arrivals;
}

inline void Send(UdpSocket& socket, const IpEndpoint& to, const std::string& data) {
    socket.SendTo(to, data.data(), static_cast<std::int32_t>(data.size()));
}

}  // namespace korvane_test
