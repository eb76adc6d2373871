#pragma once

#include <cstdint>

#include "osc/OscPacketValidation.h"

// Internal to the library; not installed.
namespace osc::detail {

// A byte-for-byte copy of a bundle that was validated whole, on its own or as an element of
// a validated packet: the scheduling listener's held bundles, viewed again when their time
// comes without being checked again.
struct ValidatedCopy {
    static ValidatedPacket OfBundle(const char* contents, std::int32_t size) noexcept {
        return ValidatedPacket(contents, size);
    }
};

}  // namespace osc::detail
