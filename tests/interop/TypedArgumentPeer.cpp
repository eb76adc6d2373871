// Our side of the typed-argument interoperability cases (typed_arguments.py).
//
//   interop_typed_peer write   packets built by osc::OutboundPacketStream, one argument
//                              kind or a mix per packet, as "<name> <hex bytes>" lines
//   interop_typed_peer read    hex packets on stdin, one a line -> one JSON line each: the
//                              messages in packet order, every argument read by its typed
//                              read (an array as ["[", [its elements]]), or {"error": text}
//                              when the packet is refused
//
// In the JSON, int32, int64, char, RGBA and time tag arguments are integers, floats and
// doubles the integer of their bit pattern, strings, symbols and blobs the hex of their
// bytes, MIDI a list of four integers, T and F true and false, N null and I "infinitum".
// The values each written packet must decode to are written down in typed_arguments.py,
// independently of this program.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>

#include "osc/OscArgumentCursor.h"
#include "osc/OscException.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscWireFormat.h"

namespace {

// The cast matters where char is signed: a byte of 0x80 would otherwise be widened to a negative
// int and print as ffffff80.
void Print(const char* name, const osc::OutboundPacketStream& stream) {
    std::printf("%s ", name);
    for (std::size_t i = 0; i < stream.PacketSize(); ++i) {
        std::printf("%02x", static_cast<unsigned char>(stream.PacketStart()[i]));
    }
    std::printf("\n");
}

// Every kind liblo carries, with values from the middle of their ranges.
void AppendLibloKinds(osc::OutboundPacketStream& s) {
    // Three bytes, so the blob needs one byte of padding, and they include a zero and a byte above
    // 0x7F.
    const unsigned char blob[3] = {0x00, 0xFF, 0x7F};
    // The 64-bit integer does not fit in 32 bits, and -1/3 has no exact binary form, so a peer
    // that narrows either value shows a difference.
    s.AppendInt32(-42)
        .AppendFloat(0.75f)
        .AppendString("text")
        .AppendBlob(blob, sizeof blob)
        .AppendInt64(-5000000000)
        .AppendTimeTag(0xE8A1B2C380000000u)
        .AppendDouble(-1.0 / 3.0)
        .AppendSymbol("sym")
        .AppendChar('Z')
        .AppendMidiMessage(0x00, 0x90, 0x3C, 0x7F)
        .AppendBool(true)
        .AppendBool(false)
        .AppendNil()
        .AppendInfinitum();
}

int Write() {
    using Limits64 = std::numeric_limits<std::int64_t>;
    using LimitsDouble = std::numeric_limits<double>;
    char buffer[1024];
    osc::OutboundPacketStream s(buffer, sizeof buffer);
    const unsigned char blob[5] = {0x01, 0x02, 0x03, 0x04, 0x05};

    s.BeginMessage("/strings").AppendString("").AppendString("abc").AppendString("abcd");
    s.AppendString("caf\xC3\xA9").AppendSymbol("sym").AppendSymbol("").EndMessage();
    Print("strings", s);

    s.Clear().BeginMessage("/blobs");
    for (std::size_t size = 0; size <= 5; ++size) {
        s.AppendBlob(blob, size);
    }
    s.EndMessage();
    Print("blobs", s);

    s.Clear()
        .BeginMessage("/integers")
        .AppendInt64(Limits64::min())
        .AppendInt64(Limits64::max())
        .AppendInt64(-1)
        .AppendInt64(0x0102030405060708)
        .EndMessage();
    Print("integers", s);

    s.Clear()
        .BeginMessage("/doubles")
        .AppendDouble(LimitsDouble::quiet_NaN())
        .AppendDouble(LimitsDouble::infinity())
        .AppendDouble(-LimitsDouble::infinity())
        .AppendDouble(-0.0)
        .AppendDouble(LimitsDouble::max())
        .AppendDouble(LimitsDouble::denorm_min())
        .AppendDouble(0.1)
        .EndMessage();
    Print("doubles", s);

    s.Clear()
        .BeginMessage("/times")
        .AppendTimeTag(osc::kImmediateTimeTag)
        .AppendTimeTag(0x83AA7E8080000000u)
        .AppendTimeTag(0xFFFFFFFFFFFFFFFFu)
        .EndMessage();
    Print("times", s);

    s.Clear()
        .BeginMessage("/chars")
        .AppendChar('A')
        .AppendChar(' ')
        .AppendChar('~')
        .AppendChar('\x7F')
        .AppendChar('\xFF')
        .EndMessage();
    Print("chars", s);

    s.Clear()
        .BeginMessage("/midi-and-flags")
        .AppendMidiMessage(0xFF, 0xB0, 0x07, 0x00)
        .AppendBool(true)
        .AppendBool(false)
        .AppendNil()
        .AppendInfinitum()
        .AppendMidiMessage(1, 2, 3, 4)
        .EndMessage();
    Print("midi-and-flags", s);

    s.Clear().BeginMessage("/rgba").AppendRgbaColor(0x11223344u).AppendRgbaColor(0xFF0000FFu);
    s.EndMessage();
    Print("rgba", s);

    s.Clear().BeginMessage("/liblo-kinds");
    AppendLibloKinds(s);
    s.EndMessage();
    Print("liblo-kinds", s);

    // Arrays side by side and empty, among other arguments: osc.js reads one level of them.
    s.Clear().BeginMessage("/arrays").AppendInt32(1);
    s.BeginArray().AppendFloat(0.5f).AppendString("in").EndArray();
    s.BeginArray().EndArray();
    s.BeginArray().AppendInt64(9).AppendBool(true).EndArray();
    s.AppendString("after").EndMessage();
    Print("arrays", s);

    s.Clear().BeginImmediateBundle().BeginMessage("/in/a/bundle");
    AppendLibloKinds(s);
    s.EndMessage().BeginMessage("/second").AppendString("after").EndMessage().EndBundle();
    Print("every-kind-in-a-bundle", s);
    return 0;
}

// Two lower-case digits a byte, high half first: 0xA9 gives "a9". The conversion to unsigned char
// keeps both table indexes within 0 to 15 even where char is signed.
std::string Hex(const char* data, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char byte = static_cast<unsigned char>(data[i]);
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";  // only hex digits and fixed texts: nothing to escape
}

// Picks the typed read from the tag and returns a JSON pair, for example ["i",5]. Keeping the tag
// beside the value lets the peer distinguish kinds that look alike in JSON, such as int32 and
// int64.
std::string Argument(const osc::ArgumentCursor& a) {
    const char tag = a.TypeTag();
    std::string value;
    switch (tag) {
        case 'i':
            value = std::to_string(a.GetInt32());
            break;
        case 'f':
            // Bits rather than decimal text, because JSON has no NaN or infinity and
            // std::to_string would round. 0.75f is written as 1061158912, which is 0x3F400000.
            value = std::to_string(osc::FloatToBits(a.GetFloat()));
            break;
        case 's':
        case 'S': {
            // Strings and symbols have separate reads but give the same hex form; the tag in the
            // result keeps them apart.
            const std::string_view text = tag == 's' ? a.GetString() : a.GetSymbol();
            value = Quoted(Hex(text.data(), text.size()));
            break;
        }
        case 'b': {
            const osc::Blob blob = a.GetBlob();
            // Goes by the blob's size, so zero bytes inside it are kept.
            value = Quoted(Hex(blob.data, blob.size));
            break;
        }
        case 'h':
            value = std::to_string(a.GetInt64());
            break;
        case 't':
            value = std::to_string(a.GetTimeTag());
            break;
        case 'd':
            value = std::to_string(osc::DoubleToBits(a.GetDouble()));
            break;
        case 'c':
            // Through unsigned char, so that the byte 0xFF is written as 255 and not as -1 where
            // char is signed.
            value = std::to_string(static_cast<unsigned char>(a.GetChar()));
            break;
        case 'r':
            value = std::to_string(a.GetRgbaColor());
            break;
        case 'm': {
            const osc::MidiMessage m = a.GetMidiMessage();
            value = "[" + std::to_string(m.port) + "," + std::to_string(m.status) + "," +
                    std::to_string(m.data1) + "," + std::to_string(m.data2) + "]";
            break;
        }
        case 'T':
        case 'F':
            // One read serves both tags, so the word written comes from GetBool and not from the
            // tag itself; a disagreement would show in the output.
            value = a.GetBool() ? "true" : "false";
            break;
        case 'N':
            // The cursor's own answer is written, so a wrong one appears as text the peer does not
            // expect.
            value = a.IsNil() ? "null" : "\"not nil\"";
            break;
        case 'I':
            value = a.IsInfinitum() ? "\"infinitum\"" : "\"not infinitum\"";
            break;
        default:
            // A tag without a case still yields valid JSON and stays visible to the peer.
            value = "\"unread\"";
    }
    return "[\"" + std::string(1, tag) + "\"," + value + "]";
}

// The arguments of a range, an array as ["[", [its elements]]: read as a sub-range, then
// passed whole.
std::string Arguments(const osc::ArgumentRange& range) {
    const char* const end = range.end()->TagPosition();
    std::string out;
    for (osc::ArgumentCursor a = *range.begin(); a.TagPosition() != end; a.Skip()) {
        out += out.empty() ? "" : ",";
        out += a.TypeTag() == '[' ? "[\"[\",[" + Arguments(a.GetArray()) + "]]" : Argument(a);
    }
    return out;
}

void Messages(const char* data, std::int32_t size, std::string& out) {
    const osc::InboundPacket packet(data, size);
    if (packet.IsBundle()) {
        const osc::InboundBundle bundle(packet);
        for (auto e = bundle.ElementsBegin(); e.Position() != bundle.ElementsEnd(); e = e.Next()) {
            Messages(e.Contents(), e.Size(), out);
        }
        return;
    }
    const osc::InboundMessage message(packet);
    if (!out.empty()) {
        out += ",";
    }
    out +=
        "{\"address\":" +
        Quoted(Hex(message.AddressPattern(), std::string_view(message.AddressPattern()).size())) +
        ",\"args\":[" + Arguments(message.Arguments()) + "]}";
}

// Answers each non-empty input line with one JSON line in the same order. A packet refused with
// osc::Exception gets an error line and the loop goes on to the next.
int Read() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) {
            continue;
        }
        std::string bytes;
        // Two digits make one byte: "2f61" becomes 0x2F, 0x61.
        for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
            bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        }
        // New for every packet, and printed only after Messages returns, so what a refused packet
        // had already added is dropped.
        std::string messages;
        try {
            Messages(bytes.data(), static_cast<std::int32_t>(bytes.size()), messages);
            std::printf("{\"messages\":[%s]}\n", messages.c_str());
        } catch (const osc::Exception& e) {
            std::printf("{\"error\":\"%s\"}\n", e.what());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Any other number of arguments gives an empty command, which matches neither mode and ends in
    // the usage text with status 2.
    const std::string command = argc == 2 ? argv[1] : "";
    if (command == "write") {
        return Write();
    }
    if (command == "read") {
        return Read();
    }
    std::fprintf(stderr, "usage: interop_typed_peer write | read\n");
    return 2;
}
