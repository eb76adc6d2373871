#pragma once

#include "ip/IpEndpoint.h"
#include "osc/Export.h"
#include "osc/OscInboundMessage.h"

namespace osc {

// Takes one message at a time out of datagrams that were validated whole, with the endpoint
// each came from. A listener in front that holds messages back and hands them on later, the
// scheduling listener (osc/OscSchedulingListener.h), calls this instead of making the
// datagram over. osc::OscPacketListener implements it by passing the message to OnMessage,
// osc::Dispatcher by dispatching it (Dispatcher::DispatchMessage); any listener may
// implement it in its own way.
//
// The messages handed on together (those of the held bundles due at one moment, or the due
// part of an arriving bundle) form one delivery, between BeginDelivery and EndDelivery,
// which a DeliveryScope calls. The dispatcher gives a delivery one step budget, as it gives
// each datagram one. Deliveries nest: one begun while another is open is part of it.
class KORVANE_OSC_API ValidatedMessageListener {
public:
    virtual ~ValidatedMessageListener() = default;

    // The message and the views made from it are valid only during the call.
    virtual void OnValidatedMessage(const InboundMessage& message,
                                    const IpEndpoint& remoteEndpoint) = 0;

    // By default a delivery means nothing.
    virtual void BeginDelivery() noexcept {}
    virtual void EndDelivery() noexcept {}

    // One delivery to the listener for as long as it lives.
    class DeliveryScope {
    public:
        explicit DeliveryScope(ValidatedMessageListener& listener) noexcept : listener_(listener) {
            listener_.BeginDelivery();
        }
        ~DeliveryScope() { listener_.EndDelivery(); }
        DeliveryScope(const DeliveryScope&) = delete;
        DeliveryScope& operator=(const DeliveryScope&) = delete;

    private:
        ValidatedMessageListener& listener_;
    };
};

}  // namespace osc
