#include "osc/OscInboundMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "osc/OscException.h"
#include "osc/OscInboundPacket.h"
#include "osc/OscTypeTags.h"
#include "tests/support/ExactBytes.h"

namespace {

using korvane_test::ExactBytes;

// One row of the table: a packet and the verdict expected for it. The error pointer selects which
// comparison is made, so a valid row must hold nullptr there and not an empty string.
struct MessageCase {
    const char* name;
    const char* bytes;
    const char* error;  // nullptr: the message is valid
    // Faulty rows hold 0 here, but the test does not compare it, because no message exists to be
    // counted.
    int argumentCount;  // for a valid message
};

// Tags are checked strictly in order, so the first offending check names the fault.
const MessageCase kMessageCases[] = {
    {"empty", "", "zero length messages not permitted", 0},
    {"six bytes", "'/abc' 00 00", "message size must be multiple of four", 0},
    {"five bytes", "'/abc' 00", "message size must be multiple of four", 0},
    {"address without NUL", "'/abc'", "unterminated address pattern", 0},
    {"NUL inside the group does not end the address", "'/' 00 'ab'", "unterminated address pattern",
     0},
    {"address alone", "'/' 000000", nullptr, 0},
    {"longer address alone", "'/lpf/1/cutoff' 000000", nullptr, 0},
    {"empty tag string", "'/' 000000 ',' 000000", nullptr, 0},
    {"empty tag string, rest of its group not examined", "'/' 000000 ',' 00 'if'", nullptr, 0},
    {"tags without comma", "'/' 000000 'x' 000000", "type tags not present", 0},
    {"tags fill the message", "'/' 000000 ',iii'",
     "type tags were not terminated before end of message", 0},
    {"tags end only past the message", "'/' 000000 ',iii' 'iiii'",
     "type tags were not terminated before end of message", 0},
    {"int without data", "'/' 000000 ',i' 0000", "arguments exceed message size", 0},
    {"two ints, data for one", "'/' 000000 ',ii' 00 00000001", "arguments exceed message size", 0},
    {"int64 with 4 bytes", "'/' 000000 ',h' 0000 00000001", "arguments exceed message size", 0},
    {"int64 with 8 bytes", "'/' 000000 ',h' 0000 00000000 00000001", nullptr, 1},
    {"string without NUL", "'/' 000000 ',s' 0000 'abcd'", "unterminated string argument", 0},
    {"string without data", "'/' 000000 ',s' 0000", "arguments exceed message size", 0},
    {"empty string", "'/' 000000 ',s' 0000 00000000", nullptr, 1},
    {"string of 4 characters", "'/' 000000 ',s' 0000 'abcd' 00000000", nullptr, 1},
    {"blob of 5 in 8 padded bytes", "'/' 000000 ',b' 0000 00000005 'abcde' 000000", nullptr, 1},
    {"blob of 9 in 8 bytes", "'/' 000000 ',b' 0000 00000009 'abcdefgh'",
     "arguments exceed message size", 0},
    {"blob count FF FF FF FF", "'/' 000000 ',b' 0000 FFFFFFFF 'abcdefgh'",
     "arguments exceed message size", 0},
    {"blob count 80 00 00 00", "'/' 000000 ',b' 0000 80000000 'abcd'",
     "arguments exceed message size", 0},
    {"blob count 7F FF FF FD", "'/' 000000 ',b' 0000 7FFFFFFD", "arguments exceed message size", 0},
    {"blob without count", "'/' 000000 ',b' 0000", "arguments exceed message size", 0},
    {"empty blob", "'/' 000000 ',b' 0000 00000000", nullptr, 1},
    {"unknown tag first", "'/' 000000 ',xi' 00", "unknown type tag", 0},
    {"unknown tag after a missing int", "'/' 000000 ',ix' 00", "arguments exceed message size", 0},
    // Arrays: the brackets carry no data and count as tags; they must match, and are
    // checked in tag order like every other tag.
    {"array of an int", "'/' 000000 ',[i]' 00000000 00000001", nullptr, 3},
    {"empty array", "'/' 000000 ',[]' 00", nullptr, 2},
    {"nested and empty arrays between arguments",
     "'/' 000000 ',i[[s][]]f' 0000 00000001 'ab' 0000 3F000000", nullptr, 9},
    {"array data missing", "'/' 000000 ',[i]' 00000000", "arguments exceed message size", 0},
    {"array end first", "'/' 000000 ',]' 0000", "array closed without being opened", 0},
    {"array end after a closed array", "'/' 000000 ',[]]' 00000000",
     "array closed without being opened", 0},
    {"array end before its begin", "'/' 000000 ',][' 00", "array closed without being opened", 0},
    {"array never closed", "'/' 000000 ',[i' 00 00000001",
     "array not closed before end of type tags", 0},
    {"inner array closed, outer not", "'/' 000000 ',[[]' 00000000",
     "array not closed before end of type tags", 0},
    {"unknown tag inside an unclosed array", "'/' 000000 ',[x' 00", "unknown type tag", 0},
    {"missing int before a stray array end", "'/' 000000 ',i]' 00", "arguments exceed message size",
     0},
    {"stray array end before an unknown tag", "'/' 000000 ',]x' 00",
     "array closed without being opened", 0},
    {"string overrun before an unknown tag", "'/' 000000 ',sx' 00 'abcd'",
     "unterminated string argument", 0},
    {"trailing bytes ignored", "'/' 000000 ',if' 00 00000004 3F000000 DEADBEEF", nullptr, 2},
    {"tags without data", "'/' 000000 ',TFNI' 000000", nullptr, 4},
    {"the sender's message", "'/' 000000 ',if' 00 00000004 3F000000", nullptr, 2},
    {"every tag kind",
     "'/' 000000 ',ifcrmhdtsSbTFNI' 00000000"
     "00000001 3F800000 00000041 FF0000FF 00904060"
     "00000000 00000002 3FF00000 00000000 00000000 00000001"
     "'abc' 00 'abcd' 00000000 00000005 'abcde' 000000",
     nullptr, 15},
};

// The outcome of validation: the text of the MalformedMessageException, or "valid". Any
// other exception escapes and fails the test.
std::string Validate(const ExactBytes& bytes, int* argumentCount) {
    // The constructor does the validation, so a fault leaves this block before argumentCount is
    // written and the caller's initial value stays in place.
    try {
        const osc::InboundMessage message(bytes.Data(), bytes.Size());
        *argumentCount = message.ArgumentCount();
        // Both sides are pointers, so this compares positions and not text: the address must be
        // the start of the caller's buffer and not a copy of it.
        EXPECT_EQ(message.AddressPattern(), bytes.Data());
        return "valid";
    } catch (const osc::MalformedMessageException& e) {
        return e.what();
    }
}

// Several rows hold two faults to pin the order of the checks. In ',ix' the int has no data and x
// is unknown, and the missing data is reported because i comes first; in ',xi' the unknown tag
// wins. The blob count 7FFFFFFD tests the padding arithmetic: rounded up to a multiple of four it
// becomes 2^31, one more than a signed 32-bit number holds, and it must still be refused as too
// long.
TEST(InboundMessage, ValidatesInOrderAndNamesTheFirstFault) {
    for (const MessageCase& c : kMessageCases) {
        const ExactBytes bytes(c.bytes);
        // Starting at -1 for each row keeps a count from an earlier row, or one never written,
        // from passing as a real result.
        int argumentCount = -1;
        const std::string outcome = Validate(bytes, &argumentCount);
        if (c.error == nullptr) {
            EXPECT_EQ(outcome, "valid") << c.name;
            EXPECT_EQ(argumentCount, c.argumentCount) << c.name;
        } else {
            EXPECT_EQ(outcome, c.error) << c.name;
        }
    }
}

TEST(InboundMessage, AcceptsExactlyTheFifteenTypeTagsAndTheBrackets) {
    // One tag followed by 8 zero bytes, which are data enough for every kind (a blob count
    // of 0, an empty string): only the tags of the wire format pass, every other character
    // is refused, whatever its data would be. A bracket alone is a valid tag that does not
    // match.
    const std::string accepted = "ifcrmhdtsSbTFNI";
    for (int tag = 1; tag < 256; ++tag) {
        char notation[64];
        std::snprintf(notation, sizeof notation, "'/' 000000 2C%02X 0000 00000000 00000000", tag);
        const ExactBytes bytes(notation);
        int argumentCount = -1;
        const std::string outcome = Validate(bytes, &argumentCount);
        if (accepted.find(static_cast<char>(tag)) != std::string::npos) {
            EXPECT_EQ(outcome, "valid") << notation;
            EXPECT_EQ(argumentCount, 1) << notation;
        } else if (tag == '[') {
            EXPECT_EQ(outcome, "array not closed before end of type tags") << notation;
        } else if (tag == ']') {
            EXPECT_EQ(outcome, "array closed without being opened") << notation;
        } else {
            EXPECT_EQ(outcome, "unknown type tag") << notation;
        }
    }
}

TEST(InboundMessage, ArraysNestUpToTheStatedDepth) {
    const int max = osc::kMaxArrayDepth;
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') + "i" +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    struct DepthCase {
        std::string tags;
        const char* error;
    };
    const DepthCase cases[] = {
        {nested(max), nullptr},
        // The depth is of arrays open at once: two of the deepest side by side are valid.
        {nested(max) + nested(max), nullptr},
        {nested(max + 1), "arrays nested too deep"},
        // The '[' too many fails where it stands, before the missing ']'s and the data.
        {std::string(static_cast<std::size_t>(max + 1), '['), "arrays nested too deep"},
        {nested(max) + std::string(static_cast<std::size_t>(max + 1), '[') + "x",
         "arrays nested too deep"},
    };
    for (const DepthCase& c : cases) {
        const ExactBytes bytes = ExactBytes::Of(korvane_test::Message(
            "/deep", c.tags, std::string(4 * std::count(c.tags.begin(), c.tags.end(), 'i'), '\0')));
        int argumentCount = -1;
        const std::string outcome = Validate(bytes, &argumentCount);
        if (c.error == nullptr) {
            EXPECT_EQ(outcome, "valid") << c.tags;
            EXPECT_EQ(argumentCount, static_cast<int>(c.tags.size())) << c.tags;
        } else {
            EXPECT_EQ(outcome, c.error) << c.tags;
        }
    }
}

