/*
 * Feeds hand-written datagrams to a packet listener and checks which callbacks come out, in what
 * order, and what error ends the walk. Packets are written as text of quoted characters and hex
 * digits, turned into bytes, and passed to OnPacket, which reaches OnBundle and OnMessage for what
 * it finds inside. The table tests turn those calls into lines of text and compare whole lists, so
 * a missing, extra or misplaced call fails. The later tests override the callbacks themselves to
 * check thrown errors, skipped bundles, unaligned data and memory use.
 */
#include "osc/OscPacketListener.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ip/IpEndpoint.h"
#include "osc/OscException.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscWireFormat.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/ExactBytes.h"
#include "tests/support/OscBytes.h"
#include "tests/support/RecordingOscListener.h"
#include "tests/support/SenderMessageReader.h"

namespace {

using korvane_test::ExactBytes;
using korvane_test::OscBytes;

// Sixteen bytes: the marker and its zero make eight, the time tag of 1 the other eight. It is a
// macro so that the compiler can join it to the string literals written after it.
#define HEADER "'#bundle' 00 00000000 00000001 "

// The sender's packet for id 4: a bundle holding the message "/" ,if 4 0.5.
const std::string kSenderPacket = korvane_test::SenderPacket(4);

// A bundle (time tag 1) holding /a, a nested bundle (time tag 2) with /b and /c, and /d.
const char kNestedPacket[] = HEADER
    "00000008 '/a' 0000 ',' 000000"
    "00000028 '#bundle' 00 00000000 00000002"
    "         00000008 '/b' 0000 ',' 000000"
    "         00000008 '/c' 0000 ',' 000000"
    "00000008 '/d' 0000 ',' 000000";

// Dispatch compares the address of this object with the pointers it recorded, so calls have to
// pass this object itself; an equal copy would fail the check.
const IpEndpoint kSender(0x7F000001u, 57120);

// Records every call as one line (see RecordingOscListener), and checks that every call
// gets the very endpoint that OnPacket got.
class RecordingListener : public korvane_test::RecordingOscListener {
public:
    // The calls made for one datagram, ending with the text of the error that left
    // OnPacket, if one did.
    std::vector<std::string> Dispatch(const ExactBytes& bytes) {
        return Dispatch(bytes.Data(), bytes.Size());
    }
    std::vector<std::string> Dispatch(const char* data, std::int32_t size) {
        // Clearing both lists first lets one listener serve a whole table of cases without
        // carrying calls over from the case before.
        calls.clear();
        endpoints.clear();
        // The error line is added after the calls already recorded, so its place in the list shows
        // how far the dispatch got. An exception of a type not caught here leaves Dispatch and
        // fails the test.
        try {
            OnPacket(data, size, kSender);
        } catch (const osc::MalformedMessageException& e) {
            calls.push_back(std::string("malformed message: ") + e.what());
        } catch (const osc::MalformedBundleException& e) {
            calls.push_back(std::string("malformed bundle: ") + e.what());
        }
        for (const IpEndpoint* endpoint : endpoints) {
            EXPECT_EQ(endpoint, &kSender);
        }
        return calls;
    }
};

using Calls = std::vector<std::string>;

// The bytes are a std::string because packets contain zero bytes, at which a plain C string would
// appear to end. The name is printed when the case fails.
struct DispatchCase {
    const char* name;
    std::string bytes;
    Calls calls;
};

TEST(OscPacketListener, DispatchesEveryMessageInPacketOrder) {
    // Each element is preceded by its size in bytes, which must include everything nested in it.
    // In the case three deep, the innermost bundle is 16 + 4 + 4 = 24 bytes (0x18): header, size
    // word and '/z' with its padding. The middle one is 16 + 4 + 24 = 44 (0x2C).
    const DispatchCase cases[] = {
        {"one message", OscBytes("'/m' 0000 ',' 000000"), {"message /m"}},
        {"message without a type-tag string", OscBytes("'/m' 0000"), {"message /m"}},
        {"empty bundle", OscBytes(HEADER), {"bundle 1"}},
        {"sender's packet", kSenderPacket, {"bundle 1", "message / i:4 f:0.500000"}},
        {"nested bundles",
         OscBytes(kNestedPacket),
         {"bundle 1", "message /a", "bundle 2", "message /b", "message /c", "message /d"}},
        {"nested bundles three deep",
         OscBytes(HEADER "0000002C '#bundle' 00 00000000 00000002"
                         "00000018 '#bundle' 00 00000000 00000003 00000004 '/z' 0000"),
         {"bundle 1", "bundle 2", "bundle 3", "message /z"}},
    };
    RecordingListener listener;
    for (const DispatchCase& c : cases) {
        EXPECT_EQ(listener.Dispatch(ExactBytes::Of(c.bytes)), c.calls) << c.name;
    }
}

TEST(OscPacketListener, FailureStopsDispatchAfterTheMessagesBeforeIt) {
    // A first byte of '#' is enough to have the data treated as a bundle, so '#abc' gets a bundle
    // error. A bundle's own framing is checked before it is announced: with a size of 16 but only
    // 8 bytes left, not even "bundle 1" appears. Framing inside a nested bundle is found only when
    // the walk reaches that bundle, so "/a" has been delivered by then.
    const DispatchCase cases[] = {
        {"'#' that is no bundle: bad eighth byte",
         OscBytes("'#bundle' 'x' 00000000 00000001"),
         {"malformed bundle: bad bundle address pattern"}},
        {"'#' that is no bundle: 8 bytes",
         OscBytes("'#bundle' 00"),
         {"malformed bundle: packet too short for bundle"}},
        {"message address beginning with '#'",
         OscBytes("'#abc' 00000000 ',' 000000"),
         {"malformed bundle: packet too short for bundle"}},
        {"malformed message alone",
         OscBytes("'/abc'"),
         {"malformed message: unterminated address pattern"}},
        {"empty datagram", OscBytes(""), {"malformed message: zero length messages not permitted"}},
        {"second element malformed, third not delivered",
         OscBytes(HEADER "00000008 '/a' 0000 ',' 000000"
                         "00000008 '/b' 0000 ',x' 0000"
                         "00000008 '/c' 0000 ',' 000000"),
         {"bundle 1", "message /a", "malformed message: unknown type tag"}},
        {"empty element is taken for a message",
         OscBytes(HEADER "00000008 '/a' 0000 ',' 000000 00000000 00000008 '/c' 0000 ',' 000000"),
         {"bundle 1", "message /a", "malformed message: zero length messages not permitted"}},
        // Its contents begin at the end of the datagram: telling bundle from message must not
        // look at a byte there.
        {"empty element last",
         OscBytes(HEADER "00000000"),
         {"bundle 1", "malformed message: zero length messages not permitted"}},
        {"framing fault later in the bundle: nothing delivered",
         OscBytes(HEADER "00000008 '/a' 0000 ',' 000000 00000010 '/b' 0000 ',' 000000"),
         {"malformed bundle: packet too short for bundle element"}},
        {"failure in a nested bundle ends the outer one too",
         OscBytes(HEADER "00000008 '/a' 0000 ',' 000000"
                         "0000001C '#bundle' 00 00000000 00000002 00000004 '/b' 0000 00000000"
                         "00000008 '/d' 0000 ',' 000000"),
         {"bundle 1", "message /a", "bundle 2", "message /b",
          "malformed message: zero length messages not permitted"}},
        {"nested bundle with bad framing, after a delivered message",
         OscBytes(HEADER "00000008 '/a' 0000 ',' 000000"
                         "00000014 '#bundle' 00 00000000 00000002 00000004"
                         "00000008 '/d' 0000 ',' 000000"),
         {"bundle 1", "message /a", "malformed bundle: packet too short for bundle element"}},
    };
    // The same listener runs on after every failure, so a case also shows that the error before it
    // left nothing behind that disturbs the next packet.
    RecordingListener listener;
    for (const DispatchCase& c : cases) {
        EXPECT_EQ(listener.Dispatch(ExactBytes::Of(c.bytes)), c.calls) << c.name;
    }
}

TEST(OscPacketListener, NegativeSizeIsNoBundleAndIsRefusedAsAMessage) {
    // The buffer holds a valid bundle: taken as unsigned, the size would pass as a huge
    // bundle and the walk would leave the buffer.
    const ExactBytes bytes = ExactBytes::Of(kSenderPacket);
    RecordingListener listener;
    // The sender's packet is 36 bytes long, so -36 is its size negated. Both -36 and INT32_MIN are
    // multiples of four, so a check for whole words alone would let them through; -1 is not.
    for (const std::int32_t size : {-1, -36, INT32_MIN}) {
        EXPECT_EQ(listener.Dispatch(bytes.Data(), size),
                  Calls{"malformed message: zero length messages not permitted"})
            << size;
    }
}

TEST(OscPacketListener, ErrorFromOnMessageLeavesOnPacket) {
    struct Refusing : osc::OscPacketListener {
        void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
            // The address is noted before the read that throws, so the list also names the message
            // that caused the error.
            addresses.push_back(message.AddressPattern());
            osc::FirstArgumentAsInt32(message);  // /a, /b and /c have no arguments
        }
        std::vector<std::string> addresses;
    };
    Refusing listener;
    const ExactBytes bytes(kNestedPacket);
    EXPECT_THROW(listener.OnPacket(bytes.Data(), bytes.Size(), kSender),
                 osc::MissingArgumentException);
    // A single entry shows that the walk ended at the first throw: neither the nested bundle nor
    // /d was reached.
    EXPECT_EQ(listener.addresses, std::vector<std::string>{"/a"});
}

