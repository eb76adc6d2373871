/*
 * Holds the live table of function pointers through which the transport reaches the system.
 * Calls() hands out that table by reference, so a later SetSystemCalls shows through it, while
 * DefaultSystemCalls copies the untouched defaults. Small wrappers adapt calls whose signature or
 * platform behaviour does not fit the table directly.
 */
#include "ip/detail/SystemCalls.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "ip/detail/LoopTime.h"

namespace korvane::detail {

namespace {

bool StartNothing() noexcept {
    return true;
}
void StopNothing() noexcept {}

// The system's fcntl is variadic, so its address does not match the table's three-argument pointer
// type.
int Fcntl(int fd, int command, int argument) {
    return ::fcntl(fd, command, argument);
}

int Poll(pollfd* fds, nfds_t count, const timespec* timeout) {
#ifdef __linux__
    return ::ppoll(fds, count, timeout, nullptr);
#else
    // Rounded up, so that a timer is never woken for before its time.
    int timeoutMs = -1;
    // A null timeout keeps -1, which poll() takes as waiting without limit. 1,500,000 ns becomes
    // 1500 us, then 2 ms.
    if (timeout != nullptr) {
        const std::int64_t timeoutUs = SaturatingMicroseconds(
            static_cast<std::int64_t>(timeout->tv_sec), timeout->tv_nsec / 1000);
        timeoutMs = static_cast<int>(RoundUpToMilliseconds(timeoutUs, INT_MAX));
    }
    return ::poll(fds, count, timeoutMs);
#endif
}

int Pipe(int ends[2]) {
    return ::pipe(ends);
}

#ifdef __linux__
int RecvMmsg(int socket, mmsghdr* messages, unsigned count, int flags, timespec* timeout) {
    return ::recvmmsg(socket, messages, count, flags, timeout);
}
#endif

int Accept(int socket, sockaddr* address, socklen_t* size) {
#ifdef __linux__
    return ::accept4(socket, address, size, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    return ::accept(socket, address, size);
#endif
}

// Initialised by position: the entries, including the Linux-only ones, must keep the member order
// of SystemCalls.
constexpr SystemCalls kDefaults{
    &StartNothing,    &StopNothing,  &::socket,        &::close,  &::bind, &::connect,
    &::sendto,        &::recvfrom,   &::recvmsg,
#ifdef __linux__
    &RecvMmsg,
#endif
    &::setsockopt,    &::getsockopt, &::getsockname,   &Fcntl,    &Poll,   &Pipe,
    &::write,         &::read,       &::clock_gettime, &::listen, &Accept,
#ifdef __linux__
    &::epoll_create1, &::epoll_ctl,  &::epoll_wait,
#endif
};

// Constant-initialised: a socket made during static initialisation finds the table set.
SystemCalls calls_ = kDefaults;

}  // namespace

SystemCalls DefaultSystemCalls() noexcept {
    return kDefaults;
}

const SystemCalls& Calls() noexcept {
    return calls_;
}

// Returns the replaced table by value, so a caller can put it back afterwards. The copy takes no
// lock.
SystemCalls SetSystemCalls(const SystemCalls& calls) noexcept {
    const SystemCalls previous = calls_;
    calls_ = calls;
    return previous;
}

}  // namespace korvane::detail
