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
#include <string_view>
#include <vector>

#include "osc/OscException.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscInboundPacket.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscTypeTags.h"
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

// Copies what the stream reports as its packet, leaving out any unused rest of the buffer.
Bytes Packet(const OutboundPacketStream& stream) {
    return Bytes(stream.PacketStart(), stream.PacketStart() + stream.PacketSize());
}

// Turns parsed notation into the same string type as Packet and the buffer contents, so that they
// compare with == and a mismatch prints both sides.
Bytes ToBytes(const ExactBytes& bytes) {
    return Bytes(bytes.Data(), bytes.End());
}

// Five bytes are enough for blob sizes 0 to 5, which go through each possible padding and one step
// past a full word.
const unsigned char kBlobBytes[5] = {0x01, 0x02, 0x03, 0x04, 0x05};

// Only the pointer is captured, so the address must outlive the step. The callers pass string
// literals.
Step Begin(const char* address) {
    return [address](OutboundPacketStream& s) { s.BeginMessage(address); };
}
const Step kEnd = [](OutboundPacketStream& s) { s.EndMessage(); };
const Step kBeginArray = [](OutboundPacketStream& s) { s.BeginArray(); };
// Each lambda has a type of its own, and a copied std::function keeps it. The capacity test relies
// on this to recognise an EndArray step by its target_type, so array-closing steps in the layouts
// must be copies of this constant, not new lambdas.
const Step kEndArray = [](OutboundPacketStream& s) { s.EndArray(); };

// A packet as a list of calls together with the bytes they must give. Each step is run by itself,
// so a test can tell which one was refused and compare the buffer from just before it.
struct LayoutCase {
    const char* name;
    std::vector<Step> steps;
    const char* expected;  // ExactBytes notation
};

