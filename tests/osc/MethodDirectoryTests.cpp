/*
 * Checks how osc::Dispatcher keeps its table of methods and tells listeners about changes to it.
 * The tests add and remove methods or deliver packets built in stack buffers, then compare two
 * records: the dispatcher's own listing, flattened to strings by Listing, and the calls a
 * RecordingListener took down in order. Ids count up from 1 in each new dispatcher, so expected
 * listings name them outright. A value change is heard when a method with a value getter handles a
 * message without throwing, or when NotifyValueChanged asks for it. The last two tests watch heap
 * allocation while adding and while dispatching.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip/IpEndpoint.h"
#include "osc/OscDispatcher.h"
#include "osc/OscException.h"
#include "osc/OscMethodInfo.h"
#include "osc/OscOutboundPacketStream.h"
#include "tests/support/AllocationCounter.h"

namespace {

// The loopback address. The handlers in these tests ignore the sender, so its value decides no
// result.
const IpEndpoint kSender(0x7F000001u, 57120);

// What a listener heard, one line per call: "+/a", "-/a", "=/a".
struct RecordingListener : osc::MethodListener {
    std::vector<std::string> heard;
    void OnMethodAdded(const osc::MethodView& m) override { heard.push_back("+" + Text(m)); }
    void OnMethodRemoved(const osc::MethodView& m) noexcept override {
        heard.push_back("-" + Text(m));
    }
    void OnValueChanged(const osc::MethodView& m) override {
        heard.push_back("=" + Text(m));
        if (level != nullptr) {
            levels.push_back(*level);
        }
    }
    // Left null, only the addresses are recorded. When set, the float it points to must live as
    // long as values can still be heard.
    const float* level = nullptr;  // what OnValueChanged saw it hold
    std::vector<float> levels;
    // Builds a string of its own, so a recorded line stays valid after the view passed to the
    // callback is gone.
    static std::string Text(const osc::MethodView& m) { return std::string(m.address); }
};

// Every listed method as "id address tags" ("*" for any tags, "P" marking a pattern).
std::vector<std::string> Listing(const osc::Dispatcher& d) {
    // Lines keep the order in which ForEachMethod visits, so comparing the whole vector checks the
    // order as well as the content.
    std::vector<std::string> lines;
    d.ForEachMethod([&](const osc::MethodView& m) {
        lines.push_back(std::to_string(m.id) + " " + std::string(m.address) + " " +
                        (m.anyTypeTags ? "*" : std::string(m.typeTags)) +
                        (m.isPattern ? " P" : ""));
    });
    return lines;
}

// Builds a message with one float and dispatches it at once; the tests read the outcome as soon as
// this returns. "/level" makes 16 bytes: 8 for the padded address, 4 for the tags and 4 for the
// float.
void Deliver(osc::Dispatcher& d, const char* address, float value) {
    char buffer[256];
    osc::OutboundPacketStream stream(buffer, sizeof buffer);
    stream.BeginMessage(address).AppendFloat(value).EndMessage();
    d.OnPacket(stream.PacketStart(), static_cast<std::int32_t>(stream.PacketSize()), kSender);
}

const osc::Dispatcher::Handler kIgnore = [](const osc::InboundMessage&, const IpEndpoint&) {};

TEST(MethodDirectory, ListsEveryMethodInOrderWithItsDescription) {
    osc::Dispatcher d;
    osc::MethodInfo info;
    info.description = "oscillator frequency";
    info.unit = "Hz";
    info.ranges.push_back(osc::ValueRange::Between(20.0, 20000.0));
    const auto freq = d.AddMethod("/synth/1/freq", "f", kIgnore, info);
    const auto any = d.AddMethod("/synth/1/any", kIgnore);
    // The '*' in the address is what makes this a pattern; the method before it shows "*" in the
    // listing for another reason, having been added without type tags.
    const auto pattern = d.AddMethod("/synth/*/gate", "T", kIgnore);
    EXPECT_EQ(Listing(d), (std::vector<std::string>{"1 /synth/1/freq f", "2 /synth/1/any *",
                                                    "3 /synth/*/gate T P"}));
    const auto found = d.FindMethod(freq);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->info.description, "oscillator frequency");
    EXPECT_EQ(found->info.unit, "Hz");
    ASSERT_EQ(found->info.ranges.size(), 1u);
    EXPECT_EQ(std::get<double>(*found->info.ranges[0].max), 20000.0);
    // Neither an access nor a value getter was given, which leaves write access.
    EXPECT_EQ(found->info.EffectiveAccess(), osc::MethodAccess::kWrite);
    EXPECT_TRUE(d.FindMethod(any).has_value());

    d.RemoveMethod(any);
    d.RemoveMethod(any);  // twice: ignored
    EXPECT_FALSE(d.FindMethod(any).has_value());
    // No method was ever given id 99, so it is looked up like a removed one: an empty result, not
    // an exception.
    EXPECT_FALSE(d.FindMethod(99).has_value());
    // Removal does not renumber: the pattern keeps id 3 although id 2 is gone.
    EXPECT_EQ(Listing(d), (std::vector<std::string>{"1 /synth/1/freq f", "3 /synth/*/gate T P"}));
    d.RemoveMethod(pattern);
    d.RemoveMethod(freq);
    EXPECT_TRUE(Listing(d).empty());
}

