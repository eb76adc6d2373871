/*
 * Opens, uses and closes non-blocking TCP sockets on Winsock, and tells an event-driven loop which
 * of them are ready. A socket comes from listening, accepting or connecting; reads and writes on
 * it return a byte count or a marker for "would block" or "failed". StreamPoller ties its sockets
 * to one event that a loop can wait on, while WSAPoll decides what is really ready. Failures are
 * passed on as Winsock's last error, so that error has to be read before another call can replace
 * it. A socket should leave the poller before it is closed, since the poller's calls use its
 * handle.
 */
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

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

// A connect's wait is cut into slices: WSAPoll before Windows 10 2004 does not report a
// refused connect, so the socket's pending error is read between them.
constexpr std::int64_t kConnectSliceUs = 50000;

std::error_code WinsockError(int error) noexcept {
    return std::error_code(error, WinsockErrorCategory());
}

void Fail(StreamFailure& failure, const char* text, int error) noexcept {
    failure.text = text;
    failure.code = WinsockError(error);
}

// Closing may overwrite the thread's last error, so it is saved and put back around the close.
// Returning kInvalidSocket lets a caller clean up and report failure in one statement.
NativeSocket CloseAfterFailure(NativeSocket socket) noexcept {
    const int error = WSAGetLastError();
    Calls().closeSocket(socket);
    WSASetLastError(error);
    return kInvalidSocket;
}

bool MakeNonBlocking(NativeSocket socket) noexcept {
    u_long nonBlocking = 1;
    return Calls().ioctlSocket(socket, FIONBIO, &nonBlocking) == 0;
}

IpFamily FamilyOf(const IpEndpoint& endpoint) noexcept {
    return endpoint.IsIpv6() ? IpFamily::kIpv6 : IpFamily::kIpv4;
}

// The caller owns the socket returned. On failure nothing stays open, and failure holds the text
// and code.
NativeSocket CreateStreamSocket(IpFamily family, StreamFailure& failure) noexcept {
    const NativeSocket socket =
        Calls().socket(family == IpFamily::kIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == kInvalidSocket) {
        Fail(failure, "unable to create tcp socket\n", WSAGetLastError());
        return socket;
    }
    if (!MakeNonBlocking(socket)) {
        // The error is taken before the close, which could replace it.
        Fail(failure, "unable to create tcp socket\n", WSAGetLastError());
        return CloseAfterFailure(socket);
    }
    return socket;
}

// Returns 0 when the socket has no error waiting. When the query itself fails, its own error is
// returned, so a caller treats both kinds alike.
int PendingError(NativeSocket socket) noexcept {
    int error = 0;
    int size = sizeof error;
    if (Calls().getSockOpt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) !=
        0) {
        return WSAGetLastError();
    }
    return error;
}

// Rounds microseconds up to WSAPoll's milliseconds, so a short wait does not become a poll that
// returns at once: 1 gives 1, 1500 gives 2, 0 stays 0. Negative input becomes 0, because WSAPoll
// takes a negative timeout as waiting forever; the upper bound keeps the result within int.
int TimeoutMs(std::int64_t timeoutUs) noexcept {
    return static_cast<int>(
        std::min<std::int64_t>((std::max<std::int64_t>(timeoutUs, 0) + 999) / 1000, 0x7FFFFFFF));
}

}  // namespace