TEST(InboundMessage, NegativeSizeIsRefusedLikeAnEmptyMessage) {
    // Taken as a count, a negative size would make the end lie before the start. It must
    // be refused before any byte is read; the buffer holds a valid message to show that
    // its contents play no part.
    const ExactBytes bytes("'/' 000000 ',i' 0000 00000004");
    // -4 and -12 are multiples of four, so a test of the remainder alone would let them through;
    // -12 is also the buffer's true length negated. -1 is not a multiple of four, yet the same
    // text is expected, which puts the sign check first.
    for (const std::int32_t size : {-1, -4, -12, INT32_MIN}) {
        try {
            const osc::InboundMessage message(bytes.Data(), size);
            // A non-fatal failure, so the remaining sizes are still tried.
            ADD_FAILURE() << "accepted size " << size;
        } catch (const osc::MalformedMessageException& e) {
            EXPECT_STREQ(e.what(), "zero length messages not permitted") << size;
        }
    }
}

TEST(InboundMessage, PositionsPointIntoTheBuffer) {
    // The address has 13 characters and is padded to 16 bytes, which puts the comma at offset 16.
    const ExactBytes bytes("'/lpf/1/cutoff' 000000 ',ifs' 00000000 00000004 3F000000 'x' 000000");
    const osc::InboundMessage message(bytes.Data(), bytes.Size());
    EXPECT_STREQ(message.AddressPattern(), "/lpf/1/cutoff");
    const osc::ArgumentCursor cursor = message.ArgumentsBegin();
    EXPECT_EQ(bytes.OffsetOf(cursor.TagPosition()), 17);  // just after the ','
    // The tag string starts at 16. Its four characters leave no room for a NUL in their group, so
    // a second group follows and the data begins at 16 + 8.
    EXPECT_EQ(bytes.OffsetOf(cursor.ArgumentPosition()), 24);
    EXPECT_EQ(message.ArgumentCount(), 3);
}

