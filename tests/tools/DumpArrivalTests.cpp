#include "programs/tools/DumpArrival.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "ip/IpEndpoint.h"
#include "osc/OscSchedulingListener.h"
#include "programs/tools/DumpPipeline.h"
#include "programs/tools/OutputBuffer.h"
#include "tests/support/FakeScheduler.h"
#include "tests/support/OscBytes.h"

namespace {

using korvane_test::Bundle;
using korvane_test::FakeScheduler;
using korvane_test::Message;

constexpr osc::TimeTag kSecond = osc::TimeTag{1} << 32;
// 2024-01-01 00:00:00 UTC.
constexpr osc::TimeTag kNow = osc::TimeTag{3913056000} << 32;
constexpr osc::TimeTag kSince1900To1970 = osc::TimeTag{2208988800} << 32;

osc::TimeTag gWallClock = kNow;
osc::TimeTag WallClock() {
    return gWallClock;
}

// What a stdio stream received, read back.
class CapturedStream {
public:
    CapturedStream() : file_(std::tmpfile()) {}
    ~CapturedStream() { std::fclose(file_); }
    std::FILE* File() const { return file_; }
    std::string Text() const {
        std::fflush(file_);
        std::string text;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) {
            text += static_cast<char>(c);
        }
        return text;
    }

private:
    std::FILE* file_;
};

std::string FormatWarning(std::int64_t distance) {
    char line[256];
    korvane::tools::FormatFarFutureWarning(line, sizeof line, IpEndpoint(0x7F000001, 5000),
                                           distance, 1704067200.0);
    return line;
}

// The due date and the distance, and the question only for a tag counted from 1970.
TEST(FarFutureWarning, SaysWhenTheBundleIsDue) {
    const auto from1970 = static_cast<std::int64_t>((kNow - kSince1900To1970) - kNow);
    EXPECT_EQ(FormatWarning(from1970),
              "bundle from 127.0.0.1:5000 due 2090-02-06 06:28:16 UTC, in 66.1 years: a time tag "
              "counted from 1970 instead of 1900?");
    EXPECT_EQ(FormatWarning(from1970 + 3600 * static_cast<std::int64_t>(kSecond)),
              "bundle from 127.0.0.1:5000 due 2090-02-06 07:28:16 UTC, in 66.1 years: a time tag "
              "counted from 1970 instead of 1900?");
    EXPECT_EQ(FormatWarning(static_cast<std::int64_t>(3 * 86400 * kSecond + kSecond / 2)),
              "bundle from 127.0.0.1:5000 due 2024-01-04 00:00:00 UTC, in 3.0 days");
    EXPECT_EQ(FormatWarning(static_cast<std::int64_t>(1000 * 86400 * kSecond)),
              "bundle from 127.0.0.1:5000 due 2026-09-27 00:00:00 UTC, in 2.7 years");
}

std::string FarBundle(osc::TimeTag tag) {
    return Bundle({Message("/far", "")}, tag);
}

void Check(korvane::tools::FarFutureWarning& warning, const std::string& datagram,
           std::int32_t port) {
    warning.Check(datagram.data(), static_cast<std::int32_t>(datagram.size()),
                  IpEndpoint(0x7F000001, port), kNow);
}

// Once per sender; a bundle due within a day, a message, an invalid bundle and the immediate
// tag give none; a nested bundle due later than its parent counts with its own tag.
TEST(FarFutureWarning, OncePerSenderAndOnlyBeyondADay) {
    CapturedStream errors;
    korvane::tools::FarFutureWarning warning(errors.File());
    Check(warning, FarBundle(kNow + 86400 * kSecond), 1);
    Check(warning, FarBundle(osc::kImmediateTimeTag), 1);
    Check(warning, Message("/a", ""), 1);
    Check(warning, Bundle({Message("/bad", "x")}, kNow + 2 * 86400 * kSecond), 1);
    Check(warning, FarBundle(kNow - 2 * 86400 * kSecond), 1);
    EXPECT_EQ(warning.Warnings(), 0u);
    EXPECT_EQ(errors.Text(), "");

    Check(warning, Bundle({Bundle({Message("/n", "")}, kNow + 2 * 86400 * kSecond)}, kNow), 1);
    Check(warning, FarBundle(kNow + 5 * 86400 * kSecond), 1);
    Check(warning, FarBundle(kNow - kSince1900To1970), 2);
    Check(warning, FarBundle(kNow - kSince1900To1970), 2);
    EXPECT_EQ(warning.Warnings(), 2u);
    EXPECT_EQ(errors.Text(),
              "korvane-dump: bundle from 127.0.0.1:1 due 2024-01-03 00:00:00 UTC, in 2.0 days\n"
              "korvane-dump: bundle from 127.0.0.1:2 due 2090-02-06 06:28:16 UTC, in 66.1 years: "
              "a time tag counted from 1970 instead of 1900?\n");
}

