#include "programs/tools/DumpFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ip/IpEndpoint.h"
#include "programs/tools/DumpListener.h"
#include "programs/tools/OutputBuffer.h"
#include "programs/tools/TextParsing.h"

namespace {

// Bytes of a datagram, built by hand so that the expected lines do not depend on the
// library's own writer.
std::string Hex(const char* hex) {
    // Digits must come in pairs, with spaces only between bytes, because each step takes two
    // characters at once.
    std::string bytes;
    // Setting bit 0x20 turns an upper-case letter into its lower-case form, so 'F' and 'f' both
    // give 15.
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (const char* p = hex; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        bytes += static_cast<char>(digit(p[0]) << 4 | digit(p[1]));
        p += 2;
    }
    return bytes;
}

// A string padded with 1 to 4 NULs to a multiple of four bytes.
std::string Padded(const std::string& text) {
    std::string s = text;
    // "/a" gets 4 - 2 = 2 NULs, and a text of four bytes gets 4 - 0 = 4, so a terminator is there
    // even when the text already fills its last word.
    s.append(4 - text.size() % 4, '\0');
    return s;
}

std::string Message(const std::string& address, const std::string& tags,
                    const std::string& arguments = "") {
    // The arguments are appended as they are, so they must already be encoded and padded. With no
    // tags the second part is still a comma and three NULs.
    return Padded(address) + Padded("," + tags) + arguments;
}

std::string Int32(std::uint32_t v) {
    // Most significant byte first, whatever the byte order of the host: 4 gives 00 00 00 04.
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Blob(const std::string& bytes) {
    std::string s = Int32(static_cast<std::uint32_t>(bytes.size())) + bytes;
    // The outer modulo is what differs from Padded: a blob needs no terminator, so a length of 4
    // adds nothing, while "abc" adds one NUL. The count in front leaves the padding out.
    s.append((4 - bytes.size() % 4) % 4, '\0');
    return s;
}

std::string Bundle(const std::string& timeTagHex, const std::vector<std::string>& elements) {
    // "#bundle" is seven characters and one NUL, and the time tag must be 16 hex digits, so the
    // header is 16 bytes. Elements follow, each behind its size; one may itself be a bundle.
    std::string s = Padded("#bundle") + Hex(timeTagHex.c_str());
    for (const std::string& e : elements) {
        s += Int32(static_cast<std::uint32_t>(e.size())) + e;
    }
    return s;
}

void AppendToString(void* context, const char* data, std::size_t size) {
    // The buffer must not call its writer with nothing to write.
    ASSERT_GT(size, 0u);
    static_cast<std::string*>(context)->append(data, size);
}

// What the dump listener writes for one datagram: the lines, and the error lines.
struct Dumped {
    std::string lines;
    std::string errors;
};

Dumped Dump(const std::vector<std::string>& datagrams, std::size_t capacity = 4096) {
    Dumped dumped;
    std::FILE* errors = std::tmpfile();
    EXPECT_NE(errors, nullptr);
    {
        korvane::tools::OutputBuffer out(AppendToString, &dumped.lines, capacity);
        korvane::tools::DumpListener listener(out, errors);
        for (const std::string& d : datagrams) {
            listener.OnPacket(d.data(), static_cast<std::int32_t>(d.size()),
                              IpEndpoint(0x7F000001, 5005));
        }
        out.Flush();
    }
    std::rewind(errors);
    char chunk[256];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, errors)) > 0) {
        dumped.errors.append(chunk, n);
    }
    std::fclose(errors);
    return dumped;
}

struct LineRow {
    const char* what;
    // A std::string because datagrams contain NULs, at which a plain C string would end.
    std::string datagram;
    const char* line;  // without its line end
};

