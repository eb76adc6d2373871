#pragma once

#include <cstdint>

// The seam of the test that counts validations: in the build of the codec made for it, with
// KORVANE_OSC_VALIDATION_SEAM defined, every check of a message and of a bundle's framing
// is counted here. Only that test's build sees this; not installed.
namespace osc::detail {

struct ValidationCounts {
    std::uint64_t messages = 0;  // messages checked
    std::uint64_t bundles = 0;   // bundles whose framing was checked
};

inline ValidationCounts validationCounts;

}  // namespace osc::detail

#define KORVANE_OSC_NOTE_VALIDATION(what) static_cast<void>(++::osc::detail::validationCounts.what)
