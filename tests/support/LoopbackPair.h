#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ip/IpEndpoint.h"
#include "ip/UdpSocket.h"

namespace korvane_test {

inline constexpr std::uint32_t kLoopback = 0x7F000001;

// A socket bound to a port of the system's choosing on 127.0.0.1.
inline std::unique_ptr<UdpSocket> BoundLoopbackSocket() {
    auto socket = std::make_unique<UdpSocket>();
    socket->Bind(IpEndpoint(kLoopback, kAnyPort));
    return socket;
}

// A bound loopback socket and a socket connected to it.
struct LoopbackPair {
    LoopbackPair() {
        receiver.Bind(IpEndpoint(kLoopback, kAnyPort));
        sender.Connect(receiver.LocalEndpoint());
    }
    void Send(const std::string& bytes) {
        sender.Send(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    }
    // A datagram of `size` copies of `fill`.
    void Send(std::size_t size, char fill = 'x') { Send(std::string(size, fill)); }

    UdpSocket receiver;
    UdpSocket sender;
};

}  // namespace korvane_test
