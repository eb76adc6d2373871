#include "osc/OscOutboundPacketStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "osc/OscException.h"
#include "osc/OscWireFormat.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/OscBytes.h"
#include "tests/support/TestBuffer.h"

namespace {

using osc::MessageBegin;
using osc::OutboundPacketStream;
// Expected packets are written in the notation of OscBytes.
using Bytes = std::string;
using korvane_test::OscBytes;

using korvane_test::TestBuffer;

// Built from a pointer range because packets are full of NUL bytes: a string made from the start
// pointer alone would end after the seven characters of "#bundle".
Bytes Packet(const OutboundPacketStream& stream) {
    const char* start = stream.PacketStart();
    return Bytes(start, start + stream.PacketSize());
}

const Bytes kSenderPacket = korvane_test::SenderPacket(7);

// An id of 0 means that no id argument is written. With id 7 the packet takes 36 bytes: header 16,
// size slot 4, address 4, tags ",if" 4, id 4, float 4. With id 0 the tags ",f" still pad to 4
// bytes, so the packet takes 32.
void BuildSenderPacket(OutboundPacketStream& stream, std::int32_t id) {
    stream.BeginImmediateBundle()
        .BeginMessage(MessageBegin{"/", id})
        .AppendFloat(0.5f)
        .EndMessage()
        .EndBundle();
}

// The message "/b" comes after the inner bundle has closed, so it lands in the right place only if
// EndBundle makes the outer bundle current again. One message gets its integer from AppendInt32
// and the other from its id; both must produce the same form.
void BuildNestedBundles(OutboundPacketStream& stream) {
    stream.BeginImmediateBundle()
        .BeginBundle(0x0102030405060708u)
        .BeginMessage(MessageBegin{"/a", 0})
        .AppendInt32(5)
        .EndMessage()
        .EndBundle()
        .BeginMessage(MessageBegin{"/b", 3})
        .EndMessage()
        .EndBundle();
}

// The inner size 0x20 is 32: header 16, slot 4 and the 12-byte message "/a". A size does not count
// its own slot. The whole packet is 16 + 4 + 32 + 4 + 12 = 68 bytes, the capacity that other tests
// use for an exact fit.
const Bytes kNestedBundles = OscBytes(
    "23 62 75 6E 64 6C 65 00  00 00 00 00 00 00 00 01"
    "00 00 00 20"
    "23 62 75 6E 64 6C 65 00  01 02 03 04 05 06 07 08"
    "00 00 00 0C  2F 61 00 00  2C 69 00 00  00 00 00 05"
    "00 00 00 0C  2F 62 00 00  2C 69 00 00  00 00 00 03");

// A build function has to close everything it opens, since the tests compare the packet with the
// expected bytes as soon as it returns.
struct LayoutCase {
    const char* name;
    std::function<void(OutboundPacketStream&)> build;
    Bytes expected;
};

// Must stay below kSenderPacket and kNestedBundles: their values are copied while this table is
// initialized, and namespace-scope objects of one source file are initialized in the order of
// their definitions.
const LayoutCase kLayoutCases[] = {
    {"sender packet, id 7", [](OutboundPacketStream& s) { BuildSenderPacket(s, 7); },
     kSenderPacket},
    {"sender packet, no id", [](OutboundPacketStream& s) { BuildSenderPacket(s, 0); },
     OscBytes("23 62 75 6E 64 6C 65 00  00 00 00 00 00 00 00 01"
              "00 00 00 0C  2F 00 00 00  2C 66 00 00  3F 00 00 00")},
    {"top-level message without arguments",
     [](OutboundPacketStream& s) {
         // Four characters and a NUL make 5 bytes, padded to 8. A top-level message has no size
         // slot, and without arguments its tag string is a comma padded to 4 bytes, 12 bytes in
         // all.
         s.BeginMessage(MessageBegin{"/foo", 0}).EndMessage();
     },
     OscBytes("2F 66 6F 6F 00 00 00 00  2C 00 00 00")},
    {"three-character address",
     [](OutboundPacketStream& s) {
         // Three characters and the NUL fill one 4-byte unit exactly, so no padding may be added
         // here.
         s.BeginMessage(MessageBegin{"abc", 0}).EndMessage();
     },
     OscBytes("61 62 63 00  2C 00 00 00")},
    {"empty address",
     [](OutboundPacketStream& s) {
         // Even an empty address needs its NUL, which pads to a full unit of 4 bytes.
         s.BeginMessage(MessageBegin{"", 0}).EndMessage();
     },
     OscBytes("00 00 00 00  2C 00 00 00")},
    {"negative id",
     [](OutboundPacketStream& s) {
         // A negative id is still written, unlike 0: -1 appears as four FF bytes, so a test for
         // "id > 0" in the stream would fail here.
         s.BeginMessage(MessageBegin{"/x", -1}).EndMessage();
     },
     OscBytes("2F 78 00 00  2C 69 00 00  FF FF FF FF")},
    {"three tags",
     [](OutboundPacketStream& s) {
         // The id counts as the first argument, so the tags are ",iif". With the NUL that is 5
         // bytes, padded to 8, and the message takes 8 + 8 + 12 = 28 bytes.
         s.BeginMessage(MessageBegin{"/abc", 9}).AppendInt32(1).AppendFloat(2.0f).EndMessage();
     },
     OscBytes("2F 61 62 63 00 00 00 00  2C 69 69 66 00 00 00 00  00 00 00 09  00 00 00 01  40 00 "
              "00 00")},
    {"nested bundles", BuildNestedBundles, kNestedBundles},
    {"empty bundle",
     [](OutboundPacketStream& s) { s.BeginBundle(0xFFFFFFFFFFFFFFFEu).EndBundle(); },
     OscBytes("23 62 75 6E 64 6C 65 00  FF FF FF FF FF FF FF FE")},
    {"empty bundle inside a bundle, then a message",
     [](OutboundPacketStream& s) {
         // The empty inner bundle still has a size, 0x10 for its 16-byte header, and closing it
         // must leave the outer bundle ready for the message that follows.
         s.BeginImmediateBundle()
             .BeginBundle(2)
             .EndBundle()
             .BeginMessage(MessageBegin{"/m", 0})
             .EndMessage()
             .EndBundle();
     },
     OscBytes("23 62 75 6E 64 6C 65 00  00 00 00 00 00 00 00 01"
              "00 00 00 10  23 62 75 6E 64 6C 65 00  00 00 00 00 00 00 00 02"
              "00 00 00 08  2F 6D 00 00  2C 00 00 00")},
};

// Each layout in every capacity from 0 to a little more than it needs, in a roomy one, and
// at odd addresses: it is built, with exactly its bytes, precisely when it fits; when it
// does not, some step refuses and PacketSize stays within the buffer. In the exact fit
// the arguments move over the place where the tags were stacked.
TEST(OutboundPacketStreamTest, WritesExactByteLayoutsWhenTheyFit) {
    for (const LayoutCase& layout : kLayoutCases) {
        const Bytes expected = layout.expected;
        std::vector<std::size_t> capacities;
        // The 3 extra bytes are too few for another 4-byte unit, so they test spare room that no
        // element can use. A 36-byte layout is tried in capacities 0 to 39.
        for (std::size_t capacity = 0; capacity <= expected.size() + 3; ++capacity) {
            capacities.push_back(capacity);
        }
        capacities.push_back(1024);
        for (std::size_t capacity : capacities) {
            // Offsets 1 and 3 put the packet at unaligned addresses, where a stream that stored
            // whole 32-bit words through a cast pointer could fail.
            for (std::size_t offset : {0, 1, 3}) {
                SCOPED_TRACE(std::string(layout.name) + ", capacity " + std::to_string(capacity) +
                             ", offset " + std::to_string(offset));
                TestBuffer buffer(capacity, offset);
                OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
                if (capacity >= expected.size()) {
                    layout.build(stream);
                    EXPECT_EQ(stream.PacketStart(), buffer.Data());
                    EXPECT_EQ(Packet(stream), expected);
                } else {
                    // The chained calls stop at the step that throws, so the packet may be left
                    // half built. Its bytes are therefore not compared here; the size bound is
                    // what must hold.
                    EXPECT_THROW(layout.build(stream), osc::OutOfBufferMemoryException);
                    EXPECT_LE(stream.PacketSize(), capacity);
                }
            }
        }
    }
}

// A finished packet refuses a second top-level element, whatever the room: a reader would
// deliver nothing after the first one. Nothing changes, and the other order errors keep
// their own exceptions.
TEST(OutboundPacketStreamTest, SecondTopLevelElementIsRefused) {
    using Step = std::function<void(OutboundPacketStream&)>;
    struct Case {
        const char* name;
        std::size_t capacity;
        Step first;
        Step second;
    };
    const Step message = [](OutboundPacketStream& s) {
        s.BeginMessage(MessageBegin{"/a", 0}).EndMessage();
    };
    const Step bundle = [](OutboundPacketStream& s) { BuildSenderPacket(s, 7); };
    const Step beginMessage = [](OutboundPacketStream& s) {
        s.BeginMessage(MessageBegin{"/b", 1});
    };
    const Step beginPlainMessage = [](OutboundPacketStream& s) { s.BeginMessage("/b"); };
    const Step beginBundle = [](OutboundPacketStream& s) { s.BeginImmediateBundle(); };
    // Capacities 8 and 36 are exact fits: "/a" takes 4 bytes and the lone comma 4, and the bundle
    // is the 36-byte sender packet. A stream that tested for room first would report lack of
    // memory in those two cases.
    const Case kCases[] = {
        {"message after a message", 1024, message, beginMessage},
        {"plain message after a message", 1024, message, beginPlainMessage},
        {"bundle after a message", 1024, message, beginBundle},
        {"message after a bundle", 1024, bundle, beginMessage},
        {"bundle after a bundle", 1024, bundle, beginBundle},
        // Refused as complete, not as out of room, when the first packet fills the buffer.
        {"message after a message that fills the buffer", 8, message, beginMessage},
        {"bundle after a bundle that fills the buffer", 36, bundle, beginBundle},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestBuffer buffer(c.capacity);
        OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
        c.first(stream);
        // The buffer bytes are compared as well as the size, because a refused call could write
        // past the end of the packet without changing PacketSize.
        const Bytes before = buffer.Contents();
        const std::size_t sizeBefore = stream.PacketSize();
        try {
            c.second(stream);
            // Reached when the call returns normally. The try block is used instead of
            // EXPECT_THROW so that the text of the exception can be checked too.
            ADD_FAILURE() << "no exception";
        } catch (const osc::PacketCompleteException& e) {
            EXPECT_STREQ(e.what(), "packet already complete");
        }
        EXPECT_EQ(buffer.Contents(), before);
        EXPECT_EQ(stream.PacketSize(), sizeBefore);
        // With the packet complete nothing is open, so each End call has to report its own error,
        // not the one for a complete packet.
        EXPECT_THROW(stream.EndMessage(), osc::MessageNotInProgressException);
        EXPECT_THROW(stream.EndBundle(), osc::BundleNotInProgressException);
    }
}

// Clear starts the next packet over the same buffer, after a finished packet or in the
// middle of one, with no trace of what was there before.
TEST(OutboundPacketStreamTest, ClearStartsTheNextPacketOverTheSameBuffer) {
    using Step = std::function<void(OutboundPacketStream&)>;
    struct Case {
        const char* name;
        Step before;
    };
    const Case kCases[] = {
        {"nothing written", [](OutboundPacketStream&) {}},
        {"finished message",
         [](OutboundPacketStream& s) {
             s.BeginMessage("/longer/address").AppendInt32(1).EndMessage();
         }},
        {"finished bundle", BuildNestedBundles},
        {"open message with arguments in a nested bundle",
         [](OutboundPacketStream& s) {
             // In 68 bytes this reaches 56 and leaves the message open with two stacked tags. In
             // 36 bytes the two headers and one slot already use everything, so BeginMessage
             // throws and two open bundles remain to be cleared.
             s.BeginImmediateBundle().BeginBundle(2).BeginMessage("/x").AppendInt32(3).AppendFloat(
                 4.0f);
         }},
        {"open bundle", [](OutboundPacketStream& s) { s.BeginImmediateBundle(); }},
    };
    for (const Case& c : kCases) {
        // The sender packet fits 36 bytes exactly, so it can be built after Clear only if all the
        // room comes back, including any that stacked tags had taken. The nested bundles need all
        // 68.
        for (std::size_t capacity : {std::size_t{36}, std::size_t{68}}) {
            SCOPED_TRACE(std::string(c.name) + ", capacity " + std::to_string(capacity));
            TestBuffer buffer(capacity, 1);
            OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
            try {
                c.before(stream);
            } catch (const osc::OutOfBufferMemoryException&) {
                // The nested bundles do not fit 36 bytes: a half-built packet to clear.
            }
            // Clear returns the stream itself, which the chained call further down depends on.
            EXPECT_EQ(&stream.Clear(), &stream);
            EXPECT_EQ(stream.PacketSize(), 0u);
            EXPECT_EQ(stream.PacketStart(), buffer.Data());
            BuildSenderPacket(stream, 7);
            EXPECT_EQ(Packet(stream), kSenderPacket);
            // And once more, to a packet of another shape.
            stream.Clear().BeginMessage("/foo").EndMessage();
            EXPECT_EQ(Packet(stream), OscBytes("2F 66 6F 6F 00 00 00 00  2C 00 00 00"));
        }
    }
}

// Bundles nested `depth` deep, each holding its inner bundle and then a message with one
// argument, so that every close must find the enclosing slot again through the chain.
void BuildDeepBundles(OutboundPacketStream& stream, int depth) {
    // The depth serves as time tag and as message argument, so a layer or message that ended up at
    // the wrong level shows in the bytes. The depth must be at least 1, because an id of 0 would
    // write no argument.
    stream.BeginBundle(static_cast<osc::TimeTag>(depth));
    if (depth > 1) {
        BuildDeepBundles(stream, depth - 1);
    }
    // The inner bundle has closed by now, so this message belongs to the current level only if
    // that EndBundle restored it. The final EndBundle then does the same for the caller's level.
    stream.BeginMessage(MessageBegin{"/d", depth}).EndMessage().EndBundle();
}

// Mirrors BuildDeepBundles from the inside out, since a bundle can be assembled only once its
// elements exist. The recursion ends at depth 1, so a smaller depth must not be passed.
Bytes ExpectedDeepBundles(int depth) {
    const Bytes message = korvane_test::Message("/d", "i", korvane_test::Int32(depth));
    if (depth == 1) {
        return korvane_test::Bundle({message}, 1);
    }
    return korvane_test::Bundle({ExpectedDeepBundles(depth - 1), message},
                                static_cast<std::uint64_t>(depth));
}

TEST(OutboundPacketStreamTest, DeepNestingRestoresEveryEnclosingElement) {
    // The innermost bundle takes 16 + 4 + 12 = 32 bytes and each further level adds 36, for its
    // header, two slots and message. Depth 40 gives 32 + 39 * 36 = 1436 bytes, and the buffer is
    // exactly that long.
    const Bytes expected = ExpectedDeepBundles(40);
    for (std::size_t offset : {0, 1}) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        TestBuffer buffer(expected.size(), offset);
        OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
        BuildDeepBundles(stream, 40);
        EXPECT_EQ(Packet(stream), expected);
        // Every element is closed, so another EndBundle finds nothing open.
        EXPECT_THROW(stream.EndBundle(), osc::BundleNotInProgressException);
    }
}

