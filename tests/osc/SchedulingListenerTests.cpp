#include "osc/OscSchedulingListener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/TimerHandler.h"
#include "osc/OscDispatcher.h"
#include "osc/OscException.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscPacketListener.h"
#include "osc/OscWireFormat.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/FakeScheduler.h"
#include "tests/support/RecordingTimer.h"

namespace {

using korvane_test::FakeScheduler;
using osc::TimeTag;

// ---- Packets, assembled by hand so that every byte is in view.

std::string Padded(const std::string& text) {
    std::string s = text;
    s.append(4 - text.size() % 4, '\0');
    return s;
}

std::string Word(std::uint32_t value) {
    char bytes[4];
    osc::WriteBigEndian32(bytes, value);
    return std::string(bytes, 4);
}

// A message without arguments: its address tells the messages apart.
std::string Message(const std::string& address) {
    return Padded(address) + Padded(",");
}

std::string Bundle(TimeTag tag, std::initializer_list<std::string> elements) {
    std::string s("#bundle", 8);
    s += Word(static_cast<std::uint32_t>(tag >> 32)) + Word(static_cast<std::uint32_t>(tag));
    for (const std::string& e : elements) {
        s += Word(static_cast<std::uint32_t>(e.size())) + e;
    }
    return s;
}

// ---- Time. The wall clock runs with the scheduler's clock from kWallAtZero, an arbitrary
// NTP time (in 2019). Arrivals at whole seconds make the mapping of tags exact, so that a
// bundle tagged At(t) that arrives at 0 is due at t + 1 microseconds: the listener allows for
// the fraction of a microsecond by which the loop's clock, floored, may lag its reading of
// the wall clock.

constexpr TimeTag kWallAtZero = 0xE000000000000000u;

TimeTag WallAt(TimeTag base, std::int64_t us) {
    const auto seconds = static_cast<std::uint64_t>(us / 1000000);
    const auto micros = static_cast<std::uint64_t>(us % 1000000);
    return base + (seconds << 32) + ((micros << 32) / 1000000);
}

TimeTag At(std::int64_t us) {
    return WallAt(kWallAtZero, us);
}

FakeScheduler* clockSource = nullptr;
TimeTag wallBase = kWallAtZero;  // the wall clock when the scheduler's clock reads wallOrigin
std::int64_t wallOrigin = 0;
std::int64_t wallStall = 0;  // how long a reading of the wall clock takes, in microseconds

// Tells the time at the end of its reading, the loop's clock having moved on meanwhile.
TimeTag TestWallClock() {
    clockSource->SetTimeWithoutFiring(clockSource->Now() + wallStall);
    return WallAt(wallBase, clockSource->Now() - wallOrigin);
}

// ---- The downstream: records what reaches it, into fixed storage (no allocation).

const IpEndpoint kPeer(0x7F000001u, 57120);

struct Delivery {
    std::array<char, 24> address;  // "[bundle]" for an OnBundle call
    std::int32_t port;
    std::int64_t time;
};

class Recorder : public osc::OscPacketListener {
public:
    explicit Recorder(const FakeScheduler& clock) : clock_(clock) {}

    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint) override {
        ++packets_;
        osc::OscPacketListener::OnPacket(data, size, remoteEndpoint);
    }

    void OnBundle(const osc::InboundBundle& bundle, const IpEndpoint& remoteEndpoint) override {
        Record("[bundle]", remoteEndpoint);
        osc::OscPacketListener::OnBundle(bundle, remoteEndpoint);
    }

    void OnMessage(const osc::InboundMessage& message, const IpEndpoint& remoteEndpoint) override {
        Record(message.AddressPattern(), remoteEndpoint);
        if (throwAt_ != nullptr && std::strcmp(message.AddressPattern(), throwAt_) == 0) {
            throw std::runtime_error("handler failed");
        }
    }

    // Messages whose address is this throw once they have been recorded.
    void ThrowAt(const char* address) { throwAt_ = address; }

    // The addresses recorded so far, then forgotten.
    std::vector<std::string> Take() {
        std::vector<std::string> addresses;
        for (std::size_t i = 0; i < count_; ++i) {
            addresses.emplace_back(deliveries_[i].address.data());
        }
        count_ = 0;
        return addresses;
    }

    // Each recorded address with the time it arrived: "/a@1000".
    std::vector<std::string> TakeTimed() {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < count_; ++i) {
            lines.push_back(std::string(deliveries_[i].address.data()) + "@" +
                            std::to_string(deliveries_[i].time));
        }
        count_ = 0;
        return lines;
    }

    const Delivery& Nth(std::size_t i) const { return deliveries_.at(i); }
    std::size_t Count() const noexcept { return count_; }
    int Packets() const noexcept { return packets_; }

private:
    void Record(const char* address, const IpEndpoint& remoteEndpoint) {
        ASSERT_LT(count_, deliveries_.size());
        Delivery& d = deliveries_[count_++];
        std::strncpy(d.address.data(), address, d.address.size() - 1);
        d.address.back() = '\0';
        d.port = remoteEndpoint.port;
        d.time = clock_.Now();
    }

    const FakeScheduler& clock_;
    std::array<Delivery, 1024> deliveries_{};
    std::size_t count_ = 0;
    int packets_ = 0;
    const char* throwAt_ = nullptr;
};

using Lines = std::vector<std::string>;

