// Endpoints as text over arbitrary bytes. The first byte chooses:
//
//   even: the rest is text. Whatever EndpointFromText reads must be written back within
//         kEndpointTextCapacity and read again as the same endpoint, and writing that is a
//         fixed point; the same for AddressFromText's addresses.
//   odd:  the rest makes an endpoint: bit 1 of the first byte its family, then the IPv6
//         address's 16 bytes (or the IPv4 address's 4), 2 bytes of port (65535 stands for
//         kAnyPort) and 4 of scope. Its text must read back as the endpoint; for IPv6
//         addresses without 96 leading zero bits, the address's text must be what the C
//         library's inet_ntop writes, and inet_pton must read it as the same bytes.

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "ip/EndpointText.h"
#include "ip/IpEndpoint.h"

namespace {

void CheckWrittenAndReadBack(const IpEndpoint& endpoint) {
    char text[kEndpointTextCapacity];
    const std::size_t length = EndpointToText(endpoint, text, sizeof text);
    KORVANE_FUZZ_CHECK(length > 0 && length < sizeof text && text[length] == '\0');
    const auto back = EndpointFromText(std::string_view(text, length));
    KORVANE_FUZZ_CHECK(back.has_value());
    KORVANE_FUZZ_CHECK(*back == endpoint);
    char again[kEndpointTextCapacity];
    KORVANE_FUZZ_CHECK(EndpointToText(*back, again, sizeof again) == length);
    KORVANE_FUZZ_CHECK(std::memcmp(text, again, length) == 0);
}

std::uint32_t Big(const std::uint8_t* bytes, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

void FromBytes(const std::uint8_t* data, std::size_t size) {
    const bool ipv6 = (data[0] & 2) != 0;
    const std::size_t addressBytes = ipv6 ? 16 : 4;
    if (size < 1 + addressBytes + 6) {
        return;
    }
    const std::uint8_t* const address = data + 1;
    const std::uint32_t port = Big(address + addressBytes, 2);
    const std::int32_t endpointPort = port == 65535 ? kAnyPort : static_cast<std::int32_t>(port);
    if (!ipv6) {
        CheckWrittenAndReadBack(IpEndpoint(Big(address, 4), endpointPort));
        return;
    }
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), address, 16);
    // A scope of 0 is none; a scope that names no interface is written as its number.
    const std::uint32_t scope = Big(address + 18, 4);
    const IpEndpoint endpoint = IpEndpoint::Ipv6(bytes, endpointPort, scope);
    CheckWrittenAndReadBack(endpoint);

    static constexpr std::uint8_t kZeros[12] = {};
    if (std::memcmp(bytes.data(), kZeros, 12) == 0) {
        return;  // the C library writes these in the IPv4-compatible form ::a.b.c.d
    }
    const std::string text = EndpointToText(IpEndpoint::Ipv6(bytes, 1));
    const std::string written = text.substr(1, text.find(']') - 1);
    char expected[INET6_ADDRSTRLEN];
    KORVANE_FUZZ_CHECK(inet_ntop(AF_INET6, bytes.data(), expected, sizeof expected) != nullptr);
    KORVANE_FUZZ_CHECK(written == expected);
    std::uint8_t parsed[16];
    KORVANE_FUZZ_CHECK(inet_pton(AF_INET6, written.c_str(), parsed) == 1);
    KORVANE_FUZZ_CHECK(std::memcmp(parsed, bytes.data(), 16) == 0);
}

void FromText(std::string_view text) {
    if (const auto endpoint = EndpointFromText(text)) {
        CheckWrittenAndReadBack(*endpoint);
    }
    if (const auto address = AddressFromText(text)) {
        KORVANE_FUZZ_CHECK(address->port == kAnyPort);
        IpEndpoint withPort = *address;
        withPort.port = 9;
        CheckWrittenAndReadBack(withPort);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 256) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        FromText(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    } else {
        FromBytes(data, size);
    }
    return 0;
}
