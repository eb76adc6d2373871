#pragma once

#include <poll.h>
#ifdef __linux__
#include <sys/epoll.h>
#endif
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>

namespace korvane::detail {

// Every system call the POSIX transport makes, in one table, so that a test can put a fake
// in the place of any of them: to make it fail, to see what it was given, or to run the
// receive loop on a clock and a wait of its own. The defaults are the system's calls (the
// wait is ppoll on Linux and poll elsewhere; fcntl takes one int argument here).
//
// The table is read on every call; replace it (SetSystemCalls) only while no other thread
// uses the transport. A fake that fails sets errno, as the call it stands for would.
struct SystemCalls {
    // The socket library: nothing to start on POSIX, but the use count calls these all the
    // same, so that it behaves, and is tested, as where a start is needed.
    bool (*startLibrary)() noexcept;
    void (*stopLibrary)() noexcept;

    int (*socket)(int domain, int type, int protocol);
    int (*close)(int fd);
    int (*bind)(int socket, const sockaddr* address, socklen_t size);
    int (*connect)(int socket, const sockaddr* address, socklen_t size);
    // Send is sendto with no destination.
    ssize_t (*sendTo)(int socket, const void* data, std::size_t size, int flags,
                      const sockaddr* destination, socklen_t destinationSize);
    ssize_t (*recvFrom)(int socket, void* buffer, std::size_t size, int flags, sockaddr* sender,
                        socklen_t* senderSize);
    ssize_t (*recvMsg)(int socket, msghdr* message, int flags);
#ifdef __linux__
    int (*recvMmsg)(int socket, mmsghdr* messages, unsigned count, int flags, timespec* timeout);
#endif
    int (*setSockOpt)(int socket, int level, int name, const void* value, socklen_t size);
    int (*getSockOpt)(int socket, int level, int name, void* value, socklen_t* size);
    int (*getSockName)(int socket, sockaddr* address, socklen_t* size);
    int (*fcntl)(int fd, int command, int argument);

    // The wait: ppoll's arguments; a null timeout waits without one.
    int (*poll)(pollfd* fds, nfds_t count, const timespec* timeout);
    // The stop event's self-pipe.
    int (*pipe)(int ends[2]);
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    ssize_t (*read)(int fd, void* buffer, std::size_t size);

    // The loop's clock (CLOCK_MONOTONIC).
    int (*clockGetTime)(clockid_t clock, timespec* now);

    // Stream sockets: accept is accept4 with SOCK_NONBLOCK | SOCK_CLOEXEC where there is one,
    // and the readiness of a loop's streams is an epoll set.
    int (*listen)(int socket, int backlog);
    int (*accept)(int socket, sockaddr* address, socklen_t* size);
#ifdef __linux__
    int (*epollCreate)(int flags);
    int (*epollCtl)(int epoll, int operation, int fd, epoll_event* event);
    int (*epollWait)(int epoll, epoll_event* events, int capacity, int timeoutMs);
#endif
};

}  // namespace korvane::detail
