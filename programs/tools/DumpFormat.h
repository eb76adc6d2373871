#pragma once

// korvane-dump's line for one message: the address, a space and the type tags (without the
// comma), then a space and each value, and a line end; a message without arguments gives
// the address alone. Bytes that came from the network are escaped so that no line can
// forge another, no two messages give the same line, and nothing reaches the terminal as a
// control sequence:
//   address   bytes below 0x20, 0x7F, ' ' and '\' as \xNN
//   s S       "text": '"' and '\' preceded by '\', bytes below 0x20 and 0x7F as \xNN
//   c         'x': the same with '\'' instead of '"' ('"' unchanged)
//   i h       decimal          f d   shortest text that reads back (to_chars), nan, inf, -inf
//   b m r     0x and the bytes in lower-case hex     t   8.8 lower-case hex digits
//   T F N I   true false nil infinitum
// In the address, strings, symbols and chars, each byte of an invalid UTF-8 sequence, of a
// C1 control (U+0080 to U+009F) and of a bidirectional control (U+202A to U+202E, U+2066
// to U+2069) is \xNN too; other valid UTF-8 is unchanged, so a line is valid UTF-8. (\xNN in
// upper-case hex.) ReadDumpedAddress and ReadDumpedQuoted (TextParsing.h) undo the escapes.

#include "osc/OscInboundMessage.h"
#include "osc/OscWireFormat.h"
#include "programs/tools/OutputBuffer.h"

namespace korvane::tools {

// Appends the message's line, line end included. The message is validated, so nothing
// here can fail half way.
void AppendMessageLine(const osc::InboundMessage& message, OutputBuffer& out);

// A time tag as the 't' values of a line are written: 8 and 8 lower-case hex digits joined
// by '.', "eee3e149.183a647f" (as liblo's oscdump stamps its lines).
void AppendTimeTagText(OutputBuffer& out, osc::TimeTag tag);

}  // namespace korvane::tools
