/*
 * Exercises the framing of packets on a byte stream, by length prefix or by SLIP, and the queue
 * that holds frames waiting to be sent. The helpers encode packets into streams, and Decode drives
 * a StreamDecoder the way a connection would: ask for Room, copy bytes in, Commit them, then call
 * NextFrame until it returns false. The decoder tests vary where reads are cut, which framing is
 * detected, which errors stop a stream and how much memory is held, alone or through a shared
 * ReceiveBudget. The encoder and SendQueue tests compare exact bytes.
 */
#include "ip/detail/StreamFraming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/AllocationCounter.h"

using namespace korvane::detail;
using Error = StreamDecoder::Error;

namespace {

// Encoding takes two steps: EncodedFrameSize gives the size of the buffer, then EncodeFrame fills
// it. The 12-byte kMessage becomes 16 bytes, 00 00 00 0C and then the packet.
std::string LengthFrame(const std::string& packet) {
    std::string out(EncodedFrameSize(StreamFraming::kLengthPrefix, packet.data(), packet.size()),
                    '\0');
    EncodeFrame(StreamFraming::kLengthPrefix, packet.data(), packet.size(), out.data());
    return out;
}

// Double END, as this transport sends it.
std::string SlipFrame(const std::string& packet) {
    // The size depends on the content, because an END or ESC inside the packet takes two bytes.
    // kEscapedMessage has 16 bytes, four of them escaped, so with both ENDs its frame is 22 bytes.
    std::string out(EncodedFrameSize(StreamFraming::kSlip, packet.data(), packet.size()), '\0');
    EncodeFrame(StreamFraming::kSlip, packet.data(), packet.size(), out.data());
    return out;
}

// Only the END after the packet, as other senders do.
std::string SlipFrameSingleEnd(const std::string& packet) {
    // Drops the first byte, which relies on SlipFrame starting with exactly one END.
    return SlipFrame(packet).substr(1);
}

// The explicit length is needed because the literal contains zero bytes. It is the address "/a"
// padded to four bytes, the type tag ",i" padded to four, and the big-endian int 7.
const std::string kMessage("/a\0\0,i\0\0\0\0\0\x07", 12);
// Bytes that SLIP escapes, inside a message: an int of 0xC0DBC0DB.
const std::string kEscapedMessage("/esc\0\0\0\0,i\0\0\xC0\xDB\xC0\xDB", 16);
// Must stay below kMessage, since namespace-scope objects are constructed in the order they are
// defined. The 0x0C is the size of kMessage and has to change with it; the whole bundle is 8 + 8 +
// 4 + 12 = 32 bytes.
const std::string kBundle =
    std::string("#bundle\0", 8) + std::string(8, '\0') + std::string("\0\0\0\x0C", 4) + kMessage;

struct Decoded {
    std::vector<std::string> frames;
    Error error = Error::kNone;
    StreamFraming framing = StreamFraming::kDetect;
    bool insideFrame = false;
};

// Feeds the stream to a decoder in pieces cut at the given offsets (each piece as reads
// would deliver it, never more than Room() allows), collecting every frame.
Decoded Decode(StreamFraming framing, const std::string& stream, std::vector<std::size_t> cuts,
               std::int32_t limit = kDefaultFrameLimit, ReceiveBudget* budget = nullptr) {
    StreamDecoder decoder(framing, limit, budget);
    Decoded result;
    // The end of the stream is the last cut, so an empty list means a single piece. Cuts must be
    // in ascending order, as one at or before the current position feeds nothing.
    cuts.push_back(stream.size());
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        // Room may offer less than the piece holds, so one piece can take several rounds.
        while (at < cut && decoder.GetError() == Error::kNone) {
            std::size_t room = 0;
            char* const into = decoder.Room(room);
            // No buffer means that the decoder takes no more bytes; the reason is read through
            // GetError after the loops.
            if (into == nullptr) {
                break;
            }
            const std::size_t take = std::min(room, cut - at);
            std::memcpy(into, stream.data() + at, take);
            decoder.Commit(take);
            at += take;
            const char* data = nullptr;
            std::int32_t size = 0;
            // One commit can complete several frames, so they are drained before more room is
            // asked for. They are copied into strings because the result outlives the decoder.
            while (decoder.NextFrame(data, size)) {
                result.frames.emplace_back(data, static_cast<std::size_t>(size));
            }
        }
    }
    result.error = decoder.GetError();
    result.framing = decoder.Framing();
    result.insideFrame = decoder.InsideFrame();
    return result;
}

