#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ip/StreamFraming.h"

namespace korvane::detail {

inline constexpr unsigned char kSlipEnd = 0xC0;
inline constexpr unsigned char kSlipEsc = 0xDB;
inline constexpr unsigned char kSlipEscEnd = 0xDC;
inline constexpr unsigned char kSlipEscEsc = 0xDD;

// The most frame bytes any socket may be set to accept, and the default.
inline constexpr std::int32_t kMaxFrameLimit = 16 * 1024 * 1024;
inline constexpr std::int32_t kDefaultFrameLimit = 1024 * 1024;

// The receive memory that the connections of one listening socket may hold between them.
// Each connection takes from it what its buffer grows to and gives it back when it closes.
class ReceiveBudget {
public:
    explicit ReceiveBudget(std::size_t bytes) noexcept : limit_(bytes) {}
    bool Take(std::size_t bytes) noexcept {
        if (bytes > limit_ - used_) {
            return false;
        }
        used_ += bytes;
        return true;
    }
    void Give(std::size_t bytes) noexcept { used_ -= bytes; }
    std::size_t Used() const noexcept { return used_; }
    std::size_t Limit() const noexcept { return limit_; }
    void SetLimit(std::size_t bytes) noexcept { limit_ = bytes < used_ ? used_ : bytes; }

private:
    std::size_t limit_;
    std::size_t used_ = 0;
};

// One connection's receiving side: the bytes read from the stream go into Room(), and
// NextFrame cuts the frames out of them in place, so that each frame is delivered from this
// buffer without another copy (a SLIP frame is unescaped where it lies, the unescaped bytes
// never being longer than the escaped ones).
//
// The buffer holds at most one frame and what arrived after it: it starts at kInitialBytes
// (or the frame limit plus a header, when that is smaller) and grows to the frame at hand,
// never past the frame limit plus its header; its bytes are taken from the budget, if any,
// and given back by the destructor. Nothing is allocated once it has grown to the largest
// frame seen. A framing error is final: Error() says which, and nothing more is decoded.
class StreamDecoder {
public:
    static constexpr std::size_t kInitialBytes = 16 * 1024;

    enum class Error { kNone, kBadLength, kFrameTooLong, kBadEscape, kUnknownFraming, kBudget };

    // framing kDetect decides at the first byte. frameLimit is 1 to kMaxFrameLimit.
    StreamDecoder(StreamFraming framing, std::int32_t frameLimit, ReceiveBudget* budget) noexcept;
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    // Where the next read goes, and how much it may take: never empty unless Error() is
    // set (the buffer could not grow: kBudget, or std::bad_alloc, which it throws). The frames
    // NextFrame returned are invalid from this call on.
    char* Room(std::size_t& size);
    // size bytes were read into Room().
    void Commit(std::size_t size) noexcept { end_ += size; }

    // The next whole frame of what was read, valid until Room() is called; false when no
    // frame is complete yet or an error was found (then Error() says which).
    bool NextFrame(const char*& data, std::int32_t& size) noexcept;

    Error GetError() const noexcept { return error_; }
    // The framing in use: kDetect until the first byte has been decoded.
    StreamFraming Framing() const noexcept { return framing_; }
    // Whether bytes of an unfinished frame are held (the stream may not end here).
    bool InsideFrame() const noexcept;
    // The bytes the buffer holds from the budget (or would, without one).
    std::size_t Capacity() const noexcept { return capacity_; }

private:
    bool Fail(Error error) noexcept {
        error_ = error;
        return false;
    }
    bool Grow(std::size_t bytes);
    bool NextLengthFrame(const char*& data, std::int32_t& size) noexcept;
    bool NextSlipFrame(const char*& data, std::int32_t& size) noexcept;

    StreamFraming framing_;
    std::int32_t frameLimit_;
    ReceiveBudget* budget_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    // Bytes [begin_, end_) are undecoded but for a SLIP frame's start: its unescaped bytes
    // lie at [begin_, out_), and the escaped ones still to read at [scan_, end_).
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t out_ = 0;
    std::size_t scan_ = 0;
    bool escaped_ = false;    // SLIP: the last byte scanned was ESC
    std::size_t wanted_ = 0;  // length prefix: the frame bytes still wanted beyond the buffer
    Error error_ = Error::kNone;
};

// The bytes a frame of size bytes takes on the stream: 4 more with a length prefix; with
// SLIP, two END bytes and one more byte for each END and ESC inside it. framing is not
// kDetect.
std::size_t EncodedFrameSize(StreamFraming framing, const char* data, std::size_t size) noexcept;
// Writes the frame into out, which has room for EncodedFrameSize bytes.
void EncodeFrame(StreamFraming framing, const char* data, std::size_t size, char* out) noexcept;

// One connection's sending side: whole frames, queued until the stream takes them, up to a
// bound in bytes of the encoded stream. The storage is allocated at the first frame queued,
// at the bound's size, and kept.
class SendQueue {
public:
    explicit SendQueue(std::size_t boundBytes) noexcept : bound_(boundBytes) {}

    // Queues the frame whole, or nothing when it does not fit (false). Throws std::bad_alloc
    // when the storage cannot be allocated.
    bool Push(StreamFraming framing, const char* data, std::size_t size);
    // The bytes waiting to be written, in order.
    const char* Pending(std::size_t& size) const noexcept {
        size = end_ - begin_;
        return storage_.get() + begin_;
    }
    void Consume(std::size_t size) noexcept;
    bool Empty() const noexcept { return begin_ == end_; }
    std::size_t Bound() const noexcept { return bound_; }
    void Clear() noexcept { begin_ = end_ = 0; }

private:
    std::size_t bound_;
    std::unique_ptr<char[]> storage_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace korvane::detail
