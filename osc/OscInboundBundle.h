#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "osc/Export.h"
#include "osc/OscInboundPacket.h"
#include "osc/OscWireFormat.h"

// The build of the codec for the test that counts validations defines
// KORVANE_OSC_VALIDATION_SEAM; in every other build the notes below are nothing.
#ifdef KORVANE_OSC_VALIDATION_SEAM
#include "osc/detail/ValidationSeam.h"  // not installed
#else
#define KORVANE_OSC_NOTE_VALIDATION(what) static_cast<void>(0)
#endif

namespace osc {

class ValidatedPacket;

// One element of a validated bundle: the position of its 4-byte size field. Nothing here
// checks a bound: an element is meant to come from InboundBundle::ElementsBegin() and
// Next(), for which the bundle's validation has proved that the size is a multiple of 4
// and that the contents lie inside the bundle.
class InboundBundleElement {
public:
    explicit InboundBundleElement(const char* sizePosition) noexcept
        : sizePosition_(sizePosition), contentsValidated_(false) {}

    std::int32_t Size() const noexcept { return BitsToInt32(ReadBigEndian32(sizePosition_)); }
    const char* Contents() const noexcept { return sizePosition_ + 4; }
    bool IsBundle() const noexcept { return Size() > 0 && Contents()[0] == '#'; }
    InboundBundleElement Next() const noexcept {
        return InboundBundleElement(Contents() + Size(), contentsValidated_);
    }

    // Where the element's size field lies; the walk over a bundle ends when this equals
    // InboundBundle::ElementsEnd().
    const char* Position() const noexcept { return sizePosition_; }

    // Whether the contents were validated with the whole packet (ValidatePacket), so that a
    // view made over them checks nothing again; false for the elements of a bundle whose
    // view checked its framing only.
    bool ContentsValidated() const noexcept { return contentsValidated_; }

private:
    friend class InboundBundle;

    InboundBundleElement(const char* sizePosition, bool contentsValidated) noexcept
        : sizePosition_(sizePosition), contentsValidated_(contentsValidated) {}

    const char* sizePosition_;
    bool contentsValidated_;
};

// A validated view of a bundle. The constructor checks the header and the framing of every
// top-level element and throws MalformedBundleException on the first failed check; the
// elements' contents are checked only when a view is made over them. A bundle that comes
// from a ValidatedPacket (osc/OscPacketValidation.h), or from an element of one, was checked
// whole, nested elements included: its view and those over its elements check nothing
// again. Points into the caller's buffer, which must stay alive and unchanged while the
// view is used.
class KORVANE_OSC_API InboundBundle {
public:
    InboundBundle(const char* contents, std::int32_t size);
    explicit InboundBundle(const InboundPacket& packet)
        : InboundBundle(packet.Contents(), packet.Size()) {}
    explicit InboundBundle(const InboundBundleElement& element)
        : InboundBundle(element.ContentsValidated()
                            ? InboundBundle(element.Contents(), element.Size(), Validated{})
                            : InboundBundle(element.Contents(), element.Size())) {}

    // The bundle's time tag (osc/OscTimeTag.h converts it to a time point), and where its
    // 8 bytes lie.
    TimeTag GetTimeTag() const noexcept { return ReadBigEndian64(timeTagPosition_); }
    const char* TimeTagPosition() const noexcept { return timeTagPosition_; }

    InboundBundleElement ElementsBegin() const noexcept {
        return InboundBundleElement(timeTagPosition_ + 8, contentsValidated_);
    }
    const char* ElementsEnd() const noexcept { return end_; }

private:
    friend class ValidatedPacket;

    // A bundle validated whole before: nothing is checked.
    struct Validated {};
    InboundBundle(const char* contents, std::int32_t size, Validated) noexcept
        : timeTagPosition_(contents + 8), end_(contents + size), contentsValidated_(true) {}

    // Thrown out of line, so that the inlined validation stays small.
    [[noreturn]] static void Reject(const char* text);
    static const char* CheckedTimeTagPosition(const char* contents, std::int32_t size);

    const char* timeTagPosition_;
    const char* end_;
    bool contentsValidated_;  // the elements' contents too, nested ones included
};

// Validation is inline: it runs for every bundle received, and inlined into its callers it
// costs less than behind a call.
// The header's checks run in the first member's initialiser, so that the members are
// written once, with their values, and the end is formed only from a size proved sound.
inline const char* InboundBundle::CheckedTimeTagPosition(const char* contents, std::int32_t size) {
    KORVANE_OSC_NOTE_VALIDATION(bundles);
    // Signed comparison: a negative size is refused here, before any read or pointer
    // arithmetic. Taken as unsigned it would pass and walk gigabytes past the buffer.
    if (size < 16) {
        Reject("packet too short for bundle");
    }
    if (size % 4 != 0) {
        Reject("bundle size must be multiple of four");
    }
    // Any differing byte gives the same text, so the eight are compared at once.
    static constexpr char kBundleMarker[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};
    if (std::memcmp(contents, kBundleMarker, sizeof kBundleMarker) != 0) {
        Reject("bad bundle address pattern");
    }
    return contents + 8;
}

inline InboundBundle::InboundBundle(const char* contents, std::int32_t size)
    : timeTagPosition_(CheckedTimeTagPosition(contents, size)),
      end_(contents + size),
      contentsValidated_(false) {
    // Only the size fields of the top-level elements are read; contents are checked when a
    // view is made over them. end_ - p stays a non-negative multiple of 4 (the bundle size
    // and every element size are), so while p is before end_ a whole size field lies
    // before it, and every step moves p forward by at least 4.
    const char* p = contents + 16;
    while (p < end_) {
        const std::uint32_t elementSize = ReadBigEndian32(p);
        if (elementSize % 4 != 0) {
            Reject("bundle element size must be multiple of four");
        }
        // A count compared with a count: no size, however large, can wrap p.
        if (elementSize > static_cast<std::uint32_t>(end_ - p - 4)) {
            Reject("packet too short for bundle element");
        }
        p += 4 + static_cast<std::ptrdiff_t>(elementSize);
    }
}

}  // namespace osc
