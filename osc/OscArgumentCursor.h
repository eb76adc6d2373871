#pragma once

#include <cstdint>

#include "osc/Export.h"
#include "osc/OscTypeTags.h"
#include "osc/OscWireFormat.h"

namespace osc {

// Points at one argument of a validated message: at its type-tag character and at its
// data. Stepping and reading check no bound, because the message view proved at
// construction that the data of every tag lies inside the message. Both positions are
// null for a message without arguments. Past the last argument the tag position rests on
// the NUL that ends the tags, and Advance() never moves it further.
class KORVANE_OSC_API ArgumentCursor {
public:
    ArgumentCursor() noexcept = default;
    ArgumentCursor(const char* tagPosition, const char* argumentPosition) noexcept
        : tagPosition_(tagPosition), argumentPosition_(argumentPosition) {}

    // Moves to the next argument; does nothing at the end or on an unknown tag. Inline and
    // one table look-up for the common fixed-size kinds.
    void Advance() noexcept {
        if (tagPosition_ == nullptr) {
            return;
        }
        const std::int8_t kind = TypeTagDataKind(*tagPosition_);
        if (kind >= 0) {
            argumentPosition_ += kind;
        } else if (kind == kPaddedStringTag) {
            argumentPosition_ = SkipPaddedString(argumentPosition_);
        } else if (kind == kBlobTag) {
            argumentPosition_ += 4 + RoundUpTo4(ReadBigEndian32(argumentPosition_));
        } else {
            // The NUL after the last tag, or a tag validation would have refused: stay, so
            // that the cursor never leaves the tags or the message.
            return;
        }
        ++tagPosition_;
    }

    // The current argument, which must have tag 'i' (GetInt32) or 'f' (GetFloat).
    // Throw MissingArgumentException ("missing argument") when the message has no
    // arguments and WrongArgumentTypeException ("wrong argument type") otherwise, also past
    // the last argument. The cursor does not move.
    std::int32_t GetInt32() const {
        if (tagPosition_ == nullptr || *tagPosition_ != 'i') {
            RejectRead(tagPosition_);
        }
        return BitsToInt32(ReadBigEndian32(argumentPosition_));
    }
    float GetFloat() const {
        if (tagPosition_ == nullptr || *tagPosition_ != 'f') {
            RejectRead(tagPosition_);
        }
        return BitsToFloat(ReadBigEndian32(argumentPosition_));
    }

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

    // The typed reads stay small enough to inline; the throwing lives out of line.
    [[noreturn]] static void RejectRead(const char* tagPosition);

    const char* tagPosition_ = nullptr;
    const char* argumentPosition_ = nullptr;
};

}  // namespace osc
