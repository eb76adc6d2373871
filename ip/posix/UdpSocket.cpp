#include "ip/detail/UdpSocketImpl.h"

#include <netinet/in.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/sock_diag.h>
#endif

#include <cerrno>
#include <cstring>
#include <system_error>

#include "assert/Assert.h"
#include "ip/NetworkException.h"
#include "ip/NetworkUser.h"
#include "ip/detail/AssertionTexts.h"
#include "ip/detail/NetworkUseCount.h"
#include "ip/detail/SocketAddress.h"
#include "ip/detail/SystemCalls.h"

using namespace korvane::detail;

namespace {

// A socket that a child process started by the program would not inherit.
int CreateCloseOnExecUdpSocket(int domain) noexcept {
#ifdef SOCK_CLOEXEC
    return Calls().socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#else
    // Systems without SOCK_CLOEXEC: a fork on another thread between the two calls can
    // still leak the descriptor; both programs make their sockets on one thread.
    const int socket = Calls().socket(domain, SOCK_DGRAM, 0);
    if (socket >= 0 && Calls().fcntl(socket, F_SETFD, FD_CLOEXEC) < 0) {
        Calls().close(socket);
        return kInvalidSocket;
    }
    return socket;
#endif
}

const sockaddr* AsSocketAddress(const sockaddr_storage* address) noexcept {
    return reinterpret_cast<const sockaddr*>(address);
}

sockaddr* AsSocketAddress(sockaddr_storage* address) noexcept {
    return reinterpret_cast<sockaddr*>(address);
}

// errno of the call that just failed, in the category whose codes compare equal to the
// portable std::errc conditions.
std::error_code LastError() noexcept {
    return std::error_code(errno, std::system_category());
}

// An IPv4 address of IpEndpoint's kind (kAnyAddress: INADDR_ANY) as the system takes it.
in_addr ToInternetAddress(std::uint32_t address) noexcept {
    return ToSocketAddress(IpEndpoint(address, kAnyPort)).sin_addr;
}

// Options of one int-sized value; a failure throws text with the system's code.
void SetSocketOption(int socket, int level, int name, const void* value, socklen_t size,
                     const char* text, const IpEndpoint& endpoint = IpEndpoint()) {
    if (Calls().setSockOpt(socket, level, name, value, size) < 0) {
        throw NetworkException(text, LastError(), endpoint);
    }
}

void SetIntOption(int socket, int level, int name, int value, const char* text) {
    SetSocketOption(socket, level, name, &value, sizeof value, text);
}

}  // namespace

int korvane::detail::LastSocketError() noexcept {
    return errno;
}

std::error_code korvane::detail::SocketErrorCode(int error) noexcept {
    return std::error_code(error, std::system_category());
}

long korvane::detail::SendToSocket(NativeSocket socket, const char* data, std::int32_t size,
                                   const sockaddr_storage* destination,
                                   socklen_t destinationSize) noexcept {
    // A negative size becomes a length the system refuses (EMSGSIZE).
    return static_cast<long>(
        Calls().sendTo(socket, data, static_cast<std::size_t>(size), 0,
                       destination != nullptr ? AsSocketAddress(destination) : nullptr,
                       destination != nullptr ? destinationSize : 0));
}

int korvane::detail::ConnectSocket(NativeSocket socket, const sockaddr_storage& address,
                                   socklen_t size) noexcept {
    return Calls().connect(socket, AsSocketAddress(&address), size);
}

int korvane::detail::SocketName(NativeSocket socket, sockaddr_storage& address,
                                socklen_t& size) noexcept {
    size = sizeof address;
    return Calls().getSockName(socket, AsSocketAddress(&address), &size);
}

SendFailure korvane::detail::ClassifySendFailure(int error) noexcept {
    if (error == EINTR) {
        return SendFailure::kInterrupted;
    }
    if (error == ECONNREFUSED) {
        return SendFailure::kRefusal;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return SendFailure::kQueueFull;
    }
    return SendFailure::kFailed;
}

// networkUser_ is built first, so the library is started for socket(); when anything below
// throws, networkUser_ gives its use back (the destructor does not run: a socket made here
// is closed here).
UdpSocketImpl::UdpSocketImpl(IpFamily family) : family_(family) {
    // A failed start of the socket library is reported here, as on platforms that need one;
    // no system call failed, so the exception carries no code.
    if (!NetworkStarted()) {
        throw NetworkException("unable to create udp socket\n", std::error_code(), IpEndpoint());
    }
    socket_ = CreateCloseOnExecUdpSocket(family == IpFamily::kIpv6 ? AF_INET6 : AF_INET);
    if (socket_ == kInvalidSocket) {
        throw NetworkException("unable to create udp socket\n", LastError(), IpEndpoint());
    }
    // IPv6 only until SetDualStack says otherwise, whatever the machine's default
    // (net.ipv6.bindv6only on Linux): as on Windows, and so that an IPv4 socket can have the
    // same port.
    if (family == IpFamily::kIpv6) {
        const int ipv6Only = 1;
        if (Calls().setSockOpt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, &ipv6Only, sizeof ipv6Only) <
            0) {
            const std::error_code code = LastError();
            Calls().close(socket_);
            throw NetworkException("unable to create udp socket\n", code, IpEndpoint());
        }
    }
}