NativeSocket OpenListeningSocket(const IpEndpoint& local, StreamFailure& failure) noexcept {
    const IpFamily family = FamilyOf(local);
    const NativeSocket socket = CreateStreamSocket(family, failure);
    if (socket == kInvalidSocket) {
        return socket;
    }
    // No other socket may take the port while this one listens on it.
    const BOOL exclusive = TRUE;
    // Both this option and the IPv6 one below take effect only when set before bind.
    Calls().setSockOpt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    if (family == IpFamily::kIpv6) {
        // Dual stack: off by default on Windows.
        const DWORD v6only = 0;
        Calls().setSockOpt(socket, IPPROTO_IPV6, IPV6_V6ONLY,
                           reinterpret_cast<const char*>(&v6only), sizeof v6only);
    }
    sockaddr_storage address{};
    const socklen_t size = ToSocketAddress(local, family, address);
    if (Calls().bind(socket, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        Fail(failure, "unable to bind tcp socket\n", WSAGetLastError());
        return CloseAfterFailure(socket);
    }
    if (Calls().listen(socket, SOMAXCONN) != 0) {
        Fail(failure, "unable to listen on tcp socket\n", WSAGetLastError());
        return CloseAfterFailure(socket);
    }
    return socket;
}

// Returns kInvalidSocket when no connection is waiting (WSAEWOULDBLOCK) as well as on real errors;
// remote is then untouched. The listening socket has to be non-blocking, as OpenListeningSocket
// makes it, or this call would wait.
NativeSocket AcceptConnection(NativeSocket listening, IpEndpoint& remote) noexcept {
    for (;;) {
        sockaddr_storage address{};
        int size = sizeof address;
        const NativeSocket socket =
            Calls().accept(listening, reinterpret_cast<sockaddr*>(&address), &size);
        if (socket != kInvalidSocket) {
            // It comes selected to the listening socket's event, with its events; the loop
            // selects it again with its own.
            MakeNonBlocking(socket);
            remote = ToIpEndpoint(address, size);
            return socket;
        }
        // WSAECONNRESET means that a peer gave up before its connection was accepted. The
        // listening socket is still good, so the next waiting connection is tried.
        if (WSAGetLastError() != WSAECONNRESET) {
            return kInvalidSocket;
        }
    }
}

// Blocks the caller until connected, refused or out of time, although the socket is non-blocking.
// A timeout of 0 or less still polls once without waiting.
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
    // WSAEWOULDBLOCK is the normal answer of a non-blocking connect: the attempt goes on in the
    // background. Any other error is final.
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
        Fail(failure, text, WSAGetLastError());
        return CloseAfterFailure(socket);
    }
    // A timeout of 120000 is spent as slices of 50000, 50000 and 20000, polled for 50, 50 and 20
    // ms; then leftUs is 0 and the connect fails with WSAETIMEDOUT.
    for (std::int64_t leftUs = std::max<std::int64_t>(timeoutUs, 0);;) {
        const std::int64_t sliceUs = std::min(leftUs, kConnectSliceUs);
        WSAPOLLFD fd{socket, POLLOUT, 0};
        const int ready = Calls().wsaPoll(&fd, 1, TimeoutMs(sliceUs));
        if (ready < 0) {
            Fail(failure, text, WSAGetLastError());
            return CloseAfterFailure(socket);
        }
        const int error = PendingError(socket);
        // The code is already in a local variable, so closing first cannot lose it.
        if (error != 0) {
            Calls().closeSocket(socket);
            Fail(failure, text, error);
            return kInvalidSocket;
        }
        if (ready > 0 && (fd.revents & POLLOUT) != 0) {
            return socket;
        }
        leftUs -= sliceUs;
        if (leftUs <= 0) {
            Calls().closeSocket(socket);
            Fail(failure, text, WSAETIMEDOUT);
            return kInvalidSocket;
        }
    }
}

// For a nonzero size, 0 means that the peer has closed its sending side. The size is capped
// because Winsock takes an int.
long ReceiveFromStream(NativeSocket socket, char* buffer, std::size_t size) noexcept {
    const int received =
        Calls().recvFrom(socket, buffer, static_cast<int>(std::min<std::size_t>(size, 0x7FFFFFFF)),
                         0, nullptr, nullptr);
    if (received >= 0) {
        return received;
    }
    return WSAGetLastError() == WSAEWOULDBLOCK ? kStreamWouldBlock : kStreamFailed;
}

// May send fewer bytes than asked; the caller has to send the rest again. error is written only
// when kStreamFailed is returned.
long SendToStream(NativeSocket socket, const char* data, std::size_t size,
                  std::error_code& error) noexcept {
    const int sent = Calls().sendTo(
        socket, data, static_cast<int>(std::min<std::size_t>(size, 0x7FFFFFFF)), 0, nullptr, 0);
    if (sent >= 0) {
        return sent;
    }
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
        return kStreamWouldBlock;
    }
    error = WinsockError(WSAGetLastError());
    return kStreamFailed;
}

// False only when the time runs out: a socket error, a hangup or a failed poll also gives true, so
// true does not promise that a send will take bytes.
bool WaitUntilWritable(NativeSocket socket, std::int64_t timeoutUs) noexcept {
    WSAPOLLFD fd{socket, POLLOUT, 0};
    return Calls().wsaPoll(&fd, 1, TimeoutMs(timeoutUs)) != 0;
}

void CloseStreamSocket(NativeSocket socket) noexcept {
    Calls().closeSocket(socket);
}

bool SetNoDelay(NativeSocket socket, bool enabled) noexcept {
    const BOOL value = enabled ? TRUE : FALSE;
    return Calls().setSockOpt(socket, IPPROTO_TCP, TCP_NODELAY,
                              reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool StreamLocalEndpoint(NativeSocket socket, IpEndpoint& local, std::error_code& error) noexcept {
    sockaddr_storage address{};
    int size = sizeof address;
    if (Calls().getSockName(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        error = WinsockError(WSAGetLastError());
        return false;
    }
    local = ToIpEndpoint(address, size);
    return true;
}

// The event is manual-reset and starts unset: a wait does not clear it, only Ready does.
StreamPoller::StreamPoller() : event_(Calls().createEvent(nullptr, TRUE, FALSE, nullptr)) {
    if (event_ == nullptr) {
        throw NetworkException(
            "unable to create stream wait\n",
            std::error_code(static_cast<int>(GetLastError()), std::system_category()),
            IpEndpoint());
    }
}

StreamPoller::~StreamPoller() {
    for (const WSAPOLLFD& fd : fds_) {
        // Unties each socket before the event's handle goes away. The sockets themselves stay
        // open.
        Calls().eventSelect(fd.fd, event_, 0);
    }
    Calls().closeHandle(event_);
}

namespace {

long NetworkEvents(bool listening, bool writes) noexcept {
    // FD_CLOSE is included so that a peer's close wakes the wait too.
    return (listening ? FD_ACCEPT : FD_READ | FD_CLOSE) | (writes ? FD_WRITE : 0);
}

}  // namespace

// Returns fds_.size() when the socket is not held; callers test for that.
std::size_t StreamPoller::Find(NativeSocket socket) const noexcept {
    for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i].fd == socket) {
            return i;
        }
    }
    return fds_.size();
}