TEST(DumpFormat, OneMessageGivesExactlyThisLine) {
    const std::vector<LineRow> rows = {
        {"no type-tag string", Padded("/a"), "/a"},
        {"the comma alone", Message("/a", ""), "/a"},
        {"every type",
         Message("/a/b", "ihfsbTt",
                 Int32(4) + Hex("fffffffe5ec47a00") + Hex("3f000000") + Padded("hi \"you\"") +
                     Blob("abc") + Hex("0000000000000001")),
         "/a/b ihfsbTt 4 -7000000000 0.5 \"hi \\\"you\\\"\" 0x616263 true 00000000.00000001"},
        {"int32 extremes", Message("/i", "ii", Hex("80000000 7fffffff")),
         "/i ii -2147483648 2147483647"},
        {"int64 extremes", Message("/h", "hh", Hex("8000000000000000 7fffffffffffffff")),
         "/h hh -9223372036854775808 9223372036854775807"},
        // Floats: the shortest text that reads back to the same float, not to the same double.
        {"floats",
         Message("/f", "ffffffff",
                 Hex("3dcccccd 501502f9 7f7fffff 00000001 80000000 3f800000 c2f6e979 "
                     "4b189680")),
         "/f ffffffff 0.1 1e+10 3.4028235e+38 1e-45 -0 1 -123.456 1e+07"},
        {"float NaNs and infinities",
         Message("/f", "fffff", Hex("7fc00000 ffc00000 7f800001 7f800000 ff800000")),
         "/f fffff nan nan nan inf -inf"},
        {"doubles",
         Message("/d", "ddddddd",
                 Hex("3fb999999999999a 7e37e43c8800759c 0000000000000001 "
                     "fff8000000000000 fff0000000000000 3fd5555555555555 "
                     "4256e3dec8f18000")),
         "/d ddddddd 0.1 1e+300 5e-324 nan -inf 0.3333333333333333 393249235910"},
        {"string escapes",
         Message("/s", "sS", Padded("a\tb\nc\x01\x1f\x7f\\\"'\xc3\xa9~") + Padded("")),
         "/s sS \"a\\x09b\\x0Ac\\x01\\x1F\\x7F\\\\\\\"'\xc3\xa9~\" \"\""},
        {"chars",
         Message("/c", "cccccccc",
                 Hex("00000041 00000027 00000022 0000005c 00000000 0000000a 000000e9 "
                     "00000020")),
         "/c cccccccc 'A' '\\'' '\"' '\\\\' '\\x00' '\\x0A' '\\xE9' ' '"},
        {"char reads the last byte only", Message("/c", "c", Hex("41424344")), "/c c 'D'"},
        {"address escapes", Message("/a\nb\\c\x1b\"'\x7f", ""), "/a\\x0Ab\\x5Cc\\x1B\"'\\x7F"},
        // The address ends at the line's first space: these cannot pass for "/a" with the
        // int 5 and "/q" with the string "x".
        {"spaces in the address", Message("/a i 5", ""), "/a\\x20i\\x205"},
        {"spaces in the address, with arguments", Message("/q s \"x\"", "s", Padded("x")),
         "/q\\x20s\\x20\"x\" s \"x\""},
        // Valid UTF-8 stays, the spaces of other scripts and U+2028, U+2029, U+202F, U+2065
        // and U+206A (next to the escaped ranges) among it.
        {"valid UTF-8",
         Message(
             "/\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80", "sS",
             Padded("\xc2\xa0\xc2\xbf\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf") +
                 Padded(
                     "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xf0\x90\x80\x80"
                     "\xf4\x8f\xbf\xbf")),
         "/\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80 sS "
         "\"\xc2\xa0\xc2\xbf\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\" "
         "\"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xf0\x90\x80\x80\xf4\x8f"
         "\xbf\xbf\""},
        // Each byte alone: a stray continuation byte, a lead byte before ASCII, a sequence
        // cut short, overlong forms, a surrogate, above U+10FFFF, bytes never in UTF-8, and a
        // sequence cut short by the end of the text.
        {"invalid UTF-8, byte by byte",
         Message("/\x80", "s",
                 Padded("\x80\xc3(\xe2\x82"
                        "A\xc0\xaf\xc1\xbf\xe0\x80\xaf\xf0\x8f\xbf\xbf\xed\xa0\x80"
                        "\xf4\x90\x80\x80\xf5\xfe\xff\xf0\x9f\x98")),
         "/\\x80 s \"\\x80\\xC3(\\xE2\\x82"
         "A\\xC0\\xAF\\xC1\\xBF\\xE0\\x80\\xAF\\xF0\\x8F\\xBF"
         "\\xBF\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80\\xF5\\xFE\\xFF\\xF0\\x9F\\x98\""},
        {"C1 and bidirectional controls",
         Message(
             "/\xe2\x80\xae", "sSc",
             Padded("\xc2\x80\xc2\x9b\xc2\x9f\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad") +
                 Padded("\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9") +
                 Hex("0000009b")),
         "/\\xE2\\x80\\xAE sSc \"\\xC2\\x80\\xC2\\x9B\\xC2\\x9F\\xE2\\x80\\xAA\\xE2\\x80\\xAB"
         "\\xE2\\x80\\xAC\\xE2\\x80\\xAD\" "
         "\"\\xE2\\x80\\xAE\\xE2\\x81\\xA6\\xE2\\x81\\xA7\\xE2\\x81"
         "\\xA8\\xE2\\x81\\xA9\" '\\x9B'"},
        {"blobs",
         Message("/b", "bbb", Blob("") + Blob(std::string("\x00\xff\x10", 3)) + Blob("abcde")),
         "/b bbb 0x 0x00ff10 0x6162636465"},
        {"midi and colour in wire order", Message("/m", "mr", Hex("01a0ff7e ff000080")),
         "/m mr 0x01a0ff7e 0xff000080"},
        {"time tags", Message("/t", "tt", Hex("0000000000000000 deadbeef0000a0b1")),
         "/t tt 00000000.00000000 deadbeef.0000a0b1"},
        {"tags without data", Message("/x", "TFNI"), "/x TFNI true false nil infinitum"},
        // Arrays: the brackets in the tags and around the values, no space inside them.
        {"an array", Message("/a", "i[is]f", Int32(4) + Int32(1) + Padded("x") + Hex("3f000000")),
         "/a i[is]f 4 [1 \"x\"] 0.5"},
        {"empty and nested arrays", Message("/a", "[][[T][]]"), "/a [][[T][]] [] [[true] []]"},
        {"an array first and last", Message("/a", "[i]i[i]", Int32(1) + Int32(2) + Int32(3)),
         "/a [i]i[i] [1] 2 [3]"},
    };
    for (const LineRow& row : rows) {
        SCOPED_TRACE(row.what);
        const Dumped dumped = Dump({row.datagram});
        EXPECT_EQ(dumped.lines, std::string(row.line) + "\n");
        EXPECT_EQ(dumped.errors, "");
    }
}

