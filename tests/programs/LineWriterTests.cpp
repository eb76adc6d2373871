#include "programs/LineWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <locale>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

using namespace korvane::programs;

namespace {

// Keeps every piece the stream is handed, in order, and counts flushes.
class RecordingBuffer : public std::streambuf {
public:
    std::vector<std::string> pieces;
    int syncs = 0;

    std::string Text() const {
        std::string text;
        for (const std::string& piece : pieces) {
            text += piece;
        }
        return text;
    }

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            pieces.emplace_back(1, traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        pieces.emplace_back(data, static_cast<std::size_t>(count));
        return count;
    }
    int sync() override {
        ++syncs;
        return 0;
    }
};

TEST(LineWriterTest, EachLineReachesTheStreamInOneWriteAndNothingIsFlushed) {
    RecordingBuffer buffer;
    std::ostream out(&buffer);
    LineWriter line(out);
    line.AppendText("received: ").AppendInt32(4).AppendText(" (denoting /lpf/1/cutoff)");
    line.AppendText(", parameter: ").AppendFloat(0.5f).EndLine();
    line.AppendText("received unknown message: ").AppendInt32(-7).EndLine();
    const std::vector<std::string> expected{
        "received: 4 (denoting /lpf/1/cutoff), parameter: 0.5\n", "received unknown message: -7\n"};
    EXPECT_EQ(buffer.pieces, expected);
    EXPECT_EQ(buffer.syncs, 0);
}

// The stream's state is not the writer's concern: a stream left in hexadecimal with a sign,
// a width, a precision and a locale that groups digits still gets the default texts.
TEST(LineWriterTest, NumbersIgnoreTheStreamsFlagsAndLocale) {
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override { return ','; }
        std::string do_grouping() const override { return "\3"; }
        char do_decimal_point() const override { return ';'; }
    };
    RecordingBuffer buffer;
    std::ostream out(&buffer);
    out.imbue(std::locale(std::locale::classic(), new Grouping));
    out << std::hex << std::showpos << std::scientific;
    out.width(20);
    out.precision(2);
    LineWriter(out).AppendInt32(123456).AppendText(" ").AppendFloat(1234.5f).EndLine();
    EXPECT_EQ(buffer.Text(), "123456 1234.5\n");
}

TEST(LineWriterTest, Int32AsTheStreamWritesIt) {
    for (const std::int32_t value :
         {0, 1, -1, 9, 10, -7, 4096, std::numeric_limits<std::int32_t>::max(),
          std::numeric_limits<std::int32_t>::min()}) {
        std::ostringstream reference;
        reference << value << '\n';
        std::ostringstream out;
        LineWriter(out).AppendInt32(value).EndLine();
        EXPECT_EQ(out.str(), reference.str());
    }
}

// The escaping in a table: each control character, DEL and the backslash become \xNN;
// bytes from 0x80 up (UTF-8, say) and everything else go out unchanged.
TEST(LineWriterTest, EscapedTextEscapesControlCharactersDelAndTheBackslashOnly) {
    struct Row {
        const char* text;
        const char* expected;
    };
    const Row rows[] = {
        {"/lpf/1/cutoff", "/lpf/1/cutoff"},
        {"", ""},
        {"/x\n", "/x\\x0A"},
        {"\x01\x1f\x20\x7e\x7f", "\\x01\\x1F ~\\x7F"},
        {"\\x0A", "\\x5Cx0A"},
        {"/caf\xc3\xa9\xff", "/caf\xc3\xa9\xff"},
        {"\x1b[2J\r", "\\x1B[2J\\x0D"},
    };
    for (const Row& row : rows) {
        std::ostringstream out;
        LineWriter(out).AppendEscapedText(row.text).EndLine();
        EXPECT_EQ(out.str(), std::string(row.expected) + "\n") << row.expected;
    }
}

// An error line about an address of kilobytes, escapes straddling every position of the
// buffer's end, goes out in order and whole, and the next line starts clean.
TEST(LineWriterTest, LineLongerThanTheBufferGoesOutWholeAndInOrder) {
    std::string address = "/";
    std::string escaped = "/";
    for (int i = 0; i < 1500; ++i) {
        const char c = i % 3 == 0 ? '\n' : static_cast<char>('a' + i % 26);
        address += c;
        escaped += c == '\n' ? std::string("\\x0A") : std::string(1, c);
    }
    const std::string tail(700, 't');
    RecordingBuffer buffer;
    std::ostream out(&buffer);
    LineWriter line(out);
    line.AppendText("error while parsing message: ").AppendEscapedText(address.c_str());
    line.AppendText(": ").AppendText(tail).AppendInt32(-2147483647 - 1).AppendFloat(-1e-40f);
    line.EndLine();
    line.AppendText("next").EndLine();
    EXPECT_EQ(buffer.Text(), "error while parsing message: " + escaped + ": " + tail +
                                 "-2147483648-9.99995e-41\nnext\n");
    EXPECT_GT(buffer.pieces.size(), 2u);
    EXPECT_EQ(buffer.pieces.back(), "next\n");
}

}  // namespace