// Builds the nested bundles at an odd address and reads them back field by field from
// the odd positions they lie at.
TEST(OutboundPacketStreamTest, PacketAtOddAddressReadsBack) {
    TestBuffer buffer(68, 1);
    OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
    BuildNestedBundles(stream);
    ASSERT_EQ(stream.PacketSize(), 68u);
    const char* p = stream.PacketStart();
    // Checks the premise of the test: if the buffer did not start at an odd address, the reads
    // below would pass without showing anything about alignment.
    ASSERT_NE(reinterpret_cast<std::uintptr_t>(p) % 2, 0u);

    // Comparing 8 bytes includes the NUL after "#bundle", which is the last byte of the bundle's
    // opening string.
    EXPECT_EQ(std::memcmp(p, "#bundle", 8), 0);
    EXPECT_EQ(osc::ReadBigEndian64(p + 8), osc::kImmediateTimeTag);
    // The first element's size slot follows the 16-byte header, and the element itself starts 4
    // bytes later, at offset 20.
    const std::uint32_t innerSize = osc::ReadBigEndian32(p + 16);
    EXPECT_EQ(innerSize, 32u);
    const char* inner = p + 20;
    EXPECT_EQ(std::memcmp(inner, "#bundle", 8), 0);
    EXPECT_EQ(osc::ReadBigEndian64(inner + 8), 0x0102030405060708u);
    EXPECT_EQ(osc::ReadBigEndian32(inner + 16), 12u);
    EXPECT_STREQ(inner + 20, "/a");
    EXPECT_STREQ(inner + 24, ",i");
    EXPECT_EQ(osc::BitsToInt32(osc::ReadBigEndian32(inner + 28)), 5);
    // Found through the size read from the packet, as a reader would find it: 20 + 32 = 52 is the
    // slot of the second element.
    const char* second = inner + innerSize;
    EXPECT_EQ(osc::ReadBigEndian32(second), 12u);
    EXPECT_STREQ(second + 4, "/b");
    EXPECT_STREQ(second + 8, ",i");
    EXPECT_EQ(osc::BitsToInt32(osc::ReadBigEndian32(second + 12)), 3);
    // Slot 4 and message 12 bring the second element to offset 68, so the two elements fill the
    // bundle with nothing left over.
    EXPECT_EQ(second + 16, p + 68);
}

