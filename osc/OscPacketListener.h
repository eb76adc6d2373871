#pragma once

#include <cstdint>

#include "ip/IpEndpoint.h"
#include "ip/PacketListener.h"
#include "osc/Export.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscValidatedMessageListener.h"

namespace osc {

class ValidatedPacket;

// Splits datagrams into messages. Each datagram is taken for a bundle or a message, viewed
// and validated; bundles are walked element by element, nested ones through OnBundle, and
// every message reaches OnMessage in packet order. Elements are validated lazily, just
// before their turn. The views passed on are valid only during the call.
//
// Nothing is caught. A malformed datagram, which anyone on the network can send, throws an
// osc::MalformedBundleException or osc::MalformedMessageException out of OnPacket after
// the messages before the bad element were delivered; in the receive loop that exception
// ends the loop. A listener for untrusted input either catches around its run loop or
// derives from osc::Dispatcher (osc/OscDispatcher.h), which validates each datagram whole
// first and reports a bad one to a hook instead.
//
// An override of OnBundle must call OscPacketListener::OnBundle (or walk the elements
// itself): otherwise the bundle's messages, nested bundles included, are silently dropped.
//
// Messages handed on one at a time by a listener in front (ValidatedMessageListener) go to
// OnMessage.
class KORVANE_OSC_API OscPacketListener : public PacketListener, public ValidatedMessageListener {
public:
    ~OscPacketListener() override = default;

    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint) override;

    // Called for the top-level bundle and every nested one, outermost first.
    virtual void OnBundle(const InboundBundle& bundle, const IpEndpoint& remoteEndpoint);

    virtual void OnMessage(const InboundMessage& message, const IpEndpoint& remoteEndpoint) = 0;

    void OnValidatedMessage(const InboundMessage& message,
                            const IpEndpoint& remoteEndpoint) override {
        OnMessage(message, remoteEndpoint);
    }

    // Hands a datagram that a listener in front has validated whole to OnPacket, as any
    // datagram, and OnPacket of this class (or of osc::Dispatcher) then delivers it without
    // checking it again: an override of OnPacket still sees the call, and the very bytes it
    // passes on are not validated twice.
    void OnValidatedPacket(const ValidatedPacket& packet, const IpEndpoint& remoteEndpoint);

protected:
    // For OnPacket: the packet that OnValidatedPacket handed over, when data and size are
    // its bytes, taken so that no other call uses it; else null.
    // Inline: every datagram asks, and nearly always nothing was handed over.
    const ValidatedPacket* TakeValidatedPacket(const char* data, std::int32_t size) noexcept {
        return handedOver_ == nullptr ? nullptr : TakeHandedOver(data, size);
    }

    // The messages of a validated packet, through OnBundle and OnMessage.
    void DeliverValidated(const ValidatedPacket& packet, const IpEndpoint& remoteEndpoint);

private:
    const ValidatedPacket* TakeHandedOver(const char* data, std::int32_t size) noexcept;
    void OnLoneMessage(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint);
    void OnValidatedBundle(const InboundBundle& bundle, const IpEndpoint& remoteEndpoint);

    const ValidatedPacket* handedOver_ = nullptr;  // during OnValidatedPacket, until taken
};

}  // namespace osc