// Gives the offsets 1 to size - 1, and Decode adds the end itself: a 16-byte stream gets 15 cuts
// here and is fed as 16 single bytes.
std::vector<std::size_t> EveryByte(std::size_t size) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < size; ++i) {
        cuts.push_back(i);
    }
    return cuts;
}

struct StreamCase {
    const char* name;
    StreamFraming framing;
    std::string stream;
    std::vector<std::string> frames;
    StreamFraming detected;
};

std::vector<StreamCase> ValidStreams() {
    const std::vector<std::string> three{kMessage, kEscapedMessage, kBundle};
    const auto join = [](auto encode, const std::vector<std::string>& packets) {
        std::string stream;
        for (const std::string& packet : packets) {
            stream += encode(packet);
        }
        return stream;
    };
    const StreamFraming length = StreamFraming::kLengthPrefix;
    const StreamFraming slip = StreamFraming::kSlip;
    // The last stream has runs of ENDs before and between its packets. Two ENDs in a row enclose
    // nothing, and that must not be reported as a frame of size 0.
    return {
        {"length", length, join(LengthFrame, three), three, length},
        {"slip double END", slip, join(SlipFrame, three), three, slip},
        {"slip single END", slip, join(SlipFrameSingleEnd, three), three, slip},
        {"slip empty frames skipped",
         slip,
         "\xC0\xC0\xC0" + SlipFrame(kMessage) + "\xC0\xC0" + SlipFrameSingleEnd(kBundle),
         {kMessage, kBundle},
         slip},
    };
}

TEST(StreamDecoderTest, EveryFramingDecodesWhateverTheReadsSplitOrJoin) {
    for (const StreamCase& c : ValidStreams()) {
        // Runs each stream twice, once with its framing given and once left for the decoder to
        // detect, with the same frames expected.
        for (const StreamFraming framing : {c.framing, StreamFraming::kDetect}) {
            SCOPED_TRACE(std::string(c.name) +
                         (framing == StreamFraming::kDetect ? " detected" : ""));
            // All frames in one read, one byte per read, and a cut at every single offset.
            Decoded whole = Decode(framing, c.stream, {});
            EXPECT_EQ(whole.frames, c.frames);
            EXPECT_EQ(whole.error, Error::kNone);
            // The streams end on a frame boundary, so no partial frame may be left open.
            EXPECT_FALSE(whole.insideFrame);
            EXPECT_EQ(whole.framing, c.detected);
            EXPECT_EQ(Decode(framing, c.stream, EveryByte(c.stream.size())).frames, c.frames);
            // Moving the cut through the stream makes it fall inside a length prefix, between an
            // ESC and the byte it escapes, and between the two ENDs of neighbouring frames.
            for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
                const Decoded split = Decode(framing, c.stream, {cut});
                ASSERT_EQ(split.frames, c.frames) << "cut at " << cut;
            }
        }
    }
}

TEST(StreamDecoderTest, DetectionReadsEveryFirstPacketShape) {
    struct Case {
        const char* name;
        std::string stream;
        StreamFraming expected;
        std::string frame;
    };
    // The first bytes differ by shape: a length prefix such as 00 00 00 0C starts with 0, a SLIP
    // packet without a leading END starts with its own '/' or '#', and the others start with 0xC0.
    const Case cases[] = {
        {"length message", LengthFrame(kMessage), StreamFraming::kLengthPrefix, kMessage},
        {"length bundle", LengthFrame(kBundle), StreamFraming::kLengthPrefix, kBundle},
        {"slip message", SlipFrameSingleEnd(kMessage), StreamFraming::kSlip, kMessage},
        {"slip bundle", SlipFrameSingleEnd(kBundle), StreamFraming::kSlip, kBundle},
        {"END slip message", SlipFrame(kMessage), StreamFraming::kSlip, kMessage},
        // An END and then "#bundle": SLIP, never a length prefix.
        {"END slip bundle", SlipFrame(kBundle), StreamFraming::kSlip, kBundle},
        {"END END slip bundle", "\xC0" + SlipFrame(kBundle), StreamFraming::kSlip, kBundle},
    };
    for (const Case& c : cases) {
        // The first read may hold a single byte: detection needs no more.
        for (const std::vector<std::size_t>& cuts : {std::vector<std::size_t>{}, {1}}) {
            const Decoded decoded = Decode(StreamFraming::kDetect, c.stream, cuts);
            EXPECT_EQ(decoded.framing, c.expected) << c.name;
            EXPECT_EQ(decoded.frames, std::vector<std::string>{c.frame}) << c.name;
        }
    }
}

