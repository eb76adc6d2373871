#pragma once

// Command-line helpers shared by the guide's programs. They are not part of the library:
// each program's own file shows the library's calls.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "ip/HostLookup.h"
#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/TimerHandler.h"

namespace guide {

// Writes the usage line to standard error and ends the program with status 2.
[[noreturn]] inline void Usage(const char* usage) {
    std::fprintf(stderr, "usage: %s\n", usage);
    std::exit(2);
}

// "program: reason" on standard error (the transport's reasons end in a line feed already).
inline void PrintError(const char* program, const std::exception& error) {
    const char* text = error.what();
    const std::size_t length = std::strlen(text);
    std::fprintf(stderr, "%s: %s%s", program, text,
                 length > 0 && text[length - 1] == '\n' ? "" : "\n");
}

// A decimal number from low to high, else a usage error naming the argument.
inline long Number(const char* text, long low, long high, const char* name) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) {
        std::fprintf(stderr, "%s must be a number from %ld to %ld: %s\n", name, low, high, text);
        std::exit(2);
    }
    return value;
}

// A host name or dotted-decimal IPv4 address, in host byte order as IpEndpoint wants it;
// "any" names every interface (kAnyAddress), for a socket that listens.
inline std::uint32_t Address(const char* text) {
    if (std::strcmp(text, "any") == 0) {
        return kAnyAddress;
    }
    const std::uint32_t address = LookupHostAddress(text);
    if (address == 0) {
        std::fprintf(stderr, "not an IPv4 host: %s\n", text);
        std::exit(2);
    }
    return address;
}

// Dotted-decimal text of an address in host byte order.
struct AddressText {
    explicit AddressText(std::uint32_t address) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(address >> 24),
                      static_cast<unsigned>((address >> 16) & 0xFF),
                      static_cast<unsigned>((address >> 8) & 0xFF),
                      static_cast<unsigned>(address & 0xFF));
    }
    char text[16];
};

// The time-out of a receiving program: attached as a periodic timer, it stops the loop the
// first time it fires.
class StopLoop : public TimerHandler {
public:
    explicit StopLoop(ReceiveMultiplexer& loop) : loop_(loop) {}
    void OnTimer() override {
        fired_ = true;
        loop_.Stop();
    }
    bool Fired() const { return fired_; }

private:
    ReceiveMultiplexer& loop_;
    bool fired_ = false;
};

}  // namespace guide