enum class SenderStep { kBeginBundle, kBeginMessage, kAppendFloat, kEndMessage, kEndBundle, kNone };

void RunSenderStep(OutboundPacketStream& stream, SenderStep step) {
    switch (step) {
        case SenderStep::kBeginBundle:
            stream.BeginImmediateBundle();
            break;
        case SenderStep::kBeginMessage:
            // Opening the message and writing its id are one step here, so this step can fail in
            // two ways: before the message opens, or after it has opened but the id has no room.
            stream.BeginMessage(MessageBegin{"/", 7});
            break;
        case SenderStep::kAppendFloat:
            stream.AppendFloat(0.5f);
            break;
        case SenderStep::kEndMessage:
            stream.EndMessage();
            break;
        case SenderStep::kEndBundle:
            stream.EndBundle();
            break;
        case SenderStep::kNone:
            break;
    }
}

// The sender's sequence in every capacity from 0 to 40: the first step that does not fit
// throws, before writing anything, except the id, which fails after its message opened.
TEST(OutboundPacketStreamTest, SenderSequenceInEveryCapacity) {
    struct CapacityRange {
        std::size_t first;
        std::size_t last;
        SenderStep throwingStep;
        std::size_t packetSize;
    };
    // The limits are running totals: bundle header 16; slot, address and empty tag string 12 more,
    // making 28; id 4, making 32; float 4, making 36. The float's tag costs nothing, as ",if" and
    // its NUL still fit the 4 bytes of ",i". From 28 to 31 bytes the message opens but its id is
    // refused, so the size stays at 28.
    const CapacityRange kRanges[] = {
        {0, 15, SenderStep::kBeginBundle, 0},    {16, 27, SenderStep::kBeginMessage, 16},
        {28, 31, SenderStep::kBeginMessage, 28}, {32, 35, SenderStep::kAppendFloat, 32},
        {36, 40, SenderStep::kNone, 36},
    };
    // The End calls are included because they must succeed without spare room: PacketSize counts
    // the padded tag string while the message is still open.
    const SenderStep kSteps[] = {SenderStep::kBeginBundle, SenderStep::kBeginMessage,
                                 SenderStep::kAppendFloat, SenderStep::kEndMessage,
                                 SenderStep::kEndBundle};
    // PacketSize after each step that succeeds; EndMessage and EndBundle change nothing.
    const std::size_t kSizeAfterStep[] = {16, 32, 36, 36, 36};
    const Bytes& senderPacket = kSenderPacket;

    for (const CapacityRange& range : kRanges) {
        for (std::size_t capacity = range.first; capacity <= range.last; ++capacity) {
            SCOPED_TRACE("capacity " + std::to_string(capacity));
            TestBuffer buffer(capacity);
            OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
            SenderStep thrown = SenderStep::kNone;
            for (std::size_t i = 0; i < std::size(kSteps); ++i) {
                // Taken anew before each step, so that a step that throws is compared with the
                // state just before it and not with the empty stream.
                const Bytes before = buffer.Contents();
                const std::size_t sizeBefore = stream.PacketSize();
                try {
                    RunSenderStep(stream, kSteps[i]);
                } catch (const osc::OutOfBufferMemoryException& e) {
                    EXPECT_STREQ(e.what(), "out of buffer memory");
                    thrown = kSteps[i];
                    // From 28 to 31 bytes BeginMessage does change the stream before it throws,
                    // since the message is already open when its id is refused. The final size and
                    // front bytes for those capacities are checked after the loop.
                    if (capacity < 28 || capacity > 31) {
                        EXPECT_EQ(buffer.Contents(), before);
                        EXPECT_EQ(stream.PacketSize(), sizeBefore);
                    }
                    // Later steps are skipped, so the size and bytes checked below are those the
                    // first failure left behind.
                    break;
                }
                EXPECT_EQ(stream.PacketSize(), kSizeAfterStep[i]) << "after step " << i;
            }
            EXPECT_EQ(thrown, range.throwingStep);
            EXPECT_EQ(stream.PacketSize(), range.packetSize);
            if (range.throwingStep == SenderStep::kNone) {
                EXPECT_EQ(Packet(stream), senderPacket);
            } else if (capacity >= 28) {
                // Bundle header, the open message's slot (still holding the offset of the
                // top-level bundle, 0) and its padded address.
                const Bytes front(buffer.Data(), buffer.Data() + 24);
                EXPECT_EQ(front, OscBytes("23 62 75 6E 64 6C 65 00  00 00 00 00 00 00 00 01"
                                          "00 00 00 00  2F 00 00 00"));
            }
        }
    }
}

