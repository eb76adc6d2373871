// Built against a copy of the codec compiled with KORVANE_OSC_VALIDATION_SEAM, which counts
// every check of a message and of a bundle's framing (osc/detail/ValidationSeam.h).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ip/IpEndpoint.h"
#include "osc/OscDispatcher.h"
#include "osc/OscPacketListener.h"
#include "osc/OscSchedulingListener.h"
#include "osc/OscTimeTag.h"
#include "osc/detail/ValidationSeam.h"
#include "tests/support/FakeScheduler.h"
#include "tests/support/OscBytes.h"

namespace {

using korvane_test::Bundle;
using korvane_test::FakeScheduler;
using osc::detail::validationCounts;

// The wall clock stands still at kWall; a datagram arrives at the scheduler's time 0, so a
// bundle tagged kWall plus a second is due at 1,000,001 us.
constexpr osc::TimeTag kWall = 0xE000000000000000u;
constexpr osc::TimeTag kLater = kWall + (std::uint64_t{1} << 32);
osc::TimeTag StillWallClock() {
    return kWall;
}

std::string Message(const std::string& address) {
    return korvane_test::Message(address, "i", korvane_test::Int32(7));
}

class CountingDispatcher : public osc::Dispatcher {
public:
    CountingDispatcher() {
        AddMethod("/*", [this](const osc::InboundMessage&, const IpEndpoint&) { ++delivered; });
    }
    int delivered = 0;
};

class CountingListener : public osc::OscPacketListener {
public:
    void OnMessage(const osc::InboundMessage&, const IpEndpoint&) override { ++delivered; }
    int delivered = 0;
};

struct Counts {
    std::uint64_t bundles;
    std::uint64_t messages;
    bool operator==(const Counts& other) const {
        return bundles == other.bundles && messages == other.messages;
    }
};

std::ostream& operator<<(std::ostream& out, const Counts& counts) {
    return out << counts.bundles << " bundles, " << counts.messages << " messages";
}

struct Case {
    const char* name;
    std::string datagram;
    Counts checked;  // what the datagram holds: each checked once
    int delivered;
};

const std::vector<Case>& ValidCases() {
    static const std::vector<Case> cases = {
        {"a message", Message("/a"), {0, 1}, 1},
        {"a bundle due at once, nested",
         Bundle({Message("/a"), Bundle({Message("/b"), Message("/c")}), Message("/d")}),
         {2, 4},
         4},
        {"a bundle held, handed on later",
         Bundle({Message("/a"), Message("/b")}, kLater),
         {1, 2},
         2},
        {"a bundle due at once with a nested one held",
         Bundle({Message("/a"), Bundle({Message("/b")}, kLater), Message("/c")}),
         {2, 3},
         3},
        {"a held bundle too large for the store, handed on at once",
         Bundle({Message("/a"), Message("/" + std::string(300, 'x'))}, kLater),
         {1, 2},
         2},
    };
    return cases;
}

// Each valid datagram is checked once, part by part, whether the dispatcher or the scheduling
// listener in front of it receives it, and whether its messages are handed on at once or
// held and handed on later.
template <class Downstream>
void ExpectEachPartCheckedOnce(bool scheduled) {
    for (const Case& c : ValidCases()) {
        SCOPED_TRACE(c.name);
        FakeScheduler scheduler;
        Downstream downstream;
        osc::SchedulingListener listener(downstream, scheduler, 256, &StillWallClock);
        PacketListener& entry = scheduled ? static_cast<PacketListener&>(listener)
                                          : static_cast<PacketListener&>(downstream);
        validationCounts = {};
        entry.OnPacket(c.datagram.data(), static_cast<std::int32_t>(c.datagram.size()),
                       IpEndpoint());
        scheduler.AdvanceTo(2000000);
        EXPECT_EQ((Counts{validationCounts.bundles, validationCounts.messages}), c.checked);
        EXPECT_EQ(downstream.delivered, c.delivered);
    }
}

TEST(ValidationCount, EachPartOfADatagramIsCheckedOnce) {
    {
        SCOPED_TRACE("dispatcher alone");
        ExpectEachPartCheckedOnce<CountingDispatcher>(false);
    }
    {
        SCOPED_TRACE("scheduling listener in front of the dispatcher");
        ExpectEachPartCheckedOnce<CountingDispatcher>(true);
    }
    {
        SCOPED_TRACE("scheduling listener in front of a plain listener");
        ExpectEachPartCheckedOnce<CountingListener>(true);
    }
}

// With no timer free, the held bundles are handed on at once, still unchecked again.
TEST(ValidationCount, BundlesHandedOnForWantOfATimerAreNotCheckedAgain) {
    FakeScheduler scheduler(0);
    CountingDispatcher downstream;
    osc::SchedulingListener listener(downstream, scheduler, 4096, &StillWallClock);
    const std::string datagram = Bundle({Message("/a"), Bundle({Message("/b")}, kLater)});
    validationCounts = {};
    listener.OnPacket(datagram.data(), static_cast<std::int32_t>(datagram.size()), IpEndpoint());
    EXPECT_EQ((Counts{validationCounts.bundles, validationCounts.messages}), (Counts{2, 2}));
    EXPECT_EQ(downstream.delivered, 2);
    EXPECT_EQ(listener.DeliveredEarlyCount(), 1u);
}

// A bundle that fails is checked by the listener in front up to its fault, then handed to
// the downstream whole, which checks it again up to there to report it as it would without
// the listener; alone, the dispatcher checks it once.
TEST(ValidationCount, AFailingBundleIsCheckedAgainOnlyByTheDownstreamThatReportsIt) {
    const std::string datagram = Bundle({Message("/a"), korvane_test::Message("/b", "x")}, kLater);
    for (const bool scheduled : {false, true}) {
        SCOPED_TRACE(scheduled ? "scheduled" : "dispatcher alone");
        FakeScheduler scheduler;
        CountingDispatcher downstream;
        osc::SchedulingListener listener(downstream, scheduler, 4096, &StillWallClock);
        PacketListener& entry = scheduled ? static_cast<PacketListener&>(listener)
                                          : static_cast<PacketListener&>(downstream);
        validationCounts = {};
        entry.OnPacket(datagram.data(), static_cast<std::int32_t>(datagram.size()), IpEndpoint());
        const std::uint64_t times = scheduled ? 2 : 1;
        EXPECT_EQ((Counts{validationCounts.bundles, validationCounts.messages}),
                  (Counts{times, 2 * times}));
        EXPECT_EQ(downstream.ErrorCount(), 1u);
        EXPECT_EQ(downstream.delivered, 0);
    }
}

}  // namespace
