#pragma once

#include <cstdint>
#include <memory>

#include "ip/Export.h"
#include "ip/IpEndpoint.h"

class UdpSocketImpl;

// One IPv4 UDP socket: bound to receive, or connected to send. The platform state lives in
// the UdpSocketImpl it owns. Failures to create, bind or connect throw std::runtime_error
// with texts that end in a newline; the socket stays usable after a failed Bind or Connect.
class KORVANE_IP_API UdpSocket {
public:
    UdpSocket();  // "unable to create udp socket\n"
    virtual ~UdpSocket();

    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    void Bind(const IpEndpoint& localEndpoint);      // "unable to bind udp socket\n"
    void Connect(const IpEndpoint& remoteEndpoint);  // "unable to connect udp socket\n"

    // Sends one datagram to the connected endpoint; requires a successful Connect.
    // Throws "unable to send udp packet\n" when the system refuses it, except for the
    // connection-refused report that an earlier datagram's ICMP answer leaves behind.
    void Send(const char* data, std::int32_t size);

    // Reads one datagram and its sender; requires a successful Bind. Returns its size, or
    // 0 when none was taken: nothing waiting (the socket does not block while a receive
    // loop runs), a failure, an empty datagram, or one longer than capacity, which is
    // discarded whole and never delivered cut short.
    std::int32_t Receive(IpEndpoint& remoteEndpoint, char* buffer, std::int32_t capacity);

    // The endpoint the socket is bound to, as the system reports it (after a bind to
    // kAnyPort, the port it chose).
    IpEndpoint LocalEndpoint() const;

private:
    friend class ReceiveMultiplexerImpl;
    std::unique_ptr<UdpSocketImpl> impl_;
};

// A UdpSocket connected to remoteEndpoint at construction.
class KORVANE_IP_API UdpTransmitSocket : public UdpSocket {
public:
    explicit UdpTransmitSocket(const IpEndpoint& remoteEndpoint);
};
