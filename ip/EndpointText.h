#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ip/Export.h"
#include "ip/IpEndpoint.h"

// Endpoints as text and back, in both families:
//   127.0.0.1:8000            IPv4, dotted decimal
//   [::1]:9000                IPv6 in brackets, written in its shortest form (RFC 5952)
//   [fe80::1%eth0]:9000       with its scope: an interface name, or its index as a number
//   *:8000  [::]:*            kAnyAddress is '*', kAnyPort is '*'
// A port is 0 to 65535. An IPv6 address that holds a mapped IPv4 one is written as
// ::ffff:127.0.0.1 and read back as an IPv6 endpoint. 255.255.255.255 is not read (it is
// kAnyAddress's value, which an IpEndpoint cannot tell from the wildcard).

// The longest text an endpoint has, with its terminating NUL.
inline constexpr std::size_t kEndpointTextCapacity = 72;

// Writes endpoint's text and a NUL into buffer and returns the text's length, or returns 0
// and writes nothing when capacity is too small (kEndpointTextCapacity always suffices). A
// scope id is written as its interface's name when the system knows it, else as a number.
KORVANE_IP_API std::size_t EndpointToText(const IpEndpoint& endpoint, char* buffer,
                                          std::size_t capacity) noexcept;
KORVANE_IP_API std::string EndpointToText(const IpEndpoint& endpoint);

// The endpoint that text names, or std::nullopt when it is not one of the forms above
// (text around it, a missing port, an address or port out of range, a scope on an IPv4
// address, an interface name the system does not know).
KORVANE_IP_API std::optional<IpEndpoint> EndpointFromText(std::string_view text);

// An IPv4 or IPv6 address alone, without brackets or port ("127.0.0.1", "::1",
// "fe80::1%eth0"), as an endpoint with port kAnyPort; std::nullopt when it is none.
KORVANE_IP_API std::optional<IpEndpoint> AddressFromText(std::string_view text);

// The index of the network interface named name ("lo", "eth0"), or 0 when the system knows
// none of that name.
KORVANE_IP_API std::uint32_t LookupInterfaceIndex(const char* name) noexcept;
