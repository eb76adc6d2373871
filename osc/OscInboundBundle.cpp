#include "osc/OscInboundBundle.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "osc/OscException.h"
#include "osc/OscWireFormat.h"

namespace osc {

namespace {

[[noreturn]] void Reject(const char* text) {
    throw MalformedBundleException(text);
}

constexpr char kBundleMarker[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};

}  // namespace

InboundBundle::InboundBundle(const char* contents, std::int32_t size)
    : timeTagPosition_(nullptr), end_(nullptr) {
    // Signed comparison: a negative size is refused here, before any read or pointer
    // arithmetic. Taken as unsigned it would pass and walk gigabytes past the buffer.
    if (size < 16) {
        Reject("packet too short for bundle");
    }
    if (size % 4 != 0) {
        Reject("bundle size must be multiple of four");
    }
    // Any differing byte gives the same text, so the eight are compared at once.
    if (std::memcmp(contents, kBundleMarker, sizeof kBundleMarker) != 0) {
        Reject("bad bundle address pattern");
    }
    timeTagPosition_ = contents + 8;
    end_ = contents + size;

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
