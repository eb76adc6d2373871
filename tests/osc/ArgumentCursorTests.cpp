#include "osc/OscArgumentCursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "tests/support/ExactBytes.h"
#include "tests/support/ThrownText.h"

namespace {

using korvane_test::ExactBytes;
using korvane_test::ThrownText;

// The data must come to exactly step bytes, because the int placed after it is found only if
// Advance moves by that amount. The 'i' and 'f' rows also fix the values 1 and 0.5 that the typed
// reads expect further down.
struct StepCase {
    char tag;
    const char* data;
    int step;  // bytes the argument position moves
};

// Each argument is followed by the int 42, which must read back after the step.
const StepCase kStepCases[] = {
    {'i', "00000001", 4},
    {'f', "3F000000", 4},
    {'c', "00000041", 4},
    {'r', "FF0000FF", 4},
    {'m', "00904060", 4},
    {'h', "00000000 00000001", 8},
    {'d', "3FF00000 00000000", 8},
    {'t', "00000000 00000001", 8},
    {'s', "00000000", 4},         // empty string
    {'s', "00 'abc'", 4},         // empty string: the rest of its group is not examined
    {'s', "'abc' 00", 4},         // 3 characters and the NUL fill one group
    {'s', "'abcd' 00000000", 8},  // 4 characters need a second group
    {'S', "'abcd' 00000000", 8},
    {'s', "'a' 00 'bc' 00000000", 8},  // only the last byte of a group ends it
    {'b', "00000000", 4},
    {'b', "00000004 'abcd'", 8},
    {'b', "00000005 'abcde' 000000", 12},  // 4 for the count, 8 for the padded data
    {'T', "", 0},
    {'F', "", 0},
    {'N', "", 0},
    {'I', "", 0},
};

TEST(ArgumentCursor, AdvanceStepsOverEveryTagKind) {
    for (const StepCase& c : kStepCases) {
        // The comma, the tag, the 'i' and one NUL fill four bytes, so the data starts at offset 8.
        // For the blob of 5 it runs from 8 to 20, and the 42 stands at 20.
        const std::string notation =
            std::string("'/' 000000 ',") + c.tag + "i' 00 " + c.data + " 0000002A";
        const ExactBytes bytes(notation.c_str());
        const osc::InboundMessage message(bytes.Data(), bytes.Size());
        osc::ArgumentCursor cursor = message.ArgumentsBegin();
        // Saved before the step, because Advance changes the cursor in place.
        const char* tag = cursor.TagPosition();
        const char* argument = cursor.ArgumentPosition();

        cursor.Advance();
        EXPECT_EQ(cursor.TagPosition(), tag + 1) << notation;
        EXPECT_EQ(cursor.ArgumentPosition() - argument, c.step) << notation;
        EXPECT_EQ(cursor.GetInt32(), 42) << notation;
    }
}

// A step after a read of a string or blob lands where a step without the read does, also
// when a string's padding holds bytes other than NUL (the group whose last byte is NUL ends
// it, not the first NUL), and the step over the next, unread argument too: what a read
// finds must never stand in for the step's own rule.
TEST(ArgumentCursor, StepAfterAReadMovesAsAStepWithout) {
    for (const StepCase& c : kStepCases) {
        const std::string notation = std::string("'/' 000000 ',") + c.tag + c.tag + "i' 00000000 " +
                                     c.data + " " + c.data + " 0000002A";
        const ExactBytes bytes(notation.c_str());
        const osc::InboundMessage message(bytes.Data(), bytes.Size());
        osc::ArgumentCursor cursor = message.ArgumentsBegin();
        const char* argument = cursor.ArgumentPosition();
        switch (c.tag) {
            case 's':
                (void)cursor.GetString();
                break;
            case 'S':
                (void)cursor.GetSymbol();
                break;
            case 'b':
                (void)cursor.GetBlob();
                break;
            default:
                break;
        }
        const osc::ArgumentCursor afterRead = cursor;
        cursor.Advance();
        EXPECT_EQ(cursor.ArgumentPosition() - argument, c.step) << notation;
        cursor.Advance();
        EXPECT_EQ(cursor.ArgumentPosition() - argument, 2 * c.step) << notation;
        EXPECT_EQ(cursor.GetInt32(), 42) << notation;

        // A copy made after the read, stepped by Skip(), moves as Advance() does.
        osc::ArgumentCursor copy = afterRead;
        copy.Skip();
        EXPECT_EQ(copy.ArgumentPosition() - argument, c.step) << notation;
    }
}

TEST(ArgumentCursor, WalkEndsOnTheTagTerminatorAndStaysThere) {
    const ExactBytes bytes(
        "'/' 000000 ',ifcrmhdtsSbTFNI' 00000000"
        "00000001 3F800000 00000041 FF0000FF 00904060"
        "00000000 00000002 3FF00000 00000000 00000000 00000001"
        "'abc' 00 'abcd' 00000000 00000005 'abcde' 000000");
    const osc::InboundMessage message(bytes.Data(), bytes.Size());
    const int offsets[] = {24, 28, 32, 36, 40, 44, 52, 60, 68, 72, 80, 92, 92, 92, 92};
    osc::ArgumentCursor cursor = message.ArgumentsBegin();
    for (int i = 0; i < 15; ++i) {
        // The comma is at offset 4, so the first tag is at 5 and each argument moves the tag
        // position by one byte.
        EXPECT_EQ(bytes.OffsetOf(cursor.TagPosition()), 5 + i) << i;
        EXPECT_EQ(bytes.OffsetOf(cursor.ArgumentPosition()), offsets[i]) << i;
        cursor.Advance();
    }
    // Past the last argument: the tag position rests on the NUL, the argument position at
    // the end of the data, and further steps change nothing.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bytes.OffsetOf(cursor.TagPosition()), 20);
        EXPECT_EQ(*cursor.TagPosition(), '\0');
        EXPECT_EQ(cursor.ArgumentPosition(), bytes.End());
        cursor.Advance();
    }
}

