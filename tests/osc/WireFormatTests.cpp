/*
 * Checks the low-level helpers for OSC's binary layout, in which strings are padded to groups of
 * four bytes and numbers are stored most significant byte first. Written values are compared with
 * literal byte arrays as well as read back, so matching mistakes in a reader and a writer cannot
 * cancel out. The last test covers the exceptions' handling of their message pointer.
 */
#include "osc/OscWireFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "osc/OscException.h"

namespace {

// Each case gets a heap buffer of exactly its own size, so that the sanitizer build catches
// any look at a byte past the end.
struct StringEndCase {
    const char* name;
    // Cases with embedded NULs pass an explicit length, since a string built from a bare literal
    // would stop at the first NUL.
    std::string bytes;
    int expected;  // offset of the result from start, or -1 for none
};

TEST(FindPaddedStringEnd, FindsTheGroupWhoseLastByteIsNul) {
    // Normally only the last byte of each group decides: in "a\0bc" it is 'c', so the search goes
    // on to offset 8. A NUL as the very first byte is the exception and gives offset 4 at once,
    // provided a whole group is there.
    const StringEndCase cases[] = {
        {"four NULs", std::string("\0\0\0\0", 4), 4},
        {"three letters and NUL", std::string("abc\0", 4), 4},
        {"four letters and four NULs", std::string("abcd\0\0\0\0", 8), 8},
        {"four letters, no NUL", "abcd", -1},
        {"empty range", "", -1},
        {"NUL inside a group does not end it", std::string("a\0bc\0\0\0\0", 8), 8},
        {"only the first terminating group counts", std::string("abc\0def\0", 8), 4},
        {"empty string in a short range has no end", std::string("\0\0", 2), -1},
        {"NUL first: empty, the rest of its group not examined", std::string("\0abcdefg", 8), 4},
        {"short range without a whole group", std::string("ab\0", 3), -1},
        {"last byte of the range in the middle of a group", std::string("abcdef\0", 7), -1},
    };
    for (const StringEndCase& c : cases) {
        std::vector<char> buffer(c.bytes.begin(), c.bytes.end());
        // For the empty case data() may be null; start and end are then equal, and the expected
        // result is still nullptr.
        const char* start = buffer.data();
        const char* end = start + buffer.size();
        const char* result = osc::FindPaddedStringEnd(start, end);
        if (c.expected < 0) {
            EXPECT_EQ(result, nullptr) << c.name;
        } else {
            EXPECT_EQ(result, start + c.expected) << c.name;
        }
    }
}

TEST(RoundUpTo4, RoundsToTheNextMultipleOfFour) {
    // Inputs and outputs pair up by index, so extend both together. The last input is already a
    // multiple of four near the 32-bit limit and must come back unchanged.
    const std::uint32_t inputs[] = {0, 1, 2, 3, 4, 5, 8, 9, 0xFFFFFFF8u};
    const std::uint32_t outputs[] = {0, 4, 4, 4, 4, 8, 8, 12, 0xFFFFFFF8u};
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        EXPECT_EQ(osc::RoundUpTo4(inputs[i]), outputs[i]) << inputs[i];
    }
}

TEST(BigEndian, ReadsMostSignificantByteFirst) {
    const char port[] = {0x00, 0x00, 0x1F, 0x40};
    EXPECT_EQ(osc::ReadBigEndian32(port), 8000u);

    // Character literals are needed here: where char is signed, a plain 0xFF in the braces would
    // be a narrowing error.
    const char ones[] = {'\xFF', '\xFF', '\xFF', '\xFF'};
    EXPECT_EQ(osc::ReadBigEndian32(ones), 4294967295u);
    EXPECT_EQ(osc::BitsToInt32(osc::ReadBigEndian32(ones)), -1);

    // 0x3F000000 has sign 0, exponent 126 and mantissa 0, which is 2^(126 - 127) = 0.5.
    const char half[] = {0x3F, 0x00, 0x00, 0x00};
    EXPECT_EQ(osc::BitsToFloat(osc::ReadBigEndian32(half)), 0.5f);
}

TEST(BigEndian, SignedConversionCoversTheWholeRange) {
    EXPECT_EQ(osc::BitsToInt32(0x80000000u), INT32_MIN);
    EXPECT_EQ(osc::BitsToInt32(0x7FFFFFFFu), INT32_MAX);
    EXPECT_EQ(osc::BitsToInt32(0xFFFFFFFEu), -2);
    EXPECT_EQ(osc::BitsToInt32(0u), 0);
}

TEST(BigEndian, WritesAtEveryAlignment) {
    // Offsets 1 to 3 are misaligned for 32-bit words: the helpers must not care.
    for (int offset = 0; offset < 4; ++offset) {
        // The 0x55 filler differs from every byte written, so a write that starts too early shows
        // up in the loop below.
        std::vector<char> buffer(16 + offset, '\x55');
        char* p = buffer.data() + offset;
        osc::WriteBigEndian32(p, 0x01020304u);
        osc::WriteBigEndian64(p + 4, osc::kImmediateTimeTag);
        const unsigned char expected[] = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 1};
        EXPECT_EQ(std::memcmp(p, expected, sizeof expected), 0) << "offset " << offset;
        EXPECT_EQ(osc::ReadBigEndian32(p), 0x01020304u);
        EXPECT_EQ(osc::ReadBigEndian64(p + 4), 1u);
        for (int i = 0; i < offset; ++i) {
            EXPECT_EQ(buffer[i], '\x55') << "byte before the value was touched";
        }
    }
}

TEST(BigEndian, WritesTheFullRangeOf64Bits) {
    char buffer[8];
    osc::WriteBigEndian64(buffer, 0x0102030405060708ull);
    const unsigned char expected[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(buffer, expected, 8), 0);
    osc::WriteBigEndian32(buffer, osc::FloatToBits(0.5f));
    // memcmp with a length is needed because the expected bytes contain NULs. Only the first four
    // bytes were overwritten.
    EXPECT_EQ(std::memcmp(buffer, "\x3F\x00\x00\x00", 4), 0);
}

TEST(Exception, WhatReturnsTheGivenPointerAlsoForCopies) {
    // EXPECT_EQ on what() compares addresses, not text. The exceptions hand back the caller's
    // pointer, so the text must outlive them and their copies, as this static array does.
    static const char kText[] = "out of buffer memory";
    const osc::OutOfBufferMemoryException original(kText);
    const osc::OutOfBufferMemoryException copy(original);  // NOLINT: the copy is the point
    osc::MalformedMessageException assigned("other");
    assigned = osc::MalformedMessageException(kText);
    EXPECT_EQ(original.what(), kText);
    EXPECT_EQ(copy.what(), kText);
    EXPECT_EQ(assigned.what(), kText);
    try {
        // Throwing copies the object, so the handler sees yet another copy, through a reference to
        // the base class.
        throw original;
    } catch (const osc::Exception& caught) {
        EXPECT_EQ(caught.what(), kText);
    }
}

}  // namespace
