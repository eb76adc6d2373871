#pragma once

#include <cstdint>

#include "osc/Export.h"
#include "osc/OscInboundBundle.h"
#include "osc/OscInboundMessage.h"

namespace osc {

namespace detail {
struct ValidatedCopy;
}

// A packet that ValidatePacket has checked whole, every nested bundle and message included:
// the views made from it, and from the elements of its bundles at every level, check
// nothing again. Points into the buffer that was validated, which must stay alive and
// unchanged while the packet or any view made from it is used.
class ValidatedPacket {
public:
    const char* Contents() const noexcept { return contents_; }
    std::int32_t Size() const noexcept { return size_; }
    bool IsBundle() const noexcept { return isBundle_; }

    // The packet as a message; only when it is not a bundle.
    const InboundMessage& Message() const noexcept { return message_; }
    // The packet as a bundle, its elements known to be valid; only when it is one.
    const InboundBundle& Bundle() const noexcept { return bundle_; }

private:
    friend KORVANE_OSC_API ValidatedPacket ValidatePacket(const char* data, std::int32_t size);
    friend struct detail::ValidatedCopy;

    explicit ValidatedPacket(const InboundMessage& message, std::int32_t size) noexcept
        : contents_(message.AddressPattern()), size_(size), isBundle_(false), message_(message) {}
    // A bundle whose contents were validated whole, here or before they were copied.
    ValidatedPacket(const char* contents, std::int32_t size) noexcept
        : contents_(contents),
          size_(size),
          isBundle_(true),
          bundle_(contents, size, InboundBundle::Validated{}) {}

    const char* contents_;
    std::int32_t size_;
    bool isBundle_;
    union {
        InboundMessage message_;  // when !isBundle_
        InboundBundle bundle_;    // when isBundle_
    };
};

// Checks a whole packet at once, every nested bundle and message included, exactly as the
// inbound views check each when it is made, and delivers nothing. Throws what the views
// throw (MalformedBundleException, MalformedMessageException) for the first element, in
// packet order, that fails. The packet it returns gives the views over the packet and its
// elements without checking them again, so a walk over them cannot fail half way.
KORVANE_OSC_API ValidatedPacket ValidatePacket(const char* data, std::int32_t size);

}  // namespace osc
