#include "osc/OscInboundMessage.h"

#include "osc/OscException.h"

namespace osc {

void InboundMessage::Reject(const char* text) {
    throw MalformedMessageException(text);
}

// Out of line: only messages with arrays come here, and the inlined walk stays small.
const char* InboundMessage::CheckArgumentsWithArrays(const char* tag, const char* a,
                                                     const char* end) {
    return CheckArguments<true>(tag, a, end);
}

std::int32_t FirstArgumentAsInt32(const InboundMessage& message) {
    // With no arguments, the cursor starts from null positions.
    return message.ArgumentsBegin().GetInt32();
}

}  // namespace osc
