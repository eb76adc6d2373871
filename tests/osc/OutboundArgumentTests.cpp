// The typed arguments of the outbound stream: the exact bytes of each kind with the edge
// values that matter, the room rule at every capacity, and the arguments the wire cannot
// carry.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscWireFormat.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/ExactBytes.h"
#include "tests/support/TestBuffer.h"

namespace {

using korvane_test::ExactBytes;
using osc::OutboundPacketStream;
using Bytes = std::string;
using Step = std::function<void(OutboundPacketStream&)>;

using korvane_test::TestBuffer;

// Built from a pointer range, because a packet is full of NUL bytes and a C string would stop at
// the first one.
Bytes Packet(const OutboundPacketStream& stream) {
    return Bytes(stream.PacketStart(), stream.PacketStart() + stream.PacketSize());
}

Bytes ToBytes(const ExactBytes& bytes) {
    return Bytes(bytes.Data(), bytes.End());
}

// The blob layouts read from the front of this array, so none may ask for more than 5 bytes. No
// byte is zero, which keeps data and padding apart in the expected packets.
const unsigned char kBlobBytes[5] = {0x01, 0x02, 0x03, 0x04, 0x05};

// The step keeps the pointer and not the text, so the address must outlive it. String literals do.
Step Begin(const char* address) {
    return [address](OutboundPacketStream& s) { s.BeginMessage(address); };
}
const Step kEnd = [](OutboundPacketStream& s) { s.EndMessage(); };

// A packet as a list of stream calls together with the bytes they must produce. Keeping each call
// as its own step lets the capacity test tell which call was refused and compare the buffer around
// it.
struct LayoutCase {
    const char* name;
    std::vector<Step> steps;
    // Its length also sets the range of capacities tried and the point from which the layout must
    // fit.
    const char* expected;  // ExactBytes notation
};

// One argument after the address "/t" (4 bytes), unless the case says otherwise.
std::vector<LayoutCase> LayoutCases() {
    // Gives three steps with the argument in the middle. The capacity test relies on this shape to
    // recognise a lone message whose argument was refused.
    const auto one = [](Step append) { return std::vector<Step>{Begin("/t"), append, kEnd}; };
    // Taking the bits and not a value lets a case choose the payload of a NaN.
    const auto dbl = [](std::uint64_t bits) {
        return [bits](OutboundPacketStream& s) { s.AppendDouble(osc::BitsToDouble(bits)); };
    };
    const auto blob = [](std::size_t size) {
        return [size](OutboundPacketStream& s) { s.AppendBlob(kBlobBytes, size); };
    };
    // A blob's count gives its real size and not the padded one: 5 bytes are written as count 5,
    // the data and three zeros. A string whose length is a multiple of four gets a whole extra
    // group for its NUL, so "abcd" takes 8 bytes. In the bundle case the size slot 00000058 is 88:
    // 8 for the address, 20 for the comma, 15 tags and their padding, and 60 for the data.
    return {
        {"address alone", {Begin("/t"), kEnd}, "'/t' 0000 ',' 000000"},
        {"address of four characters", {Begin("/abc"), kEnd}, "'/abc' 00000000 ',' 000000"},
        {"empty string", one([](auto& s) { s.AppendString(""); }), "'/t' 0000 ',s' 0000 00000000"},
        {"string of 3", one([](auto& s) { s.AppendString("abc"); }),
         "'/t' 0000 ',s' 0000 'abc' 00"},
        {"string of 4", one([](auto& s) { s.AppendString("abcd"); }),
         "'/t' 0000 ',s' 0000 'abcd' 00000000"},
        {"string with length reads no further", one([](auto& s) { s.AppendString("abcdef", 3); }),
         "'/t' 0000 ',s' 0000 'abc' 00"},
        {"empty string with length", one([](auto& s) { s.AppendString(nullptr, 0); }),
         "'/t' 0000 ',s' 0000 00000000"},
        {"symbol of 4", one([](auto& s) { s.AppendSymbol("abcd"); }),
         "'/t' 0000 ',S' 0000 'abcd' 00000000"},
        {"symbol with length", one([](auto& s) { s.AppendSymbol("xyz!", 2); }),
         "'/t' 0000 ',S' 0000 'xy' 0000"},
        {"empty blob", one(blob(0)), "'/t' 0000 ',b' 0000 00000000"},
        {"blob of 1", one(blob(1)), "'/t' 0000 ',b' 0000 00000001 01000000"},
        {"blob of 2", one(blob(2)), "'/t' 0000 ',b' 0000 00000002 01020000"},
        {"blob of 3", one(blob(3)), "'/t' 0000 ',b' 0000 00000003 01020300"},
        {"blob of 4", one(blob(4)), "'/t' 0000 ',b' 0000 00000004 01020304"},
        {"blob of 5", one(blob(5)), "'/t' 0000 ',b' 0000 00000005 01020304 05000000"},
        {"int64 min", one([](auto& s) { s.AppendInt64(std::numeric_limits<std::int64_t>::min()); }),
         "'/t' 0000 ',h' 0000 80000000 00000000"},
        {"int64 max", one([](auto& s) { s.AppendInt64(std::numeric_limits<std::int64_t>::max()); }),
         "'/t' 0000 ',h' 0000 7FFFFFFF FFFFFFFF"},
        {"int64 byte order", one([](auto& s) { s.AppendInt64(0x0102030405060708); }),
         "'/t' 0000 ',h' 0000 01020304 05060708"},
        {"immediate time tag", one([](auto& s) { s.AppendTimeTag(osc::kImmediateTimeTag); }),
         "'/t' 0000 ',t' 0000 00000000 00000001"},
        {"time tag", one([](auto& s) { s.AppendTimeTag(0xFEDCBA9876543210u); }),
         "'/t' 0000 ',t' 0000 FEDCBA98 76543210"},
        {"double NaN",
         one([](auto& s) { s.AppendDouble(std::numeric_limits<double>::quiet_NaN()); }),
         "'/t' 0000 ',d' 0000 7FF80000 00000000"},
        {"double NaN keeps its payload", one(dbl(0x7FF8000000000123u)),
         "'/t' 0000 ',d' 0000 7FF80000 00000123"},
        {"double infinity",
         one([](auto& s) { s.AppendDouble(std::numeric_limits<double>::infinity()); }),
         "'/t' 0000 ',d' 0000 7FF00000 00000000"},
        {"double minus infinity",
         one([](auto& s) { s.AppendDouble(-std::numeric_limits<double>::infinity()); }),
         "'/t' 0000 ',d' 0000 FFF00000 00000000"},
        {"double minus zero", one([](auto& s) { s.AppendDouble(-0.0); }),
         "'/t' 0000 ',d' 0000 80000000 00000000"},
        {"double", one([](auto& s) { s.AppendDouble(1.5); }),
         "'/t' 0000 ',d' 0000 3FF80000 00000000"},
        {"char FF is not sign-extended", one([](auto& s) { s.AppendChar('\xFF'); }),
         "'/t' 0000 ',c' 0000 000000FF"},
        {"char", one([](auto& s) { s.AppendChar('A'); }), "'/t' 0000 ',c' 0000 00000041"},
        {"rgba", one([](auto& s) { s.AppendRgbaColor(0x11223344u); }),
         "'/t' 0000 ',r' 0000 11223344"},
        {"midi", one([](auto& s) { s.AppendMidiMessage(0x01, 0x90, 0x40, 0x7F); }),
         "'/t' 0000 ',m' 0000 0190407F"},
        {"true", one([](auto& s) { s.AppendBool(true); }), "'/t' 0000 ',T' 0000"},
        {"false", one([](auto& s) { s.AppendBool(false); }), "'/t' 0000 ',F' 0000"},
        {"nil", one([](auto& s) { s.AppendNil(); }), "'/t' 0000 ',N' 0000"},
        {"infinitum", one([](auto& s) { s.AppendInfinitum(); }), "'/t' 0000 ',I' 0000"},
        // Arguments without data still need room: the third tag grows the type-tag string.
        {"three tags without data",
         {Begin("/t"), [](auto& s) { s.AppendBool(true); }, [](auto& s) { s.AppendBool(false); },
          [](auto& s) { s.AppendNil(); }, kEnd},
         "'/t' 0000 ',TFN' 00000000"},
        // One call per step, so that each refusal is seen on its own.
        {"every kind in a bundle",
         {[](auto& s) { s.BeginImmediateBundle(); }, Begin("/all"),
          [](auto& s) { s.AppendInt32(-2); }, [](auto& s) { s.AppendFloat(0.5f); },
          [](auto& s) { s.AppendString("hi"); }, [](auto& s) { s.AppendSymbol("sym"); }, blob(3),
          [](auto& s) { s.AppendInt64(-3); }, [](auto& s) { s.AppendTimeTag(1); },
          [](auto& s) { s.AppendDouble(0.25); }, [](auto& s) { s.AppendChar('x'); },
          [](auto& s) { s.AppendRgbaColor(0x11223344u); },
          [](auto& s) { s.AppendMidiMessage(0, 0x90, 60, 100); },
          [](auto& s) { s.AppendBool(true); }, [](auto& s) { s.AppendBool(false); },
          [](auto& s) { s.AppendNil(); }, [](auto& s) { s.AppendInfinitum(); }, kEnd,
          [](auto& s) { s.EndBundle(); }},
         "'#bundle' 00 00000000 00000001 00000058"
         "'/all' 00000000 ',ifsSbhtdcrmTFNI' 00000000"
         "FFFFFFFE 3F000000 'hi' 0000 'sym' 00 00000003 01020300"
         "FFFFFFFF FFFFFFFD 00000000 00000001 3FD00000 00000000 00000078"
         "11223344 00903C64"},
    };
}

// Every layout in every capacity from 0 to 3 more than it needs, at odd addresses. It is
// built with exactly its bytes precisely when it fits; otherwise one step throws
// OutOfBufferMemoryException and leaves PacketSize and every byte of the buffer as they
// were, and what was written before still ends as a message the inbound view accepts.
TEST(OutboundArguments, WriteExactBytesInEveryCapacity) {
    for (const LayoutCase& layout : LayoutCases()) {
        const Bytes expected = ToBytes(ExactBytes(layout.expected));
        // The spare capacities show that leftover room, even when it is not a multiple of four,
        // changes nothing in the packet.
        for (std::size_t capacity = 0; capacity <= expected.size() + 3; ++capacity) {
            // Both offsets are odd, so the stream cannot count on aligned memory when it writes
            // 4-byte and 8-byte values.
            for (std::size_t offset : {1, 3}) {
                SCOPED_TRACE(std::string(layout.name) + ", capacity " + std::to_string(capacity) +
                             ", offset " + std::to_string(offset));
                TestBuffer buffer(capacity, offset);
                OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
                // An index one past the last step stands for "nothing refused", and it stays so
                // unless the handler below changes it.
                std::size_t refusedStep = layout.steps.size();
                for (std::size_t i = 0; i < layout.steps.size(); ++i) {
                    // The snapshot is taken again before each step, because the steps that succeed
                    // do change the buffer and just the refused one has to leave it alone.
                    const Bytes before = buffer.Contents();
                    const std::size_t sizeBefore = stream.PacketSize();
                    try {
                        layout.steps[i](stream);
                    } catch (const osc::OutOfBufferMemoryException&) {
                        refusedStep = i;
                        EXPECT_EQ(buffer.Contents(), before);
                        EXPECT_EQ(stream.PacketSize(), sizeBefore);
                        // The later steps build on the refused one, for instance arguments on a
                        // message that was never begun, so the layout is given up here.
                        break;
                    }
                }
                // An equality of two conditions, so it fails in both directions: for a refusal
                // with enough room and for a success without it. The string of 3 needs 12 bytes,
                // so capacities 0 to 11 must refuse a step and 12 to 15 must refuse none.
                EXPECT_EQ(refusedStep == layout.steps.size(), capacity >= expected.size());
                if (refusedStep == layout.steps.size()) {
                    EXPECT_EQ(Packet(stream), expected);
                    continue;
                }
                // The size reported after a refusal must not count bytes that would lie beyond the
                // buffer.
                EXPECT_LE(stream.PacketSize(), capacity);
                // Three steps with the second refused means that the message is open and has no
                // argument yet. If the first step was refused there is no message to end, and the
                // longer layouts are not followed further.
                if (layout.steps.size() == 3 && refusedStep == 1) {
                    // A lone message refused its argument: it ends without it.
                    stream.EndMessage();
                    // A copy of exactly the packet's size keeps the spare bytes of the buffer out
                    // of the inbound view's reach.
                    const ExactBytes packet =
                        ExactBytes::Copy(stream.PacketStart(), stream.PacketSize());
                    EXPECT_NO_THROW(osc::InboundMessage(packet.Data(), packet.Size()));
                }
            }
        }
    }
}

// What the wire cannot carry is refused before the room is looked at, so the error does
// not depend on the capacity, and nothing is written.
TEST(OutboundArguments, RefuseStringsWithNulAndOversizedBlobs) {
    // The three ways a call may be refused. Each handler below checks that its own exception is
    // the one the case names, so the right text from the wrong kind of error does not pass.
    enum class Error { kStringHoldsNul, kBlobTooLong, kOutOfBufferMemory };
    struct Case {
        const char* name;
        Step append;
        Error error;
    };
    // Being static, it can be named by the lambdas without a capture, which leaves them free to
    // become a Step.
    static const char kLarge[8] = {};  // never read: each blob is refused before its data
    // The strings with a NUL pass their length explicitly, since a call without one would end at
    // the NUL and see a shorter, valid string. A blob's count is a signed 32-bit number on the
    // wire, so 2^31 is the first size that cannot be written and 2^31 - 1 the last that can. The
    // largest size_t tests the arithmetic: rounded up to a multiple of four it would wrap to 0 and
    // seem to fit.
    const Case kCases[] = {
        {"string with a NUL inside", [](auto& s) { s.AppendString("a\0b", 3); },
         Error::kStringHoldsNul},
        {"string that is one NUL", [](auto& s) { s.AppendString("\0", 1); },
         Error::kStringHoldsNul},
        {"string with a NUL at its end", [](auto& s) { s.AppendString("ab\0", 3); },
         Error::kStringHoldsNul},
        {"symbol with a NUL inside", [](auto& s) { s.AppendSymbol("a\0b", 3); },
         Error::kStringHoldsNul},
        {"blob of 2^31 bytes", [](auto& s) { s.AppendBlob(kLarge, std::size_t{1} << 31); },
         Error::kBlobTooLong},
        {"blob of the largest size",
         [](auto& s) { s.AppendBlob(kLarge, std::numeric_limits<std::size_t>::max()); },
         Error::kBlobTooLong},
        // The largest blob the wire carries is merely too big for the buffer.
        {"blob of 2^31 - 1 bytes", [](auto& s) { s.AppendBlob(kLarge, 0x7FFFFFFF); },
         Error::kOutOfBufferMemory},
        // A string without a NUL in the room left is not scanned beyond it.
        {"string longer than the buffer",
         [](auto& s) {
             // Static, so the text is built once and shared by the runs at both capacities.
             static const std::string kLong(100000, 'a');
             s.AppendString(kLong.c_str());
         },
         Error::kOutOfBufferMemory},
    };
    for (const Case& c : kCases) {
        // BeginMessage("/t") takes 8 bytes, so the small buffer is already full and the large one
        // has 56 left. A string with a NUL must give the same error in both, although in the full
        // buffer it would not fit anyway.
        for (std::size_t capacity : {std::size_t{8}, std::size_t{64}}) {
            SCOPED_TRACE(std::string(c.name) + ", capacity " + std::to_string(capacity));
            TestBuffer buffer(capacity, 1);
            OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
            stream.BeginMessage("/t");
            const Bytes before = buffer.Contents();
            // This text survives if the call returns normally, and the check after the handlers
            // turns that into a failure.
            std::string text = "no exception";
            try {
                c.append(stream);
            } catch (const osc::StringHoldsNulException& e) {
                EXPECT_EQ(c.error, Error::kStringHoldsNul);
                text = e.what();
                EXPECT_EQ(text, "string holds a NUL byte");
            } catch (const osc::BlobTooLongException& e) {
                EXPECT_EQ(c.error, Error::kBlobTooLong);
                text = e.what();
                EXPECT_EQ(text, "blob too long");
            } catch (const osc::OutOfBufferMemoryException& e) {
                EXPECT_EQ(c.error, Error::kOutOfBufferMemory);
                // Running out of room is checked by its type alone; the text just has to differ
                // from the starting value.
                text = e.what();
            }
            EXPECT_NE(text, "no exception");
            EXPECT_EQ(buffer.Contents(), before);
            // The address "/t" padded to 4 bytes and a lone comma padded to 4: the refused
            // argument left neither a tag nor data.
            EXPECT_EQ(stream.PacketSize(), 8u);
            // A refusal must not spoil the stream, so the open message can still be ended and
            // comes out valid and without arguments.
            stream.EndMessage();
            EXPECT_EQ(Packet(stream), ToBytes(ExactBytes("'/t' 0000 ',' 000000")));
        }
    }
    // Both new exceptions are OSC errors like the others.
    EXPECT_THROW(
        {
            char buffer[64];
            OutboundPacketStream(buffer, sizeof buffer).BeginMessage("/t").AppendSymbol("\0", 1);
        },
        osc::Exception);
}

TEST(OutboundArguments, EveryCallWritesWithoutHeapMemory) {
    char buffer[256];
    const char blob[3] = {1, 2, 3};
    // Opened before the stream exists, so an allocation in its constructor would be counted too.
    korvane_test::AllocationScope scope;
    OutboundPacketStream stream(buffer, sizeof buffer);
    // The second round starts with Clear on a used stream, so reuse is covered as well. The size
    // checked at the end is that of one packet, which shows that Clear dropped the first.
    for (int round = 0; round < 2; ++round) {
        stream.Clear()
            .BeginImmediateBundle()
            .BeginMessage("/all")
            .AppendInt32(1)
            .AppendFloat(2.0f)
            .AppendString("three")
            .AppendString("four", 4)
            .AppendSymbol("five")
            .AppendSymbol("six", 3)
            .AppendBlob(blob, sizeof blob)
            .AppendInt64(8)
            .AppendTimeTag(9)
            .AppendDouble(10.0)
            .AppendChar('k')
            .AppendRgbaColor(12)
            .AppendMidiMessage(1, 3, 0, 0)
            .AppendBool(true)
            .AppendBool(false)
            .AppendNil()
            .AppendInfinitum()
            .EndMessage()
            .EndBundle();
    }
    // The tag string is the comma and 17 tags, and its NUL and padding bring it to 20 bytes. Of
    // the 80 bytes of data, "three", "four" and "five" take 8 each, "six" takes 4, and the blob
    // takes 4 for its count and 4 for its padded data.
    EXPECT_EQ(scope.Count(), 0u);
    // Bundle header 16, size slot 4, address 8, 18 tags 20, arguments 80.
    EXPECT_EQ(stream.PacketSize(), 128u);
}

}  // namespace
