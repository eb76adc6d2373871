#include "osc/OscPacketListener.h"

#include "osc/OscInboundPacket.h"
#include "osc/OscPacketValidation.h"

namespace osc {

void OscPacketListener::OnPacket(const char* data, std::int32_t size,
                                 const IpEndpoint& remoteEndpoint) {
    if (const ValidatedPacket* const packet = TakeValidatedPacket(data, size)) {
        DeliverValidated(*packet, remoteEndpoint);
        return;
    }
    // A size of 0 or less is no bundle: the message view refuses it before reading a byte.
    if (InboundPacket(data, size).IsBundle()) {
        OnBundle(InboundBundle(data, size), remoteEndpoint);
    } else {
        OnLoneMessage(data, size, remoteEndpoint);
    }
}

// Out of line, as the walks below: OnPacket keeps only the tests that choose the path, and
// reaches this one by a jump.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void OscPacketListener::OnLoneMessage(const char* data, std::int32_t size,
                                      const IpEndpoint& remoteEndpoint) {
    OnMessage(InboundMessage(data, size), remoteEndpoint);
}

void OscPacketListener::OnBundle(const InboundBundle& bundle, const IpEndpoint& remoteEndpoint) {
    // The bundle's framing is proved; each element's contents are validated only now, just
    // before their turn, unless the whole packet was: that case is asked once per bundle,
    // not per element, and walked apart, so that the walk below carries no flag. Nesting
    // recurses through the virtual OnBundle, so an override sees every level; each level
    // takes at least 20 bytes of the datagram, which bounds the depth.
    if (bundle.ElementsBegin().ContentsValidated()) {
        OnValidatedBundle(bundle, remoteEndpoint);
        return;
    }
    for (InboundBundleElement element = bundle.ElementsBegin();
         element.Position() != bundle.ElementsEnd(); element = element.Next()) {
        if (element.IsBundle()) {
            OnBundle(InboundBundle(element.Contents(), element.Size()), remoteEndpoint);
        } else {
            OnMessage(InboundMessage(element.Contents(), element.Size(), InboundMessage::Framed{}),
                      remoteEndpoint);
        }
    }
}

// The walk over a bundle validated whole: its views check nothing again. Out of line, so
// that it takes no registers from the walk above.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void OscPacketListener::OnValidatedBundle(const InboundBundle& bundle,
                                          const IpEndpoint& remoteEndpoint) {
    for (InboundBundleElement element = bundle.ElementsBegin();
         element.Position() != bundle.ElementsEnd(); element = element.Next()) {
        if (element.IsBundle()) {
            OnBundle(InboundBundle(element), remoteEndpoint);
        } else {
            OnMessage(InboundMessage(element), remoteEndpoint);
        }
    }
}

void OscPacketListener::OnValidatedPacket(const ValidatedPacket& packet,
                                          const IpEndpoint& remoteEndpoint) {
    struct HandOver {
        const ValidatedPacket*& slot;
        const ValidatedPacket* const before;
        ~HandOver() { slot = before; }
    } handOver{handedOver_, handedOver_};
    handedOver_ = &packet;
    OnPacket(packet.Contents(), packet.Size(), remoteEndpoint);
}

const ValidatedPacket* OscPacketListener::TakeHandedOver(const char* data,
                                                         std::int32_t size) noexcept {
    const ValidatedPacket* const packet = handedOver_;
    if (packet->Contents() != data || packet->Size() != size) {
        return nullptr;
    }
    handedOver_ = nullptr;
    return packet;
}

// Out of line for the same reason.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void OscPacketListener::DeliverValidated(const ValidatedPacket& packet,
                                         const IpEndpoint& remoteEndpoint) {
    if (packet.IsBundle()) {
        OnBundle(packet.Bundle(), remoteEndpoint);
    } else {
        OnMessage(packet.Message(), remoteEndpoint);
    }
}

}  // namespace osc
