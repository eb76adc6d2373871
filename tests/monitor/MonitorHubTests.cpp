#include "programs/monitor/MonitorHub.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ip/IpEndpoint.h"
#include "programs/tools/DumpPipeline.h"
#include "tests/support/OscBytes.h"

namespace {

using korvane::monitor::ClientId;
using korvane_test::BigEndian64;
using korvane_test::Bundle;
using korvane_test::Float32;
using korvane_test::Int32;
using korvane_test::Message;
using korvane_test::OscString;

// 1970-01-01 00:00:01.5 on the time tags' clock (2208988801 s from 1900 and a half).
osc::TimeTag FixedClock() {
    return (osc::TimeTag{2208988801u} << 32) | 0x80000000u;
}

// Pages whose connections take frames until blocked says otherwise; each frame counts as
// queued until Drain.
struct FakeOutlet : korvane::monitor::ClientOutlet {
    void Send(ClientId client, std::string text) override {
        queued[client] += text.size();
        frames[client].push_back(std::move(text));
    }
    std::optional<std::size_t> QueuedBytes(ClientId client) const override {
        if (gone.count(client) != 0) {
            return std::nullopt;
        }
        const auto found = queued.find(client);
        return found == queued.end() ? 0 : found->second;
    }
    void Drain(ClientId client) { queued[client] = 0; }

    std::map<ClientId, std::vector<std::string>> frames;
    std::map<ClientId, std::size_t> queued;
    std::map<ClientId, bool> gone;
};

class MonitorHubTest : public ::testing::Test {
protected:
    explicit MonitorHubTest(korvane::monitor::HubLimits limits = {})
        : hub_(outlet_, limits, [this] { ++flushRequests_; }),
          pipeline_(hub_.Output(), stderr, nullptr,
                    korvane::tools::DumpPipeline::Options{true, 4096, &FixedClock, {}}) {
        pipeline_.SetLineObserver(&hub_);
    }

    void Receive(const std::string& datagram) {
        pipeline_.Entry().OnPacket(datagram.data(), static_cast<std::int32_t>(datagram.size()),
                                   IpEndpoint(0x7F000001, 9000));
    }

    FakeOutlet outlet_;
    int flushRequests_ = 0;
    korvane::monitor::MonitorHub hub_;
    korvane::tools::DumpPipeline pipeline_;
};

// A record holds the line korvane-dump writes with --time (stamps included), the sender, the
// arrival in Unix milliseconds and each argument's number (or null), arrays' elements among
// them; the JSON escapes what the line's own escapes leave.
TEST_F(MonitorHubTest, RecordsCarryTheDumpLineTheSenderAndTheNumbers) {
    ASSERT_EQ(hub_.Configure(1, "", false), "");
    Receive(Message("/a", "ifsd[ih]T",
                    Int32(-3) + Float32(0.5f) + OscString("say \"hi\"\\") +
                        BigEndian64(0x7FF0000000000000u) + Int32(7) + BigEndian64(1u << 20)));
    Receive(Bundle({Message("/b", "")}, 1));
    EXPECT_EQ(flushRequests_, 1);  // once, until the flush runs
    hub_.FlushAll();
    ASSERT_EQ(outlet_.frames[1].size(), 1u);
    EXPECT_EQ(
        outlet_.frames[1][0],
        R"({"type":"messages","dropped":0,"messages":[)"
        R"({"t":1500.000,"from":"127.0.0.1:9000","line":"83aa7e81.80000000 /a ifsd[ih]T -3 0.5 \"say \\\"hi\\\"\\\\\" inf [7 1048576] true","v":[-3,0.5,null,null,7,1048576,null],"n":1},)"
        R"({"t":1500.000,"from":"127.0.0.1:9000","line":"83aa7e81.80000000 @00000000.00000001 /b","v":[],"n":1}]})");
    Receive(Message("/c", ""));
    EXPECT_EQ(flushRequests_, 2);
}

// The filter is an address pattern matched on the monitor's side, per page; a paused page is
// sent nothing; a malformed pattern is refused and leaves the page as it was.
TEST_F(MonitorHubTest, EachPageGetsWhatItsFilterTakesAndNothingWhilePaused) {
    ASSERT_EQ(hub_.Configure(1, "/synth/{1,2}/*", false), "");
    ASSERT_EQ(hub_.Configure(2, "", false), "");
    ASSERT_EQ(hub_.Configure(3, "", true), "");
    EXPECT_NE(hub_.Configure(1, "/synth/[1", false), "");
    for (const char* address : {"/synth/1/freq", "/synth/3/freq", "/synth/2/gain", "/other"}) {
        Receive(Message(address, ""));
    }
    hub_.FlushAll();
    const auto addresses = [&](ClientId client) {
        std::string found;
        for (const std::string& frame : outlet_.frames[client]) {
            for (std::size_t at = frame.find(" /"); at != std::string::npos;
                 at = frame.find(" /", at + 1)) {
                found += frame.substr(at + 1, frame.find('"', at) - at - 1) + ";";
            }
        }
        return found;
    };
    EXPECT_EQ(addresses(1), "/synth/1/freq;/synth/2/gain;");
    EXPECT_EQ(addresses(2), "/synth/1/freq;/synth/3/freq;/synth/2/gain;/other;");
    EXPECT_EQ(addresses(3), "");
    EXPECT_TRUE(outlet_.frames[3].empty());
}

