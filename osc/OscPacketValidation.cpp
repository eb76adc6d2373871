#include "osc/OscPacketValidation.h"

#include "osc/OscInboundBundle.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscInboundPacket.h"

namespace osc {
namespace {

// Each view checks its part when it is made. Recursion mirrors the listener's walk; each
// level takes at least 20 bytes of the datagram, which bounds the depth.
void ValidateBundle(const InboundBundle& bundle) {
    for (InboundBundleElement element = bundle.ElementsBegin();
         element.Position() != bundle.ElementsEnd(); element = element.Next()) {
        if (element.IsBundle()) {
            ValidateBundle(InboundBundle(element));
        } else {
            static_cast<void>(InboundMessage(element));
        }
    }
}

}  // namespace

ValidatedPacket ValidatePacket(const char* data, std::int32_t size) {
    if (!InboundPacket(data, size).IsBundle()) {
        return ValidatedPacket(InboundMessage(data, size), size);
    }
    ValidateBundle(InboundBundle(data, size));
    return ValidatedPacket(data, size);
}

}  // namespace osc
