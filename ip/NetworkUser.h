#pragma once

#include "ip/Export.h"

// The platform's socket library is started when its process-wide use count rises from 0
// to 1 and stopped when it falls back to 0. A failed start is silent here (the next
// socket creation fails) and is tried again only at the next rise from 0 to 1. Both may
// be called from any thread; the count is atomic. The start and the stop themselves are
// not locked: a first acquire must not race a last release on another thread.
KORVANE_IP_API void AcquireNetwork() noexcept;
KORVANE_IP_API void ReleaseNetwork() noexcept;

// One use of the socket library for the object's lifetime. Owners that make socket calls
// declare it as their first member, so the library is started before their socket exists
// and stopped only after it has been closed.
class NetworkUser {
public:
    NetworkUser() noexcept { AcquireNetwork(); }
    ~NetworkUser() { ReleaseNetwork(); }
    NetworkUser(const NetworkUser&) = delete;
    NetworkUser& operator=(const NetworkUser&) = delete;
};
