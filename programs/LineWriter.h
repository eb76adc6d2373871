#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

namespace korvane::programs {

// One output line assembled in a fixed buffer on the stack and handed to the stream with
// one unformatted write, so that a line costs one call into the stream however many pieces
// it has, and no stream formatting. The stream's flags and locale play no part: numbers are
// written as a stream with default flags writes them. Nothing is flushed. A line longer than
// the buffer (an escaped address of a few kilobytes) goes out in pieces, in order.
class LineWriter {
public:
    explicit LineWriter(std::ostream& out) noexcept : out_(out) {}
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    LineWriter& AppendText(std::string_view text);
    LineWriter& AppendInt32(std::int32_t value);
    LineWriter& AppendFloat(float value);

    // Text that came from the network, NUL-terminated. Its bytes are arbitrary: a line feed
    // in it would forge further output lines and an escape byte would reach the terminal,
    // so control characters (below 0x20, and 0x7F) are written as \xNN, and so is the
    // backslash, so that an escape cannot be told apart from the same text sent literally.
    // Every other byte goes out unchanged.
    LineWriter& AppendEscapedText(const char* text);

    // Appends "\n" and writes what the line holds. The writer then starts a new line.
    void EndLine();

private:
    // Room for every line the receiver writes but an error line about a long address.
    static constexpr std::size_t kCapacity = 512;

    void MakeRoom(std::size_t size) {
        if (kCapacity - size_ < size) {
            WriteBuffered();
        }
    }
    void WriteBuffered();

    std::ostream& out_;
    std::size_t size_ = 0;
    char buffer_[kCapacity];  // the first size_ characters are the line so far
};

}  // namespace korvane::programs
