/*
 * Reads recorded OSC messages back from text and sends them again with their original spacing.
 * Each line is parsed into a stamp, an optional bundle tag and a message, trying korvane-dump's
 * form before oscdump's, and is built once as a packet to prove that it can be sent. The stamps
 * then become offsets from the first line, scaled by the speed, and the replay loop waits for each
 * one on a clock passed in by the caller. The parsing helpers share one string_view that each
 * shortens from the front, so their order must match the text's; bad input throws UsageError.
 */
#include "programs/tools/Replay.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "osc/OscTimeTag.h"
#include "osc/OscTypeTags.h"
#include "programs/tools/TextParsing.h"
#include "programs/tools/ToolText.h"

namespace korvane::tools {

namespace {

// 2 to the power 32: a time tag counts seconds in its upper 32 bits and fractions of a second in
// its lower 32.
constexpr double kTimeTagUnitsPerSecond = 4294967296.0;

[[noreturn]] void Fail(const std::string& reason) {
    throw UsageError(reason);
}

// Exactly 8 hexadecimal digits at the start of text.
std::optional<std::uint32_t> ReadHex32(std::string_view text) {
    // Longer text is accepted and the rest ignored, which lets ReadTimeTagText pass the whole
    // stamp for its first half.
    if (text.size() < 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const int digit = HexDigitValue(text[i]);
        if (digit < 0) {
            return std::nullopt;
        }
        // Each digit moves the earlier ones up by four bits: "0000001f" ends as 1 << 4 | 15 = 31.
        // Eight digits fill the 32 bits exactly.
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

// "XXXXXXXX.XXXXXXXX", the whole of text.
std::optional<osc::TimeTag> ReadTimeTagText(std::string_view text) {
    // Eight digits, a point and eight digits make 17; the fixed length also rules out text after
    // the second half.
    if (text.size() != 17 || text[8] != '.') {
        return std::nullopt;
    }
    const auto seconds = ReadHex32(text);
    const auto fraction = ReadHex32(text.substr(9));
    if (!seconds || !fraction) {
        return std::nullopt;
    }
    // Widened to TimeTag before the shift, since shifting a 32-bit value by 32 is undefined.
    // "00000001.80000000" gives 0x0000000180000000, one and a half seconds.
    return osc::TimeTag{*seconds} << 32 | *fraction;
}

// The field up to the next space (or, inside an array, ']'), taken from text.
std::string_view TakeToken(std::string_view& text, bool stopAtBracket) {
    // The delimiter stays in text for the caller to check. With stopAtBracket "2] 5" yields "2"
    // and leaves "] 5". The token is empty when text starts with a delimiter or is empty.
    std::size_t end = 0;
    while (end < text.size() && text[end] != ' ' && !(stopAtBracket && text[end] == ']')) {
        ++end;
    }
    const std::string_view token = text.substr(0, end);
    text.remove_prefix(end);
    return token;
}

// Takes exactly one character off text, or throws with up to 20 characters of what stood there
// instead.
void Expect(std::string_view& text, char c, const char* what) {
    if (text.empty() || text[0] != c) {
        Fail(std::string("expected ") + what + " at " + QuotedText(text.substr(0, 20)));
    }
    text.remove_prefix(1);
}

// Appends to bytes and may leave some there on failure, so callers use them only after true. Empty
// text succeeds, which makes "0x" a blob of no bytes.
bool ReadHexBytes(std::string_view text, std::string& bytes) {
    if (text.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigitValue(text[i]);
        const int low = HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return true;
}

// Never returns, so callers can use a value straight after testing it.
[[noreturn]] void BadValue(char tag, std::string_view text) {
    Fail("bad value " + QuotedText(text.substr(0, 40)) + " for type '" + std::string(1, tag) + "'");
}

// A time tag value, the same in both forms.
osc::TimeTag ReadTimeTagValue(char tag, std::string_view token) {
    const auto value = ReadTimeTagText(token);
    if (!value) {
        BadValue(tag, token);
    }
    return *value;
}

// The word that stands for a value-less tag (T F N I) in a form; anything else is refused.
void ExpectWord(char tag, std::string_view token, const char* const (&words)[4]) {
    // The words must come in the order T, F, N, I; a tag other than the first three picks the last
    // word, so callers pass only these four.
    const char* const word = tag == 'T'   ? words[0]
                             : tag == 'F' ? words[1]
                             : tag == 'N' ? words[2]
                                          : words[3];
    if (token != word) {
        BadValue(tag, token);
    }
}

// The tag must be set already, because it chooses both the parser and the member that is filled.
// value_or keeps a failed parse from throwing by itself, so that the error comes from BadValue
// with the tag and the text.
void SetNumber(SendArgument& argument, std::string_view token) {
    bool good = true;
    switch (argument.tag) {
        case 'i': {
            const auto value = ParseInt32(token);
            good = value.has_value();
            argument.integer = value.value_or(0);
            break;
        }
        case 'h': {
            const auto value = ParseInt64(token);
            good = value.has_value();
            argument.integer = value.value_or(0);
            break;
        }
        case 'f': {
            // The sign of a NaN is dropped: "-nan" is read as "nan".
            const auto value = ParseFloat(token == "-nan" ? "nan" : token);
            good = value.has_value();
            argument.single = value.value_or(0.0f);
            break;
        }
        // Both callers pass only i, h, f and d, so this is 'd'.
        default: {
            const auto value = ParseDouble(token == "-nan" ? "nan" : token);
            good = value.has_value();
            argument.real = value.value_or(0.0);
            break;
        }
    }
    if (!good) {
        BadValue(argument.tag, token);
    }
}

// One value in korvane-dump's form (DumpFormat.h).
SendArgument ReadDumpValue(char tag, std::string_view& text, bool inArray) {
    SendArgument argument;
    argument.tag = tag;
    switch (tag) {
        case 'i':
        case 'h':
        case 'f':
        case 'd':
            SetNumber(argument, TakeToken(text, inArray));
            break;
        case 's':
        case 'S':
        case 'c': {
            const auto bytes = ReadDumpedQuoted(text, tag == 'c' ? '\'' : '"');
            if (!bytes || (tag == 'c' && bytes->size() != 1)) {
                BadValue(tag, text);
            }
            if (tag == 'c') {
                // Through unsigned char so that a byte above 127 stays positive: 0xE9 becomes 233,
                // not -23.
                argument.integer = static_cast<unsigned char>((*bytes)[0]);
            } else {
                argument.text = *bytes;
            }
            break;
        }
        case 'b':
        case 'm':
        case 'r': {
            const std::string_view token = TakeToken(text, inArray);
            // The prefix test comes first because substr(2) throws on a token shorter than two
            // characters. A blob may have any length, while 'm' and 'r' need exactly four bytes.
            if (token.substr(0, 2) != "0x" || !ReadHexBytes(token.substr(2), argument.text) ||
                (tag != 'b' && argument.text.size() != 4)) {
                BadValue(tag, token);
            }
            if (tag != 'b') {
                // The text member served only as scratch space for these tags: 0x00903c7f becomes
                // four bytes, then one integer with the first byte highest, and the text is
                // emptied again.
                argument.integer = osc::ReadBigEndian32(argument.text.data());
                argument.text.clear();
            }
            break;
        }
        case 't':
            argument.timeTag = ReadTimeTagValue(tag, TakeToken(text, inArray));
            break;
        case 'T':
        case 'F':
        case 'N':
        case 'I': {
            static constexpr const char* kWords[4] = {"true", "false", "nil", "infinitum"};
            ExpectWord(tag, TakeToken(text, inArray), kWords);
            break;
        }
        default:
            Fail("unknown type " + QuotedText(std::string_view(&tag, 1)));
    }
    return argument;
}

// One value in oscdump's form: strings between quotes unescaped (to the first quote that
// ends a field), a symbol after one quote, #T #F Nil Infinitum, MIDI as four bytes.
SendArgument ReadOscdumpValue(char tag, std::string_view& text) {
    SendArgument argument;
    argument.tag = tag;
    switch (tag) {
        case 'i':
        case 'h':
        case 'f':
        case 'd':
            SetNumber(argument, TakeToken(text, false));
            break;
        case 's': {
            // Starts after the opening quote. In "a"b" 5 the quote after a is followed by b, so
            // the search goes on to the one before the space, giving a"b.
            std::size_t end = 1;
            while (end < text.size() &&
                   !(text[end] == '"' && (end + 1 == text.size() || text[end + 1] == ' '))) {
                ++end;
            }
            // Catches a missing opening or closing quote. With empty text end is 1 and not the
            // size, so emptiness is tested first, before text[0] is read.
            if (text.empty() || text[0] != '"' || end == text.size()) {
                BadValue(tag, text);
            }
            argument.text = std::string(text.substr(1, end - 1));
            text.remove_prefix(end + 1);
            break;
        }
        case 'S': {
            const std::string_view token = TakeToken(text, false);
            // The quote only opens a symbol; there is no closing one, so the token ends at the
            // space.
            if (token.empty() || token[0] != '\'') {
                BadValue(tag, token);
            }
            argument.text = std::string(token.substr(1));
            break;
        }
        case 'c':
            // The character is taken as it stands, without escapes, so a quote between two quotes
            // is a valid value.
            if (text.size() < 3 || text[0] != '\'' || text[2] != '\'') {
                BadValue(tag, text);
            }
            argument.integer = static_cast<unsigned char>(text[1]);
            text.remove_prefix(3);
            break;
        case 'm': {
            // MIDI [0xde 0xad 0xbe 0xef]
            constexpr std::string_view kPrefix = "MIDI [";
            if (text.substr(0, kPrefix.size()) != kPrefix) {
                BadValue(tag, text);
            }
            std::string_view rest = text.substr(kPrefix.size());
            std::uint32_t bits = 0;
            // Each round takes five characters, "0xde " or at the end "0xef]", and shifts the byte
            // in from the right: 0xde, 0xdead, 0xdeadbe, 0xdeadbeef.
            for (int i = 0; i < 4; ++i) {
                const std::string_view byte = rest.substr(0, 4);
                if (byte.size() != 4 || byte.substr(0, 2) != "0x" || HexDigitValue(byte[2]) < 0 ||
                    HexDigitValue(byte[3]) < 0 || rest.size() < 5 ||
                    rest[4] != (i == 3 ? ']' : ' ')) {
                    BadValue(tag, text);
                }
                bits = bits << 8 | static_cast<std::uint32_t>(HexDigitValue(byte[2]) << 4 |
                                                              HexDigitValue(byte[3]));
                rest.remove_prefix(5);
            }
            argument.integer = bits;
            // text moves on only after all four bytes were good, so an error above still quotes
            // the value from its start.
            text = rest;
            break;
        }
        case 't':
            argument.timeTag = ReadTimeTagValue(tag, TakeToken(text, false));
            break;
        case 'T':
        case 'F':
        case 'N':
        case 'I': {
            static constexpr const char* kWords[4] = {"#T", "#F", "Nil", "Infinitum"};
            ExpectWord(tag, TakeToken(text, false), kWords);
            break;
        }
        default:
            Fail("type " + QuotedText(std::string_view(&tag, 1)) +
                 " has no form in oscdump's lines that can be read back");
    }
    return argument;
}

// After the stamp (and the bundle's tag): ADDRESS [TYPES VALUE...].
SendMessage ReadMessage(std::string_view text, bool dumpForm) {
    SendMessage message;
    // The two forms differ in how the address is written: korvane-dump's is read by
    // ReadDumpedAddress, oscdump's is simply the characters up to the next space.
    if (dumpForm) {
        const auto address = ReadDumpedAddress(text);
        if (!address) {
            Fail("bad address " + QuotedText(text.substr(0, 40)));
        }
        message.address = *address;
    } else {
        message.address = std::string(TakeToken(text, false));
    }
    if (message.address.empty() || message.address[0] != '/') {
        Fail("bad address " + QuotedText(message.address) + ": it must begin with '/'");
    }
    if (text.empty() || (!dumpForm && text == " ")) {
        return message;  // oscdump ends a message without arguments with a space
    }
    Expect(text, ' ', "a space");
    const std::string_view types = TakeToken(text, false);
    int depth = 0;
    // Values are separated by one space, but none follows '[' or precedes ']'. For "i[ff] 1 [2 3]"
    // the space is taken before 1, before '[' and before 3, not before 2.
    bool needSpace = true;
    for (const char tag : types) {
        if (dumpForm && tag == ']') {
            Expect(text, ']', "']'");
            // Checked at each bracket, so "][" is refused although its brackets balance in number.
            if (--depth < 0) {
                Fail("']' without its '[' in " + QuotedText(types));
            }
        } else {
            if (needSpace) {
                Expect(text, ' ', "a space");
            }
            if (dumpForm && tag == '[') {
                Expect(text, '[', "'['");
                if (++depth > osc::kMaxArrayDepth) {
                    Fail("arrays nested too deep in " + QuotedText(types));
                }
            }
        }
        needSpace = tag != '[';
        if (tag == '[' || tag == ']') {
            if (!dumpForm) {
                Fail("oscdump's lines have no arrays");
            }
            // Brackets become arguments of their own that carry only a tag, which keeps the
            // argument list flat and in the order of the types.
            SendArgument bracket;
            bracket.tag = tag;
            message.arguments.push_back(bracket);
            continue;
        }
        // Inside an array a token also ends at ']', since the last value there has no space after
        // it.
        message.arguments.push_back(dumpForm ? ReadDumpValue(tag, text, depth > 0)
                                             : ReadOscdumpValue(tag, text));
    }
    if (depth != 0) {
        Fail("'[' without its ']' in " + QuotedText(types));
    }
    if (!text.empty()) {
        Fail("extra text " + QuotedText(text.substr(0, 40)) + " after the values");
    }
    return message;
}

}  // namespace

ReplayLine ParseReplayLine(std::string_view text) {
    // getline leaves the carriage return of a CRLF line in place, where it would count as part of
    // the last value.
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    ReplayLine line;
    const std::string_view stampText = TakeToken(text, false);
    const auto stamp = ReadTimeTagText(stampText);
    if (!stamp) {
        Fail(
            "no time stamp: a line of korvane-dump --time or oscdump begins with one, "
            "XXXXXXXX.XXXXXXXX");
    }
    line.stamp = *stamp;
    Expect(text, ' ', "a space after the time stamp");
    // Only korvane-dump's form is tried after an '@' tag, so an error in such a line is reported
    // directly.
    if (!text.empty() && text[0] == '@') {
        const std::string_view tagText = TakeToken(text, false).substr(1);
        line.bundleTag = ReadTimeTagText(tagText);
        if (!line.bundleTag) {
            Fail("bad bundle time tag " + QuotedText(tagText) + ": XXXXXXXX.XXXXXXXX");
        }
        Expect(text, ' ', "a space after the bundle's time tag");
        line.message = ReadMessage(text, true);
        return line;
    }
    // ReadMessage takes its string_view by value, so the second attempt starts at the same place
    // as the first. When both fail, the error from korvane-dump's form is the one reported.
    try {
        line.message = ReadMessage(text, true);
    } catch (const UsageError& dumpError) {
        try {
            line.message = ReadMessage(text, false);
        } catch (const UsageError&) {
            throw dumpError;
        }
    }
    return line;
}

std::vector<ReplayLine> ReadReplayLines(std::istream& input, const std::string& name) {
    std::vector<ReplayLine> lines;
    std::vector<char> buffer(kMaximumDatagramSize);
    std::string text;
    // The number goes up for skipped blank lines too, so an error names the line as an editor
    // counts it.
    for (long number = 1; std::getline(input, text); ++number) {
        if (text.empty() || text == "\r") {
            continue;
        }
        try {
            ReplayLine line = ParseReplayLine(text);
            // A trial build whose result is dropped: a message too large for a datagram is refused
            // here with its line number, before the lines are handed back for sending.
            BuildMessagesPacket(&line.message, 1, line.bundleTag, 0, buffer.data(), buffer.size());
            lines.push_back(std::move(line));
        } catch (const UsageError& error) {
            throw UsageError(name + ":" + std::to_string(number) + ": " + error.what());
        }
    }
    return lines;
}

// Gives each line's offset from the first in time tag units, never decreasing. Stamps of 10, 12,
// 11 and 13 s at speed 2 have gaps of 2, -1 and 2 s, which gives offsets of 0, 1, 1 and 2 s. The
// speed must be above zero because the gaps are divided by it.
std::vector<osc::TimeTag> PlanReplay(const std::vector<ReplayLine>& lines, double speed) {
    std::vector<osc::TimeTag> plan;
    plan.reserve(lines.size());
    osc::TimeTag offset = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            // The era rule: a difference is the nearest one, within 68 years either way.
            const auto spacing = static_cast<std::int64_t>(lines[i].stamp - lines[i - 1].stamp);
            // A stamp that is equal or goes back adds nothing, so that line is due together with
            // the one before it. The next gap is still measured from this line's stamp.
            if (spacing > 0) {
                offset +=
                    static_cast<osc::TimeTag>(std::llround(static_cast<double>(spacing) / speed));
            }
        }
        plan.push_back(offset);
    }
    return plan;
}

// Reads the steady clock and the current time tag together, as one instant seen by both; the other
// methods convert between the two through this pair.
SteadyReplayClock::SteadyReplayClock()
    : startNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count()),
      startTag_(osc::CurrentTimeTag()) {}

// Advances the starting tag by steady time, so setting the system clock during a replay does not
// move it. One second is 1e9 ns times 4.294967296, which is 2 to the power 32 units.
osc::TimeTag SteadyReplayClock::Now() {
    const std::int64_t elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count() -
                                   startNs_;
    return startTag_ + static_cast<osc::TimeTag>(static_cast<double>(elapsedNs) *
                                                 (kTimeTagUnitsPerSecond / 1e9));
}

void SteadyReplayClock::WaitUntil(osc::TimeTag time) {
    // Signed, so a time before the start gives a negative distance and a target in the past, for
    // which sleep_until returns at once.
    const auto distance = static_cast<std::int64_t>(time - startTag_);
    // Rounded up to a whole nanosecond, so the wait does not aim before the requested time. Half a
    // second is 2147483648 units and becomes 500000000 ns.
    const auto targetNs =
        startNs_ + static_cast<std::int64_t>(
                       std::ceil(static_cast<double>(distance) * (1e9 / kTimeTagUnitsPerSecond)));
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(targetNs))));
}

