#include "osc/OscArgumentCursor.h"

#include "osc/OscException.h"

namespace osc {

void ArgumentCursor::RejectRead(const char* tagPosition) {
    if (tagPosition == nullptr) {
        throw MissingArgumentException("missing argument");
    }
    // A read past the last argument lands here too, its position being non-null.
    throw WrongArgumentTypeException("wrong argument type");
}

void ArgumentCursor::Skip() noexcept {
    if (tag_ != '[') {
        Advance();
        return;
    }
    // Steps through the array's elements, since each one's data has to be passed; the
    // depth returns to 0 just after the matching ']'. A step that does not move (the NUL,
    // an unknown tag: only a cursor made by hand over tags validation would refuse) ends it.
    int depth = 0;
    do {
        if (tag_ == '[') {
            ++depth;
        } else if (tag_ == ']') {
            --depth;
        }
        const char* const before = tagPosition_;
        Advance();
        if (tagPosition_ == before) {
            return;
        }
    } while (depth > 0);
}

}  // namespace osc
