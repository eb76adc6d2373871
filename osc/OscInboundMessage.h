#pragma once

#include <cstdint>

#include "osc/OscArgumentCursor.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscInboundPacket.h"

namespace osc {

// A validated view of one message. The constructor runs every check, in a fixed order,
// and throws MalformedMessageException with the text of the first that fails; there is no
// view in an unvalidated state. After that no read needs a bound of its own. Points into
// the caller's buffer, which must stay alive and unchanged while the view or any cursor
// made from it is used.
class InboundMessage {
public:
    InboundMessage(const char* contents, std::int32_t size);
    explicit InboundMessage(const InboundPacket& packet)
        : InboundMessage(packet.Contents(), packet.Size()) {}
    explicit InboundMessage(const InboundBundleElement& element)
        : InboundMessage(element.Contents(), element.Size()) {}

    // The address pattern, NUL-terminated: the first byte of the message.
    const char* AddressPattern() const noexcept { return addressPattern_; }

    ArgumentCursor ArgumentsBegin() const noexcept {
        return ArgumentCursor(typeTagsBegin_, argumentsBegin_);
    }

    std::int32_t ArgumentCount() const noexcept {
        return static_cast<std::int32_t>(typeTagsEnd_ - typeTagsBegin_);
    }

private:
    // Either all three positions are null (no arguments) or all are set, typeTagsBegin_
    // before typeTagsEnd_, and the data of every tag lies inside the message in tag order
    // from argumentsBegin_.
    const char* addressPattern_;
    const char* typeTagsBegin_;   // first tag, just after the ','
    const char* typeTagsEnd_;     // the NUL that ends the tags
    const char* argumentsBegin_;  // first byte after the padded type-tag string
};

// The message's first argument, which must be an int32; throws what GetInt32 throws.
std::int32_t FirstArgumentAsInt32(const InboundMessage& message);

}  // namespace osc
