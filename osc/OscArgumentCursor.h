#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "osc/Export.h"
#include "osc/OscWireFormat.h"
#include "osc/detail/TypeTags.h"

namespace osc {

// A blob argument: its bytes inside the packet, valid as long as the packet's buffer.
struct Blob {
    const char* data;
    std::size_t size;
};

// A MIDI message argument: the four bytes in their wire order.
struct MidiMessage {
    std::uint8_t port;
    std::uint8_t status;
    std::uint8_t data1;
    std::uint8_t data2;
};

// Points at one argument of a validated message: at its type-tag character and at its
// data. Stepping and reading check no bound, because the message view proved at
// construction that the data of every tag lies inside the message. Both positions are
// null for a message without arguments. Past the last argument the tag position rests on
// the NUL that ends the tags, and Advance() never moves it further.
//
// Arrays: the cursor stops on each '[' and ']' as on an argument, with that TypeTag() and
// no data, so a walk (a range-for too) sees where each array begins and ends. Advance()
// at a '[' steps into the array, onto its first element (or its ']' when it is empty), and
// at a ']' out of it; Skip() at a '[' passes the whole array. GetArray() gives the
// elements of the array at a '[' as a range of their own. Every typed read at a bracket
// throws WrongArgumentTypeException, like a read of another kind.
class ArgumentRange;

class KORVANE_OSC_API ArgumentCursor {
public:
    ArgumentCursor() noexcept = default;
    ArgumentCursor(const char* tagPosition, const char* argumentPosition) noexcept
        : tagPosition_(tagPosition),
          argumentPosition_(argumentPosition),
          tag_(tagPosition == nullptr ? '\0' : *tagPosition) {}

    // Moves to the next tag, into and out of arrays; does nothing at the end or on an
    // unknown tag. Inline and
    // one table look-up for the common fixed-size kinds; after a typed read of the same
    // argument the compiler knows the tag, and the look-up folds away.
    void Advance() noexcept {
        const std::int8_t kind = detail::TypeTagDataKind(tag_);
        if (kind >= 0) {
            argumentPosition_ += kind;
        } else if (kind == detail::kPaddedStringTag) {
            argumentPosition_ = SkipPaddedString(argumentPosition_);
        } else if (kind == detail::kBlobTag) {
            argumentPosition_ += 4 + RoundUpTo4(ReadBigEndian32(argumentPosition_));
        } else if (!detail::IsArrayBracket(tag_)) {
            // The NUL after the last tag (also the tag of a cursor without arguments), or a
            // tag validation would have refused: stay, so that the cursor never leaves the
            // tags or the message. A bracket has no data: only the tag position moves.
            return;
        }
        ++tagPosition_;
        tag_ = *tagPosition_;
    }

    // Moves past the current argument: at a '[' to just after its matching ']', the
    // array's elements, nested arrays included, passed whole; elsewhere as Advance().
    void Skip() noexcept;

    // The elements of the array whose '[' is the current tag, from its first element up to
    // its ']' (a range-for over them stops there; nested arrays show their brackets). The
    // cursor does not move: Skip() passes the array. Throws like the typed reads for any
    // other tag. The search for the ']' reads the array's tags, nothing else.
    ArgumentRange GetArray() const;