// An id that does not fit leaves its message open and empty; ending it gives a message
// whose type-tag string is a comma alone.
TEST(OutboundPacketStreamTest, IdThatDoesNotFitLeavesMessageOpenWithoutArguments) {
    struct Case {
        const char* name;
        bool inBundle;
        std::size_t capacity;
        Bytes expected;
    };
    // Each pair holds the smallest and largest capacity with room for the message but not for its
    // id. In a bundle the message needs 16 + 4 + 4 + 4 = 28 bytes and 32 with the id; at top level
    // it needs 8, and 12 with the id.
    const Case kCases[] = {
        {"in bundle, capacity 28", true, 28,
         OscBytes("23 62 75 6E 64 6C 65 00  00 00 00 00 00 00 00 01  00 00 00 08  2F 78 00 00  2C "
                  "00 00 00")},
        {"in bundle, capacity 31", true, 31,
         OscBytes("23 62 75 6E 64 6C 65 00  00 00 00 00 00 00 00 01  00 00 00 08  2F 78 00 00  2C "
                  "00 00 00")},
        {"top level, capacity 8", false, 8, OscBytes("2F 78 00 00  2C 00 00 00")},
        {"top level, capacity 11", false, 11, OscBytes("2F 78 00 00  2C 00 00 00")},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestBuffer buffer(c.capacity);
        OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
        if (c.inBundle) {
            stream.BeginImmediateBundle();
        }
        EXPECT_THROW(stream.BeginMessage(MessageBegin{"/x", 42}), osc::OutOfBufferMemoryException);
        // Shows that the message really is open after the failed call: otherwise the bundle would
        // be refused for lack of room, or for some other reason.
        EXPECT_THROW(stream.BeginBundle(1), osc::MessageInProgressException);
        stream.EndMessage();
        if (c.inBundle) {
            stream.EndBundle();
        }
        EXPECT_EQ(Packet(stream), c.expected);
    }
}

// Arguments that do not fit are refused one by one without changing anything, and the
// message is still ended correctly with the arguments that did fit.
TEST(OutboundPacketStreamTest, ArgumentThatDoesNotFitChangesNothing) {
    // 12 bytes with one argument, 16 with two.
    TestBuffer buffer(15);
    OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
    stream.BeginMessage(MessageBegin{"/x", 0}).AppendInt32(1);
    ASSERT_EQ(stream.PacketSize(), 12u);
    const Bytes before = buffer.Contents();
    // Repeating both calls shows that a refused argument uses up nothing. If its tag stayed
    // behind, the final packet would have more than the single "i" checked below.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_THROW(stream.AppendInt32(2), osc::OutOfBufferMemoryException);
        EXPECT_THROW(stream.AppendFloat(3.0f), osc::OutOfBufferMemoryException);
    }
    EXPECT_EQ(buffer.Contents(), before);
    EXPECT_EQ(stream.PacketSize(), 12u);
    stream.EndMessage();
    EXPECT_EQ(Packet(stream), OscBytes("2F 78 00 00  2C 69 00 00  00 00 00 01"));
}

// An address much longer than the room left is refused, not wrapped into a small size.
TEST(OutboundPacketStreamTest, AddressLongerThanTheBufferIsRefused) {
    const std::string longAddress(100000, 'a');
    // 100000 bytes hold the characters but not the NUL, and 100003 is one byte short of the padded
    // address. The small capacities would expose a length that was cut down or a subtraction from
    // the remaining room that went below zero.
    for (std::size_t capacity : {0, 8, 64, 99999, 100000, 100003}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        TestBuffer buffer(capacity);
        OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
        const Bytes before = buffer.Contents();
        EXPECT_THROW(stream.BeginMessage(MessageBegin{longAddress.c_str(), 0}),
                     osc::OutOfBufferMemoryException);
        EXPECT_EQ(buffer.Contents(), before);
        EXPECT_EQ(stream.PacketSize(), 0u);
    }
    // Address, NUL and padding take 100004 bytes, the empty tag string 4 more.
    TestBuffer buffer(100008);
    OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
    stream.BeginMessage(MessageBegin{longAddress.c_str(), 0}).EndMessage();
    EXPECT_EQ(stream.PacketSize(), 100008u);
}

