#include "ip/detail/StreamFraming.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "assert/Assert.h"

const char* StreamCloseReasonText(StreamCloseReason reason) noexcept {
    switch (reason) {
        case StreamCloseReason::kPeerClosed:
            return "peer closed";
        case StreamCloseReason::kPeerVanished:
            return "peer vanished";
        case StreamCloseReason::kClosedHere:
            return "closed here";
        case StreamCloseReason::kBadLength:
            return "bad frame length";
        case StreamCloseReason::kFrameTooLong:
            return "frame too long";
        case StreamCloseReason::kBadEscape:
            return "bad slip escape";
        case StreamCloseReason::kUnknownFraming:
            return "unknown framing";
        case StreamCloseReason::kMemoryBudget:
            return "receive memory budget exceeded";
        case StreamCloseReason::kIdle:
            return "idle time-out";
    }
    return "unknown reason";
}

namespace korvane::detail {

namespace {

std::uint32_t ReadBigEndian32(const char* bytes) noexcept {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

// The most the buffer grows to: one frame at the limit and its header, or, for SLIP, the
// limit and one byte past it, which is how a frame too long is seen.
std::size_t MaxCapacity(StreamFraming framing, std::int32_t frameLimit) noexcept {
    const std::size_t limit = static_cast<std::size_t>(frameLimit);
    return framing == StreamFraming::kSlip ? limit + 1 : limit + 4;
}

}  // namespace

StreamDecoder::StreamDecoder(StreamFraming framing, std::int32_t frameLimit,
                             ReceiveBudget* budget) noexcept
    : framing_(framing), frameLimit_(frameLimit), budget_(budget) {
    KORVANE_ASSERT(frameLimit >= 1 && frameLimit <= kMaxFrameLimit);
}

StreamDecoder::~StreamDecoder() {
    if (budget_ != nullptr) {
        budget_->Give(capacity_);
    }
}

bool StreamDecoder::Grow(std::size_t bytes) {
    if (budget_ != nullptr && !budget_->Take(bytes - capacity_)) {
        return Fail(Error::kBudget);
    }
    try {
        std::unique_ptr<char[]> larger(new char[bytes]);
        if (end_ > 0) {
            std::memcpy(larger.get(), buffer_.get(), end_);
        }
        buffer_ = std::move(larger);
    } catch (...) {
        if (budget_ != nullptr) {
            budget_->Give(bytes - capacity_);
        }
        throw;
    }
    capacity_ = bytes;
    return true;
}

char* StreamDecoder::Room(std::size_t& size) {
    size = 0;
    if (error_ != Error::kNone) {
        return nullptr;
    }
    // What was decoded goes, and what is left moves to the front: a SLIP frame's unescaped
    // start, then the bytes not scanned yet.
    if (framing_ == StreamFraming::kSlip) {
        const std::size_t decoded = out_ - begin_;
        if (begin_ > 0 && decoded > 0) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, decoded);
        }
        const std::size_t unscanned = end_ - scan_;
        if (unscanned > 0 && scan_ != decoded) {
            std::memmove(buffer_.get() + decoded, buffer_.get() + scan_, unscanned);
        }
        begin_ = 0;
        out_ = decoded;
        scan_ = decoded;
        end_ = decoded + unscanned;
    } else if (begin_ > 0) {
        const std::size_t left = end_ - begin_;
        if (left > 0) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, left);
        }
        begin_ = 0;
        end_ = left;
    }
    const std::size_t most = MaxCapacity(framing_, frameLimit_);
    std::size_t needed = std::max<std::size_t>(end_ + 1, std::min(kInitialBytes, most));
    if (framing_ != StreamFraming::kSlip) {
        needed = std::max(needed, end_ + wanted_);
    }
    if (needed > capacity_) {
        // SLIP grows by doubling, as its frame's size is not known ahead.
        std::size_t bytes = needed;
        if (framing_ == StreamFraming::kSlip && capacity_ > 0) {
            bytes = std::max(needed, std::min(capacity_ * 2, most));
        }
        if (!Grow(std::min(bytes, most))) {
            return nullptr;
        }
    }
    size = capacity_ - end_;
    return buffer_.get() + end_;
}

bool StreamDecoder::NextFrame(const char*& data, std::int32_t& size) noexcept {
    if (error_ != Error::kNone || end_ == begin_) {
        return false;
    }
    if (framing_ == StreamFraming::kDetect) {
        const unsigned char first = static_cast<unsigned char>(buffer_[begin_]);
        if (first <= 0x01) {
            framing_ = StreamFraming::kLengthPrefix;
        } else if (first == kSlipEnd || first == '/' || first == '#') {
            framing_ = StreamFraming::kSlip;
            out_ = scan_ = begin_;
        } else {
            return Fail(Error::kUnknownFraming);
        }
    }
    return framing_ == StreamFraming::kSlip ? NextSlipFrame(data, size)
                                            : NextLengthFrame(data, size);
}

