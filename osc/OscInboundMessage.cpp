#include "osc/OscInboundMessage.h"

#include <cstddef>
#include <cstdint>

#include "osc/OscException.h"
#include "osc/OscWireFormat.h"

namespace osc {

namespace {

constexpr const char* kArgumentsExceedMessageSize = "arguments exceed message size";

[[noreturn]] void Reject(const char* text) {
    throw MalformedMessageException(text);
}

// What the data of each type-tag character looks like: a fixed number of bytes (0, 4 or
// 8), or one of the kinds below. One table look-up per tag keeps the walk short.
constexpr std::int8_t kPaddedString = -1;
constexpr std::int8_t kBlob = -2;
constexpr std::int8_t kUnknownTag = -3;

struct TagDataTable {
    std::int8_t kinds[256];
};

constexpr TagDataTable MakeTagDataTable() noexcept {
    TagDataTable table{};
    for (std::int8_t& kind : table.kinds) {
        kind = kUnknownTag;
    }
    const auto set = [&table](const char* tags, std::int8_t kind) {
        for (const char* tag = tags; *tag != '\0'; ++tag) {
            table.kinds[static_cast<unsigned char>(*tag)] = kind;
        }
    };
    set("TFNI", 0);
    set("ifcrm", 4);
    set("hdt", 8);
    set("sS", kPaddedString);
    set("b", kBlob);
    return table;
}

constexpr TagDataTable kTagData = MakeTagDataTable();

// Walks the tags from tags up to their NUL and proves that the data of each lies inside
// [arguments, end), in tag order. Returns the position of the NUL. The caller has found a
// NUL that ends the tag string before arguments, so the walk stops in time. Every position
// a takes stays a multiple of 4 from the message start, and so does end - a: each check
// compares a count with the bytes remaining and never forms a position past end.
const char* CheckArguments(const char* tags, const char* arguments, const char* end) {
    const char* tag = tags;
    const char* a = arguments;
    for (; *tag != '\0'; ++tag) {
        const std::ptrdiff_t remaining = end - a;
        const std::int8_t kind = kTagData.kinds[static_cast<unsigned char>(*tag)];
        if (kind >= 0) {
            if (remaining < kind) {
                Reject(kArgumentsExceedMessageSize);
            }
            a += kind;
        } else if (kind == kPaddedString) {
            if (remaining == 0) {
                Reject(kArgumentsExceedMessageSize);
            }
            a = FindPaddedStringEnd(a, end);
            if (a == nullptr) {
                Reject("unterminated string argument");
            }
        } else if (kind == kBlob) {
            if (remaining < 4) {
                Reject(kArgumentsExceedMessageSize);
            }
            // Compared with the bytes after the count, never added to a: a count near 2^32
            // must not wrap the position. The bytes remaining are a multiple of 4, so a
            // count that fits fits with its padding too.
            const std::uint32_t count = ReadBigEndian32(a);
            if (count > static_cast<std::uint32_t>(remaining - 4)) {
                Reject(kArgumentsExceedMessageSize);
            }
            a += 4 + static_cast<std::ptrdiff_t>(RoundUpTo4(count));
        } else {
            Reject("unknown type tag");
        }
    }
    return tag;
}

}  // namespace

InboundMessage::InboundMessage(const char* contents, std::int32_t size)
    : addressPattern_(contents),
      typeTagsBegin_(nullptr),
      typeTagsEnd_(nullptr),
      argumentsBegin_(nullptr) {
    // A negative size is refused like an empty one, before it takes part in any pointer
    // arithmetic or read.
    if (size <= 0) {
        Reject("zero length messages not permitted");
    }
    if (size % 4 != 0) {
        Reject("message size must be multiple of four");
    }
    const char* const end = contents + size;

    const char* const typeTags = FindPaddedStringEnd(contents, end);
    if (typeTags == nullptr) {
        Reject("unterminated address pattern");
    }
    if (typeTags == end) {
        return;  // no type-tag string: no arguments
    }
    // From here at least 4 bytes remain, so the byte after the ',' is inside the message.
    if (typeTags[0] != ',') {
        Reject("type tags not present");
    }
    if (typeTags[1] == '\0') {
        return;  // the comma alone: no arguments
    }
    const char* const arguments = FindPaddedStringEnd(typeTags, end);
    if (arguments == nullptr) {
        Reject("type tags were not terminated before end of message");
    }
    typeTagsEnd_ = CheckArguments(typeTags + 1, arguments, end);
    typeTagsBegin_ = typeTags + 1;
    argumentsBegin_ = arguments;
}

std::int32_t FirstArgumentAsInt32(const InboundMessage& message) {
    return message.ArgumentsBegin().GetInt32();
}

}  // namespace osc
