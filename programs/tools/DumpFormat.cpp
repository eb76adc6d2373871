#include "programs/tools/DumpFormat.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "osc/OscArgumentCursor.h"
#include "programs/tools/ToolText.h"

namespace korvane::tools {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Longer than any number written here: a double's shortest form is at most 24 characters.
constexpr std::size_t kNumberRoom = 32;

void AppendLiteral(OutputBuffer& out, std::string_view text) {
    out.Append(text.data(), text.size());
}

enum class Escape { kNone, kBackslash, kHex };

// How each ASCII byte is written depends on where it goes; bytes below 0x20 and 0x7F are
// always \xNN. In the address a space is too, so that the address ends at the line's first
// space; in quotes the quote and the backslash are preceded by a backslash instead.
constexpr bool IsControl(unsigned char byte) noexcept {
    return byte < 0x20 || byte == 0x7F;
}

Escape AddressEscape(unsigned char byte) noexcept {
    return IsControl(byte) || byte == '\\' || byte == ' ' ? Escape::kHex : Escape::kNone;
}

// The double quote would end the text early, so it gets a backslash in front: a"b is written as
// "a\"b".
Escape StringEscape(unsigned char byte) noexcept {
    return IsControl(byte)               ? Escape::kHex
           : byte == '"' || byte == '\\' ? Escape::kBackslash
                                         : Escape::kNone;
}

Escape CharEscape(unsigned char byte) noexcept {
    return IsControl(byte)                ? Escape::kHex
           : byte == '\'' || byte == '\\' ? Escape::kBackslash
                                          : Escape::kNone;
}

void AppendHexEscape(OutputBuffer& out, unsigned char byte) {
    char* const escaped = out.Reserve(4);
    escaped[0] = '\\';
    escaped[1] = 'x';
    escaped[2] = kUpperHex[byte >> 4];
    escaped[3] = kUpperHex[byte & 0xF];
    out.Commit(4);
}

// Copies text with the escapes that Classify chooses for ASCII bytes; above ASCII, each byte
// that ShownUtf8Length refuses is \xNN and the rest goes unchanged. Runs of plain bytes go
// out in one piece. (A template, so that the test of each ASCII byte is inlined.)
template <Escape (*Classify)(unsigned char)>
void AppendEscaped(OutputBuffer& out, std::string_view text) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = begin + text.size();
    const auto* run = begin;
    for (const unsigned char* p = begin; p != end;) {
        const unsigned char byte = *p;
        Escape escape = Escape::kHex;
        if (byte < 0x80) {
            escape = Classify(byte);
            if (escape == Escape::kNone) {
                ++p;
                continue;
            }
        } else if (const std::size_t shown = ShownUtf8Length(p, end); shown != 0) {
            p += shown;
            continue;
        }
        out.Append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (escape == Escape::kHex) {
            AppendHexEscape(out, byte);
        } else {
            const char escaped[2] = {'\\', static_cast<char>(byte)};
            out.Append(escaped, 2);
        }
        ++p;
        run = p;
    }
    out.Append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
}

template <typename Number>
void AppendNumber(OutputBuffer& out, Number value) {
    char* const room = out.Reserve(kNumberRoom);
    const std::to_chars_result result = std::to_chars(room, room + kNumberRoom, value);
    out.Commit(static_cast<std::size_t>(result.ptr - room));
}

// The value keeps its own type down to to_chars, which writes the shortest text that reads back as
// the same number. A float 0.1f therefore gives 0.1, where widening it to double first would give
// 0.10000000149011612.
template <typename Real>
void AppendReal(OutputBuffer& out, Real value) {
    if (std::isnan(value)) {
        AppendLiteral(out, "nan");  // whatever its sign and payload
    } else {
        AppendNumber(out, value);  // also "inf" and "-inf"
    }
}