// Text that could be confused with the line's own syntax or is not plain text: spaces,
// both quotes, backslashes and text that looks like an escape, controls, DEL, invalid UTF-8,
// C1 and bidirectional controls, and valid UTF-8 beside them.
const std::vector<std::string> kHostileTexts = {
    "",
    " ",
    "a i 5",
    "\"x\" 'y' \"",
    "\\",
    "\\x41\\\\\\\"\\",
    "\t\r\n\x01\x1b[2J\x7f",
    "\x80\xc3(\xed\xa0\x80\xf4\x90\x80\x80\xff\xe2\x82",
    "\xc2\x9b\xe2\x80\xae\xe2\x81\xa6"
    "evil\xe2\x81\xa9",
    "w\xc3\xb6rld \xe6\x97\xa5 \xf0\x9f\x98\x80",
};

// The line of one message with the text as its address (after a '/') and as a string and a
// symbol, read back field by field: the same bytes, and nothing left.
TEST(DumpFormat, TextFieldsReadBackToTheSameBytes) {
    for (const std::string& text : kHostileTexts) {
        SCOPED_TRACE(testing::PrintToString(text));
        const std::string lines =
            Dump({Message("/" + text, "sS", Padded(text) + Padded(text))}).lines;
        ASSERT_EQ(lines.find('\n'), lines.size() - 1);
        std::string_view line(lines.data(), lines.size() - 1);
        EXPECT_EQ(korvane::tools::ReadDumpedAddress(line), "/" + text);
        ASSERT_EQ(line.substr(0, 4), " sS ");
        line.remove_prefix(4);
        EXPECT_EQ(korvane::tools::ReadDumpedQuoted(line, '"'), text);
        ASSERT_EQ(line.substr(0, 1), " ");
        line.remove_prefix(1);
        EXPECT_EQ(korvane::tools::ReadDumpedQuoted(line, '"'), text);
        EXPECT_EQ(line, "");
    }
    // Every byte as a char.
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const std::string lines =
            Dump({Message("/c", "c", Int32(static_cast<std::uint32_t>(byte)))}).lines;
        std::string_view line(lines.data(), lines.size() - 1);
        ASSERT_EQ(line.substr(0, 5), "/c c ");
        line.remove_prefix(5);
        EXPECT_EQ(korvane::tools::ReadDumpedQuoted(line, '\''),
                  std::string(1, static_cast<char>(byte)));
        EXPECT_EQ(line, "");
    }
}

