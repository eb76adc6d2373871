/*
 * Feeds hand-built OSC packets to the listener and compares the text it writes, byte for byte,
 * with the expected lines. SetAddressMap first fills the global AddressMap table, from which the
 * listener takes the names it prints. Dispatch then runs one packet through a new listener and
 * returns its output. The table is shared by all tests here, so a test sets the map it needs
 * before it dispatches, and the fixture empties it afterwards. The last two tests keep one
 * listener over several packets, to see what carries over from call to call and what it allocates.
 */
#include "programs/KorvanePacketListener.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "programs/AddressMap.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/OscBytes.h"

namespace {

// Packet bytes built by hand, independent of the outbound stream.
using korvane_test::BigEndian32;
using korvane_test::Bundle;
using korvane_test::Float32;
using korvane_test::Int32;
using korvane_test::Message;
using korvane_test::OscString;
using korvane_test::SenderPacket;

// The name is not owned. It points to a string literal in this file and is copied when the table
// is filled.
struct MapLine {
    std::int32_t id;
    const char* name;
};

// Replaces the whole table, so an empty list clears it. Lines go in from index 0 without gaps.
// Callers keep the number of lines within the table's capacity and each name, with its NUL, within
// the entry's array, as nothing is checked here.
void SetAddressMap(const std::vector<MapLine>& lines) {
    // Without this, entries of a longer earlier map would stay behind the new ones and still be
    // found.
    std::memset(AddressMap, 0, sizeof AddressMap);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        AddressMap[i].id = lines[i].id;
        std::strcpy(AddressMap[i].name, lines[i].name);
    }
}

// Only id 4 has a name, so the ids 1 and 3 used with this map show what is printed for a known id
// that is unmapped.
const std::vector<MapLine> kDemoMap{{4, "/lpf/1/cutoff"}};

// Hands the packet to the listener in a heap buffer of exactly its size, as the run loop
// does, and gives back what the listener wrote.
std::string Dispatch(const std::string& packet, const IpEndpoint& from = IpEndpoint()) {
    std::ostringstream out;
    KorvanePacketListener listener(out);
    // A std::string keeps a NUL after its last character, so a read one byte too far would find a
    // valid zero there. Here such a read leaves the allocation, where a memory checker can see it.
    const auto buffer = std::make_unique<char[]>(packet.size());
    std::memcpy(buffer.get(), packet.data(), packet.size());
    listener.OnPacket(buffer.get(), static_cast<std::int32_t>(packet.size()), from);
    // Not fatal, so the text is still returned and compared.
    EXPECT_TRUE(out.good());
    return out.str();
}

// The expected text is the complete output, line ends included, so an extra or missing line fails
// the row.
struct Row {
    const char* name;
    std::vector<MapLine> map;
    std::string packet;
    const char* expected;
};

// TearDown also runs after a failed assertion, so a map never leaks into the next test.
class KorvanePacketListenerTest : public ::testing::Test {
protected:
    void TearDown() override { SetAddressMap({}); }
};

