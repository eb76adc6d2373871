#pragma once

#include <utility>
#include <vector>

#include "ip/PacketListener.h"
#include "ip/UdpSocket.h"

namespace korvane::detail {

// A receive loop's registrations: (listener, socket) pairs in the order they were added.
// A pair's position is its socket's position in the wait list of a run. Nothing is owned.
using SocketListenerPairs = std::vector<std::pair<PacketListener*, UdpSocket*>>;

}  // namespace korvane::detail
