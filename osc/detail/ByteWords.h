#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Eight bytes of text examined at once, for the address scans of the matcher and the
// dispatcher. Internal; not installed.
namespace osc::detail {

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101u;
inline constexpr std::uint64_t kLowSevenBits = 0x7F7F7F7F7F7F7F7Fu;

// The eight bytes at p, in the host's order; p need not be aligned.
inline std::uint64_t LoadWord(const char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The high bit of each byte of v that is not zero, and only of those.
constexpr std::uint64_t NonZeroBytes(std::uint64_t v) noexcept {
    return (((v & kLowSevenBits) + kLowSevenBits) | v) & ~kLowSevenBits;
}

// The high bit of each byte of word that is c.
constexpr std::uint64_t BytesEqualTo(std::uint64_t word, unsigned char c) noexcept {
    return ~NonZeroBytes(word ^ (kEveryByte * c)) & ~kLowSevenBits;
}

// The high bit of each byte of word that begins a wildcard: ? * [ {
constexpr std::uint64_t PatternCharacterBytes(std::uint64_t word) noexcept {
    return BytesEqualTo(word, '?') | BytesEqualTo(word, '*') | BytesEqualTo(word, '[') |
           BytesEqualTo(word, '{');
}

// How many bytes, in memory order, come before the first byte flagged in mask (not 0).
inline std::size_t BytesBeforeFirstFlag(std::uint64_t mask) noexcept {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return static_cast<std::size_t>(__builtin_clzll(mask)) / 8;
#elif defined(__GNUC__)
    return static_cast<std::size_t>(__builtin_ctzll(mask)) / 8;
#else
    unsigned char bytes[sizeof mask];
    std::memcpy(bytes, &mask, sizeof mask);
    std::size_t i = 0;
    while (bytes[i] == 0) {
        ++i;
    }
    return i;
#endif
}

}  // namespace osc::detail