// A string-like address is refused when it holds a NUL, which would end it early on the
// wire, and when it does not fit; either way nothing changes, at top level and nested.
TEST(OutboundPacketStreamTest, StringLikeAddressThatCannotBeWrittenChangesNothing) {
    const std::string longAddress(100000, 'a');
    const struct {
        const char* name;
        std::function<void(OutboundPacketStream&)> begin;
        bool nul;
    } cases[] = {
        {"NUL inside a view", [](auto& s) { s.BeginMessage(std::string_view("/a\0b", 4)); }, true},
        {"NUL at the end of a std::string", [](auto& s) { s.BeginMessage(std::string("/a\0", 3)); },
         true},
        {"longer than the buffer", [&](auto& s) { s.BeginMessage(longAddress); }, false},
    };
    for (const auto& c : cases) {
        for (const bool nested : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (nested ? ", nested" : ", top level"));
            TestBuffer buffer(64);
            OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
            if (nested) {
                stream.BeginImmediateBundle();
            }
            const Bytes before = buffer.Contents();
            const std::size_t sizeBefore = stream.PacketSize();
            if (c.nul) {
                try {
                    c.begin(stream);
                    ADD_FAILURE() << "not refused";
                } catch (const osc::StringHoldsNulException& e) {
                    EXPECT_STREQ(e.what(), "string holds a NUL byte");
                }
            } else {
                EXPECT_THROW(c.begin(stream), osc::OutOfBufferMemoryException);
            }
            EXPECT_EQ(buffer.Contents(), before);
            EXPECT_EQ(stream.PacketSize(), sizeBefore);
            // Not left open: a message can begin next.
            stream.BeginMessage("/b").EndMessage();
        }
    }
}

// A braced record deduces no template argument, so it stays a MessageBegin (an overload
// taking std::string or std::string_view would make this call ambiguous): its id is
// written. And no string-like call copies its text: a std::string beyond the small-string
// room, copied, would allocate.
TEST(OutboundPacketStreamTest, StringLikeCallsKeepTheBracedRecordAndCopyNothing) {
    char buffer[256];
    OutboundPacketStream stream(buffer, sizeof buffer);
    stream.BeginMessage({"/a", 4}).EndMessage();
    EXPECT_EQ(Packet(stream), Bytes("/a\0\0,i\0\0\0\0\0\4", 12));

    const std::string address = "/an/address/longer/than/any/small/string/room";
    const std::string text = "a string argument longer than any small string room";
    const korvane_test::AllocationScope scope;
    stream.Clear()
        .BeginMessage(address)
        .AppendString(text)
        .AppendSymbol(text)
        .AppendString(std::string_view(text).substr(2, 6))
        .EndMessage();
    stream.Clear().BeginMessage(std::string_view(address)).EndMessage();
    EXPECT_EQ(scope.Count(), 0u);
    EXPECT_EQ(Packet(stream),
              Bytes(address) + Bytes(4 - address.size() % 4, '\0') + Bytes(",\0\0\0", 4));
}

// Each order error throws its own exception with its text and leaves the stream as it
// was: same PacketSize, same buffer bytes, and finishing the packet afterwards gives the
// packet that the calls without the error give.
TEST(OutboundPacketStreamTest, OrderErrorsLeaveTheStreamUnchanged) {
    using Step = std::function<void(OutboundPacketStream&)>;
    // Stands for the expected exception type, because a catch clause needs a type fixed at compile
    // time and cannot take one from a table.
    enum class Error { kMessageInProgress, kBundleNotInProgress, kMessageNotInProgress };
    struct Case {
        const char* name;
        std::size_t capacity;
        Step before;
        Step failing;
        Error error;
        Step after;
        Bytes expected;
    };
    const Step nothing = [](OutboundPacketStream&) {};
    const Step openSenderMessage = [](OutboundPacketStream& s) {
        s.BeginImmediateBundle().BeginMessage(MessageBegin{"/", 7});
    };
    const Step finishSenderPacket = [](OutboundPacketStream& s) {
        s.AppendFloat(0.5f).EndMessage().EndBundle();
    };
    const Step wholeSenderPacket = [](OutboundPacketStream& s) { BuildSenderPacket(s, 7); };
    const Step endBundle = [](OutboundPacketStream& s) { s.EndBundle(); };
    const Step endMessage = [](OutboundPacketStream& s) { s.EndMessage(); };

    // In each row "before" brings the stream to a state, "failing" must throw there, and "after"
    // completes the packet. Since the expected bytes are those of an undisturbed sequence, an
    // error that damaged hidden state, such as the enclosing slot or the stacked tags, shows up at
    // the end.
    const Case kCases[] = {
        {"EndBundle on a new stream", 1024, nothing, endBundle, Error::kBundleNotInProgress,
         wholeSenderPacket, kSenderPacket},
        {"EndBundle on a new stream without room", 0, nothing, endBundle,
         Error::kBundleNotInProgress, nothing, Bytes()},
        {"EndBundle after the top-level bundle closed", 1024, wholeSenderPacket, endBundle,
         Error::kBundleNotInProgress, nothing, kSenderPacket},
        {"EndMessage on a new stream", 1024, nothing, endMessage, Error::kMessageNotInProgress,
         wholeSenderPacket, kSenderPacket},
        {"EndMessage inside a bundle", 1024,
         [](OutboundPacketStream& s) { s.BeginImmediateBundle(); }, endMessage,
         Error::kMessageNotInProgress,
         [](OutboundPacketStream& s) {
             s.BeginMessage(MessageBegin{"/", 7}).AppendFloat(0.5f).EndMessage().EndBundle();
         },
         kSenderPacket},
        {"EndMessage after the top-level message ended", 1024,
         [](OutboundPacketStream& s) {
             s.BeginMessage(MessageBegin{"/foo", 0}).EndMessage();
         },
         endMessage, Error::kMessageNotInProgress, nothing,
         OscBytes("2F 66 6F 6F 00 00 00 00 2C 00 00 00")},
        {"BeginBundle while a message is open", 1024, openSenderMessage,
         [](OutboundPacketStream& s) { s.BeginBundle(5); }, Error::kMessageInProgress,
         finishSenderPacket, kSenderPacket},
        {"BeginImmediateBundle while a message is open", 1024, openSenderMessage,
         [](OutboundPacketStream& s) { s.BeginImmediateBundle(); }, Error::kMessageInProgress,
         finishSenderPacket, kSenderPacket},
        {"BeginMessage while a message is open", 1024, openSenderMessage,
         [](OutboundPacketStream& s) {
             // Has an id of its own, so a stream that wrote the id before testing the order would
             // add a second integer to the message already open.
             s.BeginMessage(MessageBegin{"/y", 3});
         },
         Error::kMessageInProgress, finishSenderPacket, kSenderPacket},
        {"EndBundle while a message is open in a bundle", 1024, openSenderMessage, endBundle,
         Error::kMessageInProgress, finishSenderPacket, kSenderPacket},
        {"EndBundle while a top-level message is open", 1024,
         [](OutboundPacketStream& s) {
             // No bundle is open here either, yet the error expected is the one for an open
             // message: that test has to come before the one for a missing bundle.
             s.BeginMessage(MessageBegin{"/x", -1});
         },
         endBundle, Error::kMessageInProgress, endMessage,
         OscBytes("2F 78 00 00  2C 69 00 00  FF FF FF FF")},
        // The order test comes before the room test.
        {"BeginBundle while a message fills the buffer", 36,
         [](OutboundPacketStream& s) {
             // The buffer is full at this point, and a nested bundle would need 20 more bytes for
             // its slot and header.
             s.BeginImmediateBundle().BeginMessage(MessageBegin{"/", 7}).AppendFloat(0.5f);
         },
         [](OutboundPacketStream& s) { s.BeginBundle(5); }, Error::kMessageInProgress,
         [](OutboundPacketStream& s) { s.EndMessage().EndBundle(); }, kSenderPacket},
    };

    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestBuffer buffer(c.capacity);
        OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
        c.before(stream);
        const Bytes bytesBefore = buffer.Contents();
        const std::size_t sizeBefore = stream.PacketSize();
        // Each branch checks both type and text. An exception of another type is not caught here
        // and fails the test.
        switch (c.error) {
            case Error::kMessageInProgress:
                try {
                    c.failing(stream);
                    ADD_FAILURE() << "no exception";
                } catch (const osc::MessageInProgressException& e) {
                    EXPECT_STREQ(e.what(),
                                 "opening or closing bundle or message while message is in "
                                 "progress");
                }
                break;
            case Error::kBundleNotInProgress:
                try {
                    c.failing(stream);
                    ADD_FAILURE() << "no exception";
                } catch (const osc::BundleNotInProgressException& e) {
                    EXPECT_STREQ(e.what(), "call to EndBundle when bundle is not in progress");
                }
                break;
            case Error::kMessageNotInProgress:
                try {
                    c.failing(stream);
                    ADD_FAILURE() << "no exception";
                } catch (const osc::MessageNotInProgressException& e) {
                    EXPECT_STREQ(e.what(), "call to EndMessage when message is not in progress");
                }
                break;
        }
        EXPECT_EQ(stream.PacketSize(), sizeBefore);
        EXPECT_EQ(buffer.Contents(), bytesBefore);
        c.after(stream);
        EXPECT_EQ(Packet(stream), c.expected);
    }
}

