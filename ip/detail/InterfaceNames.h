#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::detail {

// Interface names as the system knows them, for the scope of IPv6 endpoints; each
// platform's own (ip/<platform>/HostLookup.cpp).
inline constexpr std::size_t kInterfaceNameCapacity = 16;  // Linux's IF_NAMESIZE

// The name of interface index, NUL-terminated, in name; false when the system knows no
// such interface or its name does not fit.
bool InterfaceName(std::uint32_t index, char (&name)[kInterfaceNameCapacity]) noexcept;

// The index of the interface called name, or 0.
std::uint32_t InterfaceIndex(const char* name) noexcept;

}  // namespace korvane::detail