// A listener over a recording downstream and a fake scheduler, with the test wall clock.
template <class Downstream = Recorder>
struct Rig {
    explicit Rig(std::size_t storeBytes = 4096, std::size_t timers = 4, std::int64_t start = 0)
        : scheduler(timers, start),
          downstream(scheduler),
          listener(downstream, scheduler, storeBytes, &TestWallClock) {
        clockSource = &scheduler;
        wallBase = kWallAtZero;
        wallOrigin = start;
        wallStall = 0;
    }

    Rig(const osc::SchedulingListener::Policy& policy, std::int64_t start)
        : scheduler(4, start),
          downstream(scheduler),
          listener(downstream, scheduler, 4096, policy, &TestWallClock) {
        clockSource = &scheduler;
        wallBase = kWallAtZero;
        wallOrigin = 0;
        wallStall = 0;
    }

    void Receive(const std::string& packet, const IpEndpoint& from = kPeer) {
        listener.OnPacket(packet.data(), static_cast<std::int32_t>(packet.size()), from);
    }

    FakeScheduler scheduler;
    Downstream downstream;
    osc::SchedulingListener listener;
};

TEST(SchedulingListener, HandsOnHeldBundlesInDueOrderAndTiesInOrderOfArrival) {
    Rig<> rig;
    rig.Receive(Bundle(At(3000), {Message("/late")}));
    rig.Receive(Bundle(At(1000), {Message("/tie1a"), Message("/tie1b")}));
    rig.Receive(Bundle(At(2000), {Message("/middle")}));
    rig.Receive(Bundle(At(1000), {Message("/tie2")}));
    EXPECT_EQ(rig.listener.HeldBundleCount(), 4u);
    EXPECT_EQ(rig.scheduler.PendingCount(), 1u);  // one timer, for the earliest

    rig.scheduler.AdvanceTo(999);
    EXPECT_EQ(rig.downstream.Count(), 0u);  // never before its time
    rig.scheduler.AdvanceTo(100000);
    EXPECT_EQ(rig.downstream.TakeTimed(),
              (Lines{"/tie1a@1001", "/tie1b@1001", "/tie2@1001", "/middle@2001", "/late@3001"}));
    EXPECT_EQ(rig.listener.HeldBundleCount(), 0u);
    EXPECT_EQ(rig.listener.HeldBytes(), 0u);
    EXPECT_EQ(rig.scheduler.PendingCount(), 0u);
    EXPECT_EQ(rig.downstream.Packets(), 0);  // one by one, never as a packet
}

TEST(SchedulingListener, HandsOnEachMessageWithTheEndpointItCameFrom) {
    Rig<> rig;
    rig.Receive(Bundle(At(2000), {Message("/b")}), IpEndpoint(0x7F000001u, 2));
    rig.Receive(Bundle(At(1000), {Message("/a")}), IpEndpoint(0x7F000001u, 1));
    rig.scheduler.AdvanceTo(5000);
    ASSERT_EQ(rig.downstream.Count(), 2u);
    EXPECT_EQ(rig.downstream.Nth(0).port, 1);
    EXPECT_EQ(rig.downstream.Nth(1).port, 2);
}