// Only the escapes that the line uses are read; a malformed field leaves the text as it was.
TEST(DumpFormat, ReadingAFieldBackRefusesWhatTheLineNeverHolds) {
    struct Row {
        const char* text;
        char quote;  // 0: an address
        std::optional<std::string> bytes;
        const char* rest;
    };
    const std::vector<Row> rows = {
        {"/a\\x20b\\x5c\\x5C c", 0, "/a b\\\\", " c"},
        {"/a\"'", 0, "/a\"'", ""},
        {"", 0, "", ""},
        {"/a\\", 0, std::nullopt, nullptr},
        {"/a\\x2", 0, std::nullopt, nullptr},
        {"/a\\x2g", 0, std::nullopt, nullptr},
        {"/a\\n", 0, std::nullopt, nullptr},
        {"\"a b\\\"\\\\\\'\" rest", '"', "a b\"\\'", " rest"},
        {"\"\\xe9\\xE9\"", '"', "\xe9\xe9", ""},
        {"'\"'", '\'', "\"", ""},
        {"\"abc", '"', std::nullopt, nullptr},
        {"\"abc\\\"", '"', std::nullopt, nullptr},
        {"\"a\\q\"", '"', std::nullopt, nullptr},
        {"abc\"", '"', std::nullopt, nullptr},
        {"'a\"", '\'', std::nullopt, nullptr},
        {"", '"', std::nullopt, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string_view text = row.text;
        const std::optional<std::string> bytes =
            row.quote == 0 ? korvane::tools::ReadDumpedAddress(text)
                           : korvane::tools::ReadDumpedQuoted(text, row.quote);
        EXPECT_EQ(bytes, row.bytes);
        EXPECT_EQ(text, row.rest != nullptr ? row.rest : row.text);
    }
}

TEST(DumpFormat, BundlesGiveOneLinePerMessageInPacketOrder) {
    const std::string inner = Bundle("0000000000000001", {Message("/inner", "i", Int32(2))});
    // Nested bundles are flattened where they stand, and the empty one leaves no trace: four
    // elements give three lines.
    const std::string outer =
        Bundle("0000000000000001", {Message("/first", "s", Padded("x")), inner,
                                    Bundle("0000000000000001", {}), Message("/last", "")});
    EXPECT_EQ(Dump({outer}).lines, "/first s \"x\"\n/inner i 2\n/last\n");
}

// An invalid datagram gives its one error line and nothing on the output, not even the
// messages of a bundle before the bad element; the datagrams after it are written as usual.
TEST(DumpFormat, InvalidDatagramsAreReportedAndTheRestGoesOn) {
    const std::string good = Message("/ok", "i", Int32(1));
    // The first message is valid on its own, so its absence from the output shows that one bad
    // element holds back the entire bundle.
    const std::string badBundle =
        Bundle("0000000000000001", {Message("/before", "i", Int32(1)), Message("/bad", "x")});
    // The explicit length 3 keeps the NUL in "/a\0", which makes a size that is not a multiple of
    // four. The good datagrams at both ends show that errors leave later output intact.
    const Dumped dumped =
        Dump({good, Message("/a", "i"), badBundle, std::string("/a\0", 3), std::string(), good});
    EXPECT_EQ(dumped.lines, "/ok i 1\n/ok i 1\n");
    EXPECT_EQ(dumped.errors,
              "korvane-dump: invalid packet from 127.0.0.1:5005: arguments exceed message size\n"
              "korvane-dump: invalid packet from 127.0.0.1:5005: unknown type tag\n"
              "korvane-dump: invalid packet from 127.0.0.1:5005: message size must be multiple "
              "of four\n"
              "korvane-dump: invalid packet from 127.0.0.1:5005: zero length messages not "
              "permitted\n");
}

// A line longer than the buffer goes out in pieces, whole and in order.
TEST(DumpFormat, LinesLongerThanTheBufferArriveWhole) {
    std::string bytes;
    std::string hex;
    std::string escaped;
    for (int i = 0; i < 3000; ++i) {
        const char c = static_cast<char>(i % 256);
        bytes += c;
        static constexpr char kLower[] = "0123456789abcdef";
        // For i = 300 the byte is 44, or 0x2c: 44 >> 4 gives '2' and 300 % 16 gives 'c'. Taking i
        // % 16 directly works because 256 is a multiple of 16.
        hex += kLower[(i % 256) >> 4];
        hex += kLower[i % 16];
    }
    std::string text(2000, '\n');
    for (int i = 0; i < 2000; ++i) {
        escaped += "\\x0A";
    }
    // The blob gives 6000 digits and the string 8000 characters of escapes, all passing through a
    // buffer of 64 bytes.
    const Dumped dumped =
        Dump({Message("/long", "bs", Blob(bytes) + Padded(text)), Message("/next", "")}, 64);
    EXPECT_EQ(dumped.lines, "/long bs 0x" + hex + " \"" + escaped + "\"\n/next\n");
}

struct Writes {
    std::vector<std::string> calls;
};

void RecordWrite(void* context, const char* data, std::size_t size) {
    // Copies the bytes and keeps each call apart, so the test sees where one write ends and the
    // next begins.
    static_cast<Writes*>(context)->calls.emplace_back(data, size);
}

// The writer sees nothing until a flush or a full buffer, and a flush with nothing held
// costs no write.
TEST(OutputBuffer, WritesOnlyWhenFlushedOrFull) {
    Writes writes;
    korvane::tools::OutputBuffer out(RecordWrite, &writes, 8);
    out.Flush();
    EXPECT_TRUE(writes.calls.empty());
    out.Append("abc", 3);
    out.Append('d');
    EXPECT_TRUE(writes.calls.empty());
    out.Flush();
    out.Flush();
    ASSERT_EQ(writes.calls, std::vector<std::string>{"abcd"});
    out.Append("0123456789", 10);  // fills the buffer once on the way
    EXPECT_EQ(writes.calls, (std::vector<std::string>{"abcd", "01234567"}));
    char* room = out.Reserve(7);  // 2 held, 6 free: flushes first
    EXPECT_EQ(writes.calls.back(), "89");
    room[0] = 'x';
    out.Commit(1);
    out.Flush();
    EXPECT_EQ(writes.calls.back(), "x");
    EXPECT_EQ(writes.calls.size(), 4u);
}

}  // namespace
