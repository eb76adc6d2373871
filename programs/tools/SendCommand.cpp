#include "programs/tools/SendCommand.h"

#include <cmath>
#include <string_view>

#include "osc/OscException.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscTypeTags.h"
#include "programs/tools/OptionReader.h"
#include "programs/tools/OscUrl.h"
#include "programs/tools/TextParsing.h"
#include "programs/tools/ToolText.h"

namespace korvane::tools {

namespace {

// A --delay becomes an offset added to the time tag of now: at 2^31 seconds or more the
// sum could not be told from a time in the past.
constexpr double kMaximumDelaySeconds = 2147483647.0;

[[noreturn]] void BadValue(char tag, std::string_view text, const char* form) {
    throw UsageError("bad value " + QuotedText(text) + " for type '" + std::string(1, tag) +
                     "': " + form);
}

// An even number of hexadecimal digits into bytes; false otherwise.
bool ReadHexBytes(std::string_view text, std::string& bytes) {
    // An even length also keeps text[i + 1] inside the text in the loop below. Empty text passes
    // and gives no bytes, so an empty blob can be sent.
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigitValue(text[i]);
        const int low = HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            // The bytes converted before the bad digit stay in the output, so callers may use it
            // only when the result is true.
            return false;
        }
        // The first digit of a pair is the high half: "4f" gives 4 << 4 | 15, which is 0x4f.
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return true;
}

// Exactly 8 hexadecimal digits, the first two the most significant byte.
std::optional<std::uint32_t> ReadHex32(std::string_view text) {
    std::string bytes;
    // The length is tested first, so success means exactly four bytes for the big-endian read:
    // "0000010a" gives 266.
    if (text.size() != 8 || !ReadHexBytes(text, bytes)) {
        return std::nullopt;
    }
    return osc::ReadBigEndian32(bytes.data());
}

// These tags must match the cases of ConvertValue, whose default would otherwise return an
// argument with no value set and no error.
bool TakesValue(char tag) noexcept {
    return std::string_view("ihfdsScmrbt").find(tag) != std::string_view::npos;
}

bool TakesNoValue(char tag) noexcept {
    return std::string_view("TFNI").find(tag) != std::string_view::npos;
}

SendArgument ConvertValue(char tag, std::string_view text) {
    SendArgument argument;
    argument.tag = tag;
    switch (tag) {
        case 'i': {
            const auto value = ParseInt32(text);
            if (!value) {
                BadValue(tag, text, "a decimal int32 (-2147483648 to 2147483647)");
            }
            argument.integer = *value;
            break;
        }
        case 'h': {
            const auto value = ParseInt64(text);
            if (!value) {
                BadValue(tag, text, "a decimal int64");
            }
            argument.integer = *value;
            break;
        }
        case 'f': {
            const auto value = ParseFloat(text);
            if (!value) {
                BadValue(tag, text, "a decimal number, nan, inf or -inf");
            }
            argument.single = *value;
            break;
        }
        case 'd': {
            const auto value = ParseDouble(text);
            if (!value) {
                BadValue(tag, text, "a decimal number, nan, inf or -inf");
            }
            argument.real = *value;
            break;
        }
        case 's':
        case 'S':
            argument.text = std::string(text);
            break;
        case 'c':
            if (text.size() != 1) {
                BadValue(tag, text, "exactly one byte");
            }
            // Going through unsigned char keeps a byte such as 0xE9 at 233 where plain char is
            // signed; BuildSendPacket casts it back to char.
            argument.integer = static_cast<unsigned char>(text[0]);
            break;
        case 'm':
        case 'r': {
            const auto value = ReadHex32(text);
            if (!value) {
                BadValue(tag, text, "exactly 8 hexadecimal digits");
            }
            // Both tags keep their four bytes as one number, first byte highest, which
            // BuildSendPacket casts back to 32 bits and, for 'm', splits again.
            argument.integer = *value;
            break;
        }
        case 'b':
            // A blob shares the text field with the string tags and may contain zero bytes, so it
            // is later appended with its size.
            if (!ReadHexBytes(text, argument.text)) {
                BadValue(tag, text, "an even number of hexadecimal digits");
            }
            break;
        case 't':
            if (text == "now") {
                // Only a flag is stored, because the current time is not known until
                // BuildSendPacket receives it.
                argument.timeTagIsNow = true;
            } else if (text == "immediate") {
                argument.timeTag = osc::kImmediateTimeTag;
            } else {
                // 17 characters are 8 digits, the dot and 8 digits; testing the length first keeps
                // text[8] in range.
                const auto seconds = text.size() == 17 && text[8] == '.'
                                         ? ReadHex32(text.substr(0, 8))
                                         : std::nullopt;
                // Stays empty when the seconds failed, so the single test below covers both
                // halves.
                const auto fraction = seconds ? ReadHex32(text.substr(9)) : std::nullopt;
                if (!fraction) {
                    BadValue(tag, text,
                             "immediate, now, or SECONDS.FRACTION as 8 and 8 hexadecimal digits");
                }
                // The seconds are widened to the time tag's type before the shift, which would
                // otherwise push them out of 32 bits. For example, 00000001.80000000 becomes
                // 0x0000000180000000, or 1.5 seconds.
                argument.timeTag = osc::TimeTag{*seconds} << 32 | *fraction;
            }
            break;
        default:
            break;  // the caller passes only tags that take a value
    }
    return argument;
}

double ParseDelay(std::string_view text) {
    const auto value = ParseDouble(text);
    if (!value || std::isnan(*value) || *value < 0 || *value > kMaximumDelaySeconds ||
        (*value == 0 && text[0] == '-')) {
        throw UsageError("bad --delay value " + QuotedText(text) +
                         ": a decimal number of seconds, 0 to 2147483647");
    }
    return *value;
}

// ADDRESS [TYPES [VALUE...]] from argv[i]; leaves i at the separator after it, or at argc.
SendMessage ParseMessage(int argc, const char* const* argv, int& i) {
    SendMessage message;
    if (i >= argc) {
        throw UsageError(i > 0 && std::string_view(argv[i - 1]) == kMessageSeparator
                             ? "missing ADDRESS after '" + std::string(kMessageSeparator) + "'"
                             : std::string("missing ADDRESS"));
    }
    message.address = argv[i++];
    if (message.address.empty() || message.address[0] != '/') {
        throw UsageError("bad ADDRESS " + QuotedText(message.address) + ": it must begin with '/'");
    }
    if (i >= argc || std::string_view(argv[i]) == kMessageSeparator) {
        return message;  // a message without arguments
    }
    const std::string_view types = argv[i++];
    int arraysOpen = 0;
    for (const char tag : types) {
        if (tag == '[' || tag == ']') {
            // Refused here what the stream would refuse: a datagram no reader accepts.
            if (tag == '[' && ++arraysOpen > osc::kMaxArrayDepth) {
                throw UsageError("arrays nested deeper than " +
                                 std::to_string(osc::kMaxArrayDepth) + " in TYPES " +
                                 QuotedText(types));
            }
            if (tag == ']' && arraysOpen-- == 0) {
                throw UsageError("']' without its '[' in TYPES " + QuotedText(types));
            }
            SendArgument argument;
            argument.tag = tag;
            message.arguments.push_back(argument);
        } else if (TakesNoValue(tag)) {
            SendArgument argument;
            argument.tag = tag;
            message.arguments.push_back(argument);
        } else if (TakesValue(tag)) {
            if (i >= argc) {
                throw UsageError("missing value for type '" + std::string(1, tag) + "' of TYPES " +
                                 QuotedText(types));
            }
            message.arguments.push_back(ConvertValue(tag, argv[i++]));
        } else {
            throw UsageError("unknown type " + QuotedText(std::string_view(&tag, 1)) +
                             " in TYPES " + QuotedText(types));
        }
    }
    if (arraysOpen != 0) {
        throw UsageError("'[' without its ']' in TYPES " + QuotedText(types));
    }
    if (i < argc && std::string_view(argv[i]) != kMessageSeparator) {
        throw UsageError("extra value " + QuotedText(argv[i]) + " after the values of TYPES " +
                         QuotedText(types));
    }
    return message;
}

double ParseSpeed(std::string_view text) {
    const auto value = ParseDouble(text);
    if (!value || !(*value > 0) || std::isinf(*value)) {
        throw UsageError("bad --speed value " + QuotedText(text) +
                         ": a decimal number greater than 0");
    }
    return *value;
}

}  // namespace