// One argument after the address "/t" (4 bytes), unless the case says otherwise.
std::vector<LayoutCase> LayoutCases() {
    // Gives exactly three steps, with the argument at index 1. The capacity test uses that shape
    // to pick out a lone message whose argument was refused.
    const auto one = [](Step append) { return std::vector<Step>{Begin("/t"), append, kEnd}; };
    // Takes the bits instead of a value because a NaN payload cannot be written as an ordinary
    // literal.
    const auto dbl = [](std::uint64_t bits) {
        return [bits](OutboundPacketStream& s) { s.AppendDouble(osc::BitsToDouble(bits)); };
    };
    // The size must not exceed the five bytes of kBlobBytes, since the stream reads that many from
    // it.
    const auto blob = [](std::size_t size) {
        return [size](OutboundPacketStream& s) { s.AppendBlob(kBlobBytes, size); };
    };
    // Strings end in at least one NUL and are padded to a multiple of four: "abc" takes 4 bytes,
    // but "abcd" takes 8. Blobs have a length and no terminator, so 4 bytes need no padding and 5
    // are followed by three zeros. In the bundle case the size slot 00000058 is 88: 8 for the
    // address, 20 for the tags (16 characters and four NULs) and 60 for the arguments. The slot
    // does not count itself or the 16-byte bundle header.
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
        // String-like forms: a view's own length, and the characters of a std::string.
        {"string from a view reads no further",
         one([](auto& s) { s.AppendString(std::string_view("abcdef", 3)); }),
         "'/t' 0000 ',s' 0000 'abc' 00"},
        {"string from a std::string", one([](auto& s) { s.AppendString(std::string("abcd")); }),
         "'/t' 0000 ',s' 0000 'abcd' 00000000"},
        {"empty view", one([](auto& s) { s.AppendString(std::string_view()); }),
         "'/t' 0000 ',s' 0000 00000000"},
        {"symbol from a view", one([](auto& s) { s.AppendSymbol(std::string_view("xyz!", 2)); }),
         "'/t' 0000 ',S' 0000 'xy' 0000"},
        {"address from a std::string",
         {[](OutboundPacketStream& s) { s.BeginMessage(std::string("/abc")); }, kEnd},
         "'/abc' 00000000 ',' 000000"},
        {"address from a view reads no further",
         {[](OutboundPacketStream& s) { s.BeginMessage(std::string_view("/tail", 2)); },
          [](auto& s) { s.AppendString(std::string_view("ab")); }, kEnd},
         "'/t' 0000 ',s' 0000 'ab' 0000"},
        {"empty address view",
         {[](OutboundPacketStream& s) { s.BeginMessage(std::string_view()); }, kEnd},
         "00000000 ',' 000000"},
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
        // Arrays: each bracket is a tag without data. BeginArray takes the room of both, so
        // where the ']' would grow the tag string it refuses, and EndArray never does.
        {"empty array", {Begin("/t"), kBeginArray, kEndArray, kEnd}, "'/t' 0000 ',[]' 00"},
        {"array of an int",
         {Begin("/t"), kBeginArray, [](auto& s) { s.AppendInt32(1); }, kEndArray, kEnd},
         "'/t' 0000 ',[i]' 00000000 00000001"},
        {"the ']' grows the tag string",
         {Begin("/t"), [](auto& s) { s.AppendInt32(1); }, kBeginArray, kEndArray, kEnd},
         "'/t' 0000 ',i[]' 00000000 00000001"},
        {"nested arrays among arguments",
         {Begin("/t"), [](auto& s) { s.AppendInt32(7); }, kBeginArray, kBeginArray,
          [](auto& s) { s.AppendString("ab"); }, kEndArray, [](auto& s) { s.AppendFloat(0.5f); },
          kEndArray, kBeginArray, kEndArray, blob(1), kEnd},
         "'/t' 0000 ',i[[s]f][]b' 00 00000007 'ab' 0000 3F000000 00000001 01000000"},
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
    // The same steps are replayed on a new buffer and stream for each pair of capacity and offset,
    // so no state carries over from one trial to the next.
    for (const LayoutCase& layout : LayoutCases()) {
        const Bytes expected = ToBytes(ExactBytes(layout.expected));
        // The address alone needs 8 bytes, so it is tried with 0 to 11: below 8 a step must
        // refuse, and from 8 on the spare bytes must not change the packet.
        for (std::size_t capacity = 0; capacity <= expected.size() + 3; ++capacity) {
            // Neither offset is a multiple of two, so the stream cannot count on an aligned start
            // for its four-byte and eight-byte values.
            for (std::size_t offset : {1, 3}) {
                SCOPED_TRACE(std::string(layout.name) + ", capacity " + std::to_string(capacity) +
                             ", offset " + std::to_string(offset));
                TestBuffer buffer(capacity, offset);
                OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
                // The number of steps stands for "none refused", as no valid index can equal it.
                std::size_t refusedStep = layout.steps.size();
                for (std::size_t i = 0; i < layout.steps.size(); ++i) {
                    // Taken anew before each step: a refusal must restore the state just before
                    // it, with the earlier steps kept, and not the state at the start.
                    const Bytes before = buffer.Contents();
                    const std::size_t sizeBefore = stream.PacketSize();
                    try {
                        layout.steps[i](stream);
                    } catch (const osc::OutOfBufferMemoryException&) {
                        refusedStep = i;
                        EXPECT_EQ(buffer.Contents(), before);
                        EXPECT_EQ(stream.PacketSize(), sizeBefore);
                        // The steps after a refused one are left out, as they may depend on it: an
                        // argument, for instance, needs the message that was to hold it.
                        break;
                    }
                    // An open array's ']' is counted from its BeginArray on: closing it
                    // changes nothing about the size.
                    if (layout.steps[i].target_type() == kEndArray.target_type()) {
                        // With ",i" and one int the packet has 12 bytes. BeginArray makes it 16 at
                        // once, because ",i[]" and its NUL need 8 bytes of tags, and the EndArray
                        // that follows leaves it at 16.
                        EXPECT_EQ(stream.PacketSize(), sizeBefore);
                    }
                }
                // Checks both directions at once: a refusal although the packet would fit fails
                // here, and so does success in a buffer that is too small.
                EXPECT_EQ(refusedStep == layout.steps.size(), capacity >= expected.size());
                if (refusedStep == layout.steps.size()) {
                    EXPECT_EQ(Packet(stream), expected);
                    continue;
                }
                // The size is also bounded when the layout was cut short, so a refused step may
                // not have counted room that it did not get.
                EXPECT_LE(stream.PacketSize(), capacity);
                // Step 1 of three is the argument, so the message has begun and nothing else is
                // open. "string of 4" needs 16 bytes and comes here with capacities 8 to 15.
                // Longer layouts are left out because they may have an array or a bundle open,
                // which a single EndMessage would not finish.
                if (layout.steps.size() == 3 && refusedStep == 1) {
                    // A lone message refused its argument: it ends without it.
                    stream.EndMessage();
                    // Parses a copy with just the packet's size instead of the larger test buffer,
                    // so the view is given no spare bytes behind the message.
                    const ExactBytes packet =
                        ExactBytes::Copy(stream.PacketStart(), stream.PacketSize());
                    // The constructor checks the message and throws if it is malformed, so
                    // building the view is the whole test.
                    EXPECT_NO_THROW(osc::InboundMessage(packet.Data(), packet.Size()));
                }
            }
        }
    }
}