TEST(MethodDirectory, AccessFollowsTheValueGetterUnlessGiven) {
    osc::MethodInfo info;
    EXPECT_EQ(info.EffectiveAccess(), osc::MethodAccess::kWrite);
    info.value = [](osc::OutboundPacketStream& s) { s.AppendInt32(1); };
    EXPECT_EQ(info.EffectiveAccess(), osc::MethodAccess::kReadWrite);
    // An access given outright wins over the one derived from the getter, which is still set here.
    info.access = osc::MethodAccess::kRead;
    EXPECT_EQ(info.EffectiveAccess(), osc::MethodAccess::kRead);
}

TEST(MethodDirectory, ListenersHearAdditionsAndRemovalsOnce) {
    osc::Dispatcher d;
    RecordingListener first;
    RecordingListener second;
    d.AddMethod("/before", kIgnore);  // added before any listener: not heard
    d.AddMethodListener(first);
    d.AddMethodListener(first);  // registered once
    d.AddMethodListener(second);
    const auto a = d.AddMethod("/a", "i", kIgnore);
    // Refused for the address, which must start with a slash; the next one is refused for the type
    // tag "x". Neither may reach the listeners.
    EXPECT_THROW(d.AddMethod("no-slash", kIgnore), std::invalid_argument);
    EXPECT_THROW(d.AddMethod("/b", "x", kIgnore), std::invalid_argument);
    d.RemoveMethod(a);
    d.RemoveMethod(a);
    d.RemoveMethodListener(second);
    // Gets id 3, after "/before" with 1 and "/a" with 2. Only the first listener is still
    // registered to hear it.
    d.AddMethod("/c", kIgnore);
    EXPECT_EQ(first.heard, (std::vector<std::string>{"+/a", "-/a", "+/c"}));
    EXPECT_EQ(second.heard, (std::vector<std::string>{"+/a", "-/a"}));
    // The refused calls took no id.
    EXPECT_EQ(Listing(d), (std::vector<std::string>{"1 /before *", "3 /c *"}));
}

TEST(MethodDirectory, ValueChangesAreHeardAfterTheHandlerReturns) {
    osc::Dispatcher d;
    RecordingListener listener;
    d.AddMethodListener(listener);
    float level = 0;
    listener.level = &level;
    osc::MethodInfo withValue;
    // The getter is what makes "/level" report changes. It reads the variable by reference, so it
    // must not be called after the variable is gone.
    withValue.value = [&](osc::OutboundPacketStream& s) { s.AppendFloat(level); };
    d.AddMethod(
        "/level", "f",
        [&](const osc::InboundMessage& m, const IpEndpoint&) {
            // Stored before the check, so the rejected -1 does land in the variable. The
            // listener's levels still lack it because no change is announced after a throw.
            level = m.ArgumentsBegin().GetFloat();
            if (level < 0) {
                throw osc::WrongArgumentTypeException("negative level");
            }
        },
        withValue);
    const auto plain = d.AddMethod("/plain", "f", kIgnore);
    Deliver(d, "/level", 0.5f);
    Deliver(d, "/plain", 0.5f);   // no value: nothing to hear
    Deliver(d, "/lev*", 0.25f);   // through a pattern as well
    Deliver(d, "/level", -1.0f);  // the handler threw: not heard
    EXPECT_EQ(d.ErrorCount(), 1u);
    EXPECT_EQ(listener.heard,
              (std::vector<std::string>{"+/level", "+/plain", "=/level", "=/level"}));
    // Each was heard with the new value in place.
    EXPECT_EQ(listener.levels, (std::vector<float>{0.5f, 0.25f}));

    listener.heard.clear();
    // An explicit notification needs no value getter: "/plain" was silent on delivery but is heard
    // here.
    d.NotifyValueChanged(plain);
    d.NotifyValueChanged(12345);  // unknown: ignored
    EXPECT_EQ(listener.heard, (std::vector<std::string>{"=/plain"}));
}