TEST(ArgumentCursor, AdvanceStaysOnAnUnknownTag) {
    // Only a hand-made cursor can point at one: validation refuses unknown tags.
    const ExactBytes bytes("'x' 000000 00000001");
    // The constructor takes the tag position first, then the argument position. The size of an
    // unknown argument can't be told, so both must stay put: moving the tag alone would pair the
    // next tag with the wrong data.
    osc::ArgumentCursor cursor(bytes.Data(), bytes.Data() + 4);
    cursor.Advance();
    EXPECT_EQ(cursor.TagPosition(), bytes.Data());
    EXPECT_EQ(cursor.ArgumentPosition(), bytes.Data() + 4);
}

TEST(ArgumentCursor, ReadsBigEndianValues) {
    struct IntCase {
        const char* data;
        std::int32_t expected;
    };
    // 8000 shows the byte order: 1F40 is 31 * 256 + 64, while the same bytes read backwards would
    // give 0x401F0000. The other rows exercise the sign bit and both limits.
    const IntCase ints[] = {
        {"FFFFFFFF", -1},
        {"00001F40", 8000},
        {"80000000", INT32_MIN},
        {"7FFFFFFF", INT32_MAX},
    };
    for (const IntCase& c : ints) {
        const std::string notation = std::string("'/' 000000 ',i' 0000 ") + c.data;
        const ExactBytes bytes(notation.c_str());
        EXPECT_EQ(osc::FirstArgumentAsInt32(osc::InboundMessage(bytes.Data(), bytes.Size())),
                  c.expected)
            << c.data;
    }

    struct FloatCase {
        const char* data;
        float expected;
    };
    // Each value is exactly representable as a float, so comparing for equality is sound. The last
    // row is the largest finite float.
    const FloatCase floats[] = {
        {"3F000000", 0.5f},
        {"BF800000", -1.0f},
        {"00000000", 0.0f},
        {"7F7FFFFF", 3.4028234663852886e38f},
    };
    for (const FloatCase& c : floats) {
        const std::string notation = std::string("'/' 000000 ',f' 0000 ") + c.data;
        const ExactBytes bytes(notation.c_str());
        const osc::InboundMessage message(bytes.Data(), bytes.Size());
        EXPECT_EQ(message.ArgumentsBegin().GetFloat(), c.expected) << c.data;
    }
}

