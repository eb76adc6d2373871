// Builds a bundle into a stack buffer, hands it to a packet listener as if it had just been
// received, and checks what comes out. Exits 0 when every value came back.
#include <cstdint>
#include <cstdio>

#include "ip/HostLookup.h"
#include "ip/IpEndpoint.h"
#include "osc/OscException.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketListener.h"

namespace {

// Reads messages that carry an int32 id and a float, the way the receiver does.
class CutoffListener : public osc::OscPacketListener {
public:
    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        try {
            osc::ArgumentCursor argument = message.ArgumentsBegin();
            const std::int32_t id = argument.GetInt32();
            argument.Advance();
            const float cutoff = argument.GetFloat();
            std::printf("%s: id %d, cutoff %g\n", message.AddressPattern(), id, cutoff);
            matches_ += (id == 4 && cutoff == 0.5f) ? 1 : 0;
        } catch (const osc::Exception& e) {
            std::printf("%s: %s\n", message.AddressPattern(), e.what());
        }
    }

    int Matches() const { return matches_; }

private:
    int matches_ = 0;
};

}  // namespace

int main() {
    char buffer[256];  // the packet is written here; the stream allocates nothing
    osc::OutboundPacketStream stream(buffer, sizeof buffer);
    stream.BeginImmediateBundle()
        .BeginMessage({"/", 4})  // address "/", id 4 as the first argument
        .AppendFloat(0.5f)
        .EndMessage()
        .EndBundle();

    // Validated once, then read in place: the views point into buffer.
    CutoffListener listener;
    const IpEndpoint from(LookupHostAddress("127.0.0.1"), 9000);
    listener.OnPacket(stream.PacketStart(), static_cast<std::int32_t>(stream.PacketSize()), from);

    const bool ok =
        stream.PacketSize() == 36 && listener.Matches() == 1 && from.address == 0x7F000001u;
    std::printf("%s\n", ok ? "consumer: ok" : "consumer: FAILED");
    return ok ? 0 : 1;
}
