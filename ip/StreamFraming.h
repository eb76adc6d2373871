#pragma once

#include <cstdint>

#include "ip/Export.h"

// How OSC packets are cut out of a byte stream.
//   kLengthPrefix  each packet preceded by its size as a big-endian int32 (OSC 1.0)
//   kSlip          each packet between END bytes (0xC0), with END and ESC (0xDB) inside it
//                  sent as ESC ESC_END (0xDB 0xDC) and ESC ESC_ESC (0xDB 0xDD) (OSC 1.1);
//                  sent with an END before and after each packet, received with one or two
//   kDetect        decided per connection by its first byte: 0x00 or 0x01 (the high byte of
//                  a size) is a length prefix; END, '/' (a message) or '#' (a bundle) is
//                  SLIP; any other byte closes the connection. Packets sent on a connection
//                  before its first byte arrived go out with a length prefix.
enum class StreamFraming { kLengthPrefix, kSlip, kDetect };

// Why a stream connection ended, as the application is told and as the counters count it.
enum class StreamCloseReason {
    kPeerClosed,      // the peer ended the stream between two frames
    kPeerVanished,    // the peer ended the stream inside a frame, or the connection failed
    kClosedHere,      // this side closed it (Close, Reconnect, the socket destroyed)
    kBadLength,       // a length prefix below 4 or not a multiple of 4
    kFrameTooLong,    // a frame longer than the socket's frame limit
    kBadEscape,       // a SLIP escape followed by a byte other than ESC_END or ESC_ESC
    kUnknownFraming,  // the first byte fits neither framing (kDetect)
    kMemoryBudget,    // the listening socket's receive memory budget could not hold the frame
    kIdle,            // no frame completed within the idle time-out
};

// A fixed text for each reason ("peer closed", "frame too long", ...).
KORVANE_IP_API const char* StreamCloseReasonText(StreamCloseReason reason) noexcept;
