// The stream decoders and the framing detector over arbitrary byte streams cut into
// arbitrary reads. The input is read as:
//
//   framing (1 byte, modulo 3: length prefix, SLIP, detected), the frame limit (1 byte:
//   4 times its value plus 1, so that limits not a multiple of 4 come up too), the number
//   of read sizes n (1 byte, modulo 16), n read sizes (1 byte each, 0 meaning as much as
//   the buffer takes), then the stream; the read sizes are used in turn, over and over.
//
// A reference decoder written here from the framing rules, over the whole stream at once,
// gives the frames, the error that ends the stream (if any) and whether a frame is left
// unfinished. The decoder under test must deliver exactly those frames, in order, stop with
// that error, and never hold more receive memory than one frame at the limit and its header,
// which the budget it draws from shows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "ip/detail/StreamFraming.h"

using korvane::detail::ReceiveBudget;
using korvane::detail::StreamDecoder;

namespace {

using Error = StreamDecoder::Error;

struct Reference {
    std::vector<std::string> frames;
    Error error = Error::kNone;
    bool inside = false;
    StreamFraming framing = StreamFraming::kDetect;
};

Reference DecodeLength(const unsigned char* s, std::size_t n, std::uint32_t limit) {
    Reference r;
    r.framing = StreamFraming::kLengthPrefix;
    std::size_t at = 0;
    while (n - at >= 4) {
        const std::uint32_t length = (std::uint32_t{s[at]} << 24) |
                                     (std::uint32_t{s[at + 1]} << 16) |
                                     (std::uint32_t{s[at + 2]} << 8) | s[at + 3];
        if (length > limit) {
            r.error = Error::kFrameTooLong;
            return r;
        }
        if (length < 4 || length % 4 != 0) {
            r.error = Error::kBadLength;
            return r;
        }
        if (n - at - 4 < length) {
            break;
        }
        r.frames.emplace_back(reinterpret_cast<const char*>(s + at + 4), length);
        at += 4 + length;
    }
    r.inside = at < n;
    return r;
}

Reference DecodeSlip(const unsigned char* s, std::size_t n, std::uint32_t limit) {
    Reference r;
    r.framing = StreamFraming::kSlip;
    std::string frame;
    bool escape = false;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = s[i];
        if (escape) {
            escape = false;
            if (c == 0xDC) {
                c = 0xC0;
            } else if (c == 0xDD) {
                c = 0xDB;
            } else {
                r.error = Error::kBadEscape;
                return r;
            }
        } else if (c == 0xC0) {
            if (!frame.empty()) {
                r.frames.push_back(frame);
            }
            frame.clear();
            continue;
        } else if (c == 0xDB) {
            escape = true;
            continue;
        }
        if (frame.size() >= limit) {
            r.error = Error::kFrameTooLong;
            return r;
        }
        frame.push_back(static_cast<char>(c));
    }
    r.inside = !frame.empty() || escape;
    return r;
}

Reference DecodeReference(StreamFraming framing, const unsigned char* s, std::size_t n,
                          std::uint32_t limit) {
    if (framing == StreamFraming::kDetect) {
        if (n == 0) {
            return Reference{};
        }
        if (s[0] <= 1) {
            framing = StreamFraming::kLengthPrefix;
        } else if (s[0] == 0xC0 || s[0] == '/' || s[0] == '#') {
            framing = StreamFraming::kSlip;
        } else {
            Reference r;
            r.error = Error::kUnknownFraming;
            return r;
        }
    }
    return framing == StreamFraming::kSlip ? DecodeSlip(s, n, limit) : DecodeLength(s, n, limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const StreamFraming framing = static_cast<StreamFraming>(data[0] % 3);
    const std::int32_t limit = 4 * data[1] + 1;
    const std::size_t readCount = data[2] % 16;
    if (size < 3 + readCount) {
        return 0;
    }
    const std::uint8_t* const reads = data + 3;
    const unsigned char* const stream = data + 3 + readCount;
    const std::size_t streamSize = size - 3 - readCount;

    const Reference expected =
        DecodeReference(framing, stream, streamSize, static_cast<std::uint32_t>(limit));

    ReceiveBudget budget(static_cast<std::size_t>(1) << 30);
    std::vector<std::string> frames;
    Error error = Error::kNone;
    bool inside = false;
    StreamFraming detected = StreamFraming::kDetect;
    {
        StreamDecoder decoder(framing, limit, &budget);
        std::size_t at = 0;
        std::size_t turn = 0;
        while (at < streamSize) {
            std::size_t room = 0;
            char* const into = decoder.Room(room);
            if (into == nullptr) {
                break;
            }
            KORVANE_FUZZ_CHECK(room > 0);
            std::size_t take = std::min(room, streamSize - at);
            if (readCount > 0 && reads[turn % readCount] != 0) {
                take = std::min<std::size_t>(take, reads[turn % readCount]);
            }
            ++turn;
            std::memcpy(into, stream + at, take);
            decoder.Commit(take);
            at += take;
            const char* frame = nullptr;
            std::int32_t frameSize = 0;
            while (decoder.NextFrame(frame, frameSize)) {
                KORVANE_FUZZ_CHECK(frameSize > 0 && frameSize <= limit);
                frames.emplace_back(frame, static_cast<std::size_t>(frameSize));
            }
            KORVANE_FUZZ_CHECK(budget.Used() == decoder.Capacity());
            KORVANE_FUZZ_CHECK(decoder.Capacity() <= static_cast<std::size_t>(limit) + 4);
            if (decoder.GetError() != Error::kNone) {
                break;
            }
        }
        error = decoder.GetError();
        inside = decoder.InsideFrame();
        detected = decoder.Framing();
    }
    KORVANE_FUZZ_CHECK(budget.Used() == 0);
    KORVANE_FUZZ_CHECK(frames == expected.frames);
    KORVANE_FUZZ_CHECK(error == expected.error);
    if (error == Error::kNone) {
        KORVANE_FUZZ_CHECK(inside == expected.inside);
        KORVANE_FUZZ_CHECK(detected == expected.framing);
    }
    return 0;
}
