#include "programs/KorvanePacketListener.h"

#include "osc/OscArgumentCursor.h"
#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "programs/AddressMap.h"
#include "programs/LineWriter.h"

namespace {

// Written in place of the name of a known id (1 to 4) that map.txt does not give. An OSC
// address always begins with '/', so this cannot be mistaken for one.
constexpr const char* kUnmappedName = "<unmapped>";

const char* NameOf(std::int32_t id) noexcept {
    const char* const name = LookupAddressName(id);
    return name != nullptr ? name : kUnmappedName;
}

}  // namespace

// A datagram that fails validation ends here, with one line, and the run loop goes on with
// the next one: leaving the loop and starting it again would trip its one-run-at-a-time
// assertion and could lose a Ctrl-C. Messages of the datagram delivered before the failure
// keep their lines.
void KorvanePacketListener::OnPacket(const char* data, std::int32_t size,
                                     const IpEndpoint& remoteEndpoint) {
    try {
        osc::OscPacketListener::OnPacket(data, size, remoteEndpoint);
    } catch (const osc::Exception& error) {
        korvane::programs::LineWriter(out_)
            .AppendText("error while parsing packet: ")
            .AppendText(error.what())
            .EndLine();
    }
}

// Both reads come before anything is written, so a message yields its result line or its
// error line, never part of one followed by the other. Each line is assembled whole and
// handed to the stream in one write.
void KorvanePacketListener::OnMessage(const osc::InboundMessage& message, const IpEndpoint&) {
    korvane::programs::LineWriter line(out_);
    try {
        const std::int32_t id = osc::FirstArgumentAsInt32(message);
        if (id <= 0 || id >= 5) {
            line.AppendText("received unknown message: ").AppendInt32(id);
        } else if (id <= 3) {
            line.AppendText("received: ").AppendInt32(id).AppendText(" (denoting ");
            line.AppendText(NameOf(id)).AppendText(")");
        } else {
            osc::ArgumentCursor cursor = message.ArgumentsBegin();
            cursor.Advance();  // past the id
            const float parameter = cursor.GetFloat();
            line.AppendText("received: ").AppendInt32(id).AppendText(" (denoting ");
            line.AppendText(NameOf(id)).AppendText("), parameter: ").AppendFloat(parameter);
        }
    } catch (const osc::Exception& error) {
        line.AppendText("error while parsing message: ");
        line.AppendEscapedText(message.AddressPattern());
        line.AppendText(": ").AppendText(error.what());
    }
    line.EndLine();
}
