#pragma once

#include <cstdint>

#include "osc/OscInboundPacket.h"
#include "osc/OscWireFormat.h"

namespace osc {

// One element of a validated bundle: the position of its 4-byte size field. Only
// InboundBundle hands these out, and its validation has proved that the size is a multiple
// of 4 and that the contents lie inside the bundle, so nothing here checks a bound.
class InboundBundleElement {
public:
    explicit InboundBundleElement(const char* sizePosition) noexcept
        : sizePosition_(sizePosition) {}

    std::int32_t Size() const noexcept { return BitsToInt32(ReadBigEndian32(sizePosition_)); }
    const char* Contents() const noexcept { return sizePosition_ + 4; }
    bool IsBundle() const noexcept { return Size() > 0 && Contents()[0] == '#'; }
    InboundBundleElement Next() const noexcept { return InboundBundleElement(Contents() + Size()); }

    // Where the element's size field lies; the walk over a bundle ends when this equals
    // InboundBundle::ElementsEnd().
    const char* Position() const noexcept { return sizePosition_; }

private:
    const char* sizePosition_;
};

// A validated view of a bundle. The constructor checks the header and the framing of every
// top-level element and throws MalformedBundleException on the first failed check; the
// elements' contents are checked only when a view is made over them. Points into the
// caller's buffer, which must stay alive and unchanged while the view is used.
class InboundBundle {
public:
    InboundBundle(const char* contents, std::int32_t size);
    explicit InboundBundle(const InboundPacket& packet)
        : InboundBundle(packet.Contents(), packet.Size()) {}
    explicit InboundBundle(const InboundBundleElement& element)
        : InboundBundle(element.Contents(), element.Size()) {}

    // The 8 bytes of the time tag. The receiving side does not act on it.
    const char* TimeTagPosition() const noexcept { return timeTagPosition_; }

    InboundBundleElement ElementsBegin() const noexcept {
        return InboundBundleElement(timeTagPosition_ + 8);
    }
    const char* ElementsEnd() const noexcept { return end_; }

private:
    const char* timeTagPosition_;
    const char* end_;
};

}  // namespace osc
