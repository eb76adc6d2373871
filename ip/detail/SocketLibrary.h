#pragma once

namespace korvane::detail {

// The platform's start and stop of its socket library, as AcquireNetwork and ReleaseNetwork
// call them: WSAStartup for version 1.1 and WSACleanup on Windows; nothing to do on POSIX.
// StartSocketLibrary returns true when the library is started.
bool StartSocketLibrary() noexcept;
void StopSocketLibrary() noexcept;

// The seam through which the use count reaches the two: tests replace them to observe the
// calls and to make a start fail. Returns the pair that was in place before.
struct SocketLibraryHooks {
    bool (*start)() noexcept;
    void (*stop)() noexcept;
};
SocketLibraryHooks SetSocketLibraryHooks(SocketLibraryHooks hooks) noexcept;

}  // namespace korvane::detail