TEST(ArgumentCursor, TypedReadsAcceptOnlyTheirOwnTag) {
    // Every kind as the only argument: only 'i' reads as an int32 and only 'f' as a float.
    for (const StepCase& c : kStepCases) {
        const std::string notation = std::string("'/' 000000 ',") + c.tag + "' 0000 " + c.data;
        const ExactBytes bytes(notation.c_str());
        const osc::InboundMessage message(bytes.Data(), bytes.Size());
        const osc::ArgumentCursor cursor = message.ArgumentsBegin();
        if (c.tag == 'i') {
            EXPECT_EQ(cursor.GetInt32(), 1);
        } else {
            EXPECT_EQ(ThrownText<osc::WrongArgumentTypeException>([&] { cursor.GetInt32(); }),
                      "wrong argument type")
                << notation;
        }
        if (c.tag == 'f') {
            EXPECT_EQ(cursor.GetFloat(), 0.5f);
        } else {
            EXPECT_EQ(ThrownText<osc::WrongArgumentTypeException>([&] { cursor.GetFloat(); }),
                      "wrong argument type")
                << notation;
        }
    }
}

TEST(ArgumentCursor, MessageWithoutArgumentsReportsAMissingArgument) {
    for (const char* notation : {"'/' 000000", "'/' 000000 ',' 000000"}) {
        const ExactBytes bytes(notation);
        const osc::InboundMessage message(bytes.Data(), bytes.Size());
        osc::ArgumentCursor cursor = message.ArgumentsBegin();
        EXPECT_EQ(
            ThrownText<osc::MissingArgumentException>([&] { osc::FirstArgumentAsInt32(message); }),
            "missing argument")
            << notation;
        EXPECT_EQ(ThrownText<osc::MissingArgumentException>([&] { cursor.GetFloat(); }),
                  "missing argument")
            << notation;
        cursor.Advance();
        EXPECT_EQ(cursor.TagPosition(), nullptr) << notation;
        EXPECT_EQ(cursor.ArgumentPosition(), nullptr) << notation;
    }
    // A default cursor is the same.
    EXPECT_EQ(ThrownText<osc::MissingArgumentException>([] { osc::ArgumentCursor().GetInt32(); }),
              "missing argument");
}

TEST(ArgumentCursor, ReadOfAnotherTypeReportsTheWrongType) {
    const ExactBytes floatFirst("'/' 000000 ',fi' 00 3F000000 00000004");
    const osc::InboundMessage message(floatFirst.Data(), floatFirst.Size());
    EXPECT_EQ(
        ThrownText<osc::WrongArgumentTypeException>([&] { osc::FirstArgumentAsInt32(message); }),
        "wrong argument type");

    // A failed read leaves the cursor where it was: the float is still there to read.
    osc::ArgumentCursor cursor = message.ArgumentsBegin();
    EXPECT_EQ(ThrownText<osc::WrongArgumentTypeException>([&] { cursor.GetInt32(); }),
              "wrong argument type");
    EXPECT_EQ(cursor.GetFloat(), 0.5f);
    cursor.Advance();
    EXPECT_EQ(ThrownText<osc::WrongArgumentTypeException>([&] { cursor.GetFloat(); }),
              "wrong argument type");
    EXPECT_EQ(cursor.GetInt32(), 4);
}

TEST(ArgumentCursor, PastTheLastArgumentReportsTheWrongTypeNotAMissingOne) {
    const ExactBytes bytes("'/' 000000 ',i' 0000 00000004");
    const osc::InboundMessage message(bytes.Data(), bytes.Size());
    osc::ArgumentCursor cursor = message.ArgumentsBegin();
    cursor.Advance();
    const osc::ArgumentCursor atEnd = cursor;
    EXPECT_EQ(ThrownText<osc::WrongArgumentTypeException>([&] { cursor.GetFloat(); }),
              "wrong argument type");
    EXPECT_EQ(ThrownText<osc::WrongArgumentTypeException>([&] { cursor.GetInt32(); }),
              "wrong argument type");
    cursor.Advance();
    EXPECT_EQ(cursor.TagPosition(), atEnd.TagPosition());
    EXPECT_EQ(cursor.ArgumentPosition(), atEnd.ArgumentPosition());
}

