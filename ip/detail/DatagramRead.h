#pragma once

#include <cstdint>

namespace korvane::detail {

// What one read from a socket took, as the receive loop needs to know it: a datagram to
// deliver, one that carries nothing, one longer than the buffer (discarded whole, never
// delivered cut short), or nothing at all (none waiting, or the read failed), after which
// the socket is not read again in that pass.
struct DatagramRead {
    enum Outcome { kDatagram, kEmpty, kTooLong, kNothing };

    Outcome outcome;
    std::int32_t size;  // of the datagram when outcome is kDatagram, else 0
};

}  // namespace korvane::detail
