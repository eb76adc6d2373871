// Uses the codec alone: links korvane_osc::osc and nothing of the transport but its
// header-only endpoint and listener interface. Builds a nested bundle into a stack buffer,
// dispatches it through a listener, then dispatches a malformed datagram and catches the
// codec's error by its type. Exits 0 when everything came back as it was written.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ip/IpEndpoint.h"
#include "osc/OscException.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketListener.h"

namespace {

// Counts bundles and adds up the int32 and float of every message.
class SumListener : public osc::OscPacketListener {
public:
    void OnBundle(const osc::InboundBundle& bundle, const IpEndpoint& from) override {
        ++bundles_;
        osc::OscPacketListener::OnBundle(bundle, from);
    }

    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        osc::ArgumentCursor argument = message.ArgumentsBegin();
        intSum_ += argument.GetInt32();
        argument.Advance();
        floatSum_ += argument.GetFloat();
        ++messages_;
    }

    int bundles_ = 0;
    int messages_ = 0;
    std::int32_t intSum_ = 0;
    float floatSum_ = 0.0f;
};

}  // namespace

int main() {
    char buffer[256];
    osc::OutboundPacketStream stream(buffer, sizeof buffer);
    stream.BeginImmediateBundle()
        .BeginMessage({"/a", 0})
        .AppendInt32(1)
        .AppendFloat(0.25f)
        .EndMessage()
        .BeginBundle(7)
        .BeginMessage({"/b", 0})
        .AppendInt32(2)
        .AppendFloat(0.5f)
        .EndMessage()
        .EndBundle()
        .EndBundle();

    SumListener listener;
    const IpEndpoint from(0x7F000001u, 9000);
    listener.OnPacket(stream.PacketStart(), static_cast<std::int32_t>(stream.PacketSize()), from);
    std::printf("bundles %d, messages %d, int sum %d, float sum %g\n", listener.bundles_,
                listener.messages_, listener.intSum_, listener.floatSum_);

    // A message of 5 bytes: validation inside the library throws, and the type must still
    // match here, across a shared library's boundary.
    char malformed[8];
    std::memcpy(malformed, "/bad", 5);
    const char* caught = "nothing";
    try {
        listener.OnPacket(malformed, 5, from);
    } catch (const osc::MalformedMessageException& e) {
        caught = e.what();
    }
    std::printf("malformed datagram: %s\n", caught);

    const bool ok = listener.bundles_ == 2 && listener.messages_ == 2 && listener.intSum_ == 3 &&
                    listener.floatSum_ == 0.75f &&
                    std::strcmp(caught, "message size must be multiple of four") == 0;
    std::printf("%s\n", ok ? "codec consumer: ok" : "codec consumer: FAILED");
    return ok ? 0 : 1;
}
