#pragma once

#include <cstdint>
#include <ostream>

#include "osc/OscPacketListener.h"

// The receiver's listener: one line per message to its output stream (standard output in
// the program), the id resolved through the address map. Each line reaches the stream in
// one unformatted write, whatever the stream's flags and locale, and is never flushed.
class KorvanePacketListener : public osc::OscPacketListener {
public:
    explicit KorvanePacketListener(std::ostream& out) noexcept : out_(out) {}

    // Dispatches through the base; a datagram that fails validation yields one line
    // "error while parsing packet: <text>" and the loop goes on.
    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint) override;

    void OnMessage(const osc::InboundMessage& message, const IpEndpoint& remoteEndpoint) override;

private:
    std::ostream& out_;
};