TEST_F(KorvanePacketListenerTest, WritesOneLinePerMessage) {
    // The rows show that the map does not decide which ids are known: 5 stays unknown even with a
    // map line, while 1 is known without one. Only id 4 is followed by a parameter. Argument
    // errors name the message's address, whereas a malformed packet gives a packet error. In a
    // bundle, elements before the malformed one still give their lines and those after it give
    // none. A backslash in an address is written as \x5C, so that a literal \x0A cannot be taken
    // for an escaped line feed.
    const Row rows[] = {
        {"the sender's packet", kDemoMap, SenderPacket(4),
         "received: 4 (denoting /lpf/1/cutoff), parameter: 0.5\n"},
        {"the address mapped to 2: the float is not read",
         {{2, "/lpf/1/cutoff"}},
         SenderPacket(2),
         "received: 2 (denoting /lpf/1/cutoff)\n"},
        {"no map line: the sender's message carries no id",
         {},
         Bundle({Message("/", "f", Float32(0.5f))}),
         "error while parsing message: /: wrong argument type\n"},
        {"id 0", kDemoMap, Message("/x", "i", Int32(0)), "received unknown message: 0\n"},
        {"negative id", kDemoMap, Message("/x", "i", Int32(-7)), "received unknown message: -7\n"},
        {"id 5 with a map line",
         {{4, "/lpf/1/cutoff"}, {5, "/five"}},
         Message("/x", "i", Int32(5)),
         "received unknown message: 5\n"},
        {"id 4 without a second argument", kDemoMap, Message("/x", "i", Int32(4)),
         "error while parsing message: /x: wrong argument type\n"},
        {"id 4 with an int32 second", kDemoMap, Message("/x", "ii", Int32(4) + Int32(3)),
         "error while parsing message: /x: wrong argument type\n"},
        {"no arguments", kDemoMap, Message("/x", ""),
         "error while parsing message: /x: missing argument\n"},
        // The address comes from the network: control characters in it must not forge
        // lines or reach the terminal.
        {"a line feed and an escape sequence in the address", kDemoMap,
         Message("/x\nreceived: 4 (denoting /lpf/1/cutoff), parameter: 0.5\n\x1b[2J", ""),
         "error while parsing message: /x\\x0Areceived: 4 (denoting /lpf/1/cutoff), "
         "parameter: 0.5\\x0A\\x1B[2J: missing argument\n"},
        {"a carriage return, a tab, DEL and a backslash in the address", kDemoMap,
         Message("/a\rb\tc\x7f\\x0A", "f", Float32(1.0f)),
         "error while parsing message: /a\\x0Db\\x09c\\x7F\\x5Cx0A: wrong argument type\n"},
        // Open points decided for this program.
        {"known id without a map entry", kDemoMap, Message("/x", "i", Int32(1)),
         "received: 1 (denoting <unmapped>)\n"},
        {"id 4 without a map entry",
         {},
         Message("/x", "if", Int32(4) + Float32(3.0f)),
         "received: 4 (denoting <unmapped>), parameter: 3\n"},
        // The parameter as the Linux stream writes it, on every platform.
        {"a negative NaN parameter", kDemoMap,
         Message("/x", "if", Int32(4) + BigEndian32(0xFFC00000)),
         "received: 4 (denoting /lpf/1/cutoff), parameter: -nan\n"},
        {"a negative infinity parameter", kDemoMap,
         Message("/x", "if", Int32(4) + BigEndian32(0xFF800000)),
         "received: 4 (denoting /lpf/1/cutoff), parameter: -inf\n"},
        {"a parameter in exponent notation", kDemoMap,
         Message("/x", "if", Int32(4) + Float32(-1e-5f)),
         "received: 4 (denoting /lpf/1/cutoff), parameter: -1e-05\n"},
        {"a negative zero parameter", kDemoMap, Message("/x", "if", Int32(4) + Float32(-0.0f)),
         "received: 4 (denoting /lpf/1/cutoff), parameter: -0\n"},
        {"arguments after those read are not looked at", kDemoMap,
         Message("/x", "ifs", Int32(4) + Float32(1.25f) + OscString("tail")),
         "received: 4 (denoting /lpf/1/cutoff), parameter: 1.25\n"},
        // Arrays pass validation; the id and the parameter must still be an int32 and a
        // float in the first two places, outside any array.
        {"an array after the id and the parameter is not looked at", kDemoMap,
         Message("/x", "if[i[s]]", Int32(4) + Float32(0.5f) + Int32(9) + OscString("in")),
         "received: 4 (denoting /lpf/1/cutoff), parameter: 0.5\n"},
        {"an empty array after a known id", kDemoMap, Message("/x", "i[]", Int32(3)),
         "received: 3 (denoting <unmapped>)\n"},
        {"the id inside an array", kDemoMap, Message("/x", "[i]", Int32(4)),
         "error while parsing message: /x: wrong argument type\n"},
        {"the parameter inside an array", kDemoMap, Message("/x", "i[f]", Int32(4) + Float32(0.5f)),
         "error while parsing message: /x: wrong argument type\n"},
        {"unbalanced brackets fail the datagram", kDemoMap,
         Bundle({Message("/a", "i", Int32(0)), Message("/b", "i[f", Int32(4) + Float32(0.5f)),
                 Message("/c", "i", Int32(1))}),
         "received unknown message: 0\n"
         "error while parsing packet: array not closed before end of type tags\n"},
        {"a datagram that is not a valid message", kDemoMap, "abc",
         "error while parsing packet: message size must be multiple of four\n"},
        {"a bundle whose second element is malformed", kDemoMap,
         Bundle({Message("/a", "i", Int32(0)), OscString("/b") + OscString("x"),
                 Message("/c", "i", Int32(1))}),
         "received unknown message: 0\nerror while parsing packet: type tags not present\n"},
    };
    for (const Row& row : rows) {
        // Set anew for each row, so the rows do not depend on their order.
        SetAddressMap(row.map);
        EXPECT_EQ(Dispatch(row.packet), row.expected) << row.name;
    }
}

