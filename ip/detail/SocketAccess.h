#pragma once

#include "ip/UdpSocket.h"

namespace korvane::detail {

// How a receive loop reaches the platform state of the sockets registered with it: its
// wait arms them and its socket pass reads them.
struct SocketAccess {
    static UdpSocketImpl& Impl(UdpSocket& socket) noexcept { return *socket.impl_; }
};

}  // namespace korvane::detail
