/*
 * Throws for failed message checks and reads a leading int32.
 */
#include "osc/OscInboundMessage.h"

#include "osc/OscException.h"

namespace osc {

void InboundMessage::Reject(const char* text) {
    throw MalformedMessageException(text);
}

std::int32_t FirstArgumentAsInt32(const InboundMessage& message) {
    // With no arguments, the cursor starts from null positions.
    return message.ArgumentsBegin().GetInt32();
}

}  // namespace osc
