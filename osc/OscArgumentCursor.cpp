/*
 * Throws the exception for a refused argument read, chosen by the tag position alone.
 */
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

}  // namespace osc
