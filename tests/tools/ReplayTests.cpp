#include "programs/tools/Replay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ip/IpEndpoint.h"
#include "programs/tools/DumpPipeline.h"
#include "programs/tools/OutputBuffer.h"
#include "tests/support/OscBytes.h"

namespace {

using korvane_test::BigEndian32;
using korvane_test::BigEndian64;
using korvane_test::Bundle;
using korvane_test::Float32;
using korvane_test::Int32;
using korvane_test::Message;
using korvane_test::OscString;

constexpr osc::TimeTag kSecond = osc::TimeTag{1} << 32;
constexpr osc::TimeTag kArrival = 0xEEE3E149'183A647Fu;

osc::TimeTag FixedWallClock() {
    return kArrival;
}

void AppendToString(void* context, const char* data, std::size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

// korvane-dump --time --immediate's lines for the datagram.
std::string DumpLines(const std::string& datagram) {
    std::string written;
    korvane::tools::OutputBuffer out(AppendToString, &written);
    korvane::tools::DumpPipeline::Options options;
    options.timeStamps = true;
    options.wallClock = &FixedWallClock;
    korvane::tools::DumpPipeline pipeline(out, stderr, nullptr, options);
    pipeline.Entry().OnPacket(datagram.data(), static_cast<std::int32_t>(datagram.size()),
                              IpEndpoint(0x7F000001, 9000));
    out.Flush();
    return written;
}

std::string Packet(const korvane::tools::ReplayLine& line) {
    std::vector<char> buffer(korvane::tools::kMaximumDatagramSize);
    const std::size_t size = korvane::tools::BuildMessagesPacket(&line.message, 1, line.bundleTag,
                                                                 0, buffer.data(), buffer.size());
    return std::string(buffer.data(), size);
}

// Every line korvane-dump writes reads back to the bytes it was written from: each type,
// arrays, the escapes of addresses, strings and chars, invalid UTF-8 and controls, and a
// bundle's message with the bundle's tag.
TEST(Replay, EveryDumpedLineReadsBackToItsBytes) {
    const std::vector<std::string> messages = {
        Message("/a", ""),
        Message("/types", "ihfdTFNI",
                Int32(-7) + BigEndian64(0x8000000000000000u) + Float32(0.1f) +
                    BigEndian64(0x3FB999999999999Au)),
        Message("/inf", "fd", Float32(-1.0f / 0.0f) + BigEndian64(0x7FF0000000000000u)),
        Message("/str", "sSc",
                OscString("a \"q\" \\ b\n\x7f\xc3\xa9\xff\xe2\x80\xae") + OscString("sym bol") +
                    Int32('\'')),
        Message("/ch", "cc", Int32(0xFF) + Int32('"')),
        Message("/b", "bb", Int32(3) + std::string("\x01\x02\xff\x00", 4) + Int32(0)),
        Message(
            "/mrt", "mrt",
            BigEndian32(0x01902040) + BigEndian32(0xFF00FF80) + BigEndian64(0x1122334455667788u)),
        Message("/arr", "i[f[s]][]", Int32(4) + Float32(0.5f) + OscString("x y")),
        Message("/sp ace\\\x01\xc2\x9b", "i", Int32(1)),
        Message("/", "[[ii]i]", Int32(1) + Int32(2) + Int32(3)),
    };
    for (const std::string& message : messages) {
        for (const bool bundled : {false, true}) {
            const std::string datagram =
                bundled ? Bundle({message}, 0xEEE3E150'00000001u) : message;
            const std::string lines = DumpLines(datagram);
            SCOPED_TRACE(lines);
            ASSERT_EQ(lines.back(), '\n');
            const korvane::tools::ReplayLine line = korvane::tools::ParseReplayLine(
                std::string_view(lines).substr(0, lines.size() - 1));
            EXPECT_EQ(line.stamp, kArrival);
            EXPECT_EQ(line.bundleTag.has_value(), bundled);
            EXPECT_EQ(Packet(line), datagram);
        }
    }
}

struct LineRow {
    const char* line;
    std::string datagram;
};

// liblo's oscdump lines: its stamp, then its own forms of the values; strings with spaces
// stay whole.
TEST(Replay, ReadsOscdumpLines) {
    const std::vector<LineRow> rows = {
        {"eee3e149.183a647f /noargs ", Message("/noargs", "")},
        {"eee3e14a.1d32d800 /in/bundle is 1 \"s p\"",
         Message("/in/bundle", "is", Int32(1) + OscString("s p"))},
        {"eee3e246.c0771432 /a/b ifshdcTFNImS 3 440.500000 \"a\\b\" 7000000000 0.250000 'x' #T #F "
         "Nil Infinitum MIDI [0xde 0xad 0xbe 0xef] 'sym",
         Message("/a/b", "ifshdcTFNImS",
                 Int32(3) + Float32(440.5f) + OscString("a\\b") + BigEndian64(7000000000u) +
                     BigEndian64(0x3FD0000000000000u) + Int32('x') + BigEndian32(0xDEADBEEF) +
                     OscString("sym"))},
        {"00000000.00000000 /t t 00000001.80000000",
         Message("/t", "t", BigEndian64(0x0000000180000000u))},
    };
    for (const LineRow& row : rows) {
        SCOPED_TRACE(row.line);
        const korvane::tools::ReplayLine line = korvane::tools::ParseReplayLine(row.line);
        EXPECT_FALSE(line.bundleTag.has_value());
        EXPECT_EQ(Packet(line), row.datagram);
    }
}

// A bad line names what is wrong, and its place in the file; nothing of the file is taken.
TEST(Replay, BadLinesAreRefusedWithTheirNumber) {
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"/a i 1",
         "f:2: no time stamp: a line of korvane-dump --time or oscdump begins with one, "
         "XXXXXXXX.XXXXXXXX"},
        {"eee3e149.183a647f", "f:2: expected a space after the time stamp at ''"},
        {"eee3e149.183a647f @1 /a", "f:2: bad bundle time tag '1': XXXXXXXX.XXXXXXXX"},
        {"eee3e149.183a647f a", "f:2: bad address 'a': it must begin with '/'"},
        {"eee3e149.183a647f /a i x", "f:2: bad value 'x' for type 'i'"},
        {"eee3e149.183a647f /a i 1 2", "f:2: extra text ' 2' after the values"},
        {"eee3e149.183a647f /a [i 1]", "f:2: expected '[' at '1]'"},
        {"eee3e149.183a647f /a s \"x", "f:2: bad value '\"x' for type 's'"},
        {"eee3e149.183a647f /a b 0x1", "f:2: bad value '0x1' for type 'b'"},
        {"eee3e149.183a647f /a m 0x010203", "f:2: bad value '0x010203' for type 'm'"},
        {"eee3e149.183a647f /a T #X", "f:2: bad value '#X' for type 'T'"},
    };
    for (const auto& [text, message] : rows) {
        SCOPED_TRACE(text);
        std::istringstream file(std::string("eee3e149.183a647f /first\n") + text + "\n");
        try {
            korvane::tools::ReadReplayLines(file, "f");
            ADD_FAILURE() << "no error";
        } catch (const korvane::tools::UsageError& error) {
            EXPECT_STREQ(error.what(), message);
        }
    }
    std::istringstream good(
        "\neee3e149.183a647f /a\r\n\neee3e149.183a647f @00000000.00000001 /b\n");
    EXPECT_EQ(korvane::tools::ReadReplayLines(good, "f").size(), 2u);
}

korvane::tools::ReplayLine Line(osc::TimeTag stamp,
                                std::optional<osc::TimeTag> bundleTag = std::nullopt) {
    korvane::tools::ReplayLine line;
    line.stamp = stamp;
    line.bundleTag = bundleTag;
    line.message.address = "/x";
    return line;
}

// Stands for the wall clock: it reads what the last wait reached, and records the waits.
class FakeReplayClock : public korvane::tools::ReplayClock {
public:
    explicit FakeReplayClock(osc::TimeTag start) : now_(start) {}
    osc::TimeTag Now() override { return now_; }
    void WaitUntil(osc::TimeTag time) override {
        waits_.push_back(time);
        if (static_cast<std::int64_t>(time - now_) > 0) {
            now_ = time;
        }
    }
    const std::vector<osc::TimeTag>& Waits() const { return waits_; }

private:
    osc::TimeTag now_;
    std::vector<osc::TimeTag> waits_;
};

// The original spacing divided by the speed; a stamp earlier than the one before goes at
// once after it; the spacing follows the era rule across the rollover of the seconds.
TEST(Replay, PlanKeepsTheSpacingAtTheSpeed) {
    const osc::TimeTag t0 = 0xFFFFFFFF'00000000u;  // a second before the era's rollover
    const std::vector<korvane::tools::ReplayLine> lines = {
        Line(t0), Line(t0 + kSecond),     Line(t0 + kSecond + kSecond / 2),
        Line(t0), Line(t0 + 3 * kSecond), Line(t0 + 3 * kSecond)};
    EXPECT_EQ(korvane::tools::PlanReplay(lines, 1.0),
              (std::vector<osc::TimeTag>{0, kSecond, kSecond + kSecond / 2, kSecond + kSecond / 2,
                                         4 * kSecond + kSecond / 2, 4 * kSecond + kSecond / 2}));
    EXPECT_EQ(korvane::tools::PlanReplay(lines, 2.0),
              (std::vector<osc::TimeTag>{0, kSecond / 2, kSecond * 3 / 4, kSecond * 3 / 4,
                                         kSecond * 9 / 4, kSecond * 9 / 4}));
    EXPECT_EQ(korvane::tools::PlanReplay({}, 1.0), std::vector<osc::TimeTag>{});
}

// Each datagram goes when its planned time is reached on the clock; a bundle's tag moves
// with its line, so that it stays as far ahead of its send as it was of its arrival; the
// immediate tag stays.
TEST(Replay, RunWaitsForEachLineAndMovesBundleTags) {
    const osc::TimeTag recorded = 0xEEE3E149'00000000u;
    const osc::TimeTag start = 0xEEEE0000'40000000u;
    const std::vector<korvane::tools::ReplayLine> lines = {
        Line(recorded), Line(recorded + 2 * kSecond, recorded + 3 * kSecond),
        Line(recorded + 4 * kSecond, osc::kImmediateTimeTag)};
    FakeReplayClock clock(start);
    std::vector<std::string> sent;
    std::vector<osc::TimeTag> sentAt;
    std::vector<char> buffer(korvane::tools::kMaximumDatagramSize);
    korvane::tools::RunReplay(
        lines, 4.0, clock,
        [&](const char* data, std::size_t size) {
            sent.emplace_back(data, size);
            sentAt.push_back(clock.Now());
        },
        buffer.data(), buffer.size());
    const std::vector<osc::TimeTag> planned = {start, start + kSecond / 2, start + kSecond};
    EXPECT_EQ(clock.Waits(), planned);
    EXPECT_EQ(sentAt, planned);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], Message("/x", ""));
    EXPECT_EQ(sent[1], Bundle({Message("/x", "")}, start + kSecond / 2 + kSecond));
    EXPECT_EQ(sent[2], Bundle({Message("/x", "")}, osc::kImmediateTimeTag));
}

}  // namespace
