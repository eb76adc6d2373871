#include "ip/detail/UdpSocketImpl.h"

#include "ip/NetworkException.h"

using namespace korvane::detail;

IpEndpoint korvane::detail::ToIpEndpoint(const sockaddr_in& address) noexcept {
    return IpEndpoint(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
}

void UdpSocketImpl::SendToConnected(const char* data, std::int32_t size) {
    SendDatagram(nullptr, data, size, "unable to send udp packet\n",
                 ToIpEndpoint(connectedAddress_));
}

void UdpSocketImpl::Connect(const IpEndpoint& remoteEndpoint) {
    connectedAddress_ = ToSocketAddress(remoteEndpoint);
    if (ConnectSocket(socket_, connectedAddress_) < 0) {
        throw NetworkException("unable to connect udp socket\n", SocketErrorCode(LastSocketError()),
                               remoteEndpoint);
    }
    isConnected_ = true;
}

void UdpSocketImpl::SendTo(const IpEndpoint& remoteEndpoint, const char* data, std::int32_t size) {
    const sockaddr_in destination = ToSocketAddress(remoteEndpoint);
    SendDatagram(&destination, data, size, "unable to send udp packet to endpoint\n",
                 remoteEndpoint);
}

void UdpSocketImpl::SendBroadcast(std::int32_t port, const char* data, std::int32_t size) {
    sockaddr_in destination = ToSocketAddress(IpEndpoint(kAnyAddress, port));
    destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    SendDatagram(&destination, data, size, "unable to send udp packet to endpoint\n",
                 IpEndpoint(kAnyAddress, port));
}

// A negative size is refused by the system (EMSGSIZE, WSAEINVAL), so it throws below.
// When an earlier datagram on a connected socket drew an ICMP port-unreachable answer, the
// system reports that as the failure of the next send (ECONNREFUSED; on Windows
// WSAECONNRESET, or WSAECONNREFUSED where the system below Winsock refuses that send), and
// that send's datagram may not have gone out. The report is consumed by failing, so the
// datagram is sent once more; nobody listening at the destination is not a failure of this
// send.
void UdpSocketImpl::SendDatagram(const sockaddr_in* destination, const char* data,
                                 std::int32_t size, const char* text, const IpEndpoint& endpoint) {
    bool refusalSeen = false;
    for (;;) {
        if (SendToSocket(socket_, data, size, destination) >= 0) {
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
    sockaddr_in address{};
    if (SocketName(socket_, address) < 0) {
        throw NetworkException("unable to get udp socket address\n",
                               SocketErrorCode(LastSocketError()), IpEndpoint());
    }
    return ToIpEndpoint(address);
}
