#pragma once

#include <cstdint>

#include "ip/IpEndpoint.h"
#include "ip/PacketListener.h"
#include "osc/Export.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscInboundMessage.h"

namespace osc {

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
class KORVANE_OSC_API OscPacketListener : public PacketListener {
public:
    ~OscPacketListener() override = default;

    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint) override;

    // Called for the top-level bundle and every nested one, outermost first.
    virtual void OnBundle(const InboundBundle& bundle, const IpEndpoint& remoteEndpoint);

    virtual void OnMessage(const InboundMessage& message, const IpEndpoint& remoteEndpoint) = 0;
};

}  // namespace osc