// The members are destroyed in reverse order after this body: networkUser_, declared
// first, gives the use back only after the socket has been closed.
UdpSocketImpl::~UdpSocketImpl() {
    if (socket_ != kInvalidSocket) {
        Calls().close(socket_);
    }
}

void UdpSocketImpl::Bind(const IpEndpoint& localEndpoint) {
    sockaddr_storage address;
    const socklen_t size = SocketAddressOf(localEndpoint, address);
    if (Calls().bind(socket_, AsSocketAddress(&address), size) < 0) {
        throw NetworkException("unable to bind udp socket\n", LastError(), localEndpoint);
    }
    isBound_ = true;
}

void UdpSocketImpl::Send(const char* data, std::int32_t size) {
    KORVANE_ASSERT_TEXT(isConnected_, kSocketConnectedText);
    SendToConnected(data, size);
}

korvane::detail::DatagramRead UdpSocketImpl::Read(IpEndpoint& remoteEndpoint, char* buffer,
                                                  std::int32_t capacity) {
    KORVANE_ASSERT_TEXT(isBound_, kSocketBoundText);
    sockaddr_storage sender{};
    // A negative capacity reads nothing: every datagram then counts as too long.
    const std::size_t room = capacity < 0 ? 0 : static_cast<std::size_t>(capacity);
    // A datagram longer than the buffer has already lost its rest in the system, so it is
    // discarded whole rather than delivered cut short.
#ifdef __linux__
    // Linux: MSG_TRUNC makes recvfrom return the datagram's true length. One call with no
    // message header to fill is the cheapest read on the receive path.
    socklen_t senderSize = sizeof sender;
    const ssize_t received =
        Calls().recvFrom(socket_, buffer, room, MSG_TRUNC, AsSocketAddress(&sender), &senderSize);
    const bool tooLong = received > 0 && static_cast<std::size_t>(received) > room;
#else
    // Elsewhere the system says so in msg_flags.
    iovec part{buffer, room};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t received = Calls().recvMsg(socket_, &message, 0);
    const bool tooLong = received >= 0 && (message.msg_flags & MSG_TRUNC) != 0;
    const socklen_t senderSize = message.msg_namelen;
#endif
    if (received < 0) {
        return DatagramRead{DatagramRead::kNothing, 0};
    }
    if (tooLong) {
        return DatagramRead{DatagramRead::kTooLong, 0};
    }
    if (received == 0) {
        return DatagramRead{DatagramRead::kEmpty, 0};
    }
    remoteEndpoint = ToIpEndpoint(sender, senderSize);
    return DatagramRead{DatagramRead::kDatagram, static_cast<std::int32_t>(received)};
}

void UdpSocketImpl::SetBroadcast(bool enabled) {
    SetIntOption(socket_, SOL_SOCKET, SO_BROADCAST, enabled ? 1 : 0,
                 "unable to set udp broadcast\n");
}

void UdpSocketImpl::SetDualStack(bool enabled) {
    SetIntOption(socket_, IPPROTO_IPV6, IPV6_V6ONLY, enabled ? 0 : 1,
                 "unable to set udp dual stack\n");
}

void UdpSocketImpl::ChangeMulticastMembership(bool join, std::uint32_t groupAddress,
                                              std::uint32_t interfaceAddress) {
    ip_mreq membership{};
    membership.imr_multiaddr = ToInternetAddress(groupAddress);
    membership.imr_interface = ToInternetAddress(interfaceAddress);
    const IpEndpoint group(groupAddress, kAnyPort);
    if (!join) {
        SetSocketOption(socket_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership, sizeof membership,
                        "unable to leave multicast group\n", group);
        return;
    }
    const char* const text = "unable to join multicast group\n";
    SetSocketOption(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership, text,
                    group);
#ifdef IP_MULTICAST_ALL
    // Linux hands a multicast datagram to every socket bound to its port while any socket of
    // the machine is a member of its group; with this off a socket gets only the groups it
    // joined itself, as on Windows. Off only once the join succeeded, so a failed join
    // changes nothing. Any refusal, ENOPROTOOPT included, fails the join: it would be the
    // machine-wide membership that the caller did not ask for. The IPv6 join below does the
    // same with IPV6_MULTICAST_ALL.
    const int receiveAllGroups = 0;
    if (Calls().setSockOpt(socket_, IPPROTO_IP, IP_MULTICAST_ALL, &receiveAllGroups,
                           sizeof receiveAllGroups) < 0) {
        const std::error_code error = LastError();
        Calls().setSockOpt(socket_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership, sizeof membership);
        throw NetworkException(text, error, group);
    }
#endif
}