void RunReplay(const std::vector<ReplayLine>& lines, double speed, ReplayClock& clock,
               const DatagramSink& sink, char* buffer, std::size_t capacity) {
    const std::vector<osc::TimeTag> plan = PlanReplay(lines, speed);
    // Every send time is counted from this one reading, so time spent building and sending one
    // message does not delay those after it. A line already overdue goes out without a wait.
    const osc::TimeTag start = clock.Now();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const ReplayLine& line = lines[i];
        const osc::TimeTag sendTime = start + plan[i];
        clock.WaitUntil(sendTime);
        std::optional<osc::TimeTag> tag = line.bundleTag;
        // Moves the bundle's tag by as much as the line moved, keeping its lead: stamped 100 s and
        // tagged 100.5 s, a bundle sent at 900 s is tagged 900.5 s. The lead is not scaled by the
        // speed. The immediate tag is no real time and stays as it is.
        if (tag && !osc::IsImmediateTimeTag(*tag)) {
            *tag += sendTime - line.stamp;
        }
        // One line makes one packet. The buffer is overwritten for the next line, so the sink must
        // have finished with the bytes when it returns.
        sink(buffer, BuildMessagesPacket(&line.message, 1, tag, sendTime, buffer, capacity));
    }
}

}  // namespace korvane::tools
