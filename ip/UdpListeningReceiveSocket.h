#pragma once

#include "ip/Export.h"
#include "ip/PacketListener.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"

// A socket bound to localEndpoint, with a receive loop of its own that hands every datagram
// to listener. The listener is not owned and must outlive the socket.
class KORVANE_IP_API UdpListeningReceiveSocket : public UdpSocket {
public:
    UdpListeningReceiveSocket(const IpEndpoint& localEndpoint, PacketListener* listener);
    ~UdpListeningReceiveSocket() override;

    void Run() { multiplexer_.Run(); }
    void Stop() noexcept { multiplexer_.Stop(); }
    void RunUntilInterrupted() { multiplexer_.RunUntilInterrupted(); }

private:
    ReceiveMultiplexer multiplexer_;
    PacketListener* listener_;
};
