#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "osc/Export.h"
#include "osc/OscArgumentCursor.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscInboundPacket.h"
#include "osc/OscTypeTags.h"
#include "osc/OscWireFormat.h"
#include "osc/detail/TypeTags.h"

namespace osc {

// A validated view of one message. The constructor runs every check, in a fixed order,
// and throws MalformedMessageException with the text of the first that fails; there is no
// view in an unvalidated state. After that no read needs a bound of its own. A view over
// an element whose contents were validated with the whole packet
// (InboundBundleElement::ContentsValidated) checks nothing again. Points into the caller's
// buffer, which must stay alive and unchanged while the view or any cursor made from it is
// used.
class KORVANE_OSC_API InboundMessage {
public:
    InboundMessage(const char* contents, std::int32_t size);
    explicit InboundMessage(const InboundPacket& packet)
        : InboundMessage(packet.Contents(), packet.Size()) {}
    explicit InboundMessage(const InboundBundleElement& element)
        : InboundMessage(element.ContentsValidated()
                             ? InboundMessage(element.Contents(), element.Size(), Validated{})
                             : InboundMessage(element.Contents(), element.Size(), Framed{})) {}

    // The address pattern, NUL-terminated: the first byte of the message.
    const char* AddressPattern() const noexcept { return addressPattern_; }

    ArgumentCursor ArgumentsBegin() const noexcept {
        return ArgumentCursor(typeTagsBegin_, argumentsBegin_);
    }

    // for (const ArgumentCursor& argument : message.Arguments()) ...
    ArgumentRange Arguments() const noexcept {
        return ArgumentRange(ArgumentsBegin(), typeTagsEnd_);
    }

    // The type tags without the ',', brackets included ("i[ff]"); empty for a message
    // without arguments. A view into the message.
    std::string_view TypeTags() const noexcept {
        return typeTagsBegin_ == nullptr
                   ? std::string_view()
                   : std::string_view(typeTagsBegin_,
                                      static_cast<std::size_t>(typeTagsEnd_ - typeTagsBegin_));
    }

    // The number of type tags, each '[' and ']' counting as one: the number of cursors a
    // range-for over Arguments() yields, and the length of the tag string without its
    // ','. ",i[ff]" has 5. A message without arrays has one per argument.
    std::int32_t ArgumentCount() const noexcept {
        return static_cast<std::int32_t>(typeTagsEnd_ - typeTagsBegin_);
    }

private:
    friend class ValidatedPacket;
    friend class OscPacketListener;

    // A message validated before: its positions are found again, and nothing is checked.
    struct Validated {};
    InboundMessage(const char* contents, std::int32_t size, Validated) noexcept;

    // An element of a bundle whose framing was checked, so that its size is known to be a
    // multiple of 4: everything else is checked.
    struct Framed {};
    InboundMessage(const char* contents, std::int32_t size, Framed);

    // The checks after the size's, for a size known to be a positive multiple of 4.
    void CheckFromAddress(const char* end);

    // FindPaddedStringEnd (osc/OscWireFormat.h) for a start from which a positive multiple
    // of 4 bytes remain, as from every position the validation looks at: the first group
    // is read without a bound check.
    static const char* PaddedStringEndInGroups(const char* start, const char* end) noexcept;

    // Thrown out of line, so that the inlined validation stays small.
    [[noreturn]] static void Reject(const char* text);

    // The walk over the tags, in two versions: without arrays (inline, for every message)
    // and with them, which the first goes on in at a message's first '['. So a message
    // without arrays keeps no count of open arrays.
    template <bool kWithArrays>
    static const char* CheckArguments(const char* tag, const char* a, const char* end);
    static const char* CheckArgumentsWithArrays(const char* tag, const char* a, const char* end);

    void SetNoArguments() noexcept {
        typeTagsBegin_ = nullptr;
        typeTagsEnd_ = nullptr;
        argumentsBegin_ = nullptr;
    }

