#include "programs/KorvanePacketListener.h"

#include "osc/OscArgumentCursor.h"
#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "programs/AddressMap.h"

namespace {

// Written in place of the name of a known id (1 to 4) that map.txt does not give. An OSC
// address always begins with '/', so this cannot be mistaken for one. Never a null pointer:
// streaming one is undefined and with libstdc++ sets badbit, which loses every later line.
constexpr const char* kUnmappedName = "<unmapped>";

const char* NameOf(std::int32_t id) noexcept {
    const char* const name = LookupAddressName(id);
    return name != nullptr ? name : kUnmappedName;
}

// Writes an address pattern that came from the network. Its bytes are arbitrary: a line
// feed in it would forge further output lines and an escape byte would reach the terminal,
// so control characters (below 0x20, and 0x7F) are written as \xNN, and so is the backslash,
// so that an escape cannot be told apart from the same text sent literally. Every other
// byte, an ordinary address whole, goes out unchanged.
void WriteReceivedText(std::ostream& out, const char* text) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    const char* run = text;
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte != 0x7F && byte != '\\') {
            continue;
        }
        out.write(run, p - run);
        const char escaped[4] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
        out.write(escaped, sizeof escaped);
        run = p + 1;
    }
    out << run;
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
        out_ << "error while parsing packet: " << error.what() << "\n";
    }
}

// Both reads come before anything is written, so a message yields its result line or its
// error line, never part of one followed by the other.
void KorvanePacketListener::OnMessage(const osc::InboundMessage& message, const IpEndpoint&) {
    try {
        const std::int32_t id = osc::FirstArgumentAsInt32(message);
        if (id <= 0 || id >= 5) {
            out_ << "received unknown message: " << id << "\n";
        } else if (id <= 3) {
            out_ << "received: " << id << " (denoting " << NameOf(id) << ")\n";
        } else {
            osc::ArgumentCursor cursor = message.ArgumentsBegin();
            cursor.Advance();  // past the id
            const float parameter = cursor.GetFloat();
            out_ << "received: " << id << " (denoting " << NameOf(id)
                 << "), parameter: " << parameter << "\n";
        }
    } catch (const osc::Exception& error) {
        out_ << "error while parsing message: ";
        WriteReceivedText(out_, message.AddressPattern());
        out_ << ": " << error.what() << "\n";
    }
}