TEST(StreamDecoderTest, FramingErrorsStopTheStreamAfterTheFramesBeforeThem) {
    struct Case {
        const char* name;
        StreamFraming framing;
        std::string bad;
        Error expected;
    };
    // Decoded with a limit of 256. Lengths 2 and 6 are not multiples of four, and 0 is refused
    // although it is one. 0x0104 is 260, a valid multiple of four but over the limit. 0xFFFFFFFC
    // would be -4 as a signed 32-bit number, so it must not be compared with the limit as one. The
    // SLIP case holds 257 bytes between its ENDs, one too many.
    const Case cases[] = {
        {"length 0", StreamFraming::kLengthPrefix, std::string(4, '\0'), Error::kBadLength},
        {"length 2", StreamFraming::kLengthPrefix, std::string("\0\0\0\x02/a", 6),
         Error::kBadLength},
        {"length 6", StreamFraming::kLengthPrefix, std::string("\0\0\0\x06", 4) + "/abc\0\0",
         Error::kBadLength},
        {"length past the limit", StreamFraming::kLengthPrefix, std::string("\0\0\x01\x04", 4),
         Error::kFrameTooLong},
        {"length of 4 GiB - 4", StreamFraming::kLengthPrefix, "\xFF\xFF\xFF\xFC",
         Error::kFrameTooLong},
        {"escape then other byte", StreamFraming::kSlip, "/a\xDB\x41\xC0", Error::kBadEscape},
        {"escape then END", StreamFraming::kSlip, "/a\xDB\xC0", Error::kBadEscape},
        {"slip past the limit", StreamFraming::kSlip, "\xC0" + std::string(257, 'x') + "\xC0",
         Error::kFrameTooLong},
        {"first byte fits no framing", StreamFraming::kDetect, "x/a\0", Error::kUnknownFraming},
    };
    for (const Case& c : cases) {
        const StreamFraming encodeWith =
            c.framing == StreamFraming::kSlip ? StreamFraming::kSlip : StreamFraming::kLengthPrefix;
        // A good frame first, except where the first byte is what is wrong.
        const std::string good = c.framing == StreamFraming::kDetect
                                     ? std::string()
                                     : (encodeWith == StreamFraming::kSlip ? SlipFrame(kMessage)
                                                                           : LengthFrame(kMessage));
        // More bytes follow the bad part, so the frame count below also shows that nothing after
        // the error is delivered.
        const std::string stream = good + c.bad + LengthFrame(kMessage);
        for (const std::vector<std::size_t>& cuts :
             {std::vector<std::size_t>{}, EveryByte(stream.size())}) {
            const Decoded decoded = Decode(c.framing, stream, cuts, 256);
            EXPECT_EQ(decoded.error, c.expected) << c.name;
            EXPECT_EQ(decoded.frames.size(), good.empty() ? 0u : 1u) << c.name;
        }
    }
}

