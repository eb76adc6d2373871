#pragma once

#include <netinet/in.h>

#include "ip/NetworkUser.h"

// The POSIX state of a UdpSocket. Shared with the receive multiplexer, which polls socket_
// and switches it between blocking and non-blocking around a run.
class UdpSocketImpl {
public:
    static constexpr int kInvalidSocket = -1;

    NetworkUser networkUser_;  // first: taken before the socket exists, given back after close
    bool isBound_ = false;
    bool isConnected_ = false;
    int socket_ = kInvalidSocket;
    sockaddr_in connectedAddress_{};
};
