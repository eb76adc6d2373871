#pragma once

#include <cstdint>

#include "osc/OscWireFormat.h"

namespace osc {

// Points at one argument of a validated message: at its type-tag character and at its
// data. Stepping and reading check no bound, because the message view proved at
// construction that the data of every tag lies inside the message. Both positions are
// null for a message without arguments. Past the last argument the tag position rests on
// the NUL that ends the tags, and Advance() never moves it further.
class ArgumentCursor {
public:
    ArgumentCursor() noexcept = default;
    ArgumentCursor(const char* tagPosition, const char* argumentPosition) noexcept
        : tagPosition_(tagPosition), argumentPosition_(argumentPosition) {}

    // Moves to the next argument; does nothing at the end or on an unknown tag.
    void Advance() noexcept;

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
    // The typed reads stay small enough to inline; the throwing lives out of line.
    [[noreturn]] static void RejectRead(const char* tagPosition);

    const char* tagPosition_ = nullptr;
    const char* argumentPosition_ = nullptr;
};

}  // namespace osc