SendCommand ParseSendArguments(int argc, const char* const* argv) {
    SendCommand command;
    bool bundle = false;
    bool delay = false;
    bool speed = false;
    bool framing = false;
    // Options: any argument before HOST that begins with '-'.
    OptionReader options(argc, argv);
    while (options.Next()) {
        const std::string_view name = options.Name();
        if (options.Is("--help") || options.Is("-h")) {
            command.action = SendCommand::Action::kHelp;
            return command;
        }
        if (options.Is("--version")) {
            command.action = SendCommand::Action::kVersion;
            return command;
        }
        if (options.Is("--bundle")) {
            bundle = true;
        } else if (name == "--replay") {
            command.replayFile = std::string(options.TakeValue());
            command.action = SendCommand::Action::kReplay;
        } else if (name == "--speed") {
            command.speed = ParseSpeed(options.TakeValue());
            speed = true;
        } else if (name == "--delay") {
            command.delaySeconds = ParseDelay(options.TakeValue());
            delay = true;
        } else if (name == "--interface") {
            const std::string_view text = options.TakeValue();
            const auto address = ParseIpv4Address(text);
            if (!address) {
                throw UsageError("bad --interface value " + QuotedText(text) +
                                 ": an IPv4 address such as 127.0.0.1");
            }
            command.interfaceAddress = address;
        } else if (name == "--ttl") {
            const std::string_view text = options.TakeValue();
            const auto ttl = ParseInt32(text);
            if (!ttl || *ttl < 0 || *ttl > 255) {
                throw UsageError("bad --ttl value " + QuotedText(text) +
                                 ": a number from 0 to 255");
            }
            command.multicastTtl = ttl;
        } else if (name == "--framing") {
            command.framing = ParseFramingOption(options.TakeValue(), false);
            framing = true;
        } else {
            throw UsageError("unknown option " + QuotedText(options.Option()));
        }
    }
    if (bundle && delay) {
        throw UsageError("--bundle and --delay cannot be used together");
    }
    if (command.action == SendCommand::Action::kReplay && (bundle || delay)) {
        throw UsageError(std::string(bundle ? "--bundle" : "--delay") +
                         " cannot be used with --replay: the dump says what was bundled");
    }
    if (speed && command.action != SendCommand::Action::kReplay) {
        throw UsageError("--speed is for --replay only");
    }
    command.wrap = bundle  ? SendCommand::Wrap::kImmediateBundle
                   : delay ? SendCommand::Wrap::kDelayedBundle
                           : SendCommand::Wrap::kNone;

    int i = options.OperandIndex();
    if (i >= argc) {
        throw UsageError("missing HOST");
    }
    if (const auto url = ParseOscUrl(argv[i])) {
        command.host = url->host.empty() ? "127.0.0.1" : url->host;
        command.port = url->port;
        command.tcp = url->tcp;
        ++i;
    } else {
        command.host = argv[i++];
        // An IPv6 address may come in brackets, as in a URL.
        if (command.host.size() > 2 && command.host.front() == '[' && command.host.back() == ']') {
            command.host = command.host.substr(1, command.host.size() - 2);
        }
        if (i >= argc) {
            throw UsageError("missing PORT");
        }
        const auto port = ParsePort(argv[i]);
        if (!port) {
            throw UsageError("bad PORT " + QuotedText(argv[i]) + ": a number from 1 to 65535");
        }
        command.port = *port;
        ++i;
    }
    if (framing && !command.tcp) {
        throw UsageError("--framing is for osc.tcp:// destinations only");
    }
    if (command.tcp && (command.interfaceAddress || command.multicastTtl)) {
        throw UsageError(std::string(command.interfaceAddress ? "--interface" : "--ttl") +
                         " is for UDP destinations only");
    }
    if (command.action == SendCommand::Action::kReplay) {
        if (i < argc) {
            throw UsageError("extra argument " + QuotedText(argv[i]) +
                             " after the destination: --replay takes the messages from FILE");
        }
        return command;
    }
    do {
        if (!command.messages.empty()) {
            ++i;  // the separator
        }
        command.messages.push_back(ParseMessage(argc, argv, i));
    } while (i < argc);
    return command;
}