    // The current argument, which must have tag 'i' (GetInt32) or 'f' (GetFloat).
    // Throw MissingArgumentException ("missing argument") when the message has no
    // arguments and WrongArgumentTypeException ("wrong argument type") otherwise, also past
    // the last argument. The cursor does not move.
    // Every other read works the same way with its own tag (GetBool: 'T' or 'F'), and none
    // copies: strings and blobs are views into the packet.
    std::int32_t GetInt32() const {
        Expect('i');
        return BitsToInt32(ReadBigEndian32(argumentPosition_));
    }
    float GetFloat() const {
        Expect('f');
        return BitsToFloat(ReadBigEndian32(argumentPosition_));
    }
    // The characters up to the string's first NUL, which validation found inside the
    // message, so the view's data is NUL-terminated there. Bytes after that NUL within
    // the string's padding are not part of it.
    std::string_view GetString() const {
        Expect('s');
        return std::string_view(argumentPosition_, TerminatedLength(argumentPosition_));
    }
    std::string_view GetSymbol() const {
        Expect('S');
        return std::string_view(argumentPosition_, TerminatedLength(argumentPosition_));
    }
    Blob GetBlob() const {
        Expect('b');
        return Blob{argumentPosition_ + 4, ReadBigEndian32(argumentPosition_)};
    }
    std::int64_t GetInt64() const {
        Expect('h');
        return BitsToInt64(ReadBigEndian64(argumentPosition_));
    }
    TimeTag GetTimeTag() const {
        Expect('t');
        return ReadBigEndian64(argumentPosition_);
    }
    double GetDouble() const {
        Expect('d');
        return BitsToDouble(ReadBigEndian64(argumentPosition_));
    }
    // The last of the four bytes; the other three are not looked at.
    char GetChar() const {
        Expect('c');
        return static_cast<char>(argumentPosition_[3]);
    }
    std::uint32_t GetRgbaColor() const {
        Expect('r');
        return ReadBigEndian32(argumentPosition_);
    }
    MidiMessage GetMidiMessage() const {
        Expect('m');
        const auto byte = [this](int i) { return static_cast<std::uint8_t>(argumentPosition_[i]); };
        return MidiMessage{byte(0), byte(1), byte(2), byte(3)};
    }
    bool GetBool() const {
        if (tag_ != 'T' && tag_ != 'F') {
            RejectRead(tagPosition_);
        }
        return tag_ == 'T';
    }

    // Tests rather than reads: false for any other tag, past the last argument and for a
    // message without arguments too. They never throw.
    bool IsNil() const noexcept { return tag_ == 'N'; }
    bool IsInfinitum() const noexcept { return tag_ == 'I'; }

    // The current argument's tag: '[' or ']' at a bracket, '\0' past the last argument or
    // without arguments. AtEnd() is the end of the message's tags; a range from
    // GetArray() ends at its ']' instead.
    char TypeTag() const noexcept { return tag_; }
    bool AtEnd() const noexcept { return tag_ == '\0'; }

    const char* TagPosition() const noexcept { return tagPosition_; }
    const char* ArgumentPosition() const noexcept { return argumentPosition_; }

private:
    // The end of a padded string that validation has proved to be terminated inside the
    // message, so no end bound is needed: the rule of FindPaddedStringEnd without one.
    static const char* SkipPaddedString(const char* start) noexcept {
        if (start[0] == '\0') {
            return start + 4;
        }
        const char* last = start + 3;
        while (*last != '\0') {
            last += 4;
        }
        return last + 1;
    }

    // The length of a string that validation proved to be terminated inside the message,
    // found a 4-byte group at a time. Every group up to the one holding the first NUL lies
    // inside the string's padded bytes, so whole groups can be read. In a group read with
    // its first byte least significant, (w - 0x01010101) & ~w & 0x80808080 sets the top bit
    // of each NUL byte; above the first NUL a borrow may set others, but never below it, so
    // the lowest bit set marks the first NUL.
    static std::size_t TerminatedLength(const char* start) noexcept {
        const auto byte = [](const char* p, int i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
        };
        for (std::size_t length = 0;; length += 4) {
            const char* const group = start + length;
            const std::uint32_t word =
                byte(group, 0) | byte(group, 1) | byte(group, 2) | byte(group, 3);
            const std::uint32_t nuls = (word - 0x01010101u) & ~word & 0x80808080u;
            if (nuls != 0) {
                return length + FirstMarkedByte(nuls);
            }
        }
    }

    // The place, 0 to 3, of the lowest byte whose top bit is set in markers (not 0): a
    // count of trailing zero bits where the compiler has one; elsewhere the lowest marker
    // alone, moved down to 1 << (8 * k), and a multiplication that brings k into the top
    // byte.
    static std::size_t FirstMarkedByte(std::uint32_t markers) noexcept {
#if defined(__GNUC__)
        return static_cast<std::size_t>(__builtin_ctz(markers)) / 8;
#else
        const std::uint32_t lowest = (markers & (0u - markers)) >> 7;
        return (lowest * 0x00010203u) >> 24;
#endif
    }

