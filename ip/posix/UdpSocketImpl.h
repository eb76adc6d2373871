#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "ip/IpEndpoint.h"
#include "ip/NetworkUser.h"

// The POSIX state of a UdpSocket, which carries out the socket's operations. Its socket is
// also polled by a receive loop's wait, which switches it between blocking and
// non-blocking around a run.
class UdpSocketImpl {
public:
    static constexpr int kInvalidSocket = -1;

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
    int NativeHandle() const noexcept { return socket_; }

private:
    NetworkUser networkUser_;  // first: taken before the socket exists, given back after close
    bool isBound_ = false;
    bool isConnected_ = false;
    int socket_ = kInvalidSocket;
    sockaddr_in connectedAddress_{};
};
