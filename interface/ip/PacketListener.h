#pragma once

#include <cstdint>

#include "ip/IpEndpoint.h"

// Receives raw datagrams from the transport: the seam between the receive loop and whatever
// understands the bytes. The data lies in the loop's receive buffer and is valid only during
// the call. Listeners are owned by whoever creates them; the transport only holds pointers.
// OnPacket runs on the thread that runs the loop; what it throws leaves the loop's Run.
class PacketListener {
public:
    virtual ~PacketListener() = default;
    virtual void OnPacket(const char* data, std::int32_t size,
                          const IpEndpoint& remoteEndpoint) = 0;
};