TEST(SchedulingListener, ANestedBundleIsDueAtTheLaterOfItsTagAndItsParents) {
    Rig<> rig;
    struct Case {
        const char* name;
        std::string packet;
        Lines atOnce;
        Lines later;  // with their times, after the clock has run to the end
    };
    const Case cases[] = {
        {"earlier nested tag: due with its parent, in packet order",
         Bundle(At(2000), {Message("/m1"), Bundle(At(1000), {Message("/m2")}), Message("/m3")}),
         {},
         {"/m1@2001", "/m2@2001", "/m3@2001"}},
        {"later nested tag: a group of its own",
         Bundle(At(1000), {Message("/m1"), Bundle(At(3000), {Message("/m2")}), Message("/m3")}),
         {},
         {"/m1@1001", "/m3@1001", "/m2@3001"}},
        {"immediate parent: its messages at once, the nested one held",
         Bundle(osc::kImmediateTimeTag,
                {Message("/m1"), Bundle(At(1500), {Message("/m2")}), Message("/m3")}),
         {"/m1", "/m3"},
         {"/m2@1501"}},
        {"immediate nested tag: due with its parent",
         Bundle(At(1000), {Bundle(osc::kImmediateTimeTag, {Message("/m1")}), Message("/m2")}),
         {},
         {"/m1@1001", "/m2@1001"}},
        {"three levels, the innermost earlier than the middle one",
         Bundle(At(1000), {Message("/m1"),
                           Bundle(At(3000), {Bundle(At(2000), {Message("/m2")}), Message("/m3")}),
                           Bundle(At(2000), {Message("/m4")})}),
         {},
         {"/m1@1001", "/m4@2001", "/m2@3001", "/m3@3001"}},
        {"a later nested bundle without messages is not held",
         Bundle(osc::kImmediateTimeTag, {Message("/m1"), Bundle(At(1000), {})}),
         {"[bundle]", "/m1", "[bundle]"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<> rig;
        rig.Receive(c.packet);
        EXPECT_EQ(rig.downstream.Take(), c.atOnce);
        rig.scheduler.AdvanceTo(1000000);
        EXPECT_EQ(rig.downstream.TakeTimed(), c.later);
        EXPECT_EQ(rig.listener.HeldBundleCount(), 0u);
    }
}

TEST(SchedulingListener, BundlesDueAtArrivalGoDownstreamAtOnceAsAPacket) {
    Rig<> rig;
    // The wall clock at arrival stands 5 s into the run.
    rig.scheduler.SetTimeWithoutFiring(5000000);
    struct Case {
        const char* name;
        TimeTag tag;
    };
    const Case cases[] = {
        {"immediate", osc::kImmediateTimeTag},
        {"zero", 0},
        {"in the past", At(1000)},
        {"the wall clock's very instant", At(5000000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int packetsBefore = rig.downstream.Packets();
        rig.Receive(Bundle(c.tag, {Message("/a"), Bundle(c.tag, {Message("/b")})}));
        EXPECT_EQ(rig.downstream.Packets(), packetsBefore + 1);
        EXPECT_EQ(rig.downstream.Take(), (Lines{"[bundle]", "/a", "[bundle]", "/b"}));
        EXPECT_EQ(rig.listener.HeldBundleCount(), 0u);
        EXPECT_EQ(rig.scheduler.PendingCount(), 0u);
    }
    EXPECT_EQ(rig.listener.DeliveredEarlyCount(), 0u);
}

TEST(SchedulingListener, AMessageGoesDownstreamAtOnce) {
    Rig<> rig;
    rig.Receive(Bundle(At(1000), {Message("/held")}));
    rig.Receive(Message("/plain"));
    EXPECT_EQ(rig.downstream.Take(), (Lines{"/plain"}));
    EXPECT_EQ(rig.downstream.Packets(), 1);
}

TEST(SchedulingListener, TagsAreRoundedUpToTheMicrosecond) {
    // Distances from the wall clock at arrival in NTP units (2^-32 s), and the time each is
    // due at (a microsecond later, for the clock's floor).
    struct Case {
        std::uint64_t distance;
        std::int64_t due;
    };
    const Case cases[] = {
        {1, 2},                             // far less than a microsecond: still not now
        {4294, 2},                          // just under a microsecond
        {4295, 3},                          // just over
        {std::uint64_t{1} << 32, 1000001},  // one second exactly
        {(std::uint64_t{3} << 32) + 4294967, 3001001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        Rig<> rig;
        rig.Receive(Bundle(kWallAtZero + c.distance, {Message("/a")}));
        rig.scheduler.AdvanceTo(c.due - 1);
        EXPECT_EQ(rig.downstream.Count(), 0u);
        rig.scheduler.AdvanceTo(c.due);
        EXPECT_EQ(rig.downstream.TakeTimed(), (Lines{"/a@" + std::to_string(c.due)}));
    }
}

TEST(SchedulingListener, TagsAcrossTheRolloverOfTheNtpEraAreMeasuredTheShortWay) {
    Rig<> rig;
    // The wall clock reads one second before the era ends (2036-02-07 06:28:15 UTC). Tag 0,
    // the era's last instant, is the immediate tag; tag 1 s into the new era is 2 s ahead.
    wallBase = 0xFFFFFFFF00000000u;
    rig.Receive(Bundle(0, {Message("/zero")}));
    EXPECT_EQ(rig.downstream.Take(), (Lines{"[bundle]", "/zero"}));
    rig.Receive(Bundle(std::uint64_t{1} << 32, {Message("/next-era")}));
    rig.Receive(Bundle(0xFFFFFFFE00000000u, {Message("/second-ago")}));
    EXPECT_EQ(rig.downstream.Take(), (Lines{"[bundle]", "/second-ago"}));
    rig.scheduler.AdvanceTo(2000000);
    EXPECT_EQ(rig.downstream.Count(), 0u);
    rig.scheduler.AdvanceTo(2000001);
    EXPECT_EQ(rig.downstream.TakeTimed(), (Lines{"/next-era@2000001"}));
}

TEST(SchedulingListener, AWallClockThatStallsMakesNothingDueEarly) {
    // The wall clock's reading takes that long and tells the time at its end: a bundle must
    // be due no earlier than its tag on the loop's clock, whatever passes while it reads.
    // (Times that NTP fractions denote exactly, so that the test's wall clock is exact.)
    for (const std::int64_t stall : {15625, 250000}) {
        SCOPED_TRACE(stall);
        Rig<> rig;
        wallStall = stall;
        rig.Receive(Bundle(At(500000), {Message("/a"), Bundle(At(750000), {Message("/b")})}));
        rig.scheduler.AdvanceTo(500000);
        EXPECT_EQ(rig.downstream.Count(), 0u);
        rig.scheduler.AdvanceTo(750000);
        EXPECT_EQ(rig.downstream.TakeTimed(), (Lines{"/a@500001"}));
        rig.scheduler.AdvanceTo(1000000);
        EXPECT_EQ(rig.downstream.TakeTimed(), (Lines{"/b@750001"}));
    }
}

TEST(SchedulingListener, DueTimesSaturateAtTheEndsOfTheClock) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::uint64_t kSecond = std::uint64_t{1} << 32;
    constexpr std::uint64_t kFarthest = (std::uint64_t{1} << 63) - 1;  // about 68 years ahead
    constexpr std::int64_t kFarthestUs = 2147483648000000;             // kFarthest, rounded up
    const auto at = [](const char* address, std::int64_t time) {
        return std::string(address) + "@" + std::to_string(time);
    };
    // A bundle /a ahead of the wall clock at arrival, with a nested bundle /b ahead of it by
    // its own distance; each arrives at the start of its clock.
    struct Case {
        const char* name;
        std::int64_t start;
        std::uint64_t ahead;
        std::uint64_t nestedAhead;
        Lines atOnce;
        Lines later;
    };
    const Case cases[] = {
        {"the clock at its end: nothing can wait",
         kMax,
         kSecond,
         kFarthest,
         {"[bundle]", "/a", "[bundle]", "/b"},
         {}},
        {"both due past the end: one group at the end",
         kMax - 10,
         kSecond,
         2 * kSecond,
         {},
         {at("/a", kMax), at("/b", kMax)}},
        {"the farthest tag",
         kMax - 1000000000000000,
         kFarthest,
         kSecond,
         {},
         {at("/a", kMax), at("/b", kMax)}},
        {"only the nested one past the end",
         kMax - 2000000,
         kSecond,
         10 * kSecond,
         {},
         {at("/a", kMax - 999999), at("/b", kMax)}},
        {"the clock at its start",
         kMin,
         kSecond,
         kFarthest,
         {},
         {at("/a", kMin + 1000001), at("/b", kMin + 1 + kFarthestUs)}},
        {"a past tag at the clock's start",
         kMin,
         0 - kSecond,
         kSecond,
         {"/a"},
         {at("/b", kMin + 1000001)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<> rig(4096, 4, c.start);
        rig.Receive(Bundle(kWallAtZero + c.ahead,
                           {Message("/a"), Bundle(kWallAtZero + c.nestedAhead, {Message("/b")})}));
        EXPECT_EQ(rig.downstream.Take(), c.atOnce);
        rig.scheduler.AdvanceTo(kMax);
        EXPECT_EQ(rig.downstream.TakeTimed(), c.later);
        EXPECT_EQ(rig.listener.HeldBundleCount(), 0u);
        EXPECT_EQ(rig.listener.DeliveredEarlyCount(), 0u);
    }
}

TEST(SchedulingListenerStore, WhatTheStoreCannotTakeGoesAtOnceAndIsCounted) {
    const std::string first = Bundle(At(1000), {Message("/first")});
    const std::string second = Bundle(At(2000), {Message("/second")});
    // Room for one of them only.
    Rig<> rig(first.size() + osc::SchedulingListener::kRecordOverhead);

    rig.Receive(first);
    EXPECT_EQ(rig.listener.HeldBundleCount(), 1u);
    EXPECT_LE(rig.listener.HeldBytes(), rig.listener.StoreBytes());
    rig.Receive(second);  // the store is full
    EXPECT_EQ(rig.downstream.Take(), (Lines{"[bundle]", "/second"}));
    EXPECT_EQ(rig.listener.DeliveredEarlyCount(), 1u);

    // Larger than the whole store: never held, however empty the store is.
    rig.scheduler.AdvanceTo(1001);
    EXPECT_EQ(rig.downstream.Take(), (Lines{"/first"}));
    rig.Receive(Bundle(At(3000), {Message("/too-large-bundle")}));
    EXPECT_EQ(rig.downstream.Take(), (Lines{"[bundle]", "/too-large-bundle"}));
    EXPECT_EQ(rig.listener.DeliveredEarlyCount(), 2u);

    // Delivery frees the room again.
    rig.Receive(second);
    EXPECT_EQ(rig.listener.HeldBundleCount(), 1u);
    rig.scheduler.AdvanceTo(5000);
    EXPECT_EQ(rig.downstream.TakeTimed(), (Lines{"/second@2001"}));
}

TEST(SchedulingListenerStore, AStoreOfNoBytesHoldsNothing) {
    Rig<> rig(0);
    rig.Receive(Bundle(At(1000), {Message("/a")}));
    EXPECT_EQ(rig.downstream.Take(), (Lines{"[bundle]", "/a"}));
    EXPECT_EQ(rig.listener.DeliveredEarlyCount(), 1u);
    EXPECT_EQ(rig.scheduler.PendingCount(), 0u);
}

TEST(SchedulingListenerStore, ABundleWhoseOnlyElementIsALaterBundleTakesNoRoomOfItsOwn) {
    const std::string inner = Bundle(At(2000), {Message("/inner")});
    // Room for the nested bundle alone.
    Rig<> rig(inner.size() + osc::SchedulingListener::kRecordOverhead);
    rig.Receive(Bundle(At(1000), {inner}));
    EXPECT_EQ(rig.listener.DeliveredEarlyCount(), 0u);
    EXPECT_EQ(rig.listener.HeldBundleCount(), 1u);
    rig.scheduler.AdvanceTo(5000);
    EXPECT_EQ(rig.downstream.TakeTimed(), (Lines{"/inner@2001"}));
}

TEST(SchedulingListenerStore, SpaceFreedOutOfOrderIsReusedWithoutLosingOrMixingBundles) {
    // Bundles of one size, and a store for three of them.
    const auto bundle = [](std::int64_t due, char name) {
        return Bundle(At(due), {Message(std::string("/") + name + "1"),
                                Message(std::string("/") + name + "2")});
    };
    Rig<> rig(3 * (bundle(0, 'x').size() + osc::SchedulingListener::kRecordOverhead));

    // Arrival order a, b, c; due order b, c, a: delivering b leaves a hole before c.
    rig.Receive(bundle(3000, 'a'));
    rig.Receive(bundle(1000, 'b'));
    rig.Receive(bundle(2000, 'c'));
    rig.scheduler.AdvanceTo(1001);
    EXPECT_EQ(rig.downstream.Take(), (Lines{"/b1", "/b2"}));
    // d fits only once a and c have moved up into b's place.
    rig.Receive(bundle(1500, 'd'));
    EXPECT_EQ(rig.listener.DeliveredEarlyCount(), 0u);
    EXPECT_EQ(rig.listener.HeldBundleCount(), 3u);
    EXPECT_LE(rig.listener.HeldBytes(), rig.listener.StoreBytes());
    rig.scheduler.AdvanceTo(10000);
    EXPECT_EQ(rig.downstream.TakeTimed(),
              (Lines{"/d1@1501", "/d2@1501", "/c1@2001", "/c2@2001", "/a1@3001", "/a2@3001"}));
}

TEST(SchedulingListener, BundlesHeldWhenARunStopsAreHandedOnByTheNextRun) {
    Rig<> rig;
    rig.Receive(Bundle(At(1000), {Message("/a")}));
    rig.Receive(Bundle(At(2000), {Message("/b")}));
    // The run stops before either is due, and time passes with no run: nothing fires.
    rig.scheduler.SetTimeWithoutFiring(5000);
    EXPECT_EQ(rig.downstream.Count(), 0u);
    EXPECT_EQ(rig.listener.HeldBundleCount(), 2u);
    EXPECT_EQ(rig.scheduler.PendingCount(), 1u);
    // The next run finds the timer due at once.
    rig.scheduler.AdvanceTo(5000);
    EXPECT_EQ(rig.downstream.TakeTimed(), (Lines{"/a@5000", "/b@5000"}));
    EXPECT_EQ(rig.scheduler.PendingCount(), 0u);
}

TEST(SchedulingListener, DueHeldBundlesGoBeforeADatagramThatArrivesAfterTheirTime) {
    Rig<> rig;
    rig.Receive(Bundle(At(1000), {Message("/held")}));
    // The loop serves the socket before the timer that is due.
    rig.scheduler.SetTimeWithoutFiring(1500);
    rig.Receive(Bundle(osc::kImmediateTimeTag, {Message("/new")}));
    EXPECT_EQ(rig.downstream.Take(), (Lines{"/held", "[bundle]", "/new"}));
    EXPECT_EQ(rig.scheduler.PendingCount(), 0u);
}

TEST(SchedulingListener, DropHeldDropsAndCountsTheHeldBundles) {
    Rig<> rig;
    rig.Receive(Bundle(At(1000), {Message("/a"), Bundle(At(2000), {Message("/b")})}));
    rig.Receive(Bundle(At(1500), {Message("/c")}));
    EXPECT_EQ(rig.listener.DropHeld(), 3u);  // the later nested bundle counts on its own
    EXPECT_EQ(rig.listener.HeldBundleCount(), 0u);
    EXPECT_EQ(rig.listener.HeldBytes(), 0u);
    EXPECT_EQ(rig.scheduler.PendingCount(), 0u);
    rig.scheduler.AdvanceTo(1000000);
    EXPECT_EQ(rig.downstream.Count(), 0u);
    EXPECT_EQ(rig.listener.DropHeld(), 0u);
    // The store takes bundles again.
    rig.Receive(Bundle(At(1002000), {Message("/d")}));
    rig.scheduler.AdvanceTo(1002001);
    EXPECT_EQ(rig.downstream.TakeTimed(), (Lines{"/d@1002001"}));
}

TEST(SchedulingListenerLifetime, TheDestructorDropsWhatIsHeldAndCancelsItsTimer) {
    FakeScheduler scheduler(4);
    clockSource = &scheduler;
    wallBase = kWallAtZero;
    wallOrigin = 0;
    wallStall = 0;
    Recorder downstream(scheduler);
    {
        osc::SchedulingListener listener(downstream, scheduler, 4096, &TestWallClock);
        const std::string p = Bundle(At(1000), {Message("/a")});
        listener.OnPacket(p.data(), static_cast<std::int32_t>(p.size()), kPeer);
        EXPECT_EQ(scheduler.PendingCount(), 1u);
    }
    EXPECT_EQ(scheduler.PendingCount(), 0u);
    scheduler.AdvanceTo(10000);  // would call into the destroyed listener, were it pending
    EXPECT_EQ(downstream.Count(), 0u);
}

TEST(SchedulingListener, AMalformedDatagramGoesDownstreamAtOnceAndIsNeverStored) {
    Rig<> rig;
    // A future bundle whose second message has a tag without its data.
    const std::string bad = Bundle(At(1000), {Message("/good"), Padded("/bad") + Padded(",i")});
    EXPECT_THROW(rig.Receive(bad), osc::MalformedMessageException);
    // The downstream saw it as it would have without scheduling: the message before the
    // bad one, then the error.
    EXPECT_EQ(rig.downstream.Take(), (Lines{"[bundle]", "/good"}));
    EXPECT_EQ(rig.listener.HeldBundleCount(), 0u);
    EXPECT_EQ(rig.listener.HeldBytes(), 0u);
    EXPECT_EQ(rig.scheduler.PendingCount(), 0u);
    EXPECT_EQ(rig.listener.DeliveredEarlyCount(), 0u);

    const std::string badFraming = Bundle(At(1000), {Message("/good")}).substr(0, 22);
    EXPECT_THROW(rig.Receive(badFraming), osc::MalformedBundleException);
    EXPECT_EQ(rig.listener.HeldBundleCount(), 0u);
}

TEST(SchedulingListener, AThrowingHandlerLeavesTheLoopAndTheRestOfItsBundleComesFirst) {
    Rig<> rig;
    rig.downstream.ThrowAt("/throws");
    rig.Receive(Bundle(At(1000), {Message("/a"), Message("/throws"), Message("/c")}));
    rig.Receive(Bundle(At(1000), {Message("/d")}));
    EXPECT_THROW(rig.scheduler.AdvanceTo(5000), std::runtime_error);
    EXPECT_EQ(rig.downstream.Take(), (Lines{"/a", "/throws"}));
    // The interrupted bundle keeps its place and its timer; the message that threw counts
    // as handed on and is not repeated.
    EXPECT_EQ(rig.listener.HeldBundleCount(), 2u);
    EXPECT_EQ(rig.scheduler.PendingCount(), 1u);
    rig.scheduler.AdvanceTo(5000);
    EXPECT_EQ(rig.downstream.Take(), (Lines{"/c", "/d"}));
    EXPECT_EQ(rig.listener.HeldBundleCount(), 0u);
}

TEST(SchedulingListener, ABundleWhoseLastMessageThrewIsNoLongerHeld) {
    const std::string later = Bundle(At(3000), {Message("/later")});
    struct Case {
        const char* name;
        std::string packet;
        Lines handedOn;
        std::size_t stillHeld;
    };
    const Case cases[] = {
        {"its only message", Bundle(At(1000), {Message("/last")}), {"/last"}, 0},
        {"the last of several",
         Bundle(At(1000), {Message("/a"), Message("/last")}),
         {"/a", "/last"},
         0},
        {"the last of its group, in a nested bundle due with it",
         Bundle(At(1000), {Message("/a"), Bundle(At(500), {Message("/last")}), later}),
         {"/a", "/last"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<> rig;
        rig.downstream.ThrowAt("/last");
        rig.Receive(c.packet);
        EXPECT_THROW(rig.scheduler.AdvanceTo(2000), std::runtime_error);
        EXPECT_EQ(rig.downstream.Take(), c.handedOn);
        EXPECT_EQ(rig.listener.HeldBundleCount(), c.stillHeld);
        // What is left takes the bytes it would take had it arrived alone.
        Rig<> alone;
        if (c.stillHeld != 0) {
            alone.Receive(Bundle(At(1000), {later}));
        }
        EXPECT_EQ(rig.listener.HeldBytes(), alone.listener.HeldBytes());
        EXPECT_EQ(rig.scheduler.PendingCount(), c.stillHeld);
        EXPECT_EQ(rig.listener.DropHeld(), c.stillHeld);
    }
}

TEST(SchedulingListener, AThrowAmongMessagesDueAtArrivalKeepsWhatIsHeld) {
    Rig<> rig;
    rig.downstream.ThrowAt("/throws");
    EXPECT_THROW(
        rig.Receive(Bundle(osc::kImmediateTimeTag, {Message("/throws"), Message("/lost"),
                                                    Bundle(At(1000), {Message("/held")})})),
        std::runtime_error);
    // As without scheduling, the rest of what was due at once is not handed on; what waits
    // was stored first and is not lost.
    EXPECT_EQ(rig.downstream.Take(), (Lines{"/throws"}));
    rig.scheduler.AdvanceTo(1001);
    EXPECT_EQ(rig.downstream.Take(), (Lines{"/held"}));
}

TEST(SchedulingListener, AThrowWhileHeldBundlesAreFlushedStillHandlesTheNewDatagram) {
    Rig<> rig;
    rig.downstream.ThrowAt("/throws");
    rig.Receive(Bundle(At(1000), {Message("/throws"), Message("/after")}));
    rig.scheduler.SetTimeWithoutFiring(2000);
    EXPECT_THROW(rig.Receive(Message("/new")), std::runtime_error);
    EXPECT_EQ(rig.downstream.Take(), (Lines{"/throws", "/new"}));
    rig.scheduler.AdvanceTo(2000);
    EXPECT_EQ(rig.downstream.Take(), (Lines{"/after"}));
}

// A downstream that sets a timer of its own from inside a message handler at due time.
class ReminderRecorder : public Recorder, private TimerHandler {
public:
    explicit ReminderRecorder(FakeScheduler& scheduler)
        : Recorder(scheduler), scheduler_(scheduler) {}

    void OnMessage(const osc::InboundMessage& message, const IpEndpoint& remoteEndpoint) override {
        Recorder::OnMessage(message, remoteEndpoint);
        if (std::strcmp(message.AddressPattern(), "/remind") == 0) {
            scheduler_.ScheduleAt(scheduler_.Now() + 500, this);
        }
    }

    std::vector<std::int64_t> reminders;

private:
    void OnTimer() override { reminders.push_back(scheduler_.Now()); }

    FakeScheduler& scheduler_;
};

TEST(SchedulingListenerCallbacks, ATimerScheduledInsideAHandlerFiresInItsPlace) {
    Rig<ReminderRecorder> rig;
    rig.Receive(Bundle(At(1000), {Message("/remind")}));
    rig.Receive(Bundle(At(2000), {Message("/second")}));
    rig.scheduler.AdvanceTo(1400);
    EXPECT_EQ(rig.downstream.TakeTimed(), (Lines{"/remind@1001"}));
    EXPECT_TRUE(rig.downstream.reminders.empty());
    EXPECT_EQ(rig.scheduler.PendingCount(), 2u);  // the reminder and the listener's timer
    rig.scheduler.AdvanceTo(3000);
    EXPECT_EQ(rig.downstream.reminders, (std::vector<std::int64_t>{1501}));
    EXPECT_EQ(rig.downstream.TakeTimed(), (Lines{"/second@2001"}));
}

TEST(SchedulingListenerCallbacks, WithNoTimerFreeAnArrivingBundleIsHandedOnAtOnceAndCounted) {
    Rig<> rig(4096, 1);
    korvane_test::RecordingTimer application;  // holds the scheduler's one timer until cancelled
    const Scheduler::TimerId taken = rig.scheduler.ScheduleAt(100000, &application);
    EXPECT_NO_THROW(rig.Receive(Bundle(At(1000), {Message("/a")})));
    EXPECT_NO_THROW(rig.Receive(
        Bundle(osc::kImmediateTimeTag, {Message("/now"), Bundle(At(2000), {Message("/b")})})));
    EXPECT_EQ(rig.downstream.TakeTimed(), (Lines{"/a@0", "/now@0", "/b@0"}));
    EXPECT_EQ(rig.listener.DeliveredEarlyCount(), 2u);
    EXPECT_EQ(rig.listener.HeldBundleCount(), 0u);
    EXPECT_EQ(rig.listener.HeldBytes(), 0u);

    // With the timer free again, bundles wait for their time.
    rig.scheduler.Cancel(taken);
    rig.Receive(Bundle(At(3000), {Message("/c")}));
    rig.scheduler.AdvanceTo(10000);
    EXPECT_EQ(rig.downstream.TakeTimed(), (Lines{"/c@3001"}));
    EXPECT_EQ(rig.listener.DeliveredEarlyCount(), 2u);
}

TEST(SchedulingListenerCallbacks, WhenAHandlerTakesTheFreedTimerTheRestIsHandedOnAtOnce) {
    // One timer in all: the listener's firing frees it, and the handler takes it.
    Rig<ReminderRecorder> rig(4096, 1);
    rig.Receive(Bundle(At(1000), {Message("/remind")}));
    rig.Receive(Bundle(At(2000), {Message("/b")}));
    rig.Receive(Bundle(At(3000), {Message("/c"), Bundle(At(4000), {Message("/d")})}));
    EXPECT_NO_THROW(rig.scheduler.AdvanceTo(1001));
    EXPECT_EQ(rig.downstream.TakeTimed(), (Lines{"/remind@1001", "/b@1001", "/c@1001", "/d@1001"}));
    EXPECT_EQ(rig.listener.DeliveredEarlyCount(), 3u);  // each held bundle counts
    EXPECT_EQ(rig.listener.HeldBundleCount(), 0u);
    rig.scheduler.AdvanceTo(2000);
    EXPECT_EQ(rig.downstream.reminders, (std::vector<std::int64_t>{1501}));
}

TEST(SchedulingListenerCallbacks, WhenAHandlerTakesTheTimerAndThrowsTheNextArrivalHandsOnTheRest) {
    Rig<ReminderRecorder> rig(4096, 1);
    rig.downstream.ThrowAt("/throws");
    rig.Receive(Bundle(At(1000), {Message("/remind"), Message("/throws")}));
    rig.Receive(Bundle(At(2000), {Message("/b")}));
    EXPECT_THROW(rig.scheduler.AdvanceTo(1001), std::runtime_error);
    EXPECT_EQ(rig.downstream.Take(), (Lines{"/remind", "/throws"}));
    EXPECT_EQ(rig.listener.HeldBundleCount(), 1u);  // without a timer
    EXPECT_EQ(rig.listener.DeliveredEarlyCount(), 0u);
    // The handler's error left the run; the next datagram finds no timer free still.
    rig.scheduler.SetTimeWithoutFiring(1200);
    EXPECT_NO_THROW(rig.Receive(Message("/plain")));
    EXPECT_EQ(rig.downstream.TakeTimed(), (Lines{"/b@1200", "/plain@1200"}));
    EXPECT_EQ(rig.listener.DeliveredEarlyCount(), 1u);
    EXPECT_EQ(rig.listener.HeldBundleCount(), 0u);
}

// A dispatcher that records what reaches it, and how.
class RecordingDispatcher : public osc::Dispatcher {
public:
    explicit RecordingDispatcher(FakeScheduler& clock) : clock_(clock) {
        AddMethod("/read-int", [this](const osc::InboundMessage& message, const IpEndpoint&) {
            lines.push_back("read " + std::to_string(clock_.Now()));
            osc::FirstArgumentAsInt32(message);  // throws when there is none
        });
        AddMethod("/fine", [this](const osc::InboundMessage&, const IpEndpoint& remoteEndpoint) {
            lines.push_back("fine " + std::to_string(clock_.Now()) + " port " +
                            std::to_string(remoteEndpoint.port));
        });
    }

    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint) override {
        lines.push_back("packet");
        osc::Dispatcher::OnPacket(data, size, remoteEndpoint);
    }
    void OnDispatchError(const osc::Exception& error, const IpEndpoint&) override {
        lines.push_back(std::string("error ") + error.what());
    }
    void OnUnmatchedMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        lines.push_back(std::string("unmatched ") + message.AddressPattern());
    }

    std::vector<std::string> lines;

private:
    FakeScheduler& clock_;
};

TEST(SchedulingListenerDispatcher, HeldMessagesGoThroughDispatchMessageAndErrorsStayInside) {
    Rig<RecordingDispatcher> rig;
    rig.Receive(Bundle(At(1000), {Message("/read-int"), Message("/fine"), Message("/unknown")}));
    rig.Receive(Bundle(At(1000), {Message("/fine")}));
    EXPECT_NO_THROW(rig.scheduler.AdvanceTo(2000));
    // One by one, without OnPacket; the handler's error reaches the hook and the rest of the
    // bundle is delivered in the same pass.
    EXPECT_EQ(rig.downstream.lines,
              (Lines{"read 1001", "error missing argument", "fine 1001 port 57120",
                     "unmatched /unknown", "fine 1001 port 57120"}));
    EXPECT_EQ(rig.downstream.ErrorCount(), 1u);
    EXPECT_EQ(rig.listener.HeldBundleCount(), 0u);
    EXPECT_EQ(rig.scheduler.PendingCount(), 0u);
}

TEST(SchedulingListenerAllocation, NoDatagramAndNoDeliveryAllocates) {
    Rig<> rig(1024);
    // Held bundles due out of order (the store compacts), nested groups, bundles due at
    // once, some the full store cannot take, and plain messages.
    std::vector<std::string> packets;
    for (int i = 0; i < 40; ++i) {
        packets.push_back(Bundle(At(1000 + (i * 7919) % 5000),
                                 {Message("/x"), Bundle(At(9000), {Message("/y")})}));
        packets.push_back(Bundle(osc::kImmediateTimeTag, {Message("/now")}));
        packets.push_back(Message("/plain"));
    }
    std::int64_t time = 0;
    const korvane_test::AllocationScope scope;
    for (const std::string& p : packets) {
        rig.Receive(p);
        time += 150;
        rig.scheduler.AdvanceTo(time);
    }
    rig.scheduler.AdvanceTo(100000);
    EXPECT_EQ(scope.Count(), 0u);
    EXPECT_EQ(rig.listener.HeldBundleCount(), 0u);
    EXPECT_GT(rig.listener.DeliveredEarlyCount(), 0u);  // the store was full at times
    EXPECT_GT(rig.downstream.Count(), 200u);
}

// ---- The horizon and the late policy, on the test clocks: every datagram arrives at
// 10 ms (At(10000)), with the policy of its case.

TEST(SchedulingListenerPolicy, HorizonAndLatenessDecideAndCount) {
    using Action = osc::SchedulingListener::Action;
    using Policy = osc::SchedulingListener::Policy;
    constexpr std::int64_t kArrival = 10000;
    const std::vector<std::string> packets{
        Bundle(At(11500), {Message("/near")}),  // 1.5 ms ahead
        Bundle(At(12500), {Message("/far")}),   // 2.5 ms ahead
        // Due at once itself, but a nested bundle lies beyond: the datagram is beyond.
        Bundle(osc::kImmediateTimeTag, {Message("/now"), Bundle(At(15000), {Message("/nested")})}),
        Bundle(At(8000), {Message("/late2000")}),
        Bundle(At(9000), {Message("/late1000")}),  // exactly the lateness: not late
        Bundle(At(9999), {Message("/late1")}),
        Bundle(osc::kImmediateTimeTag, {Message("/immediate")}),
        Bundle(0, {Message("/zero")}),
        Message("/message"),
    };
    struct Case {
        const char* name;
        Policy policy;
        Lines atOnce;  // what reached the downstream on arrival, in order
        Lines later;   // what was held and handed on at its time
        std::uint64_t beyond;
        std::uint64_t late;
    };
    const Case cases[] = {
        {"defaults: all held, late ones handed on and counted",
         Policy{},
         {"/now", "/late2000", "/late1000", "/late1", "/immediate", "/zero", "/message"},
         {"/near", "/far", "/nested"},
         0,
         3},
        {"horizon 2 ms, delivered",
         Policy{2000, Action::kDeliver, 0, Action::kDeliver},
         {"/far", "/now", "/nested", "/late2000", "/late1000", "/late1", "/immediate", "/zero",
          "/message"},
         {"/near"},
         2,
         3},
        {"horizon 2 ms, dropped",
         Policy{2000, Action::kDrop, 0, Action::kDeliver},
         {"/late2000", "/late1000", "/late1", "/immediate", "/zero", "/message"},
         {"/near"},
         2,
         3},
        {"horizon 0: scheduling off",
         Policy{0, Action::kDeliver, 0, Action::kDeliver},
         {"/near", "/far", "/now", "/nested", "/late2000", "/late1000", "/late1", "/immediate",
          "/zero", "/message"},
         {},
         3,
         3},
        {"lateness 1 ms, dropped",
         Policy{Policy::kNoHorizon, Action::kDeliver, 1000, Action::kDrop},
         {"/now", "/late1000", "/late1", "/immediate", "/zero", "/message"},
         {"/near", "/far", "/nested"},
         0,
         1},
        {"lateness 0, dropped",
         Policy{Policy::kNoHorizon, Action::kDeliver, 0, Action::kDrop},
         {"/now", "/immediate", "/zero", "/message"},
         {"/near", "/far", "/nested"},
         0,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<> rig(c.policy, kArrival);
        for (const std::string& packet : packets) {
            rig.Receive(packet);
        }
        Lines atOnce = rig.downstream.Take();
        atOnce.erase(std::remove(atOnce.begin(), atOnce.end(), "[bundle]"), atOnce.end());
        EXPECT_EQ(atOnce, c.atOnce);
        rig.scheduler.AdvanceTo(100000);
        EXPECT_EQ(rig.downstream.Take(), c.later);
        EXPECT_EQ(rig.listener.BeyondHorizonCount(), c.beyond);
        EXPECT_EQ(rig.listener.LateCount(), c.late);
        EXPECT_EQ(rig.listener.DeliveredEarlyCount(), 0u);
    }
}

TEST(SchedulingListenerPolicy, RefusesANegativeHorizonOrLateness) {
    using Policy = osc::SchedulingListener::Policy;
    FakeScheduler scheduler(1, 0);
    Recorder downstream(scheduler);
    EXPECT_THROW(osc::SchedulingListener(downstream, scheduler, 0, Policy{-2}),
                 std::invalid_argument);
    Policy late;
    late.latenessUs = -1;
    EXPECT_THROW(osc::SchedulingListener(downstream, scheduler, 0, late), std::invalid_argument);
}

}  // namespace
