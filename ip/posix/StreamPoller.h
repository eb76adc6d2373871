#pragma once

#include <cstddef>
#include <cstdint>

#include "ip/detail/SocketAddress.h"

namespace korvane::detail {

// The readiness of a loop's stream sockets, behind one descriptor that the loop's wait
// watches beside the UDP sockets: an epoll set, level-triggered, so that what a pass leaves
// unread is reported again by the next one. The Windows half in ip/win32/StreamPoller.h has
// the same members.
class StreamPoller {
public:
    struct Event {
        std::uint64_t token;
        bool readable;  // also the end of the stream, or a failure, which a read then finds
        bool writable;
    };

    StreamPoller();  // throws NetworkException "unable to create stream wait\n"
    ~StreamPoller();
    StreamPoller(const StreamPoller&) = delete;
    StreamPoller& operator=(const StreamPoller&) = delete;

    int WaitHandle() const noexcept { return epoll_; }

    // Watches socket for reading, and for writing too when writes is set; token comes back
    // with its events. False when the system refuses it.
    bool Add(NativeSocket socket, std::uint64_t token, bool writes) noexcept;
    void Modify(NativeSocket socket, std::uint64_t token, bool writes) noexcept;
    void Remove(NativeSocket socket) noexcept;
    // The sockets ready now, at most capacity of them, without waiting.
    std::size_t Ready(Event* events, std::size_t capacity) noexcept;

private:
    int epoll_;
};

}  // namespace korvane::detail