    // The ']' that closes the array whose '[' is at open. Validation proved that it lies
    // before the NUL; the NUL stops the search all the same, for a cursor made by hand.
    static const char* MatchingArrayEnd(const char* open) noexcept {
        int depth = 0;
        const char* tag = open + 1;
        for (; *tag != '\0'; ++tag) {
            if (*tag == '[') {
                ++depth;
            } else if (*tag == ']') {
                if (depth == 0) {
                    break;
                }
                --depth;
            }
        }
        return tag;
    }

    // A cursor without arguments holds the tag '\0' like one past its last argument; only
    // the null position tells the two apart, and only the throwing path looks at it.
    void Expect(char tag) const {
        if (tag_ != tag) {
            RejectRead(tagPosition_);
        }
    }

    // The typed reads stay small enough to inline; the throwing lives out of line.
    [[noreturn]] static void RejectRead(const char* tagPosition);

    const char* tagPosition_ = nullptr;
    const char* argumentPosition_ = nullptr;
    // *tagPosition_, or '\0' without arguments: kept beside the position so that a read and
    // the step after it compare a register, however stores through a char pointer come
    // between them (see CommitArgument in osc/OscOutboundPacketStream.h). Valid because the
    // packet must not change while a cursor is used.
    char tag_ = '\0';
};

// Walks a message's arguments with a range-for, yielding a cursor at each. Only the tag
// positions are compared, since the end has no argument position of its own.
class ArgumentIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ArgumentCursor;
    using difference_type = std::ptrdiff_t;
    using pointer = const ArgumentCursor*;
    using reference = const ArgumentCursor&;

    ArgumentIterator() noexcept = default;
    explicit ArgumentIterator(const ArgumentCursor& cursor) noexcept : cursor_(cursor) {}

    reference operator*() const noexcept { return cursor_; }
    pointer operator->() const noexcept { return &cursor_; }
    ArgumentIterator& operator++() noexcept {
        cursor_.Advance();
        return *this;
    }
    ArgumentIterator operator++(int) noexcept {
        ArgumentIterator before = *this;
        cursor_.Advance();
        return before;
    }
    friend bool operator==(const ArgumentIterator& a, const ArgumentIterator& b) noexcept {
        return a.cursor_.TagPosition() == b.cursor_.TagPosition();
    }
    friend bool operator!=(const ArgumentIterator& a, const ArgumentIterator& b) noexcept {
        return !(a == b);
    }

private:
    ArgumentCursor cursor_;
};

class ArgumentRange {
public:
    // first: the cursor at the first argument; tagsEnd: the NUL that ends the tags (both
    // positions null for a message without arguments), or for an array's elements the
    // ']' that closes it. size() counts the tags in between, brackets included, as
    // InboundMessage::ArgumentCount() does.
    ArgumentRange(const ArgumentCursor& first, const char* tagsEnd) noexcept
        : first_(first), tagsEnd_(tagsEnd) {}

    ArgumentIterator begin() const noexcept { return ArgumentIterator(first_); }
    // At the NUL that ends the message's tags, or at the ']' of an array's range.
    ArgumentIterator end() const noexcept {
        return ArgumentIterator(ArgumentCursor(tagsEnd_, nullptr));
    }
    std::size_t size() const noexcept {
        return static_cast<std::size_t>(tagsEnd_ - first_.TagPosition());
    }
    bool empty() const noexcept { return tagsEnd_ == first_.TagPosition(); }

private:
    ArgumentCursor first_;
    const char* tagsEnd_;
};

inline ArgumentRange ArgumentCursor::GetArray() const {
    Expect('[');
    ArgumentCursor first = *this;
    first.Advance();
    return ArgumentRange(first, MatchingArrayEnd(tagPosition_));
}

}  // namespace osc
