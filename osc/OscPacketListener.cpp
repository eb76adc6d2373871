#include "osc/OscPacketListener.h"

#include "osc/OscInboundPacket.h"

namespace osc {

void OscPacketListener::OnPacket(const char* data, std::int32_t size,
                                 const IpEndpoint& remoteEndpoint) {
    // A size of 0 or less is no bundle: the message view refuses it before reading a byte.
    if (InboundPacket(data, size).IsBundle()) {
        OnBundle(InboundBundle(data, size), remoteEndpoint);
    } else {
        OnMessage(InboundMessage(data, size), remoteEndpoint);
    }
}

void OscPacketListener::OnBundle(const InboundBundle& bundle, const IpEndpoint& remoteEndpoint) {
    // The bundle's framing is proved; each element's contents are validated only now, just
    // before their turn. Nesting recurses through the virtual OnBundle, so an override sees
    // every level; each level takes at least 20 bytes of the datagram, which bounds the depth.
    for (InboundBundleElement element = bundle.ElementsBegin();
         element.Position() != bundle.ElementsEnd(); element = element.Next()) {
        if (element.IsBundle()) {
            OnBundle(InboundBundle(element), remoteEndpoint);
        } else {
            OnMessage(InboundMessage(element), remoteEndpoint);
        }
    }
}

}  // namespace osc