TEST(ArgumentCursor, ReadsTheFloatAfterAStringOfFourCharacters) {
    // The four characters ',isf' need a second group for their NUL, so the data starts at 12: the
    // int at 12, the string at 16, the float at 24. A step that counted only the four letters
    // would stop at 20, inside the padding, and read 0.0.
    const ExactBytes bytes("'/' 000000 ',isf' 00000000 00000007 'abcd' 00000000 3F000000");
    const osc::InboundMessage message(bytes.Data(), bytes.Size());
    osc::ArgumentCursor cursor = message.ArgumentsBegin();
    EXPECT_EQ(cursor.GetInt32(), 7);
    cursor.Advance();
    const char* string = cursor.ArgumentPosition();
    EXPECT_EQ(bytes.OffsetOf(string), 16);
    EXPECT_STREQ(string, "abcd");
    cursor.Advance();
    EXPECT_EQ(bytes.OffsetOf(cursor.ArgumentPosition()), 24);
    EXPECT_EQ(cursor.GetFloat(), 0.5f);
}

// ",i[f[s]][]h": an int, an array holding a float and an array holding a string, an empty
// array, an int64. Tags start at offset 5, data at 16.
const char kArrays[] = "'/' 000000 ',i[f[s]][]h' 00 00000001 3F000000 'ab' 0000 00000000 00000002";

struct Stop {
    char tag;
    int tagOffset;
    int argumentOffset;
};

TEST(ArgumentCursor, AdvanceStepsIntoAndOutOfArrays) {
    const ExactBytes bytes(kArrays);
    const osc::InboundMessage message(bytes.Data(), bytes.Size());
    // A bracket is a stop of its own and has no data: only the tag position moves past it.
    const Stop stops[] = {{'i', 5, 16},  {'[', 6, 20},  {'f', 7, 20},   {'[', 8, 24},
                          {'s', 9, 24},  {']', 10, 28}, {']', 11, 28},  {'[', 12, 28},
                          {']', 13, 28}, {'h', 14, 28}, {'\0', 15, 36}, {'\0', 15, 36}};
    osc::ArgumentCursor cursor = message.ArgumentsBegin();
    for (const Stop& stop : stops) {
        EXPECT_EQ(cursor.TypeTag(), stop.tag) << stop.tagOffset;
        EXPECT_EQ(bytes.OffsetOf(cursor.TagPosition()), stop.tagOffset);
        EXPECT_EQ(bytes.OffsetOf(cursor.ArgumentPosition()), stop.argumentOffset) << stop.tagOffset;
        EXPECT_EQ(cursor.AtEnd(), stop.tag == '\0') << stop.tagOffset;
        cursor.Advance();
    }
    EXPECT_EQ(message.ArgumentCount(), 10);
}

// The cursor at the tag with the given offset, reached by Advance().
osc::ArgumentCursor CursorAt(const ExactBytes& bytes, const osc::InboundMessage& message,
                             int tagOffset) {
    osc::ArgumentCursor cursor = message.ArgumentsBegin();
    while (bytes.OffsetOf(cursor.TagPosition()) < tagOffset) {
        cursor.Advance();
    }
    return cursor;
}

TEST(ArgumentCursor, SkipPassesAWholeArray) {
    const ExactBytes bytes(kArrays);
    const osc::InboundMessage message(bytes.Data(), bytes.Size());
    struct SkipCase {
        int from;  // tag offset
        Stop to;
    };
    const SkipCase cases[] = {
        {5, {'[', 6, 20}},                           // an argument: as Advance()
        {6, {'[', 12, 28}},                          // the outer array with the nested one
        {8, {']', 11, 28}},                          // the nested array, from inside the outer one
        {11, {'[', 12, 28}},                         // a ']': out of the array, as Advance()
        {12, {'h', 14, 28}},                         // an empty array
        {14, {'\0', 15, 36}}, {15, {'\0', 15, 36}},  // at the end it stays
    };
    for (const SkipCase& c : cases) {
        osc::ArgumentCursor cursor = CursorAt(bytes, message, c.from);
        cursor.Skip();
        EXPECT_EQ(cursor.TypeTag(), c.to.tag) << c.from;
        EXPECT_EQ(bytes.OffsetOf(cursor.TagPosition()), c.to.tagOffset) << c.from;
        EXPECT_EQ(bytes.OffsetOf(cursor.ArgumentPosition()), c.to.argumentOffset) << c.from;
    }
}