// fds_ and tokens_ run in parallel, one index per socket. On any failure both are put back as they
// were and false is returned.
bool StreamPoller::Add(NativeSocket socket, std::uint64_t token, bool writes) noexcept {
    // A listening socket is told apart by its option; both kinds are read with POLLRDNORM,
    // which WSAPoll reports for a connection waiting to be accepted too.
    BOOL listening = FALSE;
    int size = sizeof listening;
    Calls().getSockOpt(socket, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening),
                       &size);
    try {
        fds_.push_back(
            WSAPOLLFD{socket, static_cast<SHORT>(POLLRDNORM | (writes ? POLLWRNORM : 0)), 0});
        tokens_.push_back(token);
    } catch (...) {
        // If the first push_back threw, the sizes are equal and nothing needs undoing; if the
        // second did, fds_ is one longer.
        if (fds_.size() > tokens_.size()) {
            fds_.pop_back();
        }
        return false;
    }
    if (Calls().eventSelect(socket, event_, NetworkEvents(listening != FALSE, writes)) != 0) {
        fds_.pop_back();
        tokens_.pop_back();
        return false;
    }
    return true;
}

void StreamPoller::Modify(NativeSocket socket, std::uint64_t token, bool writes) noexcept {
    const std::size_t i = Find(socket);
    if (i == fds_.size()) {
        return;
    }
    fds_[i].events = static_cast<SHORT>(POLLRDNORM | (writes ? POLLWRNORM : 0));
    tokens_[i] = token;
    Calls().eventSelect(socket, event_, NetworkEvents(false, writes));
    if (writes) {
        Calls().setEvent(event_);  // FD_WRITE is told only once the socket was full
    }
}

void StreamPoller::Remove(NativeSocket socket) noexcept {
    const std::size_t i = Find(socket);
    if (i == fds_.size()) {
        return;
    }
    Calls().eventSelect(socket, event_, 0);
    fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(i));
    tokens_.erase(tokens_.begin() + static_cast<std::ptrdiff_t>(i));
    // Keeps the rotation at the same socket: with next_ at 3, erasing index 1 moves that socket to
    // 2. next_ may end up equal to the new size, which Ready's modulo wraps to 0.
    if (next_ > i) {
        --next_;
    }
}

// Fills at most capacity entries without waiting. The event stays set while sockets are ready, so
// those that did not fit, or were not fully read, are found by the next call. A failed poll counts
// as nothing ready.
std::size_t StreamPoller::Ready(Event* events, std::size_t capacity) noexcept {
    // WSAPoll refuses an empty array, and a signal left by a removed socket would keep waking the
    // loop.
    if (fds_.empty()) {
        Calls().resetEvent(event_);
        return 0;
    }
    int ready = Calls().wsaPoll(fds_.data(), static_cast<ULONG>(fds_.size()), 0);
    if (ready <= 0) {
        // Reset, then asked again: a socket that became ready in between keeps it set.
        Calls().resetEvent(event_);
        ready = Calls().wsaPoll(fds_.data(), static_cast<ULONG>(fds_.size()), 0);
        if (ready <= 0) {
            return 0;
        }
        // The reset may have wiped the signal of the socket just found, and Winsock may not signal
        // it again until it is read.
        Calls().setEvent(event_);
    }
    std::size_t count = 0;
    const std::size_t size = fds_.size();
    for (std::size_t k = 0; k < size && count < capacity; ++k) {
        // Starts one place further on each reporting call, so a small capacity does not favour the
        // first sockets. With three sockets all ready and capacity 1, successive calls report
        // indexes 0, 1 and 2.
        const std::size_t i = (next_ + k) % size;
        const SHORT what = fds_[i].revents;
        if (what == 0) {
            continue;
        }
        events[count].token = tokens_[i];
        // Hangups and errors count as readable, so that the owner's next read meets the close or
        // the error.
        events[count].readable = (what & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
        events[count].writable = (what & POLLWRNORM) != 0;
        ++count;
    }
    next_ = size > 0 ? (next_ + 1) % size : 0;
    return count;
}

}  // namespace korvane::detail
