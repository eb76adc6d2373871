#pragma once

#include <winsock2.h>

#include <cstdint>

#include "ip/IpEndpoint.h"
#include "ip/NetworkUser.h"

// The Windows state of a UdpSocket and the socket calls on it. Its socket is also armed
// with an event by a receive loop's wait around a run and made blocking again afterwards.
class UdpSocketImpl {
public:
    UdpSocketImpl();  // throws "unable to create udp socket\n"
    ~UdpSocketImpl();

    UdpSocketImpl(const UdpSocketImpl&) = delete;
    UdpSocketImpl& operator=(const UdpSocketImpl&) = delete;

    void Bind(const IpEndpoint& localEndpoint);
    void Connect(const IpEndpoint& remoteEndpoint);
    void Send(const char* data, std::int32_t size);
    std::int32_t Receive(IpEndpoint& remoteEndpoint, char* buffer, std::int32_t capacity);
    IpEndpoint LocalEndpoint() const;

    // The platform socket, for a receive loop's wait.
    SOCKET NativeHandle() const noexcept { return socket_; }

private:
    NetworkUser networkUser_;  // first: taken before the socket exists, given back after close
    bool isBound_ = false;
    bool isConnected_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    sockaddr_in connectedAddress_{};
};
