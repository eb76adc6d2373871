#pragma once

#include <cstdint>

#include "ip/IpEndpoint.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscPacketListener.h"

namespace korvane_test {

// Reads what the receiver reads from each message: the id and the float after it. The last
// ones read and the count of messages; it allocates nothing.
class SenderMessageReader : public osc::OscPacketListener {
public:
    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        osc::ArgumentCursor cursor = message.ArgumentsBegin();
        id_ = cursor.GetInt32();
        cursor.Advance();
        value_ = cursor.GetFloat();
        ++messages_;
    }

    std::int32_t id_ = 0;
    float value_ = 0.0f;
    int messages_ = 0;
};

}  // namespace korvane_test
