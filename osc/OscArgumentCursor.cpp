#include "osc/OscArgumentCursor.h"

#include "osc/OscException.h"
#include "osc/OscWireFormat.h"

namespace osc {

namespace {

// The end of a padded string that validation has proved to be terminated inside the
// message, so no end bound is needed: the rule of FindPaddedStringEnd without one.
const char* SkipPaddedString(const char* start) noexcept {
    if (start[0] == '\0') {
        return start + 4;
    }
    const char* last = start + 3;
    while (*last != '\0') {
        last += 4;
    }
    return last + 1;
}

}  // namespace

void ArgumentCursor::Advance() noexcept {
    if (tagPosition_ == nullptr) {
        return;
    }
    switch (*tagPosition_) {
        case 'T':
        case 'F':
        case 'N':
        case 'I':
            break;
        case 'i':
        case 'f':
        case 'c':
        case 'r':
        case 'm':
            argumentPosition_ += 4;
            break;
        case 'h':
        case 'd':
        case 't':
            argumentPosition_ += 8;
            break;
        case 's':
        case 'S':
            argumentPosition_ = SkipPaddedString(argumentPosition_);
            break;
        case 'b':
            argumentPosition_ += 4 + RoundUpTo4(ReadBigEndian32(argumentPosition_));
            break;
        default:
            // The NUL after the last tag, or a tag validation would have refused: stay, so
            // that the cursor never leaves the tags or the message.
            return;
    }
    ++tagPosition_;
}

void ArgumentCursor::RejectRead(const char* tagPosition) {
    if (tagPosition == nullptr) {
        throw MissingArgumentException("missing argument");
    }
    throw WrongArgumentTypeException("wrong argument type");
}

}  // namespace osc