SendMessage ParseTypedMessage(const std::string& address, const std::string& types,
                              const std::vector<std::string>& values) {
    std::vector<const char*> arguments{address.c_str(), types.c_str()};
    for (const std::string& value : values) {
        arguments.push_back(value.c_str());
    }
    int i = 0;
    // Without types the message has no arguments, and every VALUE is one too many.
    const int count = types.empty() && values.empty() ? 1 : static_cast<int>(arguments.size());
    SendMessage message = ParseMessage(count, arguments.data(), i);
    if (i < static_cast<int>(arguments.size()) && !(types.empty() && values.empty())) {
        throw UsageError("extra value " + QuotedText(arguments[i]) + " after the values of TYPES " +
                         QuotedText(types));
    }
    return message;
}

std::size_t BuildSendPacket(const SendCommand& command, osc::TimeTag now, char* buffer,
                            std::size_t capacity) {
    std::optional<osc::TimeTag> bundleTag;
    switch (command.wrap) {
        case SendCommand::Wrap::kNone:
            if (command.messages.size() > 1) {
                bundleTag = osc::kImmediateTimeTag;
            }
            break;
        case SendCommand::Wrap::kImmediateBundle:
            bundleTag = osc::kImmediateTimeTag;
            break;
        case SendCommand::Wrap::kDelayedBundle:
            // Rounded to the nearest 2^-32 s; the sum wraps with the time tag's era.
            bundleTag =
                now + static_cast<osc::TimeTag>(std::llround(command.delaySeconds * 4294967296.0));
            break;
    }
    return BuildMessagesPacket(command.messages.data(), command.messages.size(), bundleTag, now,
                               buffer, capacity);
}