bool StreamDecoder::NextLengthFrame(const char*& data, std::int32_t& size) noexcept {
    const std::size_t held = end_ - begin_;
    if (held < 4) {
        wanted_ = 4 - held;
        return false;
    }
    const std::uint32_t length = ReadBigEndian32(buffer_.get() + begin_);
    if (length > static_cast<std::uint32_t>(frameLimit_)) {
        return Fail(Error::kFrameTooLong);
    }
    if (length < 4 || length % 4 != 0) {
        return Fail(Error::kBadLength);
    }
    if (held - 4 < length) {
        wanted_ = length - (held - 4);
        return false;
    }
    wanted_ = 0;
    data = buffer_.get() + begin_ + 4;
    size = static_cast<std::int32_t>(length);
    begin_ += 4 + length;
    return true;
}

bool StreamDecoder::NextSlipFrame(const char*& data, std::int32_t& size) noexcept {
    char* const buffer = buffer_.get();
    const std::size_t limit = static_cast<std::size_t>(frameLimit_);
    while (scan_ < end_) {
        unsigned char byte = static_cast<unsigned char>(buffer[scan_++]);
        if (escaped_) {
            escaped_ = false;
            if (byte == kSlipEscEnd) {
                byte = kSlipEnd;
            } else if (byte == kSlipEscEsc) {
                byte = kSlipEsc;
            } else {
                return Fail(Error::kBadEscape);
            }
        } else if (byte == kSlipEnd) {
            const std::size_t length = out_ - begin_;
            const std::size_t start = begin_;
            begin_ = out_ = scan_;
            if (length == 0) {
                continue;  // END END, or the END that opens a frame
            }
            data = buffer + start;
            size = static_cast<std::int32_t>(length);
            return true;
        } else if (byte == kSlipEsc) {
            escaped_ = true;
            continue;
        }
        if (out_ - begin_ >= limit) {
            return Fail(Error::kFrameTooLong);
        }
        buffer[out_++] = static_cast<char>(byte);
    }
    return false;
}

bool StreamDecoder::InsideFrame() const noexcept {
    if (framing_ == StreamFraming::kSlip) {
        return out_ > begin_ || escaped_ || scan_ < end_;
    }
    return end_ > begin_;
}

std::size_t EncodedFrameSize(StreamFraming framing, const char* data, std::size_t size) noexcept {
    if (framing != StreamFraming::kSlip) {
        return size + 4;
    }
    std::size_t escapes = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char byte = static_cast<unsigned char>(data[i]);
        escapes += (byte == kSlipEnd || byte == kSlipEsc) ? 1 : 0;
    }
    return size + escapes + 2;
}

void EncodeFrame(StreamFraming framing, const char* data, std::size_t size, char* out) noexcept {
    if (framing != StreamFraming::kSlip) {
        const std::uint32_t length = static_cast<std::uint32_t>(size);
        out[0] = static_cast<char>(length >> 24);
        out[1] = static_cast<char>(length >> 16);
        out[2] = static_cast<char>(length >> 8);
        out[3] = static_cast<char>(length);
        if (size > 0) {
            std::memcpy(out + 4, data, size);
        }
        return;
    }
    *out++ = static_cast<char>(kSlipEnd);
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char byte = static_cast<unsigned char>(data[i]);
        if (byte == kSlipEnd) {
            *out++ = static_cast<char>(kSlipEsc);
            *out++ = static_cast<char>(kSlipEscEnd);
        } else if (byte == kSlipEsc) {
            *out++ = static_cast<char>(kSlipEsc);
            *out++ = static_cast<char>(kSlipEscEsc);
        } else {
            *out++ = static_cast<char>(byte);
        }
    }
    *out = static_cast<char>(kSlipEnd);
}

bool SendQueue::Push(StreamFraming framing, const char* data, std::size_t size) {
    const std::size_t encoded = EncodedFrameSize(framing, data, size);
    if (encoded > bound_ - (end_ - begin_)) {
        return false;
    }
    if (storage_ == nullptr) {
        storage_.reset(new char[bound_]);
    }
    if (encoded > bound_ - end_) {
        std::memmove(storage_.get(), storage_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    EncodeFrame(framing, data, size, storage_.get() + end_);
    end_ += encoded;
    return true;
}

void SendQueue::Consume(std::size_t size) noexcept {
    begin_ += size;
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
}

}  // namespace korvane::detail
