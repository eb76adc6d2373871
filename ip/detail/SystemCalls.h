#pragma once

// The platform's table of system calls: the one seam between the transport and the system.
#ifdef _WIN32
#include "ip/win32/SystemCalls.h"
#else
#include "ip/posix/SystemCalls.h"
#endif

namespace korvane::detail {

// The system's own calls.
SystemCalls DefaultSystemCalls() noexcept;
// The table in use.
const SystemCalls& Calls() noexcept;
// Puts calls in place and returns the table that was in place before.
SystemCalls SetSystemCalls(const SystemCalls& calls) noexcept;

// Replaces some calls of the table for its lifetime (a test's fakes), putting the table back
// when it ends: `ScopedSystemCalls fakes; fakes->sendTo = &FullQueue;` then Apply().
class ScopedSystemCalls {
public:
    ScopedSystemCalls() noexcept : previous_(Calls()), calls_(previous_) {}
    ~ScopedSystemCalls() { SetSystemCalls(previous_); }
    ScopedSystemCalls(const ScopedSystemCalls&) = delete;
    ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;

    SystemCalls* operator->() noexcept { return &calls_; }
    // The calls as changed, in place from now on.
    void Apply() noexcept { SetSystemCalls(calls_); }

private:
    SystemCalls previous_;
    SystemCalls calls_;
};

}  // namespace korvane::detail