TEST(InboundMessage, WithoutArgumentsBothCursorPositionsAreNull) {
    // The two forms are a message that ends after its address and one whose tag string is a lone
    // comma. Readers must not be able to tell them apart, so both give null positions.
    for (const char* notation : {"'/' 000000", "'/' 000000 ',' 000000"}) {
        const ExactBytes bytes(notation);
        const osc::InboundMessage message(bytes.Data(), bytes.Size());
        EXPECT_EQ(message.ArgumentsBegin().TagPosition(), nullptr) << notation;
        EXPECT_EQ(message.ArgumentsBegin().ArgumentPosition(), nullptr) << notation;
        EXPECT_EQ(message.ArgumentCount(), 0) << notation;
    }
}

// text and the NULs that pad it to its groups.
std::string Padded(const std::string& text) {
    std::string padded = text;
    padded.resize(text.size() + 4 - text.size() % 4, '\0');
    return padded;
}

// The view over a copy of exactly the message's size, so that a read past its end is one
// the sanitizers see; the text of the refusal, or "valid".
struct Viewed {
    explicit Viewed(const std::string& message) : bytes(message.begin(), message.end()) {}

    osc::InboundMessage View() const {
        return osc::InboundMessage(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    }
    std::string Outcome() const {
        try {
            static_cast<void>(View());
            return "valid";
        } catch (const osc::MalformedMessageException& e) {
            return e.what();
        }
    }

    std::vector<char> bytes;
};

const std::string kSlash = Padded("/");

TEST(InboundMessage, FindsEveryStringEndWhereverItsLastGroupLies) {
    // The address, the tag string and a string argument end in any of their first twelve
    // groups, at the message's end or with more groups after them (which a message may
    // hold past its last argument); the search looks at several groups a step, so every
    // place in such a step, and in the groups after the last whole step, is tried.
    for (const std::string& after : {std::string(), std::string(16, 'z')}) {
        for (std::size_t n = 0; n <= 44; ++n) {
            const std::string address = "/" + std::string(n, 'a');
            const Viewed alone(Padded(address) + (after.empty() ? "" : Padded(",") + after));
            EXPECT_STREQ(alone.View().AddressPattern(), address.c_str()) << n;

            const std::string tags(n + 1, 'T');  // no data each
            EXPECT_EQ(Viewed(kSlash + Padded("," + tags) + after).View().TypeTags(), tags) << n;

            const std::string text(n, 'b');
            const Viewed withString(kSlash + Padded(",s") + Padded(text) + after);
            EXPECT_EQ(withString.View().ArgumentsBegin().GetString(), text) << n;
        }
    }
}

TEST(InboundMessage, RefusesAStringWhoseGroupsHoldNoEnd) {
    // Whole groups of characters up to the message's end: no group's last byte is NUL.
    for (std::size_t groups = 1; groups <= 12; ++groups) {
        const std::string full(4 * groups - 1, 'a');
        EXPECT_EQ(Viewed("/" + full).Outcome(), "unterminated address pattern") << groups;
        EXPECT_EQ(Viewed(kSlash + "," + full).Outcome(),
                  "type tags were not terminated before end of message")
            << groups;
        EXPECT_EQ(Viewed(kSlash + Padded(",s") + "a" + full).Outcome(),
                  "unterminated string argument")
            << groups;
    }
}

TEST(InboundMessage, MadeFromAPacketValidatesItsContents) {
    const ExactBytes valid("'/a' 0000 ',i' 0000 00000007");
    // The packet and the message are temporaries, but the bytes belong to the named buffer, which
    // outlives the whole expression.
    EXPECT_EQ(osc::FirstArgumentAsInt32(
                  osc::InboundMessage(osc::InboundPacket(valid.Data(), valid.Size()))),
              7);

    // Four bytes pass the size check, so the missing NUL is what makes the constructor throw.
    const ExactBytes unterminated("'/abc'");
    EXPECT_THROW(osc::InboundMessage(osc::InboundPacket(unterminated.Data(), unterminated.Size())),
                 osc::MalformedMessageException);
}

TEST(InboundPacket, BundleNeedsABytePastTheStartAndAHash) {
    // The buffers differ in their first byte alone. Neither holds the full bundle name, so the
    // results show that IsBundle decides by that byte and the size: one byte of '#' is enough,
    // while sizes 0 and -4 give false although the '#' is there.
    const ExactBytes hash("'#bun'");
    const ExactBytes slash("'/bun'");
    EXPECT_TRUE(osc::InboundPacket(hash.Data(), 4).IsBundle());
    EXPECT_TRUE(osc::InboundPacket(hash.Data(), 1).IsBundle());
    EXPECT_FALSE(osc::InboundPacket(hash.Data(), 0).IsBundle());
    EXPECT_FALSE(osc::InboundPacket(hash.Data(), -4).IsBundle());
    EXPECT_FALSE(osc::InboundPacket(slash.Data(), 4).IsBundle());

    // The packet is a view: it hands back the same pointer and size, with no copy.
    const osc::InboundPacket packet(hash.Data(), 4);
    EXPECT_EQ(packet.Contents(), hash.Data());
    EXPECT_EQ(packet.Size(), 4);
}

}  // namespace