class SmallQueueTest : public MonitorHubTest {
protected:
    static korvane::monitor::HubLimits Limits() {
        korvane::monitor::HubLimits limits;
        limits.queueEntries = 3;
        limits.highWater = 1;
        return limits;
    }
    SmallQueueTest() : MonitorHubTest(Limits()) {}
};

// A full queue is coalesced: a message whose address waits replaces that record in place and
// the record counts both; any other pushes out the oldest record, whose messages count as
// dropped too. A connection at its high-water mark is sent nothing more until it drains.
TEST_F(SmallQueueTest, AFullQueueKeepsTheLatestValuePerAddressAndCountsWhatItDrops) {
    ASSERT_EQ(hub_.Configure(1, "", false), "");
    outlet_.queued[1] = 1;  // the connection is behind
    for (const auto& [address, value] : std::vector<std::pair<const char*, int>>{
             {"/a", 1}, {"/b", 1}, {"/c", 1}, {"/b", 2}, {"/b", 3}, {"/d", 1}, {"/c", 2}}) {
        Receive(Message(address, "i", Int32(value)));
    }
    hub_.FlushAll();
    EXPECT_TRUE(outlet_.frames[1].empty());
    EXPECT_EQ(hub_.QueuedRecords(1), 3u);
    // /b 2 and /b 3 replaced /b 1; /d pushed out /a; /c 2 replaced /c 1.
    EXPECT_EQ(hub_.Dropped(1), 4u);
    outlet_.Drain(1);
    hub_.Flush(1);
    ASSERT_EQ(outlet_.frames[1].size(), 1u);
    EXPECT_EQ(
        outlet_.frames[1][0],
        R"({"type":"messages","dropped":4,"messages":[)"
        R"({"t":1500.000,"from":"127.0.0.1:9000","line":"83aa7e81.80000000 /b i 3","v":[3],"n":3},)"
        R"({"t":1500.000,"from":"127.0.0.1:9000","line":"83aa7e81.80000000 /c i 2","v":[2],"n":2},)"
        R"({"t":1500.000,"from":"127.0.0.1:9000","line":"83aa7e81.80000000 /d i 1","v":[1],"n":1}]})");
}

// Frames are cut at frameBytes and sent while the connection holds less than highWater; the
// rest waits for the next flush (the drained handler's).
TEST(MonitorHubPacing, FramesStopAtTheHighWaterMarkAndResumeWhenDrained) {
    korvane::monitor::HubLimits limits;
    limits.frameBytes = 400;
    limits.highWater = 700;
    FakeOutlet outlet;
    korvane::monitor::MonitorHub hub(outlet, limits, {});
    korvane::tools::DumpPipeline pipeline(
        hub.Output(), stderr, nullptr,
        korvane::tools::DumpPipeline::Options{true, 4096, &FixedClock, {}});
    pipeline.SetLineObserver(&hub);
    ASSERT_EQ(hub.Configure(7, "", false), "");
    for (int i = 0; i < 20; ++i) {
        const std::string datagram = Message("/pace", "i", Int32(i));
        pipeline.Entry().OnPacket(datagram.data(), static_cast<std::int32_t>(datagram.size()),
                                  IpEndpoint(0x7F000001, 9000));
    }
    hub.FlushAll();
    ASSERT_EQ(outlet.frames[7].size(), 2u);  // the second one passed the mark
    for (const std::string& frame : outlet.frames[7]) {
        EXPECT_LE(frame.size(), 400u + 100u);
    }
    const std::size_t sentBefore = 20 - hub.QueuedRecords(7);
    EXPECT_GT(hub.QueuedRecords(7), 0u);
    hub.Flush(7);
    EXPECT_EQ(outlet.frames[7].size(), 2u);
    std::size_t records = 0;
    while (hub.QueuedRecords(7) != 0) {
        outlet.Drain(7);
        hub.Flush(7);
    }
    for (const std::string& frame : outlet.frames[7]) {
        for (std::size_t at = frame.find("\"n\":"); at != std::string::npos;
             at = frame.find("\"n\":", at + 1)) {
            ++records;
        }
    }
    EXPECT_EQ(records, 20u);
    EXPECT_GT(sentBefore, 0u);
    EXPECT_EQ(hub.Dropped(7), 0u);
}

// A page that has gone is forgotten at the next flush or broadcast; pages beyond the limit
// are refused.
TEST(MonitorHubClients, GonePagesAreForgottenAndTheirNumberIsBounded) {
    korvane::monitor::HubLimits limits;
    limits.maxClients = 2;
    FakeOutlet outlet;
    korvane::monitor::MonitorHub hub(outlet, limits, {});
    EXPECT_EQ(hub.Configure(1, "", false), "");
    EXPECT_EQ(hub.Configure(2, "", false), "");
    EXPECT_EQ(hub.Configure(3, "", false), "too many pages");
    EXPECT_EQ(hub.Configure(2, "/x", true), "");  // a page already known changes freely
    outlet.gone[1] = true;
    hub.Broadcast("{}");
    EXPECT_EQ(hub.ClientCount(), 1u);
    EXPECT_EQ(outlet.frames[2], std::vector<std::string>{"{}"});
    EXPECT_EQ(hub.Configure(3, "", false), "");
}

}  // namespace