    // Either all three positions are null (no arguments) or all are set, typeTagsBegin_
    // before typeTagsEnd_, the data of every tag lies inside the message in tag order
    // from argumentsBegin_, and the brackets between the two match, at most
    // kMaxArrayDepth deep.
    const char* addressPattern_;
    const char* typeTagsBegin_;   // first tag, just after the ','
    const char* typeTagsEnd_;     // the NUL that ends the tags
    const char* argumentsBegin_;  // first byte after the padded type-tag string
};

// The message's first argument, which must be an int32; throws what GetInt32 throws.
KORVANE_OSC_API std::int32_t FirstArgumentAsInt32(const InboundMessage& message);

// Validation is inline: it runs for every message received, and inlined into its callers it
// costs less than behind a call.
inline InboundMessage::InboundMessage(const char* contents, std::int32_t size)
    : addressPattern_(contents) {
    KORVANE_OSC_NOTE_VALIDATION(messages);
    // A negative size is refused like an empty one, before it takes part in any pointer
    // arithmetic or read.
    if (size <= 0) {
        Reject("zero length messages not permitted");
    }
    if (size % 4 != 0) {
        Reject("message size must be multiple of four");
    }
    CheckFromAddress(contents + size);
}

inline InboundMessage::InboundMessage(const char* contents, std::int32_t size, Framed)
    : addressPattern_(contents) {
    KORVANE_OSC_NOTE_VALIDATION(messages);
    if (size <= 0) {
        Reject("zero length messages not permitted");
    }
    CheckFromAddress(contents + size);
}

inline const char* InboundMessage::PaddedStringEndInGroups(const char* start,
                                                           const char* end) noexcept {
    if (start[0] == '\0' || start[3] == '\0') {
        return start + 4;
    }
    // Past the first group, four groups a step while four lie before end, then one.
    const std::ptrdiff_t length = end - start;
    std::ptrdiff_t last = 7;
    for (; last + 12 < length; last += 16) {
        if (start[last] == '\0') {
            return start + last + 1;
        }
        if (start[last + 4] == '\0') {
            return start + last + 5;
        }
        if (start[last + 8] == '\0') {
            return start + last + 9;
        }
        if (start[last + 12] == '\0') {
            return start + last + 13;
        }
    }
    for (; last < length; last += 4) {
        if (start[last] == '\0') {
            return start + last + 1;
        }
    }
    return nullptr;
}

inline void InboundMessage::CheckFromAddress(const char* end) {
    const char* const typeTags = PaddedStringEndInGroups(addressPattern_, end);
    if (typeTags == nullptr) {
        Reject("unterminated address pattern");
    }
    if (typeTags == end) {
        SetNoArguments();  // no type-tag string
        return;
    }
    // From here a positive multiple of 4 bytes remains, so the byte after the ',' is
    // inside the message.
    if (typeTags[0] != ',') {
        Reject("type tags not present");
    }
    if (typeTags[1] == '\0') {
        SetNoArguments();  // the comma alone
        return;
    }
    const char* const arguments = PaddedStringEndInGroups(typeTags, end);
    if (arguments == nullptr) {
        Reject("type tags were not terminated before end of message");
    }
    typeTagsEnd_ = CheckArguments<false>(typeTags + 1, arguments, end);
    typeTagsBegin_ = typeTags + 1;
    argumentsBegin_ = arguments;
}

// The positions that validation finds, on a message it has accepted: the padded strings
// end inside the message, and the tags run to a NUL inside theirs.
inline InboundMessage::InboundMessage(const char* contents, std::int32_t size, Validated) noexcept
    : addressPattern_(contents) {
    const char* const end = contents + size;
    const char* const typeTags = FindPaddedStringEnd(contents, end);
    if (typeTags == end || typeTags[1] == '\0') {
        SetNoArguments();
        return;
    }
    typeTagsBegin_ = typeTags + 1;
    typeTagsEnd_ = typeTagsBegin_ + std::strlen(typeTagsBegin_);
    argumentsBegin_ = FindPaddedStringEnd(typeTags, end);
}

// Walks the tags from tag up to their NUL and proves that the data of each lies inside
// [a, end), in tag order; returns the position of the NUL. The caller has found a NUL that
// ends the tag string before the arguments, so the walk stops in time. Every position a
// takes stays a multiple of 4 from the message start, and so does end - a: each check
// compares a count with the bytes remaining and never forms a position past end.
//
// The sizes of a run of fixed-size tags are summed and compared with the bytes remaining
// once, after the run. Inside a run the only check that can fail is the one for running
// past the end, and it fails for some tag of the run exactly when it fails for the sum
// (the sizes are never negative), so the first failing check, and its text, are those of
// a walk that checks tag by tag. The walk's table gives NUL, the brackets and every
// character outside the accepted set steps of their own, each of which ends a run.
//
// Brackets are checked where they stand: a ']' with no array open, and a '[' that opens
// more than kMaxArrayDepth, fail there; an array still open at the NUL fails there.
// Without arrays the first '[' hands the rest of the walk, from that '[' on, to the
// version with arrays; a ']' before any '[' fails at once.
template <bool kWithArrays>
inline const char* InboundMessage::CheckArguments(const char* tag, const char* a, const char* end) {
    [[maybe_unused]] int depth = 0;  // arrays open
    for (;; ++tag) {
        // The run of fixed-size tags from tag on, summed through the steps of the walk's
        // table until the sum turns negative, at the first tag of another kind.
        std::int64_t sum = detail::TagWalkStep(*tag);
        while (sum >= 0) {
            sum += detail::TagWalkStep(*++tag);
        }
        const std::int64_t step = detail::TagWalkStep(*tag);
        const std::int64_t fixedSize = sum - step;
        if (fixedSize > end - a) {
            Reject("arguments exceed message size");
        }
        a += fixedSize;
        // The usual end of the walk first: the tags' NUL after a run.
        const std::uint8_t code = detail::TagWalkCode(step);
        if (code == detail::kTagsEndCode) {
            if constexpr (kWithArrays) {
                if (depth != 0) {
                    Reject("array not closed before end of type tags");
                }
            }
            return tag;
        }
        const std::ptrdiff_t remaining = end - a;
        if (code == detail::kStringCode) {
            if (remaining == 0) {
                Reject("arguments exceed message size");
            }
            a = PaddedStringEndInGroups(a, end);
            if (a == nullptr) {
                Reject("unterminated string argument");
            }
        } else if (code == detail::kBlobCode) {
            if (remaining < 4) {
                Reject("arguments exceed message size");
            }
            // Compared with the bytes after the count, never added to a: a count near 2^32
            // must not wrap the position. The bytes remaining are a multiple of 4, so a
            // count that fits fits with its padding too.
            const std::uint32_t count = ReadBigEndian32(a);
            if (count > static_cast<std::uint32_t>(remaining - 4)) {
                Reject("arguments exceed message size");
            }
            a += 4 + static_cast<std::ptrdiff_t>(RoundUpTo4(count));
        } else if (code == detail::kArrayOpenCode) {
            if constexpr (kWithArrays) {
                if (++depth > kMaxArrayDepth) {
                    Reject("arrays nested too deep");
                }
            } else {
                return CheckArgumentsWithArrays(tag, a, end);
            }
        } else if (code == detail::kArrayCloseCode) {
            if constexpr (kWithArrays) {
                if (depth == 0) {
                    Reject("array closed without being opened");
                }
                --depth;
            } else {
                Reject("array closed without being opened");
            }
        } else {
            Reject("unknown type tag");
        }
    }
}

}  // namespace osc