TEST(StreamDecoderTest, TheBufferNeverHoldsMoreThanOneFrameAtTheLimit) {
    const std::int32_t limit = 64 * 1024;
    // A frame at the limit is delivered, in a buffer no larger than it and its header.
    const std::string atLimit = "/big" + std::string(static_cast<std::size_t>(limit) - 4, 'x');
    for (const StreamFraming framing : {StreamFraming::kLengthPrefix, StreamFraming::kSlip}) {
        const std::string stream =
            framing == StreamFraming::kSlip ? SlipFrame(atLimit) : LengthFrame(atLimit);
        StreamDecoder decoder(framing, limit, nullptr);
        std::vector<std::size_t> sizes;
        for (std::size_t at = 0; at < stream.size();) {
            std::size_t room = 0;
            char* into = decoder.Room(room);
            ASSERT_NE(into, nullptr);
            const std::size_t take = std::min(room, stream.size() - at);
            std::memcpy(into, stream.data() + at, take);
            decoder.Commit(take);
            at += take;
            const char* data = nullptr;
            std::int32_t size = 0;
            while (decoder.NextFrame(data, size)) {
                sizes.push_back(static_cast<std::size_t>(size));
            }
        }
        EXPECT_EQ(sizes, std::vector<std::size_t>{atLimit.size()});
        // The 4 is the length prefix, which gives 65540 bytes as the most the buffer may take.
        EXPECT_LE(decoder.Capacity(), static_cast<std::size_t>(limit) + 4);
    }
    // A SLIP stream that never ends a frame fails one byte past the limit, never buffered
    // further.
    ReceiveBudget budget(1 << 30);
    // The budget of 1 GiB is far above the frame limit, so it cannot be what stops this decoder.
    StreamDecoder endless(StreamFraming::kSlip, limit, &budget);
    std::size_t fed = 0;
    for (;;) {
        std::size_t room = 0;
        char* into = endless.Room(room);
        // The way out of the loop: once the frame is too long, the decoder has to stop offering
        // room.
        if (into == nullptr) {
            break;
        }
        std::memset(into, 'x', room);
        endless.Commit(room);
        fed += room;
        const char* data = nullptr;
        std::int32_t size = 0;
        ASSERT_FALSE(endless.NextFrame(data, size));
        // Keeps a decoder that goes on accepting bytes from looping forever: the test fails once
        // 262144 bytes, four times the limit, have been fed.
        ASSERT_LT(fed, 4u * static_cast<std::size_t>(limit));
    }
    EXPECT_EQ(endless.GetError(), Error::kFrameTooLong);
    // Read while the decoder still exists, so the budget has not been cleared by its destruction.
    EXPECT_LE(budget.Used(), static_cast<std::size_t>(limit) + 1);
}

TEST(StreamDecoderTest, ConnectionsShareTheBudgetAndGiveItBack) {
    ReceiveBudget budget(StreamDecoder::kInitialBytes * 3);
    const std::string big = "/big" + std::string(StreamDecoder::kInitialBytes * 2, 'x');
    {
        // One connection's large frame takes two thirds; another's then cannot grow.
        StreamDecoder first(StreamFraming::kLengthPrefix, kDefaultFrameLimit, &budget);
        std::size_t room = 0;
        // Calling Room again without a Commit in between adds nothing to the stream; the header
        // goes to the pointer from the second call.
        ASSERT_NE(first.Room(room), nullptr);
        // Four bytes of header are enough to announce the whole frame, so the first connection
        // claims its memory before any of the packet has arrived.
        const std::string header = LengthFrame(big).substr(0, 4);
        std::memcpy(first.Room(room), header.data(), 4);
        first.Commit(4);
        const char* data = nullptr;
        std::int32_t size = 0;
        EXPECT_FALSE(first.NextFrame(data, size));
        ASSERT_NE(first.Room(room), nullptr);
        // The room now covers the whole packet, two kInitialBytes and four bytes. Less than one
        // kInitialBytes of the budget's three is left, too little for the same frame on a second
        // connection.
        EXPECT_GE(room, big.size());

        const Decoded second =
            Decode(StreamFraming::kLengthPrefix, LengthFrame(big), {}, kDefaultFrameLimit, &budget);
        EXPECT_EQ(second.error, Error::kBudget);
        EXPECT_TRUE(second.frames.empty());
    }
    // Nothing is released by hand: the inner scope destroys the first decoder, and the second went
    // with the return from Decode. Without that scope the first would still hold its share here.
    EXPECT_EQ(budget.Used(), 0u);
    // With the first one closed, the same frame fits.
    const Decoded again =
        Decode(StreamFraming::kLengthPrefix, LengthFrame(big), {}, kDefaultFrameLimit, &budget);
    EXPECT_EQ(again.frames, std::vector<std::string>{big});
}

