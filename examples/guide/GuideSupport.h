#pragma once

// Command-line helpers shared by the guide's programs. They are not part of the library:
// each program's own file shows the library's calls.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "ip/HostLookup.h"
#include "ip/IpEndpoint.h"
#include "ip/ReceiveMultiplexer.h"
#include "ip/Scheduler.h"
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

// One-shot timers for osc::SchedulingListener, run from a periodic timer of the loop that
// looks every millisecond for timers that are due. A stand-in while the receive loop does not
// offer one-shot timers itself: it fires a timer up to a millisecond late, never early.
class PollingScheduler : public Scheduler, private TimerHandler {
public:
    explicit PollingScheduler(ReceiveMultiplexer& loop) {
        loop.AttachPeriodicTimerListener(1, this);
    }

    std::int64_t Now() const noexcept override {
        using namespace std::chrono;
        return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    }

    TimerId ScheduleAt(std::int64_t timeUs, TimerHandler* handler) override {
        for (Timer& timer : timers_) {
            if (timer.id == kNoTimer) {
                timer = Timer{nextId_++, timeUs, handler};
                return timer.id;
            }
        }
        throw std::length_error("too many timers");
    }

    void Cancel(TimerId id) noexcept override {
        for (Timer& timer : timers_) {
            if (timer.id == id) {
                timer.id = kNoTimer;
            }
        }
    }

private:
    struct Timer {
        TimerId id = kNoTimer;
        std::int64_t timeUs = 0;
        TimerHandler* handler = nullptr;
    };

    // Fires the due timers, earliest first; those of one time in the order scheduled (ids
    // grow).
    void OnTimer() override {
        for (;;) {
            Timer* due = nullptr;
            for (Timer& timer : timers_) {
                if (timer.id != kNoTimer && timer.timeUs <= Now() &&
                    (due == nullptr || timer.timeUs < due->timeUs ||
                     (timer.timeUs == due->timeUs && timer.id < due->id))) {
                    due = &timer;
                }
            }
            if (due == nullptr) {
                return;
            }
            TimerHandler* const handler = due->handler;
            due->id = kNoTimer;
            handler->OnTimer();
        }
    }

    Timer timers_[16];
    TimerId nextId_ = 1;
};

}  // namespace guide
