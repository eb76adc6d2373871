#include "ip/detail/UdpSocketImpl.h"

#include <cstring>

#include "ip/NetworkException.h"

using namespace korvane::detail;

void UdpSocketImpl::SendToConnected(const char* data, std::int32_t size) {
    SendDatagram(nullptr, 0, data, size, "unable to send udp packet\n", connectedEndpoint_);
}

void UdpSocketImpl::Connect(const IpEndpoint& remoteEndpoint) {
    sockaddr_storage address;
    const socklen_t size = SocketAddressOf(remoteEndpoint, address);
    if (ConnectSocket(socket_, address, size) < 0) {
        throw NetworkException("unable to connect udp socket\n", SocketErrorCode(LastSocketError()),
                               remoteEndpoint);
    }
    // As the system holds it: kAnyPort is port 0 there, kAnyAddress 0.0.0.0.
    connectedEndpoint_ = ToIpEndpoint(address, size);
    isConnected_ = true;
}

void UdpSocketImpl::SendTo(const IpEndpoint& remoteEndpoint, const char* data, std::int32_t size) {
    sockaddr_storage destination;
    const socklen_t destinationSize = SocketAddressOf(remoteEndpoint, destination);
    SendDatagram(&destination, destinationSize, data, size,
                 "unable to send udp packet to endpoint\n", remoteEndpoint);
}

// IPv4 sockets only (UdpSocket checks): IPv6 has no broadcast.
void UdpSocketImpl::SendBroadcast(std::int32_t port, const char* data, std::int32_t size) {
    sockaddr_in broadcast = ToSocketAddress(IpEndpoint(kAnyAddress, port));
    broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    sockaddr_storage destination{};
    std::memcpy(&destination, &broadcast, sizeof broadcast);
    SendDatagram(&destination, static_cast<socklen_t>(sizeof broadcast), data, size,
                 "unable to send udp packet to endpoint\n", IpEndpoint(kAnyAddress, port));
}

// A negative size is refused by the system (EMSGSIZE, WSAEINVAL), so it throws below.
// When an earlier datagram on a connected socket drew an ICMP port-unreachable answer, the
// system reports that as the failure of the next send (ECONNREFUSED; on Windows
// WSAECONNRESET, or WSAECONNREFUSED where the system below Winsock refuses that send), and
// that send's datagram may not have gone out. The report is consumed by failing, so the
// datagram is sent once more; nobody listening at the destination is not a failure of this
// send.
void UdpSocketImpl::SendDatagram(const sockaddr_storage* destination, socklen_t destinationSize,
                                 const char* data, std::int32_t size, const char* text,
                                 const IpEndpoint& endpoint) {
    bool refusalSeen = false;
    for (;;) {
        if (SendToSocket(socket_, data, size, destination, destinationSize) >= 0) {
            return;
        }
        const int error = LastSocketError();
        switch (ClassifySendFailure(error)) {
            case SendFailure::kInterrupted:
                continue;
            case SendFailure::kRefusal:
                if (refusalSeen) {
                    return;
                }
                refusalSeen = true;
                continue;
            case SendFailure::kQueueFull:
                // Only a socket that a receive loop holds non-blocking gets here, from a
                // callback: a datagram lost to a full queue is what UDP allows, an exception
                // would end the loop.
                ++sendDropCount_;
                return;
            case SendFailure::kFailed:
                break;
        }
        throw NetworkException(text, SocketErrorCode(error), endpoint);
    }
}

IpEndpoint UdpSocketImpl::LocalEndpoint() const {
    sockaddr_storage address{};
    socklen_t size = static_cast<socklen_t>(sizeof address);
    if (SocketName(socket_, address, size) < 0) {
        throw NetworkException("unable to get udp socket address\n",
                               SocketErrorCode(LastSocketError()), IpEndpoint());
    }
    return ToIpEndpoint(address, size);
}
