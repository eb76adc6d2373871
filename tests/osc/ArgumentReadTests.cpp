// The typed reads of the argument cursor over hand-made messages, the range over a
// message's arguments, and every kind written by the outbound stream read back.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "osc/OscArgumentCursor.h"
#include "osc/OscException.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscOutboundPacketStream.h"
#include "osc/OscTypeTags.h"
#include "osc/OscWireFormat.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/ExactBytes.h"
#include "tests/support/ThrownText.h"

namespace {

using korvane_test::ExactBytes;
using korvane_test::kNothingThrown;
using korvane_test::ThrownText;
using osc::ArgumentCursor;

// One argument of each kind, in the order of the tags.
const char kEveryKind[] =
    "'/r' 0000 ',ifsSbhtdcrmTFNI' 00000000"
    "FFFFFFFE 3F000000 'a' 00 'bc' 00000000 'sym' 00 00000003 'xyz' 00"
    "80000000 00000000 00000000 00000001 FFF00000 00000000"
    "123456FF 11223344 0190407F";
// The tags of kEveryKind without their comma, in the order the cursor meets them. There are 15, a
// number the range test repeats, so a kind added here needs its data in the message above and a
// new count there.
const char kEveryTag[] = "ifsSbhtdcrmTFNI";

// Arrays, nested and empty, among arguments: ",[i[]s[[f]]]T".
const char kArrays[] = "'/a' 0000 ',[i[]s[[f]]]T' 000000 00000007 'ab' 0000 3F000000";
// Twelve steps for a cursor, since each bracket counts as one. Only i, s and f have data, so the
// message holds three argument words after its tags.
const char kArrayTags[] = "[i[]s[[f]]]T";

// One row of the table below. The name serves only to label a failed expectation, and the call
// drops the value it reads, because these rows test whether a read throws and not what it returns.
struct Read {
    const char* name;
    const char* tags;  // the tags it accepts
    std::function<void(const ArgumentCursor&)> call;
};

// No row accepts ']', 'N' or 'I', so at those tags every read must throw. IsNil and IsInfinitum
// are left out because they answer false at a foreign tag instead of throwing.
const Read kReads[] = {
    {"GetInt32", "i", [](const ArgumentCursor& a) { a.GetInt32(); }},
    {"GetFloat", "f", [](const ArgumentCursor& a) { a.GetFloat(); }},
    {"GetString", "s", [](const ArgumentCursor& a) { a.GetString(); }},
    {"GetSymbol", "S", [](const ArgumentCursor& a) { a.GetSymbol(); }},
    {"GetBlob", "b", [](const ArgumentCursor& a) { a.GetBlob(); }},
    {"GetInt64", "h", [](const ArgumentCursor& a) { a.GetInt64(); }},
    {"GetTimeTag", "t", [](const ArgumentCursor& a) { a.GetTimeTag(); }},
    {"GetDouble", "d", [](const ArgumentCursor& a) { a.GetDouble(); }},
    {"GetChar", "c", [](const ArgumentCursor& a) { a.GetChar(); }},
    {"GetRgbaColor", "r", [](const ArgumentCursor& a) { a.GetRgbaColor(); }},
    {"GetMidiMessage", "m", [](const ArgumentCursor& a) { a.GetMidiMessage(); }},
    {"GetBool", "TF", [](const ArgumentCursor& a) { a.GetBool(); }},
    {"GetArray", "[", [](const ArgumentCursor& a) { a.GetArray(); }},
};

// Every read at each tag of the message: only the reads that take the tag succeed.
void EveryReadAgainstEveryTagOf(const char* notation, const char* tags) {
    // The bytes must outlive the message and the cursor, which read them in place.
    const ExactBytes bytes(notation);
    const osc::InboundMessage message(bytes.Data(), bytes.Size());
    ArgumentCursor cursor = message.ArgumentsBegin();
    // The cursor and the expected tags move in step. Advance goes into an array rather than over
    // it, so the walk over kArrays meets the inner brackets and elements too.
    for (const char* tag = tags; *tag != '\0'; ++tag, cursor.Advance()) {
        SCOPED_TRACE(std::string("tag ") + *tag);
        EXPECT_EQ(cursor.TypeTag(), *tag);
        EXPECT_FALSE(cursor.AtEnd());
        for (const Read& read : kReads) {
            // ThrownText turns both outcomes into text: the exception's message, or kNothingThrown
            // when the read succeeds. One comparison then covers the reads that must work and
            // those that must fail.
            const std::string failure =
                ThrownText<osc::WrongArgumentTypeException>([&] { read.call(cursor); });
            // At 'T', for example, strchr finds the tag in "TF", so GetBool must succeed while the
            // other twelve reads must throw. The loop ends before '\0', which strchr would find in
            // every list as its terminator.
            EXPECT_EQ(failure,
                      std::strchr(read.tags, *tag) ? kNothingThrown : "wrong argument type")
                << read.name;
        }
        EXPECT_EQ(cursor.IsNil(), *tag == 'N');
        EXPECT_EQ(cursor.IsInfinitum(), *tag == 'I');
    }
    // Past the last argument every read is of the wrong type, and the tests are false.
    EXPECT_EQ(cursor.TypeTag(), '\0');
    EXPECT_TRUE(cursor.AtEnd());
    // The expected text is written out here because strchr would match '\0' in every row. A
    // message that had arguments reports a wrong type at its end; one that never had any reports a
    // missing argument, as the next test but one checks.
    for (const Read& read : kReads) {
        EXPECT_EQ(ThrownText<osc::WrongArgumentTypeException>([&] { read.call(cursor); }),
                  "wrong argument type")
            << read.name;
    }
    EXPECT_FALSE(cursor.IsNil());
    EXPECT_FALSE(cursor.IsInfinitum());
}

TEST(ArgumentReads, EveryReadAgainstEveryTag) {
    // std::pair deduces plain pointers from the character arrays. Both pairs therefore have the
    // same type despite the different array lengths, which the braced list needs in order to be
    // iterated.
    for (const auto& [notation, tags] :
         {std::pair{kEveryKind, kEveryTag}, std::pair{kArrays, kArrayTags}}) {
        SCOPED_TRACE(tags);
        EveryReadAgainstEveryTagOf(notation, tags);
    }
}

// Three ways to have no arguments must behave alike: a message that ends after its address, one
// whose tag string is a lone comma, and a cursor constructed from nothing.
TEST(ArgumentReads, WithoutArgumentsEveryReadReportsAMissingArgumentAndTheTestsAreFalse) {
    const ExactBytes noTags("'/' 000000");
    const ExactBytes emptyTags("'/' 000000 ',' 000000");
    // The messages are temporaries, gone before the loop below runs. The cursors must therefore
    // depend only on the bytes, which noTags and emptyTags keep alive until the end of the test.
    const ArgumentCursor cursors[] = {
        osc::InboundMessage(noTags.Data(), noTags.Size()).ArgumentsBegin(),
        osc::InboundMessage(emptyTags.Data(), emptyTags.Size()).ArgumentsBegin(),
        ArgumentCursor(),
    };
    for (const ArgumentCursor& cursor : cursors) {
        EXPECT_EQ(cursor.TypeTag(), '\0');
        EXPECT_TRUE(cursor.AtEnd());
        for (const Read& read : kReads) {
            // The exception type matters as much as the text: here it is MissingArgumentException,
            // where a cursor that has walked past existing arguments throws
            // WrongArgumentTypeException.
            EXPECT_EQ(ThrownText<osc::MissingArgumentException>([&] { read.call(cursor); }),
                      "missing argument")
                << read.name;
        }
        // Tests, not reads: no argument is neither nil nor infinitum, and nothing throws.
        EXPECT_FALSE(cursor.IsNil());
        EXPECT_FALSE(cursor.IsInfinitum());
    }
}

// Checks the values and also where they lie. The offsets prove that strings, symbols and blobs are
// views into the packet, so changing the layout of kEveryKind means recomputing them.
TEST(ArgumentReads, ReadValuesInPlace) {
    const ExactBytes bytes(kEveryKind);
    const osc::InboundMessage message(bytes.Data(), bytes.Size());
    ArgumentCursor a = message.ArgumentsBegin();
    EXPECT_EQ(a.GetInt32(), -2);
    a.Advance();
    EXPECT_EQ(a.GetFloat(), 0.5f);
    a.Advance();
    // The string ends at its first NUL; what follows inside its padding is no part of it.
    const std::string_view string = a.GetString();
    EXPECT_EQ(string, "a");
    // The address takes 4 bytes, the comma with 15 tags and its padding 20, the int 4 and the
    // float 4, which puts the string at 32.
    EXPECT_EQ(bytes.OffsetOf(string.data()), 32);
    // The byte after the view is the string's own NUL, so data() can also be used as a C string.
    EXPECT_EQ(string.data()[string.size()], '\0');
    a.Advance();
    EXPECT_EQ(a.GetSymbol(), "sym");
    // The string before it fills two words although its text is one character: the first word ends
    // in 'c', not NUL, so the argument runs on to the next. 32 + 8 gives 40.
    EXPECT_EQ(bytes.OffsetOf(a.GetSymbol().data()), 40);
    a.Advance();
    const osc::Blob blob = a.GetBlob();
    // The blob's size word stands at 44 and its data follows at 48. The size counts the 3 data
    // bytes and not the padding byte after them.
    EXPECT_EQ(bytes.OffsetOf(blob.data), 48);
    EXPECT_EQ(std::string(blob.data, blob.size), "xyz");
    a.Advance();
    EXPECT_EQ(a.GetInt64(), std::numeric_limits<std::int64_t>::min());
    a.Advance();
    EXPECT_EQ(a.GetTimeTag(), osc::kImmediateTimeTag);
    a.Advance();
    // The bits FFF00000 00000000 have the sign set, all exponent bits set and a zero fraction,
    // which is minus infinity.
    EXPECT_EQ(a.GetDouble(), -std::numeric_limits<double>::infinity());
    a.Advance();
    // Only the last of the char's four bytes counts.
    EXPECT_EQ(a.GetChar(), '\xFF');
    a.Advance();
    EXPECT_EQ(a.GetRgbaColor(), 0x11223344u);
    a.Advance();
    const osc::MidiMessage midi = a.GetMidiMessage();
    EXPECT_EQ(midi.port, 0x01);
    EXPECT_EQ(midi.status, 0x90);
    EXPECT_EQ(midi.data1, 0x40);
    EXPECT_EQ(midi.data2, 0x7F);
    a.Advance();
    EXPECT_TRUE(a.GetBool());
    a.Advance();
    EXPECT_FALSE(a.GetBool());
    a.Advance();
    EXPECT_TRUE(a.IsNil());
    a.Advance();
    EXPECT_TRUE(a.IsInfinitum());
    a.Advance();
    EXPECT_TRUE(a.AtEnd());
    EXPECT_EQ(a.ArgumentPosition(), bytes.End());
}

// Covers two separate rules: where the text of a string ends, and how many bytes the argument
// takes. They differ when something other than NUL stands behind the first NUL.
TEST(ArgumentReads, StringsEndAtTheirFirstNul) {
    struct Case {
        const char* data;
        const char* expected;
    };
    // In "00 'abc'" the first byte is NUL, so the argument is one word even though that word ends
    // in 'c'. In "'a' 00 'bc' 00000000" the text is "a" but the argument takes both words.
    const Case kCases[] = {
        {"00000000", ""},
        {"00 'abc'", ""},
        {"'abc' 00", "abc"},
        {"'abcd' 00000000", "abcd"},
        {"'a' 00 'bc' 00000000", "a"},
        {"'abcde' 00 'x' 00", "abcde"},
    };
    for (const Case& c : kCases) {
        for (const char tag : {'s', 'S'}) {
            const std::string notation =
                std::string("'/' 000000 ',") + tag + "i' 00 " + c.data + " 0000002A";
            const ExactBytes bytes(notation.c_str());
            const osc::InboundMessage message(bytes.Data(), bytes.Size());
            ArgumentCursor cursor = message.ArgumentsBegin();
            EXPECT_EQ(tag == 's' ? cursor.GetString() : cursor.GetSymbol(), c.expected) << notation;
            cursor.Advance();
            // The int behind the string shows that the cursor stepped over the right number of
            // bytes. Had it stopped after the first word of "'a' 00 'bc' 00000000", it would read
            // 0 here instead of 42.
            EXPECT_EQ(cursor.GetInt32(), 42) << notation;
        }
    }
}

TEST(ArgumentReads, ValuesOfTheFixedSizeKinds) {
    const ExactBytes bytes(
        "'/' 000000 ',ccchhddd' 000000 000000FF 00000000 FFFFFF41"
        "7FFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF 7FF80000 00000123 80000000 00000000"
        "00000000 00000001");
    const osc::InboundMessage message(bytes.Data(), bytes.Size());
    ArgumentCursor a = message.ArgumentsBegin();
    EXPECT_EQ(a.GetChar(), '\xFF');
    a.Advance();
    EXPECT_EQ(a.GetChar(), '\0');
    a.Advance();
    // The word is FFFFFF41: the three high bytes are ignored and 0x41 is 'A'.
    EXPECT_EQ(a.GetChar(), 'A');
    a.Advance();
    EXPECT_EQ(a.GetInt64(), std::numeric_limits<std::int64_t>::max());
    a.Advance();
    EXPECT_EQ(a.GetInt64(), -1);
    a.Advance();
    // A NaN keeps its payload bits.
    EXPECT_EQ(osc::DoubleToBits(a.GetDouble()), 0x7FF8000000000123u);
    a.Advance();
    EXPECT_EQ(a.GetDouble(), 0.0);
    // Minus zero compares equal to 0.0, so the line above would also accept plus zero; only the
    // sign bit tells them apart.
    EXPECT_TRUE(std::signbit(a.GetDouble()));
    a.Advance();
    // A bit pattern of 1 is the smallest positive subnormal, which a conversion through a narrower
    // type or a flush to zero would lose.
    EXPECT_EQ(a.GetDouble(), std::numeric_limits<double>::denorm_min());
}

// The range must visit the same tags and data positions as a cursor advanced by hand, and its size
// must agree with the number of steps taken.
TEST(ArgumentReads, RangeForVisitsEveryArgumentInOrder) {
    const ExactBytes bytes(kEveryKind);
    const osc::InboundMessage message(bytes.Data(), bytes.Size());
    std::string tags;
    std::vector<const char*> positions;
    for (const ArgumentCursor& argument : message.Arguments()) {
        tags += argument.TypeTag();
        positions.push_back(argument.ArgumentPosition());
    }
    EXPECT_EQ(tags, kEveryTag);
    // The data positions of a manual walk.
    ArgumentCursor cursor = message.ArgumentsBegin();
    // This second walk uses ArgumentsBegin and Advance directly, so the iterator is checked
    // against the cursor and not against itself.
    for (const char* position : positions) {
        EXPECT_EQ(position, cursor.ArgumentPosition());
        cursor.Advance();
    }
    EXPECT_EQ(message.Arguments().size(), 15u);
    EXPECT_EQ(std::distance(message.Arguments().begin(), message.Arguments().end()), 15);
    EXPECT_FALSE(message.Arguments().empty());

    // Each bracket is a step of its own, and the count of steps is ArgumentCount().
    const ExactBytes arrays(kArrays);
    const osc::InboundMessage withArrays(arrays.Data(), arrays.Size());
    tags.clear();
    for (const ArgumentCursor& argument : withArrays.Arguments()) {
        tags += argument.TypeTag();
    }
    EXPECT_EQ(tags, kArrayTags);
    EXPECT_EQ(withArrays.Arguments().size(), std::strlen(kArrayTags));
    EXPECT_EQ(withArrays.ArgumentCount(), static_cast<std::int32_t>(std::strlen(kArrayTags)));

    // Both wire forms of a message without arguments must give a range whose begin equals its end,
    // so that the loop body is never entered.
    for (const char* notation : {"'/' 000000", "'/' 000000 ',' 000000"}) {
        const ExactBytes empty(notation);
        const osc::InboundMessage none(empty.Data(), empty.Size());
        int visited = 0;
        for (const ArgumentCursor& argument : none.Arguments()) {
            static_cast<void>(argument);
            ++visited;
        }
        EXPECT_EQ(visited, 0) << notation;
        EXPECT_TRUE(none.Arguments().empty());
        EXPECT_EQ(none.Arguments().size(), 0u);
    }
}

// Walks both messages with a read for each tag and requires that no allocation is counted from the
// construction of the messages to the end of the walk.
TEST(ArgumentReads, EveryReadWithoutHeapMemory) {
    const ExactBytes bytes(kEveryKind);
    const ExactBytes arrays(kArrays);
    // Collects something from each read so that the results are used. Being unsigned it may wrap,
    // for instance when the int -2 is added, and only its being nonzero is checked.
    std::size_t sum = 0;
    // Must come after the two buffers are built, so that their own memory is not counted. No
    // expectation stands inside the loop, since the test framework might allocate.
    korvane_test::AllocationScope scope;
    const osc::InboundMessage message(bytes.Data(), bytes.Size());
    const osc::InboundMessage withArrays(arrays.Data(), arrays.Size());
    for (const osc::ArgumentRange& arguments : {message.Arguments(), withArrays.Arguments()}) {
        for (const ArgumentCursor& a : arguments) {
            switch (a.TypeTag()) {
                case '[': {
                    // Skip runs on a copy because the range owns the position of the loop's
                    // cursor. For the outer array of kArrays, Skip passes 11 tags, both its
                    // brackets included, while GetArray gives the 9 between them.
                    ArgumentCursor past = a;
                    past.Skip();
                    sum += a.GetArray().size() +
                           static_cast<std::size_t>(past.TagPosition() - a.TagPosition());
                    break;
                }
                case 'i':
                    sum += static_cast<std::size_t>(a.GetInt32());
                    break;
                case 'f':
                    sum += static_cast<std::size_t>(a.GetFloat());
                    break;
                case 's':
                    sum += a.GetString().size();
                    break;
                case 'S':
                    sum += a.GetSymbol().size();
                    break;
                case 'b':
                    sum += a.GetBlob().size;
                    break;
                case 'h':
                    sum += static_cast<std::size_t>(a.GetInt64());
                    break;
                case 't':
                    sum += a.GetTimeTag();
                    break;
                case 'd':
                    // The value is minus infinity, and converting that to an integer is undefined
                    // behaviour, so only its sign is used.
                    sum += a.GetDouble() < 0 ? 1 : 0;
                    break;
                case 'c':
                    sum += static_cast<unsigned char>(a.GetChar());
                    break;
                case 'r':
                    sum += a.GetRgbaColor();
                    break;
                case 'm':
                    sum += a.GetMidiMessage().status;
                    break;
                case 'T':
                case 'F':
                    sum += a.GetBool() ? 1 : 0;
                    break;
                case 'N':
                    sum += a.IsNil() ? 1 : 0;
                    break;
                case 'I':
                    sum += a.IsInfinitum() ? 1 : 0;
                    break;
                // Of the tags in the two messages only ']' comes here, as it has neither a value
                // to read nor a test.
                default:
                    break;
            }
        }
    }
    EXPECT_EQ(scope.Count(), 0u);
    EXPECT_NE(sum, 0u);
}

// ---- Round trip: what the stream writes, the cursor reads back, value for value.

struct RoundTrip {
    const char* name;
    std::function<void(osc::OutboundPacketStream&)> write;
    std::function<void(const ArgumentCursor&)> check;
};

std::vector<RoundTrip> RoundTrips() {
    // This and kLong are static because the lambdas below use them after the function has
    // returned. The bytes include 00 and FF, so a blob cut at a NUL or altered by sign would show.
    static const unsigned char kBlob[5] = {0xFF, 0x00, 0x7F, 0x80, 0x01};
    // 301 characters leave one over a multiple of four, so the string needs three bytes of padding
    // up to 304.
    static const std::string kLong(301, 'q');
    // The lengths lie on both sides of a word: "abc" fits in 4 bytes with its NUL, while "abcd"
    // needs 8. NaN and minus zero are compared by their bits, since NaN equals nothing and minus
    // zero equals plus zero.
    std::vector<RoundTrip> cases = {
        {"int32 min", [](auto& s) { s.AppendInt32(std::numeric_limits<std::int32_t>::min()); },
         [](auto& a) { EXPECT_EQ(a.GetInt32(), std::numeric_limits<std::int32_t>::min()); }},
        {"float", [](auto& s) { s.AppendFloat(-0.125f); },
         [](auto& a) { EXPECT_EQ(a.GetFloat(), -0.125f); }},
        {"empty string", [](auto& s) { s.AppendString(""); },
         [](auto& a) { EXPECT_EQ(a.GetString(), ""); }},
        {"string of 3", [](auto& s) { s.AppendString("abc"); },
         [](auto& a) { EXPECT_EQ(a.GetString(), "abc"); }},
        {"string of 4", [](auto& s) { s.AppendString("abcd", 4); },
         [](auto& a) { EXPECT_EQ(a.GetString(), "abcd"); }},
        {"long string", [](auto& s) { s.AppendString(kLong.c_str()); },
         [](auto& a) { EXPECT_EQ(a.GetString(), kLong); }},
        {"high characters", [](auto& s) { s.AppendString("\xC3\xA9\xFF"); },
         [](auto& a) { EXPECT_EQ(a.GetString(), "\xC3\xA9\xFF"); }},
        {"symbol", [](auto& s) { s.AppendSymbol("sym"); },
         [](auto& a) { EXPECT_EQ(a.GetSymbol(), "sym"); }},
        {"empty symbol", [](auto& s) { s.AppendSymbol("x", 0); },
         [](auto& a) { EXPECT_EQ(a.GetSymbol(), ""); }},
        {"int64 min", [](auto& s) { s.AppendInt64(std::numeric_limits<std::int64_t>::min()); },
         [](auto& a) { EXPECT_EQ(a.GetInt64(), std::numeric_limits<std::int64_t>::min()); }},
        {"int64 max", [](auto& s) { s.AppendInt64(std::numeric_limits<std::int64_t>::max()); },
         [](auto& a) { EXPECT_EQ(a.GetInt64(), std::numeric_limits<std::int64_t>::max()); }},
        {"immediate time tag", [](auto& s) { s.AppendTimeTag(osc::kImmediateTimeTag); },
         [](auto& a) { EXPECT_EQ(a.GetTimeTag(), osc::kImmediateTimeTag); }},
        {"largest time tag", [](auto& s) { s.AppendTimeTag(~osc::TimeTag{0}); },
         [](auto& a) { EXPECT_EQ(a.GetTimeTag(), ~osc::TimeTag{0}); }},
        {"NaN with payload",
         [](auto& s) { s.AppendDouble(osc::BitsToDouble(0xFFF8000000ABCDEFu)); },
         [](auto& a) { EXPECT_EQ(osc::DoubleToBits(a.GetDouble()), 0xFFF8000000ABCDEFu); }},
        {"infinity", [](auto& s) { s.AppendDouble(std::numeric_limits<double>::infinity()); },
         [](auto& a) { EXPECT_EQ(a.GetDouble(), std::numeric_limits<double>::infinity()); }},
        {"minus infinity",
         [](auto& s) { s.AppendDouble(-std::numeric_limits<double>::infinity()); },
         [](auto& a) { EXPECT_EQ(a.GetDouble(), -std::numeric_limits<double>::infinity()); }},
        {"minus zero", [](auto& s) { s.AppendDouble(-0.0); },
         [](auto& a) { EXPECT_EQ(osc::DoubleToBits(a.GetDouble()), 0x8000000000000000u); }},
        {"char FF", [](auto& s) { s.AppendChar('\xFF'); },
         [](auto& a) { EXPECT_EQ(a.GetChar(), '\xFF'); }},
        {"char NUL", [](auto& s) { s.AppendChar('\0'); },
         [](auto& a) { EXPECT_EQ(a.GetChar(), '\0'); }},
        {"rgba", [](auto& s) { s.AppendRgbaColor(0xFF000080u); },
         [](auto& a) { EXPECT_EQ(a.GetRgbaColor(), 0xFF000080u); }},
        {"midi", [](auto& s) { s.AppendMidiMessage(0xFF, 0xB0, 0x07, 0x00); },
         [](auto& a) {
             const osc::MidiMessage m = a.GetMidiMessage();
             EXPECT_EQ(m.port, 0xFF);
             EXPECT_EQ(m.status, 0xB0);
             EXPECT_EQ(m.data1, 0x07);
             EXPECT_EQ(m.data2, 0x00);
         }},
        {"true", [](auto& s) { s.AppendBool(true); },
         [](auto& a) {
             // GetBool takes both T and F, so the tag is checked as well: the value of a bool is
             // carried by the tag alone.
             EXPECT_EQ(a.TypeTag(), 'T');
             EXPECT_TRUE(a.GetBool());
         }},
        {"false", [](auto& s) { s.AppendBool(false); },
         [](auto& a) {
             EXPECT_EQ(a.TypeTag(), 'F');
             EXPECT_FALSE(a.GetBool());
         }},
        {"nil", [](auto& s) { s.AppendNil(); }, [](auto& a) { EXPECT_TRUE(a.IsNil()); }},
        {"infinitum", [](auto& s) { s.AppendInfinitum(); },
         [](auto& a) { EXPECT_TRUE(a.IsInfinitum()); }},
    };
    // Sizes 0 to 5 cover every amount of padding, 0 to 3 bytes, and the empty blob. The size is
    // captured by value because the lambdas outlive the loop variable.
    for (std::size_t size = 0; size <= 5; ++size) {
        cases.push_back({"blob", [size](auto& s) { s.AppendBlob(kBlob, size); },
                         [size](auto& a) {
                             const osc::Blob blob = a.GetBlob();
                             // An ASSERT, so that memcmp does not run over a length the blob does
                             // not have. It leaves only this lambda; the calling test goes on with
                             // its next case.
                             ASSERT_EQ(blob.size, size);
                             EXPECT_EQ(std::memcmp(blob.data, kBlob, size), 0);
                         }});
    }
    return cases;
}

// Each kind alone, and all of them in one message inside a bundle, are written and read
// back through a block of exactly the packet's size.
TEST(ArgumentReads, EveryKindWrittenReadsBack) {
    const std::vector<RoundTrip> cases = RoundTrips();
    std::vector<char> buffer(4096);
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        osc::OutboundPacketStream stream(buffer.data(), buffer.size());
        stream.BeginMessage("/one");
        c.write(stream);
        stream.EndMessage();
        // The buffer is used again for every case, and the message reads its bytes in place, so
        // the packet is copied into its own block first.
        const ExactBytes packet = ExactBytes::Copy(stream.PacketStart(), stream.PacketSize());
        const osc::InboundMessage message(packet.Data(), packet.Size());
        // Stops the test if a writer appended nothing or too much, before the check reads a cursor
        // that does not stand on its argument.
        ASSERT_EQ(message.ArgumentCount(), 1);
        c.check(message.ArgumentsBegin());
    }