// The table keeps the last 64 senders warned: the 65th pushes the first out, which is warned
// again; those still in it are not.
TEST(FarFutureWarning, RemembersTheLast64Senders) {
    CapturedStream errors;
    korvane::tools::FarFutureWarning warning(errors.File());
    const std::string far = FarBundle(kNow + 7 * 86400 * kSecond);
    for (std::int32_t port = 1; port <= 64; ++port) {
        Check(warning, far, port);
    }
    for (std::int32_t port = 1; port <= 64; ++port) {
        Check(warning, far, port);
    }
    EXPECT_EQ(warning.Warnings(), 64u);
    Check(warning, far, 65);  // pushes out 1
    Check(warning, far, 2);
    EXPECT_EQ(warning.Warnings(), 65u);
    Check(warning, far, 1);  // pushes out 2
    EXPECT_EQ(warning.Warnings(), 66u);
    Check(warning, far, 2);
    EXPECT_EQ(warning.Warnings(), 67u);
    Check(warning, far, 64);
    EXPECT_EQ(warning.Warnings(), 67u);
}

void AppendToString(void* context, const char* data, std::size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

class StampedPipelineTest : public ::testing::Test {
protected:
    StampedPipelineTest() {
        gWallClock = kNow;
        korvane::tools::DumpPipeline::Options options;
        options.timeStamps = true;
        options.storeBytes = 4096;
        options.wallClock = &WallClock;
        pipeline_ = std::make_unique<korvane::tools::DumpPipeline>(out_, errors_.File(),
                                                                   &scheduler_, options);
    }

    void Receive(const std::string& datagram, std::int32_t port = 9000) {
        pipeline_->Entry().OnPacket(datagram.data(), static_cast<std::int32_t>(datagram.size()),
                                    IpEndpoint(0x7F000001, port));
    }

    CapturedStream errors_;
    std::string written_;
    korvane::tools::OutputBuffer out_{AppendToString, &written_};
    FakeScheduler scheduler_;
    std::unique_ptr<korvane::tools::DumpPipeline> pipeline_;
};

// A held bundle's lines are written at its time, stamped with its arrival and its tag; the
// lines of what arrived meanwhile carry their own arrival. The report of an invalid datagram
// names its real sender, and the far-future warning comes at arrival.
TEST_F(StampedPipelineTest, HeldLinesCarryTheirArrival) {
    Receive(Bundle({Message("/later", ""), Message("/also", "")}, kNow + 2 * kSecond));
    gWallClock = kNow + kSecond / 2;
    scheduler_.AdvanceTo(500000);
    Receive(Message("/now", ""));
    Receive(Bundle({Message("/bad", "x")}, kNow + kSecond), 4321);
    Receive(FarBundle(kNow + 3 * 86400 * kSecond), 5555);
    out_.Flush();
    EXPECT_EQ(written_, "e93c7f00.80000000 /now\n");
    scheduler_.AdvanceTo(2100000);
    EXPECT_EQ(written_,
              "e93c7f00.80000000 /now\n"
              "e93c7f00.00000000 @e93c7f02.00000000 /later\n"
              "e93c7f00.00000000 @e93c7f02.00000000 /also\n");
    EXPECT_EQ(errors_.Text(),
              "korvane-dump: invalid packet from 127.0.0.1:4321: unknown type tag\n"
              "korvane-dump: bundle from 127.0.0.1:5555 due 2024-01-04 00:00:00 UTC, in "
              "3.0 days\n");
    EXPECT_EQ(pipeline_->FarFutureWarnings(), 1u);
    EXPECT_EQ(pipeline_->DiscardHeld(), 1u);
}

// Every slot of the table comes back: most of a store's worth of held bundles, again and
// again (the table has a slot for each of the smallest records the store can hold, more
// than these 32-byte bundles take).
TEST_F(StampedPipelineTest, SlotsAreFreedWithTheLastLine) {
    constexpr int kHeld = 4096 / (osc::SchedulingListener::kRecordOverhead + 32) - 2;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < kHeld; ++i) {
            Receive(Bundle({Message("/h", "")}, gWallClock + kSecond));
        }
        gWallClock += 2 * kSecond;
        scheduler_.AdvanceBy(2000000);
    }
    out_.Flush();
    EXPECT_EQ(pipeline_->MessagesWritten(), 5u * kHeld);
    EXPECT_EQ(pipeline_->DeliveredEarly(), 0u);
}

}  // namespace
