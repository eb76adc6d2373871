#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/PacketListener.h"
#include "ip/UdpSocket.h"

// A receive loop's registrations: (listener, socket) pairs in the order they were added.
// A pair's position is its socket's position in the wait list of a run. Nothing is owned.
using SocketListenerPairs = std::vector<std::pair<PacketListener*, UdpSocket*>>;

// The socket pass of every platform's receive loop, after a wait that reported position,
// the lowest signalled one: from there to the last pair, one Receive each into buffer, and
// each datagram taken (1 to capacity bytes) to its pair's listener, with its sender in
// remoteEndpoint. The sockets before position were not signalled; those after it may have
// been and are read anyway, since a run keeps them non-blocking and a read with nothing
// waiting returns at once. A position past the last pair (the stop event's) reads nothing.
// The pass ends after a callback that left stopRequested set; what a listener throws
// leaves it.
void ReadSocketsFrom(const SocketListenerPairs& socketListeners, std::size_t position, char* buffer,
                     std::int32_t capacity, IpEndpoint& remoteEndpoint,
                     const std::atomic<bool>& stopRequested);
