/*
 * Prints nodes of a remote OSCQuery tree as text lines, reads the options of the query commands
 * and builds the message that sets a node's value. For printing, a node's value is first encoded
 * as an OSC message and then run through the dump formatter, so that values look as they do in a
 * dump; the node's attributes follow as text. For setting, the node's TYPE decides how the given
 * words are matched to type tags before the packet is built.
 */
#include "programs/tools/QueryFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscTimeTag.h"
#include "programs/tools/DumpFormat.h"
#include "programs/tools/OptionReader.h"
#include "programs/tools/TextParsing.h"
#include "programs/tools/ToolText.h"

namespace korvane::tools {

namespace {

using oscquery::RemoteNode;
using oscquery::TreeRange;
using oscquery::TreeValue;

// The largest message a value line is made from: a tree's values are small.
constexpr std::size_t kLineMessageBytes = 65536;

void Append(OutputBuffer& out, std::string_view text) {
    out.Append(text.data(), text.size());
}

void AppendNumber(OutputBuffer& out, const TreeValue& value) {
    // 32 characters hold any 64-bit integer and the shortest round-trip form of a double, which
    // takes at most 24, so the conversion cannot run out of room.
    char text[32];
    std::to_chars_result result{};
    switch (value.kind) {
        case TreeValue::Kind::kInteger:
            result = std::to_chars(text, text + sizeof text, value.integer);
            break;
        case TreeValue::Kind::kUnsigned:
            result = std::to_chars(text, text + sizeof text, value.unsignedValue);
            break;
        default:
            result = std::to_chars(text, text + sizeof text, value.real);
            break;
    }
    out.Append(text, static_cast<std::size_t>(result.ptr - text));
}

void AppendRangeValue(OutputBuffer& out, const TreeValue& value) {
    switch (value.kind) {
        case TreeValue::Kind::kString:
            Append(out, QuotedText(value.text));
            break;
        case TreeValue::Kind::kBool:
            Append(out, value.boolean ? "true" : "false");
            break;
        case TreeValue::Kind::kNull:
            Append(out, "null");
            break;
        case TreeValue::Kind::kArray:
            Append(out, "[...]");  // RangeFrom refuses these; kept total
            break;
        default:
            AppendNumber(out, value);
            break;
    }
}

// Writes a range in a compact form: a minimum of 0 and a maximum of 1 give "0..1", a minimum alone
// "0..", and the values 1 and 2 "{1,2}". Limits and values together are joined without a space,
// and a range with neither is "-". An array nests its items in brackets, as in "[0..1 -]".
void AppendRange(OutputBuffer& out, const TreeRange& range) {
    if (range.isArray) {
        out.Append('[');
        for (std::size_t i = 0; i < range.items.size(); ++i) {
            if (i != 0) {
                out.Append(' ');
            }
            AppendRange(out, range.items[i]);
        }
        out.Append(']');
        return;
    }
    if (!range.min && !range.max && range.vals.empty()) {
        out.Append('-');
        return;
    }
    if (range.min || range.max) {
        if (range.min) {
            AppendRangeValue(out, *range.min);
        }
        Append(out, "..");
        if (range.max) {
            AppendRangeValue(out, *range.max);
        }
    }
    if (!range.vals.empty()) {
        out.Append('{');
        for (std::size_t i = 0; i < range.vals.size(); ++i) {
            if (i != 0) {
                out.Append(',');
            }
            AppendRangeValue(out, range.vals[i]);
        }
        out.Append('}');
    }
}

// The dump line of a message to the node's address without its line end: the address
// escaped as korvane-dump escapes it, and the values when message holds them.
void AppendDumpedWithoutEnd(OutputBuffer& out, const char* packet, std::size_t size) {
    const osc::InboundMessage message(packet, static_cast<std::int32_t>(size));
    // A line is short; written into a buffer of its own first, so that its end can go.
    std::string line;
    // The lambda captures nothing, so it converts to the plain function pointer Writer needs; the
    // string travels as the context. A line longer than 1024 bytes arrives in several pieces,
    // which append joins.
    OutputBuffer held(
        [](void* context, const char* data, std::size_t length) {
            static_cast<std::string*>(context)->append(data, length);
        },
        &line, 1024);
    AppendMessageLine(message, held);
    // Until this flush the end of the line is still in held, and line would be incomplete.
    held.Flush();
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    Append(out, line);
}

const char* AccessText(int access) noexcept {
    static const char* const kTexts[] = {"none", "r", "w", "rw"};
    // The mask keeps the index inside the table whatever number the tree gave: 3 is "rw", and 4
    // wraps to "none".
    return kTexts[access & 3];
}

void AppendNodeLine(const RemoteNode& node, OutputBuffer& out) {
    // Room for the address alone whatever its length.
    std::string packet(kLineMessageBytes + node.fullPath.size(), '\0');
    std::size_t size = 0;
    const oscquery::ClientError valued =
        oscquery::WriteNodeValueMessage(node, packet.data(), packet.size(), size);
    bool mismatch = false;
    // When the value cannot be encoded, the packet is written afresh from the start of the buffer,
    // and size is replaced with that of the message without arguments.
    if (valued) {
        // The address alone; the TYPE follows as text.
        osc::OutboundPacketStream stream(packet.data(), packet.size());
        stream.BeginMessage(node.fullPath.c_str()).EndMessage();
        size = stream.PacketSize();
        // Having no value is ordinary for a node; any other error means that the value could not
        // be written for its TYPE, and the line says so.
        mismatch = valued.code != oscquery::ClientErrc::kNoValue;
    }
    AppendDumpedWithoutEnd(out, packet.data(), size);
    // Only when no values were written: otherwise the dumped message already shows its own type
    // tags.
    if (valued && node.type && !node.type->empty()) {
        // Tags are checked to be OSC type tags when the tree is read.
        out.Append(' ');
        Append(out, *node.type);
    }
    if (mismatch) {
        Append(out, "  value-mismatch");
    }
    if (node.access) {
        Append(out, "  access ");
        Append(out, AccessText(*node.access));
    }
    if (node.range && !node.range->empty()) {
        Append(out, "  range");
        for (const TreeRange& range : *node.range) {
            out.Append(' ');
            AppendRange(out, range);
        }
    }
    if (node.unit && !node.unit->empty()) {
        Append(out, "  unit ");
        Append(out, QuotedText(*node.unit));
    }
    if (node.description && !node.description->empty()) {
        Append(out, "  description ");
        Append(out, QuotedText(*node.description));
    }
    out.Append('\n');
}

std::optional<double> ParseSeconds(std::string_view text) {
    const auto value = ParseDouble(text);
    // Written as !(value > 0) so that NaN is refused as well. The upper limit of 365 days keeps
    // the later conversion to milliseconds far inside the range of long long.
    if (!value || !(*value > 0) || *value > 86400.0 * 365) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Reads options up to the first operand, then takes the rest of argv as operands. argv[0] is
// skipped by the reader and serves as the command's name in error texts. Where countAndSeconds is
// false, --count and --seconds are reported as unknown options.
QueryOptions ParseQueryOptions(int argc, const char* const* argv, bool countAndSeconds,
                               std::size_t minimum) {
    QueryOptions options;
    OptionReader reader(argc, argv);
    while (reader.Next()) {
        const std::string_view name = reader.Name();
        // Help returns at once, so neither later arguments nor the minimum number of operands is
        // checked. "--help=x" does not count as help and ends up as an unknown option.
        if (reader.Is("--help") || reader.Is("-h")) {
            options.help = true;
            return options;
        }
        if (name == "--timeout") {
            const std::string_view text = reader.TakeValue();
            const auto seconds = ParseSeconds(text);
            if (!seconds) {
                throw UsageError("bad --timeout value " + QuotedText(text) +
                                 ": a decimal number of seconds greater than 0");
            }
            // 0.0001 seconds rounds to 0 milliseconds and is raised to 1, so a positive timeout
            // never becomes zero.
            options.timeout =
                std::chrono::milliseconds(std::max<long long>(1, std::llround(*seconds * 1000.0)));
        } else if (countAndSeconds && name == "--count") {
            const std::string_view text = reader.TakeValue();
            const auto count = ParseInt64(text);
            if (!count || *count < 1) {
                throw UsageError("bad --count value " + QuotedText(text) +
                                 ": a number of messages, at least 1");
            }
            // The cast is safe for the sign because values below 1 were refused above.
            options.count = static_cast<std::uint64_t>(*count);
        } else if (countAndSeconds && name == "--seconds") {
            const std::string_view text = reader.TakeValue();
            options.seconds = ParseSeconds(text);
            if (!options.seconds) {
                throw UsageError("bad --seconds value " + QuotedText(text) +
                                 ": a decimal number greater than 0");
            }
        } else {
            throw UsageError("unknown option " + QuotedText(reader.Option()) + " for " +
                             QuotedText(argv[0]));
        }
    }
    for (int i = reader.OperandIndex(); i < argc; ++i) {
        options.operands.emplace_back(argv[i]);
    }
    if (options.operands.size() < minimum) {
        throw UsageError(std::string("missing URL for ") + QuotedText(argv[0]));
    }
    return options;
}

// Writes the node before its children, in the order of contents. The recursion goes as deep as the
// tree does.
void AppendTreeLines(const RemoteNode& node, OutputBuffer& out) {
    AppendNodeLine(node, out);
    for (const RemoteNode& child : node.contents) {
        AppendTreeLines(child, out);
    }
}

bool AppendValueLine(const RemoteNode& node, OutputBuffer& out, oscquery::ClientError& error) {
    std::string packet(kLineMessageBytes, '\0');
    std::size_t size = 0;
    // The line is made only from a complete message: on failure nothing is appended to out, and
    // error tells the caller why.
    error = oscquery::WriteNodeValueMessage(node, packet.data(), packet.size(), size);
    if (error) {
        return false;
    }
    AppendDumpedWithoutEnd(out, packet.data(), size);
    out.Append('\n');
    return true;
}

// Turns the node's TYPE and the given words into a typed message. For TYPE "iTf" and the words 5,
// false and 0.5, the tags become "iFf" and rest holds 5 and 0.5, because a boolean is carried by
// its tag and takes no argument.
SendMessage SetMessage(const RemoteNode& node, const std::vector<std::string>& values) {
    if (!node.type) {
        throw UsageError("node " + QuotedText(node.fullPath) + " has no TYPE: it takes no value");
    }
    // T and F stand for a boolean: the VALUE decides which tag is sent.
    std::string types;
    std::vector<std::string> rest;
    std::size_t next = 0;
    for (const char tag : *node.type) {
        if (tag != 'T' && tag != 'F') {
            types.push_back(tag);
            // Only the listed tags use up a word; others are copied to types without one. If the
            // words run out here, the tag is still kept, and ParseTypedMessage receives fewer
            // values than tags.
            if (std::string_view("ihfdsScmrbt").find(tag) != std::string_view::npos &&
                next < values.size()) {
                rest.push_back(values[next++]);
            }
            continue;
        }
        if (next >= values.size()) {
            throw UsageError("missing value for type '" + std::string(1, tag) + "' of TYPE " +
                             QuotedText(*node.type) + " (true or false)");
        }
        const std::string& text = values[next++];
        if (text != "true" && text != "false") {
            throw UsageError("bad value " + QuotedText(text) + " for type '" + std::string(1, tag) +
                             "': true or false");
        }
        types.push_back(text == "true" ? 'T' : 'F');
    }
    // Surplus words are passed on instead of being dropped, so ParseTypedMessage sees everything
    // the user gave.
    for (; next < values.size(); ++next) {
        rest.push_back(values[next]);
    }
    return ParseTypedMessage(node.fullPath, types, rest);
}

// Builds a packet from the single message into the caller's buffer and returns what
// BuildMessagesPacket reports. Errors in the words are thrown by SetMessage before the buffer is
// touched.
std::size_t BuildSetPacket(const RemoteNode& node, const std::vector<std::string>& values,
                           char* buffer, std::size_t capacity) {
    const SendMessage message = SetMessage(node, values);
    return BuildMessagesPacket(&message, 1, std::nullopt, osc::CurrentTimeTag(), buffer, capacity);
}

}  // namespace korvane::tools
