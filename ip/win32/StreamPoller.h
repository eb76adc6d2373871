#pragma once

// winsock2.h comes before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ip/detail/SocketAddress.h"

namespace korvane::detail {

// The readiness of a loop's stream sockets, behind one event that the loop's wait takes
// beside the UDP sockets' events: every stream socket is selected to it (WSAEventSelect,
// which also keeps it non-blocking), and Ready asks WSAPoll, without waiting, which are
// ready. The event is manual-reset and stays signalled while any socket is ready, so that
// what a pass leaves unread is reported again; it serves any number of sockets, past the 63
// that one wait takes. The POSIX half in ip/posix/StreamPoller.h has the same members.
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

    HANDLE WaitHandle() const noexcept { return event_; }

    bool Add(NativeSocket socket, std::uint64_t token, bool writes) noexcept;
    void Modify(NativeSocket socket, std::uint64_t token, bool writes) noexcept;
    void Remove(NativeSocket socket) noexcept;
    std::size_t Ready(Event* events, std::size_t capacity) noexcept;

private:
    std::size_t Find(NativeSocket socket) const noexcept;

    HANDLE event_;
    std::vector<WSAPOLLFD> fds_;
    std::vector<std::uint64_t> tokens_;  // beside fds_
    std::size_t next_ = 0;  // where the next Ready starts, so that every socket gets its turn
};

}  // namespace korvane::detail
