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

// The high bit of at least the first byte of v, in memory order, that is zero, and no bit
// when none is: on a little-endian host the cheap test's false flags (a 0x01 byte just
// above a zero one) lie only after a true one, so its first flag is exact and it takes
// three operations a word; elsewhere the exact test.
constexpr std::uint64_t FirstZeroByteFlag(std::uint64_t v) noexcept {
#if (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) || defined(_WIN32)
    return (v - kEveryByte) & ~v & ~kLowSevenBits;
#else
    return ~NonZeroBytes(v) & ~kLowSevenBits;
#endif
}

// A flag on at least the first byte of word, in memory order, that begins a wildcard
// (? * [ {), exact only in its first flag, and none when there is none. '[' | 0x20 is '{'
// and no other byte gives it.
constexpr std::uint64_t FirstPatternCharacterFlag(std::uint64_t word) noexcept {
    return FirstZeroByteFlag(word ^ (kEveryByte * '?')) |
           FirstZeroByteFlag(word ^ (kEveryByte * '*')) |
           FirstZeroByteFlag((word | (kEveryByte * 0x20)) ^ (kEveryByte * '{'));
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

// The first k bytes of word in memory order (0 <= k < 8), the others made zero.
constexpr std::uint64_t KeepLeadingBytes(std::uint64_t word, std::size_t k) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return k == 0 ? 0 : word & ~(~std::uint64_t{0} >> (8 * k));
#else
    return word & ((std::uint64_t{1} << (8 * k)) - 1);
#endif
}

// How many of the eight bytes at the start of wp and wa, in memory order, are equal and no
// wildcard in wp: the first byte that differs has some bit of wp ^ wa set, below every bit
// of the later bytes.
inline std::size_t BytesOfEqualText(std::uint64_t wp, std::uint64_t wa) noexcept {
    const std::uint64_t stops = (wp ^ wa) | FirstPatternCharacterFlag(wp);
    return stops == 0 ? 8 : BytesBeforeFirstFlag(stops);
}

}  // namespace osc::detail