TEST(OscPacketListener, OnBundleOverrideDecidesAboutNestedBundles) {
    // Skips every bundle with time tag 2: its messages must not arrive, the others must.
    struct Skipping : osc::OscPacketListener {
        void OnBundle(const osc::InboundBundle& bundle, const IpEndpoint& endpoint) override {
            // Counted before the tag is examined, so a skipped bundle is included and the total of
            // 2 proves that the nested one was offered to the override.
            ++bundles;
            if (osc::ReadBigEndian64(bundle.TimeTagPosition()) != 2) {
                // The base version is what walks the elements. Without this call nothing inside
                // the bundle is delivered, while nested bundles it meets come back to this
                // override.
                osc::OscPacketListener::OnBundle(bundle, endpoint);
            }
        }
        void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
            addresses.push_back(message.AddressPattern());
        }
        int bundles = 0;
        std::vector<std::string> addresses;
    };
    Skipping listener;
    const ExactBytes bytes(kNestedPacket);
    listener.OnPacket(bytes.Data(), bytes.Size(), kSender);
    EXPECT_EQ(listener.bundles, 2);
    // The extra parentheses keep the comma between "/a" and "/d" from being taken by the
    // preprocessor as a separator of macro arguments.
    EXPECT_EQ(listener.addresses, (std::vector<std::string>{"/a", "/d"}));
}

