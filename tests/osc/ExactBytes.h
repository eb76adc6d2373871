#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace korvane_test {

// Test input for the inbound views, held in a heap block of exactly its own size, so that
// the sanitizer build reports any look at a byte past the end. Written as hex pairs, with
// text in single quotes copied as it stands: "'/' 000000 ',if' 00" is an address and a
// type-tag string. White space is ignored.
class ExactBytes {
public:
    explicit ExactBytes(const char* notation) : ExactBytes(Parse(notation), 0) {}

    // The bytes of a packet built elsewhere (e.g. by the outbound stream).
    static ExactBytes Copy(const char* data, std::size_t size) {
        return ExactBytes(std::string(data, size), 0);
    }

    // The bytes placed `offset` bytes into the block, so that they start misaligned.
    static ExactBytes Shifted(const char* notation, std::size_t offset) {
        return ExactBytes(std::string(offset, '\x55') + Parse(notation), offset);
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

    static std::string Parse(const char* notation) {
        std::string bytes;
        for (const char* p = notation; *p != '\0';) {
            if (*p == ' ' || *p == '\n') {
                ++p;
            } else if (*p == '\'') {
                const char* close = std::strchr(p + 1, '\'');
                if (close == nullptr) {
                    std::abort();  // a broken table entry
                }
                bytes.append(p + 1, close);
                p = close + 1;
            } else {
                if (!std::isxdigit(static_cast<unsigned char>(p[0])) ||
                    !std::isxdigit(static_cast<unsigned char>(p[1]))) {
                    std::abort();  // a broken table entry
                }
                const char pair[3] = {p[0], p[1], '\0'};
                bytes.push_back(static_cast<char>(std::strtoul(pair, nullptr, 16)));
                p += 2;
            }
        }
        return bytes;
    }

    std::unique_ptr<char[]> block_;
    std::size_t offset_;
    std::int32_t size_;
};

}  // namespace korvane_test
