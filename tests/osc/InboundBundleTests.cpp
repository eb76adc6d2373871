#include "osc/OscInboundBundle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "osc/OscException.h"
#include "osc/OscInboundPacket.h"
#include "osc/OscTimeTag.h"
#include "osc/OscWireFormat.h"
#include "tests/support/ExactBytes.h"

namespace {

using korvane_test::ExactBytes;

// "#bundle", its NUL and the immediate time tag: a bundle with no elements.
#define HEADER "'#bundle' 00 00000000 00000001 "

// One row of the validation table; `bytes` uses the notation of ExactBytes, and `elementCount` is
// not looked at when `error` is set.
struct BundleCase {
    const char* name;
    const char* bytes;
    const char* error;  // nullptr: the bundle is valid
    int elementCount;   // for a valid bundle
};

// Rows that break two rules fix the order of the checks: length, alignment, marker, then the
// elements from first to last. The huge sizes guard the arithmetic: in 32 bits, FFFFFFFC plus the
// 4 bytes of the size field wraps to 0, and 80000000 read as signed is negative. Comparing a size
// with the bytes that remain avoids both.
const BundleCase kBundleCases[] = {
    {"empty", "", "packet too short for bundle", 0},
    {"marker alone", "'#bundle' 00", "packet too short for bundle", 0},
    {"12 bytes", "'#bundle' 00 00000000", "packet too short for bundle", 0},
    {"15 bytes: length checked before alignment", "'#bundle' 00 00000000 000000",
     "packet too short for bundle", 0},
    {"18 bytes", HEADER "0000", "bundle size must be multiple of four", 0},
    {"marker misspelt", "'#bundlx' 00 00000000 00000001", "bad bundle address pattern", 0},
    {"marker without its NUL", "'#bundle' 'x' 00000000 00000001", "bad bundle address pattern", 0},
    {"no marker at all", "'/bundle' 00 00000000 00000001", "bad bundle address pattern", 0},
    {"marker checked before elements", "'#bundlx' 00 00000000 00000001 00000006",
     "bad bundle address pattern", 0},
    {"header alone", HEADER, nullptr, 0},
    {"one empty element", HEADER "00000000", nullptr, 1},
    {"element size 6", HEADER "00000006 00000000 00000000",
     "bundle element size must be multiple of four", 0},
    {"element size 8, 4 bytes after it", HEADER "00000008 '/' 000000",
     "packet too short for bundle element", 0},
    {"element size FF FF FF FC would wrap", HEADER "FFFFFFFC '/' 000000",
     "packet too short for bundle element", 0},
    {"element size 80 00 00 00 is no negative step", HEADER "80000000 '/' 000000",
     "packet too short for bundle element", 0},
    {"element size 7F FF FF FC", HEADER "7FFFFFFC", "packet too short for bundle element", 0},
    {"one message", HEADER "00000004 '/' 000000", nullptr, 1},
    {"second element overruns", HEADER "00000004 '/' 000000 00000008 '/' 000000",
     "packet too short for bundle element", 0},
    {"second element misaligned", HEADER "00000004 '/' 000000 00000002 '/' 000000",
     "bundle element size must be multiple of four", 0},
    {"malformed message inside is not checked", HEADER "00000004 '/abc' 00000004 'xxxx'", nullptr,
     2},
    {"malformed nested bundle is not checked", HEADER "00000014 " HEADER "00000008", nullptr, 1},
    {"time tag is not interpreted", "'#bundle' 00 FFFFFFFF FFFFFFFF 00000000", nullptr, 1},
};

// The outcome of validation: the text of the MalformedBundleException, or "valid" with
// the number of top-level elements the walk passes.
std::string Validate(const ExactBytes& bytes, int* elementCount) {
    try {
        const osc::InboundBundle bundle(bytes.Data(), bytes.Size());
        int count = 0;
        // An element takes at least its 4-byte size field, so a sound walk ends well before the
        // count limit. The limit stops one that stands still or steps over the end, and the wrong
        // count then fails the test.
        for (osc::InboundBundleElement e = bundle.ElementsBegin();
             e.Position() != bundle.ElementsEnd() && count <= bytes.Size(); e = e.Next()) {
            ++count;
        }
        *elementCount = count;
        // The count is written only on this path; after an exception the caller's -1 stays.
        return "valid";
    } catch (const osc::MalformedBundleException& e) {
        // Only this exception type is expected, so any other leaves the function and fails the
        // test.
        return e.what();
    }
}

TEST(InboundBundle, ValidatesInOrderAndNamesTheFirstFault) {
    for (const BundleCase& c : kBundleCases) {
        const ExactBytes bytes(c.bytes);
        int elementCount = -1;
        const std::string outcome = Validate(bytes, &elementCount);
        if (c.error == nullptr) {
            EXPECT_EQ(outcome, "valid") << c.name;
            EXPECT_EQ(elementCount, c.elementCount) << c.name;
        } else {
            EXPECT_EQ(outcome, c.error) << c.name;
        }
    }
}

TEST(InboundBundle, NegativeSizeIsRefusedLikeAShortBundle) {
    // Taken as unsigned, -16 would pass the length check and the walk would run 4 GiB past
    // the buffer. The buffer holds a valid bundle to show its contents play no part.
    const ExactBytes bytes(HEADER "00000004 '/' 000000");
    // All but -1 are multiples of four and would pass an alignment check, so the length check has
    // to catch them.
    for (const std::int32_t size : {-1, -4, -16, -20, INT32_MIN}) {
        try {
            const osc::InboundBundle bundle(bytes.Data(), size);
            ADD_FAILURE() << "accepted size " << size;
        } catch (const osc::MalformedBundleException& e) {
            EXPECT_STREQ(e.what(), "packet too short for bundle") << size;
        }
    }
    // The same size arriving through an InboundPacket has to end in the same exception type.
    EXPECT_THROW(osc::InboundBundle(osc::InboundPacket(bytes.Data(), -20)),
                 osc::MalformedBundleException);
}

TEST(InboundBundle, ElementsFollowOneAnotherToTheEnd) {
    const ExactBytes bytes(HEADER
                           "00000008 '/a' 0000 ',' 000000"  // a message
                           "00000000"                       // an empty element
                           "00000014 " HEADER "00000000");  // a nested bundle
    // Offsets in the 56 bytes: header 0 to 15, the message's size field at 16 and contents at 20,
    // the empty element's size field at 28, the nested bundle's at 32 and contents from 36 to the
    // end.
    const osc::InboundBundle bundle(bytes.Data(), bytes.Size());
    EXPECT_EQ(bytes.OffsetOf(bundle.TimeTagPosition()), 8);
    EXPECT_EQ(osc::ReadBigEndian64(bundle.TimeTagPosition()), osc::kImmediateTimeTag);
    EXPECT_EQ(bundle.ElementsEnd(), bytes.End());

    const osc::InboundBundleElement message = bundle.ElementsBegin();
    // Position() is where the size field starts, and Contents() lies 4 bytes further on.
    EXPECT_EQ(bytes.OffsetOf(message.Position()), 16);
    EXPECT_EQ(bytes.OffsetOf(message.Contents()), 20);
    EXPECT_EQ(message.Size(), 8);
    EXPECT_FALSE(message.IsBundle());

    const osc::InboundBundleElement empty = message.Next();
    EXPECT_EQ(bytes.OffsetOf(empty.Position()), 28);
    EXPECT_EQ(empty.Size(), 0);
    EXPECT_FALSE(empty.IsBundle());  // and its contents, the next size field, are not read

    const osc::InboundBundleElement nested = empty.Next();
    EXPECT_EQ(bytes.OffsetOf(nested.Position()), 32);
    EXPECT_EQ(nested.Size(), 20);
    EXPECT_TRUE(nested.IsBundle());
    // 32 plus 4 for the size field plus 20 of contents gives 56, the end of the outer bundle.
    EXPECT_EQ(nested.Next().Position(), bundle.ElementsEnd());

    // A view over the nested element sees its own single element and end.
    const osc::InboundBundle inner(nested);
    // The nested contents start at 36 and the time tag follows the 8-byte marker, hence 44.
    EXPECT_EQ(bytes.OffsetOf(inner.TimeTagPosition()), 44);
    EXPECT_EQ(inner.ElementsBegin().Size(), 0);
    EXPECT_EQ(inner.ElementsBegin().Next().Position(), inner.ElementsEnd());
    // Both views end at the same byte because the nested bundle is the last element.
    EXPECT_EQ(inner.ElementsEnd(), bytes.End());
}

// The time tag as a value, read from its 8 bytes most significant first, at any nesting
// and on either side of the era boundary.
TEST(InboundBundle, GivesItsTimeTag) {
    const ExactBytes bytes(
        "'#bundle' 00 FEDCBA98 76543210"
        "00000010 '#bundle' 00 00000001 00000002");
    const osc::InboundBundle outer(bytes.Data(), bytes.Size());
    EXPECT_EQ(outer.GetTimeTag(), 0xFEDCBA9876543210u);
    EXPECT_EQ(osc::InboundBundle(outer.ElementsBegin()).GetTimeTag(), 0x0000000100000002u);
    const ExactBytes immediate(HEADER);
    EXPECT_TRUE(osc::IsImmediateTimeTag(
        osc::InboundBundle(immediate.Data(), immediate.Size()).GetTimeTag()));
}

TEST(InboundBundle, EmptyBundleHasNoElements) {
    const ExactBytes bytes(HEADER);
    const osc::InboundBundle bundle(osc::InboundPacket(bytes.Data(), bytes.Size()));
    // The first position is already the end of the block, so there is no size field to read;
    // callers must compare with ElementsEnd() before using an element.
    EXPECT_EQ(bundle.ElementsBegin().Position(), bundle.ElementsEnd());
}

TEST(InboundBundle, NestedViewValidatesTheElementsOwnFraming) {
    // The outer framing is sound; the nested bundle's element claims 8 bytes of its 4.
    const ExactBytes bytes(HEADER "00000018 " HEADER "00000008 '/' 000000");
    // Built outside the try block, so that a refusal of the outer bundle fails the test instead of
    // passing for the expected error.
    const osc::InboundBundle outer(bytes.Data(), bytes.Size());
    try {
        const osc::InboundBundle inner(outer.ElementsBegin());
        ADD_FAILURE() << "nested bundle accepted";
    } catch (const osc::MalformedBundleException& e) {
        EXPECT_STREQ(e.what(), "packet too short for bundle element");
    }
}

}  // namespace