    osc::OutboundPacketStream stream(buffer.data(), buffer.size());
    // In one message each argument lies behind all the others, so a wrong length written or
    // skipped for one kind shifts the data of those after it and fails their checks.
    stream.BeginImmediateBundle().BeginMessage("/all");
    for (const RoundTrip& c : cases) {
        c.write(stream);
    }
    stream.EndMessage().EndBundle();
    const ExactBytes packet = ExactBytes::Copy(stream.PacketStart(), stream.PacketSize());
    const osc::InboundBundle bundle(packet.Data(), packet.Size());
    const osc::InboundMessage message(bundle.ElementsBegin());
    EXPECT_STREQ(message.AddressPattern(), "/all");
    // The loop below indexes the cases by the arguments it visits; equal counts keep the index
    // within the vector.
    ASSERT_EQ(message.ArgumentCount(), static_cast<std::int32_t>(cases.size()));
    std::size_t i = 0;
    for (const ArgumentCursor& argument : message.Arguments()) {
        SCOPED_TRACE(std::string("in one message: ") + cases[i].name);
        cases[i++].check(argument);
    }
    EXPECT_EQ(i, cases.size());
}

// Every kind inside an array, each beside an empty one, the whole inside the deepest
// arrays a message may hold: written by the stream, read back through GetArray and Skip.
TEST(ArgumentReads, EveryKindInArraysReadsBack) {
    const std::vector<RoundTrip> cases = RoundTrips();
    // Each kind's array and the empty one in it are the two deepest.
    constexpr int kOuter = osc::kMaxArrayDepth - 2;
    std::vector<char> buffer(4096);
    osc::OutboundPacketStream stream(buffer.data(), buffer.size());
    stream.BeginMessage("/arrays");
    for (int depth = 0; depth < kOuter; ++depth) {
        stream.BeginArray();
    }
    // Each case appends five tags: '[', the argument, '[', ']' and ']'. The empty array inside
    // reaches the greatest depth allowed.
    for (const RoundTrip& c : cases) {
        stream.BeginArray();
        c.write(stream);
        stream.BeginArray().EndArray().EndArray();
    }
    for (int depth = 0; depth < kOuter; ++depth) {
        stream.EndArray();
    }
    stream.AppendInt32(42).EndMessage();
    const ExactBytes packet = ExactBytes::Copy(stream.PacketStart(), stream.PacketSize());
    const osc::InboundMessage message(packet.Data(), packet.Size());
    // With 31 cases this is 2 * kOuter brackets, 155 tags for the cases and 1 for the closing int.
    ASSERT_EQ(message.ArgumentCount(), 2 * kOuter + 5 * static_cast<int>(cases.size()) + 1);

    ArgumentCursor a = message.ArgumentsBegin();
    // Advance on '[' moves to the first element, so after kOuter steps the cursor stands at the
    // first case's own array.
    for (int depth = 0; depth < kOuter; ++depth) {
        ASSERT_EQ(a.TypeTag(), '[');
        a.Advance();  // into the array
    }
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(a.TypeTag(), '[');
        const osc::ArgumentRange elements = a.GetArray();
        // The range leaves out the array's own brackets but counts the inner ones: the argument,
        // '[' and ']' make 3.
        ASSERT_EQ(elements.size(), 3u);
        osc::ArgumentIterator element = elements.begin();
        c.check(*element);
        ++element;
        EXPECT_TRUE(element->GetArray().empty());
        // The iterator above moved on its own, so the cursor still stands on the opening bracket.
        // Skip takes it past the matching ']', to the next case's array or, after the last, to the
        // first closing outer bracket.
        a.Skip();
    }
    for (int depth = 0; depth < kOuter; ++depth) {
        ASSERT_EQ(a.TypeTag(), ']');
        a.Advance();  // out of the array
    }
    // Reading 42 proves that Skip moved over the data of every array as well as its tags;
    // otherwise the cursor would read bytes of an earlier argument.
    EXPECT_EQ(a.GetInt32(), 42);
    a.Advance();
    EXPECT_TRUE(a.AtEnd());
    EXPECT_EQ(a.ArgumentPosition(), packet.End());
}

}  // namespace