TEST(StreamDecoderTest, DecodingAllocatesNothingOnceTheBufferExists) {
    for (const StreamFraming framing : {StreamFraming::kLengthPrefix, StreamFraming::kSlip}) {
        std::string stream;
        for (int i = 0; i < 500; ++i) {
            stream += framing == StreamFraming::kSlip ? SlipFrame(kEscapedMessage)
                                                      : LengthFrame(kEscapedMessage);
        }
        StreamDecoder decoder(framing, kDefaultFrameLimit, nullptr);
        std::size_t room = 0;
        // The buffer is created by this first call, which must come before the AllocationScope so
        // that it is not counted.
        ASSERT_NE(decoder.Room(room), nullptr);
        const korvane_test::AllocationScope allocations;
        // Frames are counted and not stored, because strings or a vector filled in the loop would
        // add allocations of their own.
        std::size_t frames = 0;
        for (std::size_t at = 0; at < stream.size();) {
            char* into = decoder.Room(room);
            // Reads of at most 1000 bytes also cut frames apart: 45 SLIP frames of 22 bytes take
            // 990, and the next one is split.
            const std::size_t take = std::min<std::size_t>({room, stream.size() - at, 1000});
            std::memcpy(into, stream.data() + at, take);
            decoder.Commit(take);
            at += take;
            const char* data = nullptr;
            std::int32_t size = 0;
            while (decoder.NextFrame(data, size)) {
                ++frames;
            }
        }
        EXPECT_EQ(frames, 500u);
        EXPECT_EQ(allocations.Count(), 0u);
    }
}

TEST(StreamEncoderTest, SlipEscapesEndAndEscAndWrapsTheFrameInEnds) {
    // Of the four bytes two need escaping: C0 becomes DB DC and DB becomes DB DD. With '/' and 01
    // unchanged and an END at both ends, that makes 8 bytes.
    const std::string packet("/\xC0\xDB\x01", 4);
    EXPECT_EQ(SlipFrame(packet), std::string("\xC0/\xDB\xDC\xDB\xDD\x01\xC0", 8));
    EXPECT_EQ(LengthFrame(kMessage), std::string("\0\0\0\x0C", 4) + kMessage);
}

TEST(SendQueueTest, FramesAreQueuedWholeOrRefusedWhole) {
    // Room for two length-prefixed 12-byte messages and a half.
    SendQueue queue(40);
    EXPECT_TRUE(queue.Push(StreamFraming::kLengthPrefix, kMessage.data(), kMessage.size()));
    EXPECT_TRUE(queue.Push(StreamFraming::kLengthPrefix, kMessage.data(), kMessage.size()));
    // Each frame takes 4 + 12 = 16 bytes, so two use 32 of the 40 and a third would need 48.
    EXPECT_FALSE(queue.Push(StreamFraming::kLengthPrefix, kMessage.data(), kMessage.size()));
    std::size_t size = 0;
    const char* pending = queue.Pending(size);
    // Exactly two frames are pending: the refused push has left no part of itself behind, which
    // would break the framing for the receiver.
    EXPECT_EQ(std::string(pending, size), LengthFrame(kMessage) + LengthFrame(kMessage));
    // Part of the first written: the freed room at the front takes a frame again.
    queue.Consume(10);
    // After 10 bytes are consumed 22 remain, and this frame needs 14, since kMessage has nothing
    // to escape: 36 fit in 40. Had the consumed bytes still counted, 46 would not.
    EXPECT_TRUE(queue.Push(StreamFraming::kSlip, kMessage.data(), kMessage.size()));
    pending = queue.Pending(size);
    // What is left starts in the middle of the first frame, with its last 6 bytes, followed by the
    // second frame and then the new one in the order they were pushed.
    EXPECT_EQ(std::string(pending, size),
              (LengthFrame(kMessage) + LengthFrame(kMessage)).substr(10) + SlipFrame(kMessage));
    queue.Consume(size);
    EXPECT_TRUE(queue.Empty());
}

}  // namespace