// As for IPv4, with IPV6_MULTICAST_ALL where the system has it (Linux 4.20 and later).
void UdpSocketImpl::ChangeIpv6MulticastMembership(bool join, const IpEndpoint& group,
                                                  std::uint32_t interfaceIndex) {
    ipv6_mreq membership{};
    std::memcpy(&membership.ipv6mr_multiaddr, group.address6.data(), 16);
    membership.ipv6mr_interface = interfaceIndex;
    const IpEndpoint reported = IpEndpoint::Ipv6(group.address6, kAnyPort, group.scopeId);
    if (!join) {
        SetSocketOption(socket_, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &membership, sizeof membership,
                        "unable to leave multicast group\n", reported);
        return;
    }
    const char* const text = "unable to join multicast group\n";
    SetSocketOption(socket_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof membership, text,
                    reported);
#if defined(__linux__) && defined(IPV6_MULTICAST_ALL)
    const int receiveAllGroups = 0;
    if (Calls().setSockOpt(socket_, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &receiveAllGroups,
                           sizeof receiveAllGroups) < 0) {
        const std::error_code error = LastError();
        Calls().setSockOpt(socket_, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &membership, sizeof membership);
        throw NetworkException(text, error, reported);
    }
#endif
}

void UdpSocketImpl::SetIpv6MulticastInterface(std::uint32_t interfaceIndex) {
    const unsigned int index = interfaceIndex;
    SetSocketOption(socket_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index,
                    "unable to set multicast interface\n");
}

void UdpSocketImpl::SetMulticastInterface(std::uint32_t interfaceAddress) {
    const in_addr address = ToInternetAddress(interfaceAddress);
    SetSocketOption(socket_, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address,
                    "unable to set multicast interface\n", IpEndpoint(interfaceAddress, kAnyPort));
}

// For IPv4 the BSDs take these two as one byte only, Linux one byte as well as an int; the
// IPv6 options take an int everywhere.
void UdpSocketImpl::SetMulticastTtl(std::int32_t ttl) {
    if (family_ == IpFamily::kIpv6) {
        SetIntOption(socket_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, ttl,
                     "unable to set multicast ttl\n");
        return;
    }
    const unsigned char value = static_cast<unsigned char>(ttl);
    SetSocketOption(socket_, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value,
                    "unable to set multicast ttl\n");
}

void UdpSocketImpl::SetMulticastLoopback(bool enabled) {
    if (family_ == IpFamily::kIpv6) {
        SetIntOption(socket_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, enabled ? 1 : 0,
                     "unable to set multicast loopback\n");
        return;
    }
    const unsigned char value = enabled ? 1 : 0;
    SetSocketOption(socket_, IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof value,
                    "unable to set multicast loopback\n");
}

void UdpSocketImpl::SetAddressReuse(bool enabled) {
    const char* const text = "unable to set udp address reuse\n";
    // On Linux SO_REUSEADDR alone lets UDP sockets share a port, every one of them getting
    // each multicast datagram; SO_REUSEPORT there would spread unicast datagrams among
    // them instead. The BSDs and macOS need SO_REUSEPORT for the sharing.
    SetIntOption(socket_, SOL_SOCKET, SO_REUSEADDR, enabled ? 1 : 0, text);
#if defined(SO_REUSEPORT) && !defined(__linux__)
    SetIntOption(socket_, SOL_SOCKET, SO_REUSEPORT, enabled ? 1 : 0, text);
#endif
}

std::int32_t UdpSocketImpl::SetReceiveQueueSize(std::int32_t bytes) {
    const char* const text = "unable to set udp receive queue size\n";
    SetIntOption(socket_, SOL_SOCKET, SO_RCVBUF, bytes, text);
    int granted = 0;
    socklen_t size = sizeof granted;
    if (Calls().getSockOpt(socket_, SOL_SOCKET, SO_RCVBUF, &granted, &size) < 0) {
        throw NetworkException(text, LastError(), IpEndpoint());
    }
    return granted;
}

// The kernel's own count of the socket, read when asked: it does not depend on a datagram
// arriving afterwards (as SO_RXQ_OVFL's report does) nor on how the socket is read.
std::optional<std::uint32_t> UdpSocketImpl::ReceiveDropCount() const {
#if defined(__linux__) && defined(SO_MEMINFO)
    std::uint32_t memoryInfo[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof memoryInfo;
    if (Calls().getSockOpt(socket_, SOL_SOCKET, SO_MEMINFO, memoryInfo, &size) < 0 ||
        size < (SK_MEMINFO_DROPS + 1) * sizeof memoryInfo[0]) {
        return std::nullopt;
    }
    return memoryInfo[SK_MEMINFO_DROPS];
#else
    return std::nullopt;
#endif
}
