#pragma once

// korvane-dump's line for one message: the address, a space and the type tags (without the
// comma), then a space and each value, and a line end; a message without arguments gives
// the address alone. Bytes that came from the network are escaped so that no line can
// forge another or reach the terminal as a control sequence:
//   address   bytes below 0x20, 0x7F and '\' as \xNN
//   s S       "text": '"' and '\' preceded by '\', bytes below 0x20 and 0x7F as \xNN
//   c         'x': the same with '\'' instead of '"' ('"' unchanged)
//   i h       decimal          f d   shortest text that reads back (to_chars), nan, inf, -inf
//   b m r     0x and the bytes in lower-case hex     t   8.8 lower-case hex digits
//   T F N I   true false nil infinitum
// (\xNN in upper-case hex.)

#include "osc/OscInboundMessage.h"
#include "programs/tools/OutputBuffer.h"

namespace tools {

// Appends the message's line, line end included. The message is validated, so nothing
// here can fail half way.
void AppendMessageLine(const osc::InboundMessage& message, OutputBuffer& out);

}  // namespace tools
