#pragma once

// OSC bytes for tests, benchmarks and fuzz checks, written from the wire rules and
// independent of the codec under test. Two forms that mix freely, both giving std::string:
//
//   OscBytes("'/' 000000 ',if' 00 00000004 3F000000")   hex pairs and quoted text
//   Message("/", "if", Int32(4) + Float32(0.5f))         the same message, composed

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace korvane_test {

// Hex pairs, with text in single quotes copied as it stands; spaces and line ends are
// ignored. A malformed notation is a broken test table and aborts.
inline std::string OscBytes(const char* notation) {
    std::string bytes;
    for (const char* p = notation; *p != '\0';) {
        if (*p == ' ' || *p == '\n') {
            ++p;
        } else if (*p == '\'') {
            const char* close = std::strchr(p + 1, '\'');
            if (close == nullptr) {
                std::abort();
            }
            bytes.append(p + 1, close);
            p = close + 1;
        } else {
            if (!std::isxdigit(static_cast<unsigned char>(p[0])) ||
                !std::isxdigit(static_cast<unsigned char>(p[1]))) {
                std::abort();
            }
            const char pair[3] = {p[0], p[1], '\0'};
            bytes.push_back(static_cast<char>(std::strtoul(pair, nullptr, 16)));
            p += 2;
        }
    }
    return bytes;
}

inline std::string BigEndian32(std::uint32_t bits) {
    return std::string{static_cast<char>(bits >> 24), static_cast<char>(bits >> 16),
                       static_cast<char>(bits >> 8), static_cast<char>(bits)};
}

inline std::string BigEndian64(std::uint64_t bits) {
    return BigEndian32(static_cast<std::uint32_t>(bits >> 32)) +
           BigEndian32(static_cast<std::uint32_t>(bits));
}

inline std::string Int32(std::int32_t value) {
    return BigEndian32(static_cast<std::uint32_t>(value));
}

inline std::string Float32(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return BigEndian32(bits);
}

// The text, its terminating NUL and up to three more, to a multiple of four bytes.
inline std::string OscString(std::string text) {
    text.push_back('\0');
    while (text.size() % 4 != 0) {
        text.push_back('\0');
    }
    return text;
}

// tags without the leading ','; arguments already encoded.
inline std::string Message(const std::string& address, const std::string& tags,
                           const std::string& arguments = "") {
    return OscString(address) + OscString("," + tags) + arguments;
}

// Each element preceded by its size; the time tag 1 means "immediately".
inline std::string Bundle(const std::vector<std::string>& elements, std::uint64_t timeTag = 1) {
    std::string bundle = OscString("#bundle") + BigEndian64(timeTag);
    for (const std::string& element : elements) {
        bundle += Int32(static_cast<std::int32_t>(element.size())) + element;
    }
    return bundle;
}

// The sender's datagram: an immediate bundle holding the message "/" with the id and the
// float 0.5, 36 bytes. With the example map (4,/lpf/1/cutoff) the id is 4.
inline constexpr std::int32_t kSenderId = 4;
inline constexpr std::size_t kSenderPacketSize = 36;

inline std::string SenderPacket(std::int32_t id = kSenderId) {
    return OscBytes("'#bundle' 00 00000000 00000001  00000010 '/' 000000 ',if' 00") + Int32(id) +
           OscBytes("3F000000");
}

// What the sender sends when the map gives it no id: the float alone, 32 bytes.
inline std::string SenderPacketWithoutId() {
    return OscBytes("'#bundle' 00 00000000 00000001  0000000C '/' 000000 ',f' 0000 3F000000");
}

}  // namespace korvane_test