// What a message must look like, assembled independently of the stream.
Bytes ModelMessage(const std::string& address, const std::string& tags,
                   const std::vector<std::uint32_t>& words) {
    // The words hold raw bit patterns, so integers and floats are added alike, and there must be
    // one word for each tag. The tags are passed without the comma, which Message supplies.
    Bytes arguments;
    for (std::uint32_t word : words) {
        arguments += korvane_test::BigEndian32(word);
    }
    return korvane_test::Message(address, tags, arguments);
}

// EndMessage gives the same bytes whether the moved arguments stay clear of the tag stack
// or run into it: every tag count up to 40, in capacities from the exact fit (the
// arguments overwrite every tag) up to a margin where they no longer reach it.
TEST(OutboundPacketStreamTest, EndMessageOrdersTagsWhereverTheArgumentsMove) {
    for (std::size_t tagCount = 1; tagCount <= 40; ++tagCount) {
        // The address has 1 to 5 characters, so its padded length is 4 or 8 bytes and the
        // arguments start at different distances from the tags.
        const std::string address = std::string("/") + std::string(tagCount % 5, 'q');
        std::string tags;
        std::vector<std::uint32_t> words;
        for (std::size_t i = 0; i < tagCount; ++i) {
            // The tags repeat i, f, i. Four of them read "ifii" forwards and "iifi" backwards, so
            // tags left in stacking order would be noticed.
            const bool isFloat = i % 3 == 1;
            tags += isFloat ? 'f' : 'i';
            // Each value carries its index, integers in the lowest byte, so that an argument moved
            // to the wrong place or with its bytes reversed does not match.
            words.push_back(isFloat ? osc::FloatToBits(static_cast<float>(i) + 0.25f)
                                    : 0x01020300u + static_cast<std::uint32_t>(i));
        }
        const Bytes expected = ModelMessage(address, tags, words);
        // With one tag the packet takes 12 bytes and capacities 12 to 17 are tried. The margin
        // grows by a byte for each tag because the stack does.
        for (std::size_t capacity = expected.size(); capacity <= expected.size() + tagCount + 4;
             ++capacity) {
            SCOPED_TRACE(std::to_string(tagCount) + " tags, capacity " + std::to_string(capacity));
            TestBuffer buffer(capacity, tagCount % 4);
            OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
            stream.BeginMessage(MessageBegin{address.c_str(), 0});
            for (std::size_t i = 0; i < tagCount; ++i) {
                if (tags[i] == 'f') {
                    stream.AppendFloat(osc::BitsToFloat(words[i]));
                } else {
                    stream.AppendInt32(static_cast<std::int32_t>(words[i]));
                }
            }
            // The size must already be final before EndMessage, which rearranges the bytes but
            // adds none.
            ASSERT_EQ(stream.PacketSize(), expected.size());
            // One more argument takes 4 bytes, and 4 more for the tags every fourth time.
            const std::size_t sizeWithOneMore =
                expected.size() + 4 + ((tagCount + 2) % 4 == 0 ? 4 : 0);
            // With 2 tags, ",if" and its NUL fill 4 bytes, so a third argument costs 4 for its
            // value and 4 for the longer tag string; with 3 tags the string is already 8 bytes
            // long and the next argument costs 4. Where the margin has room for one more, the
            // calls are skipped, since they would succeed and change the packet.
            if (sizeWithOneMore > capacity) {
                EXPECT_THROW(stream.AppendInt32(1), osc::OutOfBufferMemoryException);
                EXPECT_THROW(stream.AppendFloat(1.0f), osc::OutOfBufferMemoryException);
                ASSERT_EQ(stream.PacketSize(), expected.size());
            }
            stream.EndMessage();
            ASSERT_EQ(Packet(stream), expected);
        }
    }
}

