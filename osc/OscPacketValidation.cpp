#include "osc/OscPacketValidation.h"

#include "osc/OscInboundBundle.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscInboundPacket.h"

namespace osc {
namespace {

// Recursion mirrors the listener's walk; each level takes at least 20 bytes of the
// datagram, which bounds the depth.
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

void ValidatePacket(const char* data, std::int32_t size) {
    if (InboundPacket(data, size).IsBundle()) {
        ValidateBundle(InboundBundle(data, size));
    } else {
        static_cast<void>(InboundMessage(data, size));
    }
}

}  // namespace osc