namespace {

void AppendMessage(osc::OutboundPacketStream& stream, const SendMessage& message,
                   osc::TimeTag now) {
    stream.BeginMessage(message.address.c_str());
    for (const SendArgument& a : message.arguments) {
        switch (a.tag) {
            case 'i':
                stream.AppendInt32(static_cast<std::int32_t>(a.integer));
                break;
            case 'h':
                stream.AppendInt64(a.integer);
                break;
            case 'f':
                stream.AppendFloat(a.single);
                break;
            case 'd':
                stream.AppendDouble(a.real);
                break;
            case 's':
                stream.AppendString(a.text.data(), a.text.size());
                break;
            case 'S':
                stream.AppendSymbol(a.text.data(), a.text.size());
                break;
            case 'c':
                stream.AppendChar(static_cast<char>(a.integer));
                break;
            case 'r':
                stream.AppendRgbaColor(static_cast<std::uint32_t>(a.integer));
                break;
            case 'm': {
                const auto bits = static_cast<std::uint32_t>(a.integer);
                stream.AppendMidiMessage(
                    static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
                    static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits));
                break;
            }
            case 'b':
                stream.AppendBlob(a.text.data(), a.text.size());
                break;
            case 't':
                stream.AppendTimeTag(a.timeTagIsNow ? now : a.timeTag);
                break;
            case 'T':
            case 'F':
                stream.AppendBool(a.tag == 'T');
                break;
            case 'N':
                stream.AppendNil();
                break;
            case 'I':
                stream.AppendInfinitum();
                break;
            case '[':
                stream.BeginArray();
                break;
            case ']':
                stream.EndArray();
                break;
            default:
                break;
        }
    }
    stream.EndMessage();
}

}  // namespace

std::size_t BuildMessagesPacket(const SendMessage* first, std::size_t count,
                                std::optional<osc::TimeTag> bundleTag, osc::TimeTag now,
                                char* buffer, std::size_t capacity) {
    osc::OutboundPacketStream stream(buffer, capacity);
    try {
        if (bundleTag) {
            stream.BeginBundle(*bundleTag);
        }
        for (const SendMessage* message = first; message != first + count; ++message) {
            AppendMessage(stream, *message, now);
        }
        if (bundleTag) {
            stream.EndBundle();
        }
    } catch (const osc::OutOfBufferMemoryException&) {
        throw UsageError("message too large for one datagram (at most " + std::to_string(capacity) +
                         " bytes)");
    }
    return stream.PacketSize();
}

}  // namespace korvane::tools
