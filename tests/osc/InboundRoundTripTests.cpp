// Packets written by the outbound stream are read back through the inbound views and the
// listener: everything the sender can build must pass validation and give back the same
// addresses, ids, ints and floats.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ip/IpEndpoint.h"
#include "osc/OscException.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscPacketListener.h"
#include "osc/OscWireFormat.h"
#include "tests/support/ExactBytes.h"
#include "tests/support/RecordingOscListener.h"

namespace {

using korvane_test::ExactBytes;

using korvane_test::RecordingOscListener;

using Calls = std::vector<std::string>;

// The stream's packet copied into a block of exactly its size, so that the sanitizer
// build sees any read past its end.
ExactBytes Finished(const osc::OutboundPacketStream& stream) {
    return ExactBytes::Copy(stream.PacketStart(), stream.PacketSize());
}

// Sends the packet through the listener's OnPacket entry and returns the calls it recorded, in
// order. Tests compare whole lists, so a missing, extra or misplaced call fails as well as a wrong
// value. The endpoint is a fixed value that the expected strings do not mention.
Calls Dispatch(const ExactBytes& packet) {
    RecordingOscListener listener;
    listener.OnPacket(packet.Data(), packet.Size(), IpEndpoint(0x7F000001u, 57120));
    return listener.calls;
}

TEST(InboundRoundTrip, SendersPacketReadsBackItsIdAndFloat) {
    // A nonzero id is written as the message's first int argument, and -1 shows that negative ids
    // count as ids too.
    for (const std::int32_t id : {4, 7, -1, std::numeric_limits<std::int32_t>::max()}) {
        char buffer[1024];
        osc::OutboundPacketStream stream(buffer, sizeof buffer);
        stream.BeginImmediateBundle()
            .BeginMessage(osc::MessageBegin{"/", id})
            .AppendFloat(0.5f)
            .EndMessage()
            .EndBundle();
        const ExactBytes packet = Finished(stream);
        // Bundle header 16, size slot 4, address 4, tags ',if' 4, id 4 and float 4 make 36. A
        // mismatch stops the test before the views are used.
        ASSERT_EQ(packet.Size(), 36) << id;

        const osc::InboundBundle bundle(packet.Data(), packet.Size());
        const osc::InboundMessage message(bundle.ElementsBegin());
        // The element after the first lies at the end, so the bundle holds exactly one message.
        EXPECT_EQ(bundle.ElementsBegin().Next().Position(), bundle.ElementsEnd());
        EXPECT_EQ(osc::FirstArgumentAsInt32(message), id);
        osc::ArgumentCursor cursor = message.ArgumentsBegin();
        // The cursor starts on the id and must step over it to reach the float.
        cursor.Advance();
        EXPECT_EQ(cursor.GetFloat(), 0.5f);
        // The immediate time tag has the value 1, hence "bundle 1". The float is recorded with six
        // decimals.
        EXPECT_EQ(Dispatch(packet),
                  (Calls{"bundle 1", "message / i:" + std::to_string(id) + " f:0.500000"}));
    }
}

TEST(InboundRoundTrip, SendersPacketWithoutAnIdHasTheFloatFirst) {
    char buffer[1024];
    osc::OutboundPacketStream stream(buffer, sizeof buffer);
    stream.BeginImmediateBundle()
        .BeginMessage(osc::MessageBegin{"/", 0})
        .AppendFloat(0.5f)
        .EndMessage()
        .EndBundle();
    const ExactBytes packet = Finished(stream);
    // Four bytes less than with an id: the id's data is gone, while ',f' still fills one group of
    // four just as ',if' does.
    ASSERT_EQ(packet.Size(), 32);
    const osc::InboundBundle bundle(packet.Data(), packet.Size());
    const osc::InboundMessage message(bundle.ElementsBegin());
    // The float must not be converted or its bits read as an int, so a message without an id is
    // told apart by this exception.
    EXPECT_THROW(osc::FirstArgumentAsInt32(message), osc::WrongArgumentTypeException);
    EXPECT_EQ(message.ArgumentsBegin().GetFloat(), 0.5f);
}

TEST(InboundRoundTrip, NestedBundlesArriveInPacketOrder) {
    char buffer[1024];
    osc::OutboundPacketStream stream(buffer, sizeof buffer);
    // An id of 0 adds no argument, so /a carries just the appended 5 and /b just its id 3. Closing
    // the inner bundle returns to the outer one, where /b is added.
    stream.BeginImmediateBundle()
        .BeginBundle(0x0102030405060708u)
        .BeginMessage(osc::MessageBegin{"/a", 0})
        .AppendInt32(5)
        .EndMessage()
        .EndBundle()
        .BeginMessage(osc::MessageBegin{"/b", 3})
        .EndMessage()
        .EndBundle();
    // The decimal number is 0x0102030405060708, which would come out differently if the bytes of
    // the time tag were swapped on either side. Each bundle is reported before its contents, and
    // /a before /b because its bundle comes first in the packet.
    EXPECT_EQ(Dispatch(Finished(stream)),
              (Calls{"bundle 1", "bundle 72623859790382856", "message /a i:5", "message /b i:3"}));
}

TEST(InboundRoundTrip, DeepNestingAndSiblingsKeepTheirOrder) {
    // Eight bundles, each holding a message before and after the next one inside it.
    char buffer[1024];
    // Each level takes 16 for the header, 20 for each of its two messages with their size slots,
    // and 4 for its own size slot, which the outermost bundle lacks. That makes 8 * 60 - 4 = 476
    // bytes, well inside the buffer.
    osc::OutboundPacketStream stream(buffer, sizeof buffer);
    Calls expected;
    Calls after;
    // No bundle is closed in this loop, so each BeginBundle opens inside the one before it.
    for (int depth = 1; depth <= 8; ++depth) {
        const std::string address = "/in" + std::to_string(depth);
        stream.BeginBundle(static_cast<osc::TimeTag>(depth))
            .BeginMessage(osc::MessageBegin{address.c_str(), depth})
            .EndMessage();
        expected.push_back("bundle " + std::to_string(depth));
        expected.push_back("message " + address + " i:" + std::to_string(depth));
    }
    // Bundles close from the inside out, so the depths run downwards: /out8 is written into the
    // innermost bundle before it ends, and /out1 into the outermost at the very end.
    for (int depth = 8; depth >= 1; --depth) {
        const std::string address = "/out" + std::to_string(depth);
        stream.BeginMessage(osc::MessageBegin{address.c_str(), 0})
            .AppendFloat(static_cast<float>(depth))
            .EndMessage()
            .EndBundle();
        expected.push_back("message " + address + " f:" + std::to_string(float(depth)));
    }
    EXPECT_EQ(Dispatch(Finished(stream)), expected);
}

TEST(InboundRoundTrip, MessagesWithSeveralArgumentsReadBackTheSame) {
    // Ints and floats are used in pairs by index, so both arrays must keep the same length. With
    // the id in front, six pairs give the 13 arguments expected below.
    const std::int32_t ints[] = {0,
                                 1,
                                 -1,
                                 8000,
                                 std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()};
    const float floats[] = {0.5f,
                            -0.0f,
                            1e-38f,
                            -3.25f,
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::infinity()};
    // Addresses of 1 to 8 characters cover every amount of padding.
    const char* addresses[] = {"/", "/a", "/ab", "/abc", "/abcd", "/abcde", "/abcdef", "/abcdefg"};
    for (const char* address : addresses) {
        char buffer[1024];
        osc::OutboundPacketStream stream(buffer, sizeof buffer);
        stream.BeginMessage(osc::MessageBegin{address, 9});
        for (std::size_t k = 0; k < std::size(ints); ++k) {
            stream.AppendInt32(ints[k]).AppendFloat(floats[k]);
        }
        stream.EndMessage();
        const ExactBytes packet = Finished(stream);

        const osc::InboundMessage message(packet.Data(), packet.Size());
        EXPECT_STREQ(message.AddressPattern(), address);
        // Fatal on purpose: with a wrong count, the loop below would advance the cursor past the
        // last argument.
        ASSERT_EQ(message.ArgumentCount(), 13) << address;
        osc::ArgumentCursor cursor = message.ArgumentsBegin();
        EXPECT_EQ(cursor.GetInt32(), 9) << address;
        for (std::size_t k = 0; k < std::size(ints); ++k) {
            // Advancing comes before each read because the cursor still stands on the argument
            // read last, at first the id.
            cursor.Advance();
            EXPECT_EQ(cursor.GetInt32(), ints[k]) << address << " " << k;
            cursor.Advance();
            const float value = cursor.GetFloat();
            // Comparing bits catches a lost sign on -0.0f, which compares equal to 0.0f as a
            // value.
            EXPECT_EQ(osc::FloatToBits(value), osc::FloatToBits(floats[k])) << address << " " << k;
        }
        cursor.Advance();
        // After the last argument the cursor rests on the NUL of the tag string and on the end of
        // the packet, so the sizes it stepped over add up to the data exactly.
        EXPECT_EQ(*cursor.TagPosition(), '\0');
        EXPECT_EQ(cursor.ArgumentPosition(), packet.End());
    }
}

TEST(InboundRoundTrip, MessageWithoutArgumentsHasNone) {
    char buffer[1024];
    osc::OutboundPacketStream stream(buffer, sizeof buffer);
    stream.BeginMessage(osc::MessageBegin{"/foo", 0}).EndMessage();
    const ExactBytes packet = Finished(stream);
    const osc::InboundMessage message(packet.Data(), packet.Size());
    EXPECT_STREQ(message.AddressPattern(), "/foo");
    EXPECT_EQ(message.ArgumentCount(), 0);
    // No argument at all and a first argument of another type raise different exceptions, so
    // callers can tell the two cases apart.
    EXPECT_THROW(osc::FirstArgumentAsInt32(message), osc::MissingArgumentException);
    EXPECT_EQ(Dispatch(packet), Calls{"message /foo"});
}

TEST(InboundRoundTrip, NaNKeepsItsBitPattern) {
    // A NaN with its lowest bit set, so replacing it with a default NaN would show. A NaN never
    // equals itself, so the check has to compare bits.
    const std::uint32_t bits = 0x7FC00001u;
    char buffer[64];
    osc::OutboundPacketStream stream(buffer, sizeof buffer);
    stream.BeginMessage(osc::MessageBegin{"/nan", 0})
        .AppendFloat(osc::BitsToFloat(bits))
        .EndMessage();
    const ExactBytes packet = Finished(stream);
    const osc::InboundMessage message(packet.Data(), packet.Size());
    EXPECT_EQ(osc::FloatToBits(message.ArgumentsBegin().GetFloat()), bits);
}

}  // namespace
