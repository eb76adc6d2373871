/*
 * Opens, connects, reads and writes non-blocking TCP sockets and watches groups of them with
 * epoll. OpenListeningSocket and OpenConnection build a socket step by step, and on failure close
 * it and describe the failed step in a StreamFailure. Sending and receiving return a byte count or
 * a code for "would block" or "failed", so a caller can wait with WaitUntilWritable or a
 * StreamPoller and then try again. System calls go through Calls() and leave their error in errno,
 * which has to be read before another call can overwrite it.
 */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "ip/NetworkException.h"
#include "ip/detail/SocketAddress.h"
#include "ip/detail/SystemCalls.h"
#include "ip/detail/TcpPlatform.h"
#include "ip/detail/UdpSocketImpl.h"

#include "StreamPoller.h"

namespace korvane::detail {

namespace {

std::error_code LastError() noexcept {
    return std::error_code(errno, std::system_category());
}

void Fail(StreamFailure& failure, const char* text, int error) noexcept {
    failure.text = text;
    failure.code = std::error_code(error, std::system_category());
}

IpFamily FamilyOf(const IpEndpoint& endpoint) noexcept {
    return endpoint.IsIpv6() ? IpFamily::kIpv6 : IpFamily::kIpv4;
}

// SOCK_NONBLOCK is what lets OpenConnection limit its connect by a timeout, since connect then
// returns at once with EINPROGRESS. When creation fails, failure is already filled in, so callers
// just pass the invalid socket on.
NativeSocket CreateStreamSocket(IpFamily family, StreamFailure& failure) noexcept {
    const int socket = Calls().socket(family == IpFamily::kIpv6 ? AF_INET6 : AF_INET,
                                      SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        Fail(failure, "unable to create tcp socket\n", errno);
    }
    return socket;
}

// Closes socket keeping errno as the failure left it.
NativeSocket CloseAfterFailure(NativeSocket socket) noexcept {
    const int error = errno;
    Calls().close(socket);
    errno = error;
    return kInvalidSocket;
}

// Splits microseconds into whole seconds and the rest in nanoseconds: 2500000 gives tv_sec 2 and
// tv_nsec 500000000. The argument must not be negative; WaitFor clamps it to 0 first.
timespec ToTimespec(std::int64_t timeoutUs) noexcept {
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
    timeout.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000;
    return timeout;
}

// The monotonic clock is not set back or forward with the wall clock, so a deadline computed from
// it keeps its length. 3 s and 4500 ns give 3000004, the odd nanoseconds being cut off.
std::int64_t NowUs() noexcept {
    timespec now{};
    Calls().clockGetTime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Waits for events on socket up to timeoutUs, restarted after a signal for the rest of the
// time; 0 past it, -1 on failure, else the events.
int WaitFor(NativeSocket socket, short events, std::int64_t timeoutUs) noexcept {
    // The end is fixed once, so repeated signals cannot stretch the wait. A negative timeout
    // counts as 0, which still polls once and reports events that are already there.
    const std::int64_t end = NowUs() + std::max<std::int64_t>(timeoutUs, 0);
    for (;;) {
        pollfd fd{socket, events, 0};
        const timespec timeout = ToTimespec(std::max<std::int64_t>(end - NowUs(), 0));
        const int ready = Calls().poll(&fd, 1, &timeout);
        if (ready > 0) {
            // May hold POLLERR or POLLHUP without the requested event, because poll reports those
            // unasked. A nonzero result therefore doesn't prove that the socket works.
            return fd.revents;
        }
        if (ready == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

}  // namespace

NativeSocket OpenListeningSocket(const IpEndpoint& local, StreamFailure& failure) noexcept {
    const IpFamily family = FamilyOf(local);
    const NativeSocket socket = CreateStreamSocket(family, failure);
    if (socket == kInvalidSocket) {
        return socket;
    }
    // A restarted server binds its port again while old connections linger in TIME_WAIT.
    const int reuse = 1;
    Calls().setSockOpt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (family == IpFamily::kIpv6) {
        // Dual stack: an IPv6 socket on :: takes IPv4 peers too, whatever the system's
        // default (net.ipv6.bindv6only).
        const int v6only = 0;
        // Has to precede bind: the system refuses to change this option on a socket that is
        // already bound.
        Calls().setSockOpt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    sockaddr_storage address{};
    const socklen_t size = ToSocketAddress(local, family, address);
    if (Calls().bind(socket, reinterpret_cast<const sockaddr*>(&address), size) < 0) {
        Fail(failure, "unable to bind tcp socket\n", errno);
        return CloseAfterFailure(socket);
    }
    if (Calls().listen(socket, SOMAXCONN) < 0) {
        Fail(failure, "unable to listen on tcp socket\n", errno);
        return CloseAfterFailure(socket);
    }
    return socket;
}

// Takes one connection per call, and remote is written only when a socket is returned. The caller
// owns that socket.
NativeSocket AcceptConnection(NativeSocket listening, IpEndpoint& remote) noexcept {
    for (;;) {
        sockaddr_storage address{};
        // Set anew on each pass, because accept reads it as the room available and overwrites it
        // with the length of the peer's address.
        socklen_t size = sizeof address;
        const int socket = Calls().accept(listening, reinterpret_cast<sockaddr*>(&address), &size);
        if (socket >= 0) {
            remote = ToIpEndpoint(address, size);
            return socket;
        }
        // A connection that was reset before it was taken is skipped; anything else (none
        // waiting, out of descriptors) ends this pass's accepting.
        if (errno != ECONNABORTED && errno != EINTR) {
            return kInvalidSocket;
        }
    }
}

NativeSocket OpenConnection(const IpEndpoint& remote, std::int64_t timeoutUs,
                            StreamFailure& failure) noexcept {
    const IpFamily family = FamilyOf(remote);
    const NativeSocket socket = CreateStreamSocket(family, failure);
    if (socket == kInvalidSocket) {
        return socket;
    }
    const char* const text = "unable to connect tcp socket\n";
    sockaddr_storage address{};
    const socklen_t size = ToSocketAddress(remote, family, address);
    if (Calls().connect(socket, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
        return socket;
    }
    // Neither error ends the attempt: after EINPROGRESS or a signal the system goes on connecting
    // in the background. Calling connect again would give EALREADY or EISCONN, so the code waits
    // for the outcome instead.
    if (errno != EINPROGRESS && errno != EINTR) {
        Fail(failure, text, errno);
        return CloseAfterFailure(socket);
    }
    // The socket turns writable once the attempt has ended, whether it succeeded or was refused.
    const int events = WaitFor(socket, POLLOUT, timeoutUs);
    if (events < 0) {
        Fail(failure, text, errno);
        return CloseAfterFailure(socket);
    }
    if (events == 0) {
        Calls().close(socket);
        // No system call failed here, so errno has nothing to report and ETIMEDOUT is supplied by
        // hand.
        Fail(failure, text, ETIMEDOUT);
        return kInvalidSocket;
    }
    // The outcome is the socket's pending error, whatever the wait reported.
    int error = 0;
    socklen_t errorSize = sizeof error;
    if (Calls().getSockOpt(socket, SOL_SOCKET, SO_ERROR, &error, &errorSize) < 0) {
        // A failed query is treated like a failed connection, so both leave through the branch
        // below. The code is kept in a local variable, which close cannot change.
        error = errno;
    }
    if (error != 0) {
        Calls().close(socket);
        Fail(failure, text, error);
        return kInvalidSocket;
    }
    return socket;
}

// A result of 0 for a nonzero size means the peer has finished sending; it is not the same as
// kStreamWouldBlock, where data may still come.
long ReceiveFromStream(NativeSocket socket, char* buffer, std::size_t size) noexcept {
    for (;;) {
        const ssize_t received = Calls().recvFrom(socket, buffer, size, 0, nullptr, nullptr);
        if (received >= 0) {
            return static_cast<long>(received);
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? kStreamWouldBlock : kStreamFailed;
    }
}

// May take only part of the data, for example 1000 of 4000 bytes when the send buffer is nearly
// full; the caller has to send the rest. error is written only along with kStreamFailed.
long SendToStream(NativeSocket socket, const char* data, std::size_t size,
                  std::error_code& error) noexcept {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would by default end the process.
        const ssize_t sent = Calls().sendTo(socket, data, size, MSG_NOSIGNAL, nullptr, 0);
        if (sent >= 0) {
            return static_cast<long>(sent);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return kStreamWouldBlock;
        }
        error = LastError();
        return kStreamFailed;
    }
}

// False means only that the time ran out. A failed wait (-1) and a socket in error also give true.
bool WaitUntilWritable(NativeSocket socket, std::int64_t timeoutUs) noexcept {
    return WaitFor(socket, POLLOUT, timeoutUs) != 0;
}

void CloseStreamSocket(NativeSocket socket) noexcept {
    Calls().close(socket);
}

bool SetNoDelay(NativeSocket socket, bool enabled) noexcept {
    const int value = enabled ? 1 : 0;
    return Calls().setSockOpt(socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

bool StreamLocalEndpoint(NativeSocket socket, IpEndpoint& local, std::error_code& error) noexcept {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (Calls().getSockName(socket, reinterpret_cast<sockaddr*>(&address), &size) < 0) {
        error = LastError();
        return false;
    }
    local = ToIpEndpoint(address, size);
    return true;
}

// If this throws, the destructor does not run, so close is never called on an invalid descriptor.
StreamPoller::StreamPoller() : epoll_(Calls().epollCreate(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) {
        throw NetworkException("unable to create stream wait\n", LastError(), IpEndpoint());
    }
}

StreamPoller::~StreamPoller() {
    Calls().close(epoll_);
}

namespace {

// Without EPOLLET the events are level-triggered: a socket is reported again on each wait while
// its condition lasts. Writing is therefore requested only on demand, as an idle socket is nearly
// always writable.
epoll_event MakeEvent(std::uint64_t token, bool writes) noexcept {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | (writes ? EPOLLOUT : 0u);
    event.data.u64 = token;
    return event;
}

}  // namespace

bool StreamPoller::Add(NativeSocket socket, std::uint64_t token, bool writes) noexcept {
    epoll_event event = MakeEvent(token, writes);
    return Calls().epollCtl(epoll_, EPOLL_CTL_ADD, socket, &event) == 0;
}

// EPOLL_CTL_MOD replaces the whole registration, token included, so the token has to be passed
// again even when only writes changes.
void StreamPoller::Modify(NativeSocket socket, std::uint64_t token, bool writes) noexcept {
    epoll_event event = MakeEvent(token, writes);
    Calls().epollCtl(epoll_, EPOLL_CTL_MOD, socket, &event);
}

void StreamPoller::Remove(NativeSocket socket) noexcept {
    epoll_event event{};  // ignored, but kernels before 2.6.9 wanted one
    Calls().epollCtl(epoll_, EPOLL_CTL_DEL, socket, &event);
}

// Never blocks, as the wait's timeout is 0. With a capacity of 200 it still fills at most 64
// entries; sockets left out stay ready and can come with a later call. A failed wait gives 0, just
// like no events.
std::size_t StreamPoller::Ready(Event* events, std::size_t capacity) noexcept {
    constexpr std::size_t kMost = 64;
    epoll_event ready[kMost];
    const int count =
        Calls().epollWait(epoll_, ready, static_cast<int>(std::min(capacity, kMost)), 0);
    if (count <= 0) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const std::uint32_t what = ready[i].events;
        events[i].token = ready[i].data.u64;
        // Hang-ups and errors, which epoll reports unasked, count as readable so that the next
        // read meets the end of the stream or the error.
        events[i].readable = (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        events[i].writable = (what & EPOLLOUT) != 0;
    }
    return static_cast<std::size_t>(count);
}

}  // namespace korvane::detail