TEST_F(KorvanePacketListenerTest, BundleOfThreeMessagesGivesThreeLinesInOrderWhateverItsTimeTag) {
    SetAddressMap({{1, "/one"}, {3, "/three"}, {4, "/four"}});
    // The unknown id 9 sits between two known ones, to show that it does not stop the rest of the
    // bundle.
    const std::string packet = Bundle({Message("/", "i", Int32(3)), Message("/", "i", Int32(9)),
                                       Message("/", "if", Int32(4) + Float32(-2.5f))},
                                      0xFFFFFFFFu);
    const char* const expected =
        "received: 3 (denoting /three)\n"
        "received unknown message: 9\n"
        "received: 4 (denoting /four), parameter: -2.5\n";
    // From two different senders: the line does not depend on who sent it.
    EXPECT_EQ(Dispatch(packet, IpEndpoint(0x7F000001, 4000)), expected);
    EXPECT_EQ(Dispatch(packet, IpEndpoint(0x0A000002, 9)), expected);
}

// Streaming a missing name as a null pointer would set badbit and swallow every later line.
TEST_F(KorvanePacketListenerTest, UnmappedIdLeavesTheStreamUsableForLaterLines) {
    SetAddressMap({});
    std::ostringstream out;
    // Unlike Dispatch, one listener and one stream serve both packets, so an error flag set by the
    // first would suppress the second line.
    KorvanePacketListener listener(out);
    for (const std::string& packet : {Message("/x", "i", Int32(2)), SenderPacket(4)}) {
        const auto buffer = std::make_unique<char[]>(packet.size());
        std::memcpy(buffer.get(), packet.data(), packet.size());
        listener.OnPacket(buffer.get(), static_cast<std::int32_t>(packet.size()), IpEndpoint());
    }
    EXPECT_TRUE(out.good());
    EXPECT_EQ(out.str(),
              "received: 2 (denoting <unmapped>)\nreceived: 4 (denoting <unmapped>), "
              "parameter: 0.5\n");
}

// A stream that takes every character and keeps none, so that only the listener's own
// allocations are counted.
class DiscardingBuffer : public std::streambuf {
protected:
    // No put area is set, so single characters arrive here. The result must differ from eof, which
    // would mean failure, and not_eof ensures that even when c is eof.
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    // Returning less than count would report a failed write and set an error flag on the stream.
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

TEST_F(KorvanePacketListenerTest, MessagesAndErrorsAllocateNothing) {
    SetAddressMap(kDemoMap);
    DiscardingBuffer discard;
    std::ostream out(&discard);
    KorvanePacketListener listener(out);
    // Four paths in turn: a full line with its parameter, an unknown id, an argument error for the
    // absent parameter, and a packet error.
    const std::string packets[] = {SenderPacket(4), Message("/x", "i", Int32(9)),
                                   Message("/x", "i", Int32(4)), "abc"};
    std::vector<std::unique_ptr<char[]>> buffers;
    for (const std::string& packet : packets) {
        buffers.push_back(std::make_unique<char[]>(packet.size()));
        std::memcpy(buffers.back().get(), packet.data(), packet.size());
    }
    // Counting starts here, after the stream, listener, packets and buffers exist, so their own
    // allocations stay out. No packet has gone to this listener yet, so its first call is counted
    // too.
    const korvane_test::AllocationScope scope;
    for (int round = 0; round < 100; ++round) {
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            listener.OnPacket(buffers[i].get(), static_cast<std::int32_t>(packets[i].size()),
                              IpEndpoint());
        }
    }
    EXPECT_EQ(scope.Count(), 0u);
    EXPECT_TRUE(out.good());
}

}  // namespace