// Millions of arguments in a 16 MiB buffer: ending the message needs no stack in
// proportion to them. Filled to the brim, the arguments move over the whole tag stack;
// with a million, they stay clear of it.
TEST(OutboundPacketStreamTest, SixteenMebibytesOfInt32Arguments) {
    constexpr std::size_t kCapacity = 16u << 20;
    constexpr std::size_t kAddressLength = 8;  // "/fill", NUL, padding
    // The tag string holds a comma, n tags and a NUL, rounded up to a multiple of 4: 3 tags need 5
    // bytes and take 8.
    auto sizeWith = [](std::size_t n) {
        return kAddressLength + 4 * n + ((n + 2 + 3) & ~std::size_t{3});
    };
    // An argument costs 4 bytes and its tag 1, so dividing by 5 gives an estimate that the two
    // loops correct for padding. Here it is 3355441, and 8 + 13421764 + 3355444 is exactly
    // 16777216, so the buffer ends up completely full.
    std::size_t mostThatFit = (kCapacity - kAddressLength) / 5;
    while (sizeWith(mostThatFit) > kCapacity) {
        --mostThatFit;
    }
    while (sizeWith(mostThatFit + 1) <= kCapacity) {
        ++mostThatFit;
    }
    // The factor is odd, so the low 32 bits differ for every index used here, and an argument
    // moved to a wrong position cannot match by chance.
    auto valueAt = [](std::size_t i) { return static_cast<std::int32_t>(i * 2654435761u); };

    for (bool fillToTheBrim : {true, false}) {
        SCOPED_TRACE(fillToTheBrim ? "filled until it throws" : "one million arguments");
        TestBuffer buffer(kCapacity);
        OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
        stream.BeginMessage(MessageBegin{"/fill", 0});
        // The first limit is out of reach, as each argument takes at least 4 bytes, so that pass
        // ends through the exception. A million arguments need 5000012 bytes and leave most of the
        // buffer free.
        const std::size_t limit = fillToTheBrim ? kCapacity : 1000000;
        std::size_t count = 0;
        try {
            while (count < limit) {
                stream.AppendInt32(valueAt(count));
                // Counted only after the append has returned, so when the exception arrives count
                // is the number of arguments accepted.
                ++count;
            }
        } catch (const osc::OutOfBufferMemoryException&) {
        }
        if (fillToTheBrim) {
            ASSERT_EQ(count, mostThatFit);
        } else {
            // The catch above swallows the exception in both passes; if this pass had run out of
            // room, count would be below the limit and fail here.
            ASSERT_EQ(count, limit);
        }
        stream.EndMessage();
        ASSERT_EQ(stream.PacketSize(), sizeWith(count));

        const char* p = stream.PacketStart();
        // Nine bytes cover the padded address and the comma. The length has to be given explicitly
        // because the literal contains NULs.
        ASSERT_EQ(std::memcmp(p, "/fill\0\0\0,", 9), 0);
        const char* tags = p + 9;
        const std::size_t tagStringLength = (count + 2 + 3) & ~std::size_t{3};
        std::size_t badTags = 0;
        // The comma has been checked already, so the remaining tagStringLength - 1 bytes must be
        // count tags followed by NULs up to the padding. Mismatches are summed to avoid running an
        // assertion for each of millions of bytes.
        for (std::size_t i = 0; i < tagStringLength - 1; ++i) {
            badTags += tags[i] != (i < count ? 'i' : '\0');
        }
        EXPECT_EQ(badTags, 0u);
        const char* values = p + kAddressLength + tagStringLength;
        // Starting at count means that no bad value was found; the loop stops at the first
        // mismatch, so a failure reports its index.
        std::size_t firstBadValue = count;
        for (std::size_t i = 0; i < count && firstBadValue == count; ++i) {
            if (osc::BitsToInt32(osc::ReadBigEndian32(values + 4 * i)) != valueAt(i)) {
                firstBadValue = i;
            }
        }
        EXPECT_EQ(firstBadValue, count);
    }
}

TEST(OutboundPacketStreamTest, BuildsPacketsWithoutHeapMemory) {
    {
        // The counter works: a direct call of the global operator new is counted.
        korvane_test::AllocationScope scope;
        // A direct call is needed because a compiler may leave out the allocation of a
        // new-expression, and the count would then be 0 although the counter works.
        void* p = ::operator new(16);
        ::operator delete(p);
        ASSERT_EQ(scope.Count(), 1u);
    }
    // Plain arrays, set up before the scope begins, so that any allocation counted belongs to the
    // stream. Two of them are exact fits, which makes EndMessage rearrange tags and arguments with
    // no room to spare.
    char roomy[1024];
    char exact[36];
    char nested[68];
    korvane_test::AllocationScope scope;
    {
        OutboundPacketStream stream(roomy, sizeof roomy);
        BuildSenderPacket(stream, 7);
    }
    {
        OutboundPacketStream stream(exact, sizeof exact);
        BuildSenderPacket(stream, 7);
    }
    {
        OutboundPacketStream stream(nested, sizeof nested);
        BuildNestedBundles(stream);
    }
    // Must come before the comparisons below, which build strings and may allocate memory
    // themselves.
    EXPECT_EQ(scope.Count(), 0u);
    EXPECT_EQ(Bytes(exact, exact + 36), kSenderPacket);
    EXPECT_EQ(Bytes(nested, nested + 68), kNestedBundles);
}

