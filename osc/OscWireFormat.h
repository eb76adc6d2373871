#pragma once

// Byte-level rules shared by the inbound reader and the outbound writer. Every number on
// the wire is big-endian and is assembled byte by byte through unsigned char, so these
// work at any address and never depend on the host's byte order or alignment.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "osc/OscTimeTag.h"  // the time tag, a 64-bit item of the wire format

namespace osc {

// The size of n bytes padded with NULs to a multiple of 4. A padded string of L
// characters takes RoundUpTo4(L + 1) bytes.
constexpr std::uint32_t RoundUpTo4(std::uint32_t n) noexcept {
    return (n + 3u) & ~3u;
}

// Finds the end of a padded string that starts at start, looking at no byte at or after
// end. The string ends with the first 4-byte group whose last byte is NUL (an empty
// string: a NUL first byte, which takes one whole group). Returns the position just after
// that group, or nullptr when no group that lies wholly inside [start, end) ends it; so the
// result, when there is one, never lies past end. Only the last byte of each group is
// examined; padding is not checked.
inline const char* FindPaddedStringEnd(const char* start, const char* end) noexcept {
    const std::ptrdiff_t length = end - start;
    if (length <= 0) {
        return nullptr;
    }
    if (start[0] == '\0') {
        return length >= 4 ? start + 4 : nullptr;
    }
    for (std::ptrdiff_t last = 3; last < length; last += 4) {
        if (start[last] == '\0') {
            return start + last + 1;
        }
    }
    return nullptr;
}

inline std::uint32_t ReadBigEndian32(const char* p) noexcept {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[3]));
}

inline std::uint64_t ReadBigEndian64(const char* p) noexcept {
    return (static_cast<std::uint64_t>(ReadBigEndian32(p)) << 32) | ReadBigEndian32(p + 4);
}

inline void WriteBigEndian32(char* p, std::uint32_t value) noexcept {
    // Stores go through unsigned char: converting a value above 127 to plain char would be
    // implementation-defined.
    unsigned char* bytes = reinterpret_cast<unsigned char*>(p);
    bytes[0] = static_cast<unsigned char>(value >> 24);
    bytes[1] = static_cast<unsigned char>(value >> 16);
    bytes[2] = static_cast<unsigned char>(value >> 8);
    bytes[3] = static_cast<unsigned char>(value);
}

inline void WriteBigEndian64(char* p, std::uint64_t value) noexcept {
    WriteBigEndian32(p, static_cast<std::uint32_t>(value >> 32));
    WriteBigEndian32(p + 4, static_cast<std::uint32_t>(value));
}

// The 32-bit word that carries a float on the wire, and back.
inline std::uint32_t FloatToBits(float value) noexcept {
    static_assert(sizeof(float) == sizeof(std::uint32_t), "float must be IEEE 754 single");
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline float BitsToFloat(std::uint32_t bits) noexcept {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The 64-bit word that carries a double on the wire, and back.
inline std::uint64_t DoubleToBits(double value) noexcept {
    static_assert(sizeof(double) == sizeof(std::uint64_t), "double must be IEEE 754 double");
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline double BitsToDouble(std::uint64_t bits) noexcept {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A 32-bit word taken as a two's complement signed integer, without relying on the
// implementation-defined conversion of out-of-range unsigned values.
constexpr std::int32_t BitsToInt32(std::uint32_t bits) noexcept {
    return bits <= 0x7FFFFFFFu ? static_cast<std::int32_t>(bits)
                               : static_cast<std::int32_t>(bits - 0x80000000u) - 0x7FFFFFFF - 1;
}

// The same for a 64-bit word.
constexpr std::int64_t BitsToInt64(std::uint64_t bits) noexcept {
    return bits <= 0x7FFFFFFFFFFFFFFFu
               ? static_cast<std::int64_t>(bits)
               : static_cast<std::int64_t>(bits - 0x8000000000000000u) - 0x7FFFFFFFFFFFFFFF - 1;
}

}  // namespace osc
