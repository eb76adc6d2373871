#pragma once

#include <string>
#include <vector>

#include "ip/IpEndpoint.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscPacketListener.h"
#include "osc/OscWireFormat.h"

namespace korvane_test {

// Records every call of the codec's listener as one line: "bundle <time tag>", or
// "message <address>" followed by " i:<value>" or " f:<value>" for each argument (" ?" for
// any other tag), with the endpoint each call was handed, in call order.
class RecordingOscListener : public osc::OscPacketListener {
public:
    void OnBundle(const osc::InboundBundle& bundle, const IpEndpoint& remoteEndpoint) override {
        calls.push_back("bundle " + std::to_string(osc::ReadBigEndian64(bundle.TimeTagPosition())));
        endpoints.push_back(&remoteEndpoint);
        osc::OscPacketListener::OnBundle(bundle, remoteEndpoint);
    }

    void OnMessage(const osc::InboundMessage& message, const IpEndpoint& remoteEndpoint) override {
        std::string call = std::string("message ") + message.AddressPattern();
        osc::ArgumentCursor cursor = message.ArgumentsBegin();
        for (int i = 0; i < message.ArgumentCount(); ++i, cursor.Advance()) {
            switch (*cursor.TagPosition()) {
                case 'i':
                    call += " i:" + std::to_string(cursor.GetInt32());
                    break;
                case 'f':
                    call += " f:" + std::to_string(cursor.GetFloat());
                    break;
                default:
                    call += " ?";
            }
        }
        calls.push_back(call);
        endpoints.push_back(&remoteEndpoint);
    }

    std::vector<std::string> calls;
    std::vector<const IpEndpoint*> endpoints;
};

}  // namespace korvane_test