TEST(MethodDirectory, AMethodRemovingItselfIsNotHeardChangingAfterwards) {
    osc::Dispatcher d;
    RecordingListener listener;
    d.AddMethodListener(listener);
    osc::MethodInfo withValue;
    withValue.value = [](osc::OutboundPacketStream& s) { s.AppendFloat(1); };
    // Captured by reference because the id exists only once AddMethod has returned; the handler
    // first runs at Deliver, when it is set.
    osc::Dispatcher::MethodId self = 0;
    self = d.AddMethod(
        "/once", [&](const osc::InboundMessage&, const IpEndpoint&) { d.RemoveMethod(self); },
        withValue);
    Deliver(d, "/once", 1);
    EXPECT_EQ(listener.heard, (std::vector<std::string>{"+/once", "-/once"}));
}

// An AddMethod that fails at any allocation, the listener's own included, leaves the
// listing as it was and the listener with nothing heard; done again it lists the method once.
TEST(MethodDirectory, AddMethodThatFailsToAllocateListsNothing) {
    osc::MethodInfo info;
    info.description = "a description long enough to be allocated on the heap";
    std::uint64_t failures = 0;
    // Moves the failing allocation one further each round until AddMethod gets through without a
    // failure. Each round starts with a new dispatcher, so that the allocations come in the same
    // order.
    for (std::uint64_t n = 0;; ++n) {
        osc::Dispatcher d;
        RecordingListener listener;
        d.AddMethodListener(listener);
        d.AddMethod("/first", kIgnore);
        listener.heard.clear();
        bool threw = false;
        {
            // The inner braces end the failure before the checks, which allocate strings
            // themselves.
            const korvane_test::AllocationFailure failure(n);
            try {
                // The address is too long for the usual small-string storage, so the listener's
                // copy of it is likely to allocate too.
                d.AddMethod("/second/with/a/longer/address", "f", kIgnore, info);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
        }
        if (!threw) {
            EXPECT_EQ(Listing(d).size(), 2u);
            break;
        }
        ++failures;
        EXPECT_EQ(Listing(d), (std::vector<std::string>{"1 /first *"})) << "allocation " << n;
        EXPECT_TRUE(listener.heard.empty()) << "allocation " << n;
        d.AddMethod("/second/with/a/longer/address", "f", kIgnore, info);
        // Its id may be the next one: an addition taken back after a listener threw had one.
        const std::vector<std::string> listing = Listing(d);
        ASSERT_EQ(listing.size(), 2u);
        EXPECT_EQ(listing[1].substr(listing[1].find(' ')), " /second/with/a/longer/address f");
    }
    // Shows that failures really were injected, at three points or more; otherwise the loop could
    // end in its first round having tested nothing.
    EXPECT_GT(failures, 2u);
}

TEST(MethodDirectory, DispatchToADescribedMethodAllocatesNothing) {
    osc::Dispatcher d;
    RecordingListener listener;
    osc::MethodInfo withValue;
    withValue.value = [](osc::OutboundPacketStream& s) { s.AppendFloat(1); };
    int calls = 0;
    d.AddMethod(
        "/v", "f", [&](const osc::InboundMessage&, const IpEndpoint&) { ++calls; }, withValue);
    listener.heard.reserve(8);
    char buffer[64];
    osc::OutboundPacketStream stream(buffer, sizeof buffer);
    stream.BeginMessage("/v").AppendFloat(2).EndMessage();
    // Counting starts once the method is added and the packet built, so only the dispatch is
    // measured.
    const korvane_test::AllocationScope scope;
    d.OnPacket(stream.PacketStart(), static_cast<std::int32_t>(stream.PacketSize()), kSender);
    EXPECT_EQ(scope.Count(), 0u);
    // Without this, a packet dropped before its handler would also pass as free of allocations.
    EXPECT_EQ(calls, 1);
}

}  // namespace
