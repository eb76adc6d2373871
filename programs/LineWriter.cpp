/*
 * Pieces of a line collect in a fixed buffer and normally reach the stream together when the line
 * ends. Each append first makes sure its bytes fit, and a full buffer is written out early and
 * reused, so bytes keep their order. Numbers are formatted straight into the buffer.
 */
#include "programs/LineWriter.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "programs/FloatFormat.h"

namespace korvane::programs {

namespace {

// "-2147483648"
constexpr std::size_t kMaxInt32TextSize = std::numeric_limits<std::int32_t>::digits10 + 2;

}  // namespace

LineWriter& LineWriter::AppendText(std::string_view text) {
    // Text that fits exactly stays buffered, leaving size_ at kCapacity; the next non-empty append
    // then starts with a part of 0 and writes the full buffer.
    while (kCapacity - size_ < text.size()) {
        const std::size_t part = kCapacity - size_;
        std::memcpy(buffer_ + size_, text.data(), part);
        size_ = kCapacity;
        WriteBuffered();
        text.remove_prefix(part);
    }
    std::memcpy(buffer_ + size_, text.data(), text.size());
    size_ += text.size();
    return *this;
}

LineWriter& LineWriter::AppendInt32(std::int32_t value) {
    MakeRoom(kMaxInt32TextSize);
    // Cannot fail: the room is there.
    size_ = static_cast<std::size_t>(
        std::to_chars(buffer_ + size_, buffer_ + kCapacity, value).ptr - buffer_);
    return *this;
}

LineWriter& LineWriter::AppendFloat(float value) {
    MakeRoom(kMaxFloatTextSize);
    size_ = static_cast<std::size_t>(FormatFloat(buffer_ + size_, value) - buffer_);
    return *this;
}

LineWriter& LineWriter::AppendEscapedText(const char* text) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    const char* run = text;  // start of the bytes not yet appended, all of them plain
    const char* p = text;
    for (; *p != '\0'; ++p) {
        const unsigned char byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte != 0x7F && byte != '\\') {
            continue;
        }
        AppendText(std::string_view(run, static_cast<std::size_t>(p - run)));
        // Room for all four bytes is made at once, so an escape is not split between two writes. A
        // line feed, byte 10, becomes \x0A.
        MakeRoom(4);
        const char escaped[4] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
        std::memcpy(buffer_ + size_, escaped, sizeof escaped);
        size_ += sizeof escaped;
        run = p + 1;
    }
    return AppendText(std::string_view(run, static_cast<std::size_t>(p - run)));
}

void LineWriter::EndLine() {
    // A full buffer goes out first, and the newline then follows in a write of its own.
    MakeRoom(1);
    buffer_[size_++] = '\n';
    WriteBuffered();
}

void LineWriter::WriteBuffered() {
    out_.write(buffer_, static_cast<std::streamsize>(size_));
    size_ = 0;
}

}  // namespace korvane::programs
