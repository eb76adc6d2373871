#pragma once

#include "ip/Export.h"
#include "ip/PacketListener.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"

// A socket of localEndpoint's family bound to it (an IPv6 one is IPv6 only: dual stack
// must be set before the bind, which a UdpSocket and a ReceiveMultiplexer allow), with a
// receive loop of its own that hands every datagram to listener. The listener is not owned
// and must outlive the socket. Threads and failures are as for UdpSocket and
// ReceiveMultiplexer: Stop may be called from any thread and from a signal handler;
// everything else from the thread that runs the loop.
class KORVANE_IP_API UdpListeningReceiveSocket : public UdpSocket {
public:
    // Throws std::runtime_error "unable to create udp socket\n",
    // "unable to create stop event\n" or "unable to bind udp socket\n"; nothing remains.
    UdpListeningReceiveSocket(const IpEndpoint& localEndpoint, PacketListener* listener);
    // Not while its loop runs, nor while another thread may still call Stop.
    ~UdpListeningReceiveSocket() override;

    void Run() { multiplexer_.Run(); }
    void Stop() noexcept { multiplexer_.Stop(); }
    void RunUntilInterrupted() { multiplexer_.RunUntilInterrupted(); }

    // The socket's own loop, for its settings (batched receive, buffer size, idle callback)
    // and its timers.
    ReceiveMultiplexer& Multiplexer() noexcept { return multiplexer_; }

private:
    ReceiveMultiplexer multiplexer_;
    PacketListener* listener_;
};
