// Writes packets built by osc::OutboundPacketStream as "<name> <hex bytes>" lines, for a
// peer's decoder to read back. The values each packet should decode to are written down in
// interop.py, independently of this program.
#include <cstdint>
#include <cstdio>
#include <limits>

#include "osc/OscOutboundPacketStream.h"

namespace {

void Print(const char* name, const osc::OutboundPacketStream& stream) {
    std::printf("%s ", name);
    for (std::size_t i = 0; i < stream.PacketSize(); ++i) {
        std::printf("%02x", static_cast<unsigned char>(stream.PacketStart()[i]));
    }
    std::printf("\n");
}

}  // namespace

int main() {
    using Limits32 = std::numeric_limits<std::int32_t>;
    using LimitsFloat = std::numeric_limits<float>;
    {
        // The sender's packet.
        char buffer[1024];
        osc::OutboundPacketStream s(buffer, sizeof buffer);
        s.BeginImmediateBundle().BeginMessage({"/", 4}).AppendFloat(0.5f).EndMessage().EndBundle();
        Print("sender-packet", s);
    }
    {
        // Two levels of nesting, messages before and after the inner bundle.
        char buffer[1024];
        osc::OutboundPacketStream s(buffer, sizeof buffer);
        s.BeginImmediateBundle()
            .BeginBundle(0x0102030405060708u)
            .BeginMessage({"/a", 0})
            .AppendInt32(5)
            .EndMessage()
            .EndBundle()
            .BeginMessage({"/b", 3})
            .EndMessage()
            .EndBundle();
        Print("nested-two-levels", s);
    }
    {
        // Three levels, several arguments, the extremes of both kinds, every address length
        // from 1 to 8 characters so that every amount of padding occurs.
        char buffer[1024];
        osc::OutboundPacketStream s(buffer, sizeof buffer);
        s.BeginBundle(0xFFFFFFFFFFFFFFFFu)
            .BeginMessage({"/", Limits32::min()})
            .AppendInt32(Limits32::max())
            .AppendInt32(-1)
            .AppendInt32(0)
            .EndMessage()
            .BeginBundle(0x83AA7E8000000000u)
            .BeginMessage({"/ab", -2})
            .AppendFloat(-0.0f)
            .AppendFloat(LimitsFloat::max())
            .AppendFloat(LimitsFloat::denorm_min())
            .AppendFloat(LimitsFloat::infinity())
            .AppendFloat(-LimitsFloat::infinity())
            .AppendFloat(0.1f)
            .EndMessage()
            .BeginBundle(osc::kImmediateTimeTag)
            .BeginMessage({"/abc", 7})
            .AppendFloat(-2.5f)
            .AppendInt32(42)
            .EndMessage()
            .BeginMessage({"/abcd", 0})
            .EndMessage()
            .EndBundle()
            .BeginMessage({"/abcde", 1})
            .EndMessage()
            .EndBundle()
            .BeginMessage({"/abcdef", 0})
            .AppendFloat(1.0f)
            .EndMessage()
            .BeginMessage({"/abcdefg", 9})
            .AppendFloat(LimitsFloat::quiet_NaN())
            .EndMessage()
            .EndBundle();
        Print("nested-three-levels", s);
    }
    {
        char buffer[64];
        osc::OutboundPacketStream s(buffer, sizeof buffer);
        s.BeginBundle(0).EndBundle();
        Print("empty-bundle", s);
    }
    {
        char buffer[64];
        osc::OutboundPacketStream s(buffer, sizeof buffer);
        s.BeginMessage({"/foo", 0}).EndMessage();
        Print("message-without-arguments", s);
    }
    {
        // Twelve tags: the type-tag string takes 16 bytes, and the packet fills its buffer.
        char buffer[80];
        osc::OutboundPacketStream s(buffer, sizeof buffer);
        s.BeginMessage({"/many/arguments", 100});
        for (int i = 1; i <= 11; ++i) {
            if (i % 2 == 0) {
                s.AppendFloat(static_cast<float>(i) / 4);
            } else {
                s.AppendInt32(i * -1000);
            }
        }
        s.EndMessage();
        Print("message-filling-its-buffer", s);
    }
    return 0;
}