// What the wire cannot carry is refused before the room is looked at, so the error does
// not depend on the capacity, and nothing is written.
TEST(OutboundArguments, RefuseStringsWithNulAndOversizedBlobs) {
    // Names the exception a case expects. Each catch below compares it with the type that really
    // arrived, so a refusal for the wrong reason fails the test.
    enum class Error { kStringHoldsNul, kBlobTooLong, kOutOfBufferMemory };
    struct Case {
        const char* name;
        Step append;
        Error error;
    };
    static const char kLarge[8] = {};  // never read: each blob is refused before its data
    // The lengths are passed explicitly where a NUL is inside, since a plain C string would simply
    // end there. The two blob sizes around the limit show where it lies: 2^31 is too long for the
    // wire, while 2^31 - 1 passes that test and is refused only for lack of room.
    const Case kCases[] = {
        {"string with a NUL inside", [](auto& s) { s.AppendString("a\0b", 3); },
         Error::kStringHoldsNul},
        {"string that is one NUL", [](auto& s) { s.AppendString("\0", 1); },
         Error::kStringHoldsNul},
        {"string with a NUL at its end", [](auto& s) { s.AppendString("ab\0", 3); },
         Error::kStringHoldsNul},
        {"symbol with a NUL inside", [](auto& s) { s.AppendSymbol("a\0b", 3); },
         Error::kStringHoldsNul},
        {"view with a NUL inside", [](auto& s) { s.AppendString(std::string_view("a\0b", 3)); },
         Error::kStringHoldsNul},
        {"std::string with a NUL at its end",
         [](auto& s) { s.AppendString(std::string("ab\0", 3)); }, Error::kStringHoldsNul},
        {"symbol view with a NUL inside",
         [](auto& s) { s.AppendSymbol(std::string_view("\0b", 2)); }, Error::kStringHoldsNul},
        {"view longer than the buffer",
         [](auto& s) {
             // Static, so the long string is built once and not again for the second capacity. At
             // 100000 characters it exceeds both buffers by far.
             static const std::string kLong(100000, 'a');
             s.AppendString(std::string_view(kLong));
         },
         Error::kOutOfBufferMemory},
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
             // Passed without a length here, so the stream has to look for the end itself, unlike
             // the view above, which brings its length along.
             static const std::string kLong(100000, 'a');
             s.AppendString(kLong.c_str());
         },
         Error::kOutOfBufferMemory},
    };
    for (const Case& c : kCases) {
        // With 8 bytes the begun message already fills the buffer, and with 64 there is room left.
        // A string with a NUL would fail for room in the small one too, so getting the NUL error
        // there shows which test comes first.
        for (std::size_t capacity : {std::size_t{8}, std::size_t{64}}) {
            SCOPED_TRACE(std::string(c.name) + ", capacity " + std::to_string(capacity));
            TestBuffer buffer(capacity, 1);
            OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
            stream.BeginMessage("/t");
            // Taken after BeginMessage, so the comparison covers the message already begun as well
            // as the untouched rest.
            const Bytes before = buffer.Contents();
            // Stays as it is if the append returns normally, since only the catch blocks replace
            // it. The check after them then reports the missing exception.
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
                // Only the kind is compared here; the wording is checked for the other two
                // exceptions.
                EXPECT_EQ(c.error, Error::kOutOfBufferMemory);
                text = e.what();
            }
            EXPECT_NE(text, "no exception");
            EXPECT_EQ(buffer.Contents(), before);
            // The address takes 4 bytes, and so does the tag string, which is "," with three NULs
            // as long as there is no argument.
            EXPECT_EQ(stream.PacketSize(), 8u);
            // The message must still be open and usable after the refusal, ending as one without
            // arguments even in the full 8-byte buffer.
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

// The bracket calls out of order, each refused with its own exception before anything
// changes; what follows the refusal still builds the packet it would have built.
TEST(OutboundArguments, ArraysOutOfOrderAreRefusedAndChangeNothing) {
    // The expected refusal of each case, compared in the catch blocks as in the test above.
    enum class Error { kArrayNotInProgress, kArrayInProgress, kArrayTooDeep, kMessageInProgress };
    // A case runs in three parts: before brings the stream into a state, failing makes the one
    // call that must be refused, and after completes the packet. The bytes in expected are those
    // of before and after alone, as though the failing call had never been made.
    struct Case {
        const char* name;
        std::size_t capacity;
        Step before;
        Step failing;
        Error error;
        Step after;
        const char* expected;  // ExactBytes notation
    };
    // Leaves the message and all its arrays open on purpose. With depth 0 it only begins the
    // message.
    const auto open = [](int depth) {
        return [depth](OutboundPacketStream& s) {
            s.BeginMessage("/t");
            for (int i = 0; i < depth; ++i) {
                s.BeginArray();
            }
        };
    };
    // The counterpart of open: closes that many arrays, then the message. The depth must equal the
    // number still open, or one of these calls would throw instead of finishing the packet.
    const auto close = [](int depth) {
        return [depth](OutboundPacketStream& s) {
            for (int i = 0; i < depth; ++i) {
                s.EndArray();
            }
            s.EndMessage();
        };
    };
    const int max = osc::kMaxArrayDepth;
    // The padding is written out, so it has to suit the depth. With a depth of 16 the comma and 32
    // brackets are 33 characters, and three NULs make 36. An odd depth would need a different
    // number of NULs.
    const std::string deepest = "'/t' 0000 '," + std::string(static_cast<std::size_t>(max), '[') +
                                std::string(static_cast<std::size_t>(max), ']') + "' 000000";
    // The same nesting after two nil tags: 35 characters and one NUL give 36 bytes at a depth of
    // 16, which with the 4-byte address is exactly the capacity of 4 + 36 that its case asks for.
    // That capacity has to change along with the depth.
    const std::string fullDeepest = "'/t' 0000 ',NN" +
                                    std::string(static_cast<std::size_t>(max), '[') +
                                    std::string(static_cast<std::size_t>(max), ']') + "' 00";
    // The table keeps only pointers into deepest and fullDeepest, so both strings must be declared
    // before it and stay unmodified while it is used.
    const Case kCases[] = {
        {"EndArray with no array open", 64, open(0), kEndArray, Error::kArrayNotInProgress,
         close(0), "'/t' 0000 ',' 000000"},
        {"EndArray after the array closed", 64,
         [](auto& s) { s.BeginMessage("/t").BeginArray().EndArray(); }, kEndArray,
         Error::kArrayNotInProgress, close(0), "'/t' 0000 ',[]' 00"},
        {"EndMessage with an array open", 64, open(1), kEnd, Error::kArrayInProgress, close(1),
         "'/t' 0000 ',[]' 00"},
        {"EndMessage with the outer array still open", 64,
         [](auto& s) { s.BeginMessage("/t").BeginArray().BeginArray().AppendNil().EndArray(); },
         kEnd, Error::kArrayInProgress, close(1), "'/t' 0000 ',[[N]]' 0000"},
        {"BeginArray beyond the depth", 128, open(max), kBeginArray, Error::kArrayTooDeep,
         close(max), deepest.c_str()},
        // The depth test comes before the room test: two more tags would not fit here.
        {"BeginArray beyond the depth in a full buffer", 4 + 36,
         [](auto& s) {
             // The two nils use up the padding. Without them the tag string would be 33
             // characters, and two more brackets would still fit into the same 36 bytes, so the
             // case would not tell the depth test from the room test.
             s.BeginMessage("/t").AppendNil().AppendNil();
             for (int i = 0; i < osc::kMaxArrayDepth; ++i) {
                 s.BeginArray();
             }
         },
         kBeginArray, Error::kArrayTooDeep, close(max), fullDeepest.c_str()},
        {"BeginMessage with an array open", 64, open(1), Begin("/u"), Error::kMessageInProgress,
         close(1), "'/t' 0000 ',[]' 00"},
        {"EndBundle with an array open in a bundle", 64,
         [](auto& s) { s.BeginImmediateBundle().BeginMessage("/t").BeginArray(); },
         [](auto& s) { s.EndBundle(); }, Error::kMessageInProgress,
         [](auto& s) { s.EndArray().EndMessage().EndBundle(); },
         "'#bundle' 00 00000000 00000001 00000008 '/t' 0000 ',[]' 00"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestBuffer buffer(c.capacity, 1);
        OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
        // Run outside the try block, so an exception from the preparation fails the test and
        // cannot be taken for the expected refusal.
        c.before(stream);
        const Bytes before = buffer.Contents();
        const std::size_t sizeBefore = stream.PacketSize();
        // Works as in the previous test: if it is unchanged after the catch blocks, the call was
        // wrongly accepted.
        std::string text = "no exception";
        try {
            c.failing(stream);
        } catch (const osc::ArrayNotInProgressException& e) {
            EXPECT_EQ(c.error, Error::kArrayNotInProgress);
            text = e.what();
            EXPECT_EQ(text, "call to EndArray when array is not in progress");
        } catch (const osc::ArrayInProgressException& e) {
            EXPECT_EQ(c.error, Error::kArrayInProgress);
            text = e.what();
            EXPECT_EQ(text, "call to EndMessage while array is in progress");
        } catch (const osc::ArrayTooDeepException& e) {
            EXPECT_EQ(c.error, Error::kArrayTooDeep);
            text = e.what();
            EXPECT_EQ(text, "arrays nested too deep");
        } catch (const osc::MessageInProgressException& e) {
            // BeginMessage and EndBundle both end here, and the wording is left open; only the
            // type is compared.
            EXPECT_EQ(c.error, Error::kMessageInProgress);
            text = e.what();
        }
        EXPECT_NE(text, "no exception");
        EXPECT_EQ(buffer.Contents(), before);
        // Compared separately from the bytes, since a count could change without anything being
        // written to the buffer.
        EXPECT_EQ(stream.PacketSize(), sizeBefore);
        // Shows that the refusal left the open arrays and the message as they were. Had a refused
        // BeginArray still been counted, for example, the closing calls would leave one array open
        // and EndMessage would throw.
        c.after(stream);
        const Bytes packet = Packet(stream);
        EXPECT_EQ(packet, ToBytes(ExactBytes(c.expected)));
        // What the stream writes, the inbound view accepts: the deepest array too.
        const ExactBytes exact = ExactBytes::Of(packet);
        // Picks the view by the packet's kind, since one case builds a bundle and the others a
        // message. The casts to void give both branches of the conditional the same type; the
        // constructors do the checking.
        EXPECT_NO_THROW(osc::InboundPacket(exact.Data(), exact.Size()).IsBundle()
                            ? static_cast<void>(osc::InboundBundle(exact.Data(), exact.Size()))
                            : static_cast<void>(osc::InboundMessage(exact.Data(), exact.Size())));
    }
}

// Clear forgets open arrays with the rest: the next packet's message ends as usual.
TEST(OutboundArguments, ClearForgetsOpenArrays) {
    TestBuffer buffer(64);
    OutboundPacketStream stream(buffer.Data(), buffer.Capacity());
    // Abandoned with two arrays and the message open, the state that Clear has to forget.
    stream.BeginMessage("/t").BeginArray().BeginArray().AppendInt32(1);
    // Had the depth of two survived, this EndMessage would throw ArrayInProgressException; had the
    // open message survived, BeginMessage would be refused before it.
    stream.Clear().BeginMessage("/u").AppendInt32(2).EndMessage();
    EXPECT_EQ(Packet(stream), ToBytes(ExactBytes("'/u' 0000 ',i' 0000 00000002")));
    // The opposite check: with a leftover depth EndArray would be accepted, though the new message
    // has opened no array.
    EXPECT_THROW(stream.Clear().BeginMessage("/v").EndArray(), osc::ArrayNotInProgressException);
}

TEST(OutboundArguments, EveryCallWritesWithoutHeapMemory) {
    char buffer[256];
    const char blob[3] = {1, 2, 3};
    // Opened before the stream is constructed, so an allocation in the constructor would be
    // counted too.
    korvane_test::AllocationScope scope;
    OutboundPacketStream stream(buffer, sizeof buffer);
    // The second round goes through the same calls on a stream that was used and cleared, so reuse
    // must not allocate either.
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
            .BeginArray()
            .BeginArray()
            .AppendInt32(19)
            .EndArray()
            .EndArray()
            .EndMessage()
            .EndBundle();
    }
    // Read after both rounds, so one allocation anywhere in the chain is enough to fail.
    EXPECT_EQ(scope.Count(), 0u);
    // Bundle header 16, size slot 4, address 8, 23 tags 24, arguments 84.
    EXPECT_EQ(stream.PacketSize(), 136u);
}

}  // namespace
