#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "tests/support/OscBytes.h"

namespace korvane_test {

// Test input for the inbound views, held in a heap block of exactly its own size, so that
// the sanitizer build reports any look at a byte past the end. Written in the notation of
// OscBytes: "'/' 000000 ',if' 00" is an address and a type-tag string.
class ExactBytes {
public:
    explicit ExactBytes(const char* notation) : ExactBytes(OscBytes(notation), 0) {}

    // Bytes composed with the OscBytes helpers, or those of a packet built elsewhere (e.g.
    // by the outbound stream).
    static ExactBytes Of(const std::string& bytes) { return ExactBytes(bytes, 0); }
    static ExactBytes Copy(const char* data, std::size_t size) {
        return ExactBytes(std::string(data, size), 0);
    }

    // The bytes placed `offset` bytes into the block, so that they start misaligned.
    static ExactBytes Shifted(const std::string& bytes, std::size_t offset) {
        return ExactBytes(std::string(offset, '\x55') + bytes, offset);
    }

    const char* Data() const noexcept { return block_.get() + offset_; }
    std::int32_t Size() const noexcept { return size_; }
    const char* End() const noexcept { return Data() + size_; }

    // The offset of a position inside the bytes, for checks of view positions.
    std::ptrdiff_t OffsetOf(const char* position) const noexcept { return position - Data(); }

private:
    ExactBytes(const std::string& block, std::size_t offset)
        : block_(new char[block.size()]),
          offset_(offset),
          size_(static_cast<std::int32_t>(block.size() - offset)) {
        if (!block.empty()) {
            std::memcpy(block_.get(), block.data(), block.size());
        }
    }

    std::unique_ptr<char[]> block_;
    std::size_t offset_;
    std::int32_t size_;
};

}  // namespace korvane_test
