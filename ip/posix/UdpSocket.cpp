#include "ip/posix/UdpSocketImpl.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "ip/detail/NetworkUseCount.h"
#include "ip/detail/SocketAddress.h"
#include "osc/Assert.h"

namespace {

// A socket that a child process started by the program would not inherit.
int CreateCloseOnExecUdpSocket() noexcept {
#ifdef SOCK_CLOEXEC
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#else
    // Systems without SOCK_CLOEXEC: a fork on another thread between the two calls can
    // still leak the descriptor; both programs make their sockets on one thread.
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (socket >= 0 && ::fcntl(socket, F_SETFD, FD_CLOEXEC) < 0) {
        ::close(socket);
        return UdpSocketImpl::kInvalidSocket;
    }
    return socket;
#endif
}

const sockaddr* AsSocketAddress(const sockaddr_in* address) noexcept {
    return reinterpret_cast<const sockaddr*>(address);
}

sockaddr* AsSocketAddress(sockaddr_in* address) noexcept {
    return reinterpret_cast<sockaddr*>(address);
}

}  // namespace

// networkUser_ is built first, so the library is started for socket(); when anything below
// throws, the unwinding closes nothing (no socket yet) and networkUser_ gives its use back.
UdpSocketImpl::UdpSocketImpl() {
    // A failed start of the socket library is reported here, as on platforms that need one.
    if (!NetworkStarted()) {
        throw std::runtime_error("unable to create udp socket\n");
    }
    socket_ = CreateCloseOnExecUdpSocket();
    if (socket_ == kInvalidSocket) {
        throw std::runtime_error("unable to create udp socket\n");
    }
}

// The members are destroyed in reverse order after this body: networkUser_, declared
// first, gives the use back only after the socket has been closed.
UdpSocketImpl::~UdpSocketImpl() {
    if (socket_ != kInvalidSocket) {
        ::close(socket_);
    }
}

void UdpSocketImpl::Bind(const IpEndpoint& localEndpoint) {
    const sockaddr_in address = ToSocketAddress(localEndpoint);
    if (::bind(socket_, AsSocketAddress(&address), sizeof address) < 0) {
        throw std::runtime_error("unable to bind udp socket\n");
    }
    isBound_ = true;
}

void UdpSocketImpl::Connect(const IpEndpoint& remoteEndpoint) {
    connectedAddress_ = ToSocketAddress(remoteEndpoint);
    if (::connect(socket_, AsSocketAddress(&connectedAddress_), sizeof connectedAddress_) < 0) {
        throw std::runtime_error("unable to connect udp socket\n");
    }
    isConnected_ = true;
}

void UdpSocketImpl::Send(const char* data, std::int32_t size) {
    KORVANE_ASSERT(isConnected_);
    // A negative size becomes a length the system refuses (EMSGSIZE), so it throws below.
    const std::size_t length = static_cast<std::size_t>(size);
    // When an earlier datagram on this connected socket drew an ICMP port-unreachable
    // answer, the system reports that as ECONNREFUSED on the next send and drops the
    // datagram of that send. The report is consumed by reading it, so the datagram is sent
    // once more; nobody listening at the destination is not a failure of this send.
    bool refusalSeen = false;
    for (;;) {
        const ssize_t sent = ::send(socket_, data, length, 0);
        if (sent >= 0) {
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ECONNREFUSED) {
            if (refusalSeen) {
                return;
            }
            refusalSeen = true;
            continue;
        }
        throw std::runtime_error("unable to send udp packet\n");
    }
}

std::int32_t UdpSocketImpl::Receive(IpEndpoint& remoteEndpoint, char* buffer,
                                    std::int32_t capacity) {
    KORVANE_ASSERT(isBound_);
    sockaddr_in sender{};
    // A negative capacity reads nothing: every datagram then counts as too long.
    const std::size_t room = capacity < 0 ? 0 : static_cast<std::size_t>(capacity);
    // A datagram longer than the buffer has already lost its rest in the system, so it is
    // discarded whole rather than delivered cut short. An empty datagram carries nothing and
    // counts as none.
#ifdef __linux__
    // Linux: MSG_TRUNC makes recvfrom return the datagram's true length. One call with no
    // message header to fill is the cheapest read on the receive path.
    socklen_t senderLength = sizeof sender;
    const ssize_t received =
        ::recvfrom(socket_, buffer, room, MSG_TRUNC, AsSocketAddress(&sender), &senderLength);
    if (received <= 0 || static_cast<std::size_t>(received) > room) {
        return 0;
    }
#else
    // Elsewhere the system says so in msg_flags.
    iovec part{buffer, room};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(socket_, &message, 0);
    if (received <= 0 || (message.msg_flags & MSG_TRUNC) != 0) {
        return 0;
    }
#endif
    remoteEndpoint.address = ntohl(sender.sin_addr.s_addr);
    remoteEndpoint.port = ntohs(sender.sin_port);
    return static_cast<std::int32_t>(received);
}

IpEndpoint UdpSocketImpl::LocalEndpoint() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket_, AsSocketAddress(&address), &length) < 0) {
        throw std::runtime_error("unable to get udp socket address\n");
    }
    return IpEndpoint(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
}