using ReadingListener = korvane_test::SenderMessageReader;

TEST(OscPacketListener, ReadsPacketsAtAnyAlignment) {
    // Four successive offsets cover every position relative to a four-byte word, so the integer
    // and the float are also read from unaligned addresses.
    for (std::size_t offset = 0; offset < 4; ++offset) {
        const ExactBytes bytes = ExactBytes::Shifted(kSenderPacket, offset);
        // A new listener for each offset keeps the expected message count at 1.
        ReadingListener listener;
        listener.OnPacket(bytes.Data(), bytes.Size(), kSender);
        EXPECT_EQ(listener.messages_, 1) << offset;
        EXPECT_EQ(listener.id_, 4) << offset;
        // 0.5 has an exact binary form (3F000000), so comparing without a tolerance is right.
        EXPECT_EQ(listener.value_, 0.5f) << offset;
    }
}

TEST(OscPacketListener, ValidatingAndDispatchingAllocatesNothing) {
    std::string bundle = HEADER;
    for (int i = 0; i < 100; ++i) {
        // Each pass adds 20 bytes: a size word and a 16-byte message (0x10). With the header the
        // bundle comes to 16 + 100 * 20 = 2016 bytes.
        bundle += "00000010 '/' 000000 ',if' 00 00000004 3F000000 ";
    }
    // The packets and the listener are built before counting starts, since building them may
    // allocate.
    const ExactBytes packets[] = {ExactBytes::Of(kSenderPacket), ExactBytes(bundle.c_str())};
    ReadingListener listener;
    std::uint64_t allocations = 0;
    {
        const korvane_test::AllocationScope scope;
        for (const ExactBytes& packet : packets) {
            listener.OnPacket(packet.Data(), packet.Size(), kSender);
        }
        // Read while the scope is still open and checked after it has closed, so that the test
        // framework's own allocations stay out of the count.
        allocations = scope.Count();
    }
    EXPECT_EQ(allocations, 0u);
    // One message from the sender's packet and 100 from the large bundle. This shows that the
    // packets were really read, so the zero above does not come from skipped work.
    EXPECT_EQ(listener.messages_, 101);
    EXPECT_EQ(listener.id_, 4);
    EXPECT_EQ(listener.value_, 0.5f);
}

}  // namespace
