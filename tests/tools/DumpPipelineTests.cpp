#include "programs/tools/DumpPipeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ip/IpEndpoint.h"
#include "osc/OscTimeTag.h"
#include "programs/tools/OutputBuffer.h"
#include "tests/support/FakeScheduler.h"
#include "tests/support/OscBytes.h"

namespace {

using korvane_test::Bundle;
using korvane_test::FakeScheduler;
using korvane_test::Message;

constexpr std::int64_t kSecondUs = 1000000;

// What reached the writer, which only a flush or a full buffer feeds.
void AppendToString(void* context, const char* data, std::size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

// A time tag seconds from now on the wall clock.
osc::TimeTag In(double seconds) {
    return osc::CurrentTimeTag() + static_cast<osc::TimeTag>(seconds * 4294967296.0);
}

class DumpPipelineTest : public ::testing::Test {
protected:
    void Receive(const std::string& datagram) {
        pipeline_.Entry().OnPacket(datagram.data(), static_cast<std::int32_t>(datagram.size()),
                                   IpEndpoint(0x7F000001, 9000));
    }

    std::string written_;
    korvane::tools::OutputBuffer out_{AppendToString, &written_};
    FakeScheduler scheduler_;
    korvane::tools::DumpPipeline pipeline_{
        out_, stderr, &scheduler_,
        korvane::tools::DumpPipeline::Options{false, 4096, &osc::CurrentTimeTag, {}}};
};

// A bundle due in a second is written when its time comes and not before, and its lines
// reach the output then, with no flush of the caller's; messages and immediate bundles are
// written at once.
TEST_F(DumpPipelineTest, FutureBundleIsWrittenAtItsTimeAndNotBefore) {
    Receive(Bundle({Message("/later", "i", korvane_test::BigEndian32(1)), Message("/then", "")},
                   In(1.0)));
    Receive(Message("/now", ""));
    Receive(Bundle({Message("/immediate", "")}, osc::kImmediateTimeTag));
    out_.Flush();
    EXPECT_EQ(written_, "/now\n/immediate\n");

    scheduler_.AdvanceTo(kSecondUs * 9 / 10);
    EXPECT_EQ(written_, "/now\n/immediate\n");
    scheduler_.AdvanceTo(kSecondUs * 11 / 10);
    EXPECT_EQ(written_, "/now\n/immediate\n/later i 1\n/then\n");
    EXPECT_EQ(pipeline_.MessagesWritten(), 4u);
    EXPECT_EQ(pipeline_.DatagramsReceived(), 3u);
    EXPECT_EQ(pipeline_.DiscardHeld(), 0u);
}

// Bundles still held at the end are counted and never written; a bundle the store cannot
// take is written at once and counted as early.
TEST_F(DumpPipelineTest, HeldBundlesAreDiscardedAndAFullStoreDeliversEarly) {
    Receive(Bundle({Message("/a", "")}, In(10.0)));
    Receive(Bundle({Message("/b", "")}, In(20.0)));
    Receive(
        Bundle({Message("/big", "s", korvane_test::OscString(std::string(5000, 'x')))}, In(10.0)));
    out_.Flush();
    EXPECT_EQ(written_, "/big s \"" + std::string(5000, 'x') + "\"\n");
    EXPECT_EQ(pipeline_.DeliveredEarly(), 1u);
    EXPECT_EQ(pipeline_.DiscardHeld(), 2u);
    scheduler_.AdvanceBy(30 * kSecondUs);
    EXPECT_EQ(pipeline_.MessagesWritten(), 1u);
}

// An invalid bundle is reported at once, never held.
TEST_F(DumpPipelineTest, InvalidBundleIsReportedAtOnce) {
    Receive(Bundle({Message("/bad", "x")}, In(1.0)));
    EXPECT_EQ(pipeline_.InvalidDatagrams(), 1u);
    EXPECT_EQ(pipeline_.DiscardHeld(), 0u);
}

// Immediate: a future bundle is written at once.
TEST(DumpPipelineImmediate, WritesEveryMessageAtOnce) {
    std::string written;
    korvane::tools::OutputBuffer out(AppendToString, &written);
    korvane::tools::DumpPipeline pipeline(out, stderr, nullptr);
    const std::string datagram = Bundle({Message("/later", "")}, In(60.0));
    pipeline.Entry().OnPacket(datagram.data(), static_cast<std::int32_t>(datagram.size()),
                              IpEndpoint(0x7F000001, 9000));
    out.Flush();
    EXPECT_EQ(written, "/later\n");
    EXPECT_EQ(pipeline.DiscardHeld(), 0u);
}

// The flushing scheduler frees a fired timer's slot before calling its handler, so a
// handler that schedules again always finds room, and a cancelled timer never fires.
TEST(FlushingScheduler, ReusesSlotsAndFlushesAfterEachTimer) {
    std::string written;
    korvane::tools::OutputBuffer out(AppendToString, &written);
    FakeScheduler inner;
    korvane::tools::FlushingScheduler scheduler(inner, out);

    struct Rescheduling : TimerHandler {
        korvane::tools::FlushingScheduler* scheduler = nullptr;
        korvane::tools::OutputBuffer* out = nullptr;
        int fired = 0;
        void OnTimer() override {
            out->Append('x');
            if (++fired < 10) {
                scheduler->ScheduleAt(fired * 10, this);
            }
        }
    } handler;
    handler.scheduler = &scheduler;
    handler.out = &out;
    for (std::size_t i = 1; i < korvane::tools::FlushingScheduler::kSlots; ++i) {
        scheduler.Cancel(scheduler.ScheduleAt(5, &handler));  // cancelled: never fire
    }
    scheduler.ScheduleAt(0, &handler);
    inner.AdvanceTo(1000);
    EXPECT_EQ(handler.fired, 10);
    EXPECT_EQ(written, std::string(10, 'x'));  // flushed by the timers alone

    for (std::size_t i = 0; i < korvane::tools::FlushingScheduler::kSlots; ++i) {
        scheduler.ScheduleAt(2000, &handler);
    }
    EXPECT_THROW(scheduler.ScheduleAt(2000, &handler), std::length_error);
}

// --horizon 5 and --late drop: a bundle due in 10 s is written at once, one 2 s old is
// dropped, one due in 1 s is held; each counted where it belongs.
TEST(DumpPipelinePolicy, HorizonWritesAtOnceAndLateDropCounts) {
    std::string written;
    korvane::tools::OutputBuffer out(AppendToString, &written);
    FakeScheduler scheduler;
    korvane::tools::DumpPipeline::Options options;
    options.policy.horizonUs = 5 * kSecondUs;
    options.policy.late = osc::SchedulingListener::Action::kDrop;
    korvane::tools::DumpPipeline pipeline(out, stderr, &scheduler, options);
    for (const std::string& datagram :
         {Bundle({Message("/far", "")}, In(10.0)),
          Bundle({Message("/old", "")}, osc::CurrentTimeTag() - (osc::TimeTag{2} << 32)),
          Bundle({Message("/soon", "")}, In(1.0))}) {
        pipeline.Entry().OnPacket(datagram.data(), static_cast<std::int32_t>(datagram.size()),
                                  IpEndpoint(0x7F000001, 9000));
    }
    out.Flush();
    EXPECT_EQ(written, "/far\n");
    EXPECT_EQ(pipeline.BeyondHorizon(), 1u);
    EXPECT_EQ(pipeline.Late(), 1u);
    scheduler.AdvanceBy(2 * kSecondUs);
    EXPECT_EQ(written, "/far\n/soon\n");
}

}  // namespace