// "0x" and the bytes in lower-case hex, in pieces that fit the buffer.
void AppendHexBytes(OutputBuffer& out, const char* data, std::size_t size) {
    AppendLiteral(out, "0x");
    // Each byte becomes two characters, so half the capacity is the most one Reserve can hold.
    // Were the capacity 4096, a blob of 5000 bytes would go out as 2048, 2048 and 904. The
    // capacity must be at least 2, or the loop would not advance. An empty blob gives just "0x".
    const std::size_t chunk = out.Capacity() / 2;
    while (size > 0) {
        const std::size_t part = size < chunk ? size : chunk;
        char* const room = out.Reserve(2 * part);
        for (std::size_t i = 0; i < part; ++i) {
            const unsigned char byte = static_cast<unsigned char>(data[i]);
            room[2 * i] = kLowerHex[byte >> 4];
            room[2 * i + 1] = kLowerHex[byte & 0xF];
        }
        out.Commit(2 * part);
        data += part;
        size -= part;
    }
}

void AppendHex32(OutputBuffer& out, std::uint32_t value) {
    char* const room = out.Reserve(8);
    for (int i = 0; i < 8; ++i) {
        // The shift binds tighter than the mask, so the digits come from the top down, by shifts
        // of 28, 24 and so on to 0. Leading zeros are kept: 1 gives 00000001.
        room[i] = kLowerHex[value >> (28 - 4 * i) & 0xF];
    }
    out.Commit(8);
}

void AppendValue(OutputBuffer& out, const osc::ArgumentCursor& argument) {
    switch (argument.TypeTag()) {
        case 'i':
            AppendNumber(out, argument.GetInt32());
            break;
        case 'h':
            AppendNumber(out, argument.GetInt64());
            break;
        case 'f':
            AppendReal(out, argument.GetFloat());
            break;
        case 'd':
            AppendReal(out, argument.GetDouble());
            break;
        case 's':
        case 'S': {
            const std::string_view text =
                argument.TypeTag() == 's' ? argument.GetString() : argument.GetSymbol();
            out.Append('"');
            AppendEscaped<StringEscape>(out, text);
            out.Append('"');
            break;
        }
        case 'c': {
            const char c = argument.GetChar();
            out.Append('\'');
            AppendEscaped<CharEscape>(out, std::string_view(&c, 1));
            out.Append('\'');
            break;
        }
        case 'b': {
            const osc::Blob blob = argument.GetBlob();
            AppendHexBytes(out, blob.data, blob.size);
            break;
        }
        case 'm':
        case 'r': {
            // Both are four bytes in wire order.
            AppendLiteral(out, "0x");
            AppendHex32(out, osc::ReadBigEndian32(argument.ArgumentPosition()));
            break;
        }
        case 't':
            AppendTimeTagText(out, argument.GetTimeTag());
            break;
        case 'T':
            AppendLiteral(out, "true");
            break;
        case 'F':
            AppendLiteral(out, "false");
            break;
        case 'N':
            AppendLiteral(out, "nil");
            break;
        case 'I':
            AppendLiteral(out, "infinitum");
            break;
        default:
            break;  // validation admits no other tag
    }
}

}  // namespace

void AppendTimeTagText(OutputBuffer& out, osc::TimeTag tag) {
    AppendHex32(out, static_cast<std::uint32_t>(tag >> 32));
    out.Append('.');
    AppendHex32(out, static_cast<std::uint32_t>(tag));
}

void AppendMessageLine(const osc::InboundMessage& message, OutputBuffer& out) {
    AppendEscaped<AddressEscape>(out, message.AddressPattern());
    if (message.ArgumentCount() > 0) {
        out.Append(' ');
        out.Append(message.ArgumentsBegin().TagPosition(),
                   static_cast<std::size_t>(message.ArgumentCount()));
        // Values one space apart, arrays as their elements between brackets with no space
        // inside them: [1 "x"], [] and [[1] []].
        char previous = '\0';
        for (const osc::ArgumentCursor& argument : message.Arguments()) {
            const char tag = argument.TypeTag();
            if (tag != ']' && previous != '[') {
                out.Append(' ');
            }
            if (tag == '[' || tag == ']') {
                out.Append(tag);
            } else {
                AppendValue(out, argument);
            }
            previous = tag;
        }
    }
    out.Append('\n');
}

}  // namespace korvane::tools