TEST(ArgumentCursor, SkipStopsOnTagsValidationRefuses) {
    // Only a hand-made cursor can see them: an array that never closes, and an unknown tag
    // inside one. Skip() must end on them rather than loop or leave the tags.
    const ExactBytes unclosed("'[i' 00 00000001");
    osc::ArgumentCursor cursor(unclosed.Data(), unclosed.Data() + 4);
    cursor.Skip();
    EXPECT_EQ(unclosed.OffsetOf(cursor.TagPosition()), 2);
    EXPECT_EQ(unclosed.OffsetOf(cursor.ArgumentPosition()), 8);

    const ExactBytes unknown("'[x]' 00000000");
    cursor = osc::ArgumentCursor(unknown.Data(), unknown.Data() + 4);
    cursor.Skip();
    EXPECT_EQ(unknown.OffsetOf(cursor.TagPosition()), 1);
    EXPECT_EQ(cursor.ArgumentPosition(), unknown.Data() + 4);
}

// The tags and data offsets a range-for over range visits.
std::vector<Stop> Visit(const ExactBytes& bytes, const osc::ArgumentRange& range) {
    std::vector<Stop> visited;
    for (const osc::ArgumentCursor& argument : range) {
        visited.push_back({argument.TypeTag(),
                           static_cast<int>(bytes.OffsetOf(argument.TagPosition())),
                           static_cast<int>(bytes.OffsetOf(argument.ArgumentPosition()))});
    }
    return visited;
}

bool operator==(const Stop& a, const Stop& b) {
    return a.tag == b.tag && a.tagOffset == b.tagOffset && a.argumentOffset == b.argumentOffset;
}

TEST(ArgumentCursor, GetArrayGivesTheElementsAsARange) {
    const ExactBytes bytes(kArrays);
    const osc::InboundMessage message(bytes.Data(), bytes.Size());

    const osc::ArgumentCursor outer = CursorAt(bytes, message, 6);
    const osc::ArgumentRange elements = outer.GetArray();
    // The nested array shows its brackets; the range ends at the outer ']'.
    EXPECT_EQ(Visit(bytes, elements),
              (std::vector<Stop>{{'f', 7, 20}, {'[', 8, 24}, {'s', 9, 24}, {']', 10, 28}}));
    EXPECT_EQ(elements.size(), 4u);
    EXPECT_FALSE(elements.empty());
    EXPECT_EQ(std::distance(elements.begin(), elements.end()), 4);
    // Reading the range moves nothing: the cursor is still at the '['.
    EXPECT_EQ(bytes.OffsetOf(outer.TagPosition()), 6);

    // The nested array, taken from inside the outer one's range.
    osc::ArgumentIterator inner = elements.begin();
    ++inner;
    EXPECT_EQ(Visit(bytes, inner->GetArray()), (std::vector<Stop>{{'s', 9, 24}}));
    EXPECT_EQ(inner->GetArray().begin()->GetString(), "ab");

    const osc::ArgumentRange empty = CursorAt(bytes, message, 12).GetArray();
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(empty.begin() == empty.end());

    // Like a typed read, it needs its own tag.
    for (const int offset : {5, 10, 14, 15}) {
        const osc::ArgumentCursor cursor = CursorAt(bytes, message, offset);
        EXPECT_EQ(ThrownText<osc::WrongArgumentTypeException>([&] { cursor.GetArray(); }),
                  "wrong argument type")
            << offset;
    }
    EXPECT_EQ(ThrownText<osc::MissingArgumentException>([] { osc::ArgumentCursor().GetArray(); }),
              "missing argument");
}

TEST(ArgumentCursor, MessageRangeShowsWhereArraysBeginAndEnd) {
    const ExactBytes bytes(kArrays);
    const osc::InboundMessage message(bytes.Data(), bytes.Size());
    std::string tags;
    for (const osc::ArgumentCursor& argument : message.Arguments()) {
        tags += argument.TypeTag();
    }
    EXPECT_EQ(tags, "i[f[s]][]h");
    EXPECT_EQ(message.Arguments().size(), 10u);
}

}  // namespace