// An append while no message is open is refused before any other test (of its data or of
// the room), writes nothing and changes nothing: finishing the packet afterwards gives the
// packet that the calls without the stray appends give. The buffers end where their
// allocations end, so the sanitizer build also sees any write past them.
TEST(OutboundPacketStreamTest, AppendWithNoMessageOpenIsRefusedAndWritesNothing) {
    using Step = std::function<void(OutboundPacketStream&)>;
    static const char kNeverRead[1] = {};  // each blob here is refused before its data
    static const std::string kLongString(100000, 'a');
    struct Append {
        const char* name;
        Step step;
    };
    const Append kAppends[] = {
        {"AppendInt32", [](auto& s) { s.AppendInt32(7); }},
        {"AppendFloat", [](auto& s) { s.AppendFloat(0.5f); }},
        {"AppendString", [](auto& s) { s.AppendString("abc"); }},
        {"AppendString with length", [](auto& s) { s.AppendString("abc", 3); }},
        {"AppendSymbol", [](auto& s) { s.AppendSymbol("abcd"); }},
        {"AppendSymbol with length", [](auto& s) { s.AppendSymbol("ab", 2); }},
        {"AppendBlob", [](auto& s) { s.AppendBlob("xyz", 3); }},
        {"AppendBlob, empty", [](auto& s) { s.AppendBlob(nullptr, 0); }},
        {"AppendInt64", [](auto& s) { s.AppendInt64(-1); }},
        {"AppendTimeTag", [](auto& s) { s.AppendTimeTag(osc::kImmediateTimeTag); }},
        {"AppendDouble", [](auto& s) { s.AppendDouble(1.5); }},
        {"AppendChar", [](auto& s) { s.AppendChar('x'); }},
        {"AppendRgbaColor", [](auto& s) { s.AppendRgbaColor(0x11223344u); }},
        {"AppendMidiMessage", [](auto& s) { s.AppendMidiMessage(1, 0x90, 60, 100); }},
        {"AppendBool true", [](auto& s) { s.AppendBool(true); }},
        {"AppendBool false", [](auto& s) { s.AppendBool(false); }},
        {"AppendNil", [](auto& s) { s.AppendNil(); }},
        {"AppendInfinitum", [](auto& s) { s.AppendInfinitum(); }},
        {"BeginArray", [](auto& s) { s.BeginArray(); }},
        {"EndArray", [](auto& s) { s.EndArray(); }},
        // The order error comes before the argument's own errors and the room test.
        {"string holding a NUL", [](auto& s) { s.AppendString("a\0b", 3); }},
        {"symbol holding a NUL", [](auto& s) { s.AppendSymbol("\0", 1); }},
        {"blob too long", [](auto& s) { s.AppendBlob(kNeverRead, std::size_t{1} << 31); }},
        {"largest blob", [](auto& s) { s.AppendBlob(kNeverRead, 0x7FFFFFFF); }},
        {"string longer than the buffer", [](auto& s) { s.AppendString(kLongString.c_str()); }},
    };
    // Each case's steps; an empty one is where the append under test comes, and is refused.
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<Step> steps;
    };
    const Step stray;
    const Step endMessage = [](OutboundPacketStream& s) { s.EndMessage(); };
    const Step endBundle = [](OutboundPacketStream& s) { s.EndBundle(); };
    const Case kCases[] = {
        {"new stream without room", 0, {stray}},
        {"before and inside a bundle that fills the buffer",
         16,
         {stray, [](auto& s) { s.BeginBundle(1); }, stray, endBundle, stray}},
        {"inside nested bundles",
         1024,
         {[](auto& s) { s.BeginImmediateBundle(); }, stray, [](auto& s) { s.BeginBundle(2); },
          stray, endBundle, stray, endBundle, stray}},
        {"after a message ended in a bundle that fills the buffer",
         36,
         {[](auto& s) {
              s.BeginImmediateBundle().BeginMessage(MessageBegin{"/", 7});
          },
          [](auto& s) { s.AppendFloat(0.5f); }, endMessage, stray, endBundle, stray}},
        {"after a top-level message that fills the buffer",
         8,
         {[](auto& s) { s.BeginMessage("/a"); }, endMessage, stray}},
        {"after Clear in the middle of a message",
         64,
         {[](auto& s) { s.BeginImmediateBundle().BeginMessage("/x").AppendInt32(1); },
          [](auto& s) { s.Clear(); }, stray, [](auto& s) { s.BeginMessage("/y"); }, endMessage}},
    };

    for (const Case& c : kCases) {
        // The packet that the steps give without the stray appends.
        TestBuffer referenceBuffer(c.capacity);
        OutboundPacketStream reference(referenceBuffer.Data(), referenceBuffer.Capacity());
        for (const Step& step : c.steps) {
            if (step) {
                step(reference);
            }
        }
        for (const Append& append : kAppends) {
            SCOPED_TRACE(std::string(c.name) + ", " + append.name);
            TestBuffer buffer(c.capacity);
            OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
            for (const Step& step : c.steps) {
                if (step) {
                    step(stream);
                    continue;
                }
                const Bytes before = buffer.Contents();
                const std::size_t sizeBefore = stream.PacketSize();
                try {
                    append.step(stream);
                    ADD_FAILURE() << "no exception";
                } catch (const osc::MessageNotInProgressException& e) {
                    EXPECT_STREQ(e.what(), "call to append when message is not in progress");
                } catch (const osc::Exception& e) {
                    ADD_FAILURE() << "another exception: " << e.what();
                }
                EXPECT_EQ(buffer.Contents(), before);
                EXPECT_EQ(stream.PacketSize(), sizeBefore);
            }
            EXPECT_EQ(Packet(stream), Packet(reference));
        }
    }
}

// A receiver takes a packet's size, and each element's, as a signed 32-bit count: over a
// larger buffer the stream builds nothing longer, so what it builds can always be sent and
// read. The refusal comes before any write, so the buffer's pages are never touched.
TEST(OutboundPacketStreamTest, PacketNeverOutgrowsASigned32BitSize) {
    if (sizeof(std::size_t) < 8) {
        GTEST_SKIP() << "no buffer beyond 2 GiB";
    }
    constexpr std::size_t kCapacity = (std::size_t{1} << 31) + 64;
    // One byte more than the largest blob that keeps the message "/t" within 2^31 - 1
    // bytes: address 4, tags 4, blob size 4 and the data, padded to 4. In a bundle the
    // header and the message's size slot take 20 bytes more.
    constexpr std::size_t kBlobSize = 0x7FFFFFF1;
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCapacity]);
    const std::unique_ptr<char[]> blob(new (std::nothrow) char[kBlobSize]);
    if (buffer == nullptr || blob == nullptr) {
        GTEST_SKIP() << "no room for a buffer beyond 2 GiB";
    }
    for (bool inBundle : {false, true}) {
        SCOPED_TRACE(inBundle ? "in a bundle" : "top level");
        OutboundPacketStream stream(buffer.get(), kCapacity);
        if (inBundle) {
            stream.BeginImmediateBundle();
        }
        stream.BeginMessage("/t");
        const std::size_t size = stream.PacketSize();
        EXPECT_THROW(stream.AppendBlob(blob.get(), kBlobSize), osc::OutOfBufferMemoryException);
        EXPECT_THROW(stream.AppendBlob(blob.get(), kBlobSize - (inBundle ? 20 : 0)),
                     osc::OutOfBufferMemoryException);
        EXPECT_EQ(stream.PacketSize(), size);
        stream.EndMessage();
        if (inBundle) {
            stream.EndBundle();
        }
        EXPECT_EQ(stream.PacketSize(), size);
    }
}

// GoogleTest runs suites whose names end in DeathTest before the others. The statement runs in a
// child process, whose error output must match the pattern, so rewording the check in the stream
// means changing it here too.
TEST(OutboundPacketStreamDeathTest, NullBufferIsRefused) {
    EXPECT_DEATH(OutboundPacketStream(nullptr, 16), "buffer != nullptr");
}

TEST(OutboundPacketStreamDeathTest, NullAddressIsRefused) {
    char buffer[64];
    OutboundPacketStream stream(buffer, sizeof buffer);
    // The cast gives the null argument the type of a plain address. As the child process is the
    // one that dies, the stream in this process is unchanged and can serve the next checks.
    EXPECT_DEATH(stream.BeginMessage(static_cast<const char*>(nullptr)), "address != nullptr");
    EXPECT_DEATH(stream.BeginMessage(MessageBegin{nullptr, 4}), "address != nullptr");
    // Runs in this process, so the last check starts with an open bundle and covers the path on
    // which a message also needs a size slot.
    stream.BeginImmediateBundle();
    EXPECT_DEATH(stream.BeginMessage(static_cast<const char*>(nullptr)), "address != nullptr");
}

}  // namespace
