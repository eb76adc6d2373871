#pragma once

#include <cstdint>

namespace osc {

// A view of one received datagram, or of one bundle element's contents. Checks nothing.
class InboundPacket {
public:
    InboundPacket(const char* contents, std::int32_t size) noexcept
        : contents_(contents), size_(size) {}

    const char* Contents() const noexcept { return contents_; }
    std::int32_t Size() const noexcept { return size_; }

    // Contents of more than 0 bytes whose first byte is '#' are a bundle; all others a
    // message. Bundle validation checks the rest of the marker.
    bool IsBundle() const noexcept { return size_ > 0 && contents_[0] == '#'; }

private:
    const char* contents_;  // not owned
    std::int32_t size_;
};

}  // namespace osc
