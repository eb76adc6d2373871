#include "ip/detail/UdpSocketImpl.h"

// winsock2.h (through the impl's header) first: ws2tcpip.h has Winsock 2's values of the
// multicast options, which differ from those of the old winsock.h.
#include <mswsock.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "assert/Assert.h"
#include "ip/NetworkException.h"
#include "ip/detail/AssertionTexts.h"
#include "ip/detail/NetworkUseCount.h"
#include "ip/detail/SocketAddress.h"
#include "ip/detail/SystemCalls.h"

using namespace korvane::detail;

namespace {

// An IPv4 address of IpEndpoint's kind (kAnyAddress: INADDR_ANY) as the system takes it.
in_addr ToInternetAddress(std::uint32_t address) noexcept {
    return ToSocketAddress(IpEndpoint(address, kAnyPort)).sin_addr;
}

class WinsockCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "winsock"; }

    std::string message(int code) const override {
        char text[256] = {};
        const DWORD length =
            FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
        std::string message(text, length);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
            message.pop_back();
        }
        return message.empty() ? "winsock error " + std::to_string(code) : message;
    }

    std::error_condition default_error_condition(int code) const noexcept override {
        switch (code) {
            case WSAEACCES:
                return std::errc::permission_denied;
            case WSAEADDRINUSE:
                return std::errc::address_in_use;
            case WSAEADDRNOTAVAIL:
                return std::errc::address_not_available;
            case WSAEAFNOSUPPORT:
                return std::errc::address_family_not_supported;
            case WSAECONNREFUSED:
                return std::errc::connection_refused;
            case WSAECONNRESET:
                return std::errc::connection_reset;
            case WSAEDESTADDRREQ:
                return std::errc::destination_address_required;
            case WSAEFAULT:
                return std::errc::bad_address;
            case WSAEHOSTUNREACH:
                return std::errc::host_unreachable;
            case WSAEINTR:
                return std::errc::interrupted;
            case WSAEINVAL:
                return std::errc::invalid_argument;
            case WSAEISCONN:
                return std::errc::already_connected;
            case WSAEMFILE:
                return std::errc::too_many_files_open;
            case WSAEMSGSIZE:
                return std::errc::message_size;
            case WSAENETDOWN:
                return std::errc::network_down;
            case WSAENETUNREACH:
                return std::errc::network_unreachable;
            case WSAENOBUFS:
                return std::errc::no_buffer_space;
            case WSAENOPROTOOPT:
                return std::errc::no_protocol_option;
            case WSAENOTCONN:
                return std::errc::not_connected;
            case WSAENOTSOCK:
                return std::errc::not_a_socket;
            case WSAEOPNOTSUPP:
                return std::errc::operation_not_supported;
            case WSAEPROTONOSUPPORT:
                return std::errc::protocol_not_supported;
            case WSAETIMEDOUT:
                return std::errc::timed_out;
            case WSAEWOULDBLOCK:
                return std::errc::operation_would_block;
            default:
                return std::error_condition(code, *this);
        }
    }
};

std::error_code LastError() noexcept {
    return std::error_code(WSAGetLastError(), WinsockErrorCategory());
}

// Options of one small value; a failure throws text with the system's code.
void SetSocketOption(SOCKET socket, int level, int name, const void* value, int size,
                     const char* text, const IpEndpoint& endpoint = IpEndpoint()) {
    if (Calls().setSockOpt(socket, level, name, static_cast<const char*>(value), size) != 0) {
        throw NetworkException(text, LastError(), endpoint);
    }
}

// BOOL for the socket-level options, DWORD for the multicast ones: both 4 bytes.
void SetWordOption(SOCKET socket, int level, int name, DWORD value, const char* text) {
    SetSocketOption(socket, level, name, &value, static_cast<int>(sizeof value), text);
}

}  // namespace

const std::error_category& korvane::detail::WinsockErrorCategory() noexcept {
    static const WinsockCategory category;
    return category;
}

int korvane::detail::LastSocketError() noexcept {
    return WSAGetLastError();
}

std::error_code korvane::detail::SocketErrorCode(int error) noexcept {
    return std::error_code(error, WinsockErrorCategory());
}

long korvane::detail::SendToSocket(NativeSocket socket, const char* data, std::int32_t size,
                                   const sockaddr_storage* destination,
                                   socklen_t destinationSize) noexcept {
    // A negative size is refused by sendto (WSAEINVAL).
    return Calls().sendTo(socket, data, size, 0, reinterpret_cast<const sockaddr*>(destination),
                          destination != nullptr ? destinationSize : 0);
}

int korvane::detail::ConnectSocket(NativeSocket socket, const sockaddr_storage& address,
                                   socklen_t size) noexcept {
    return Calls().connect(socket, reinterpret_cast<const sockaddr*>(&address), size);
}

int korvane::detail::SocketName(NativeSocket socket, sockaddr_storage& address,
                                socklen_t& size) noexcept {
    size = static_cast<socklen_t>(sizeof address);
    return Calls().getSockName(socket, reinterpret_cast<sockaddr*>(&address), &size);
}

SendFailure korvane::detail::ClassifySendFailure(int error) noexcept {
    if (error == WSAEWOULDBLOCK) {
        return SendFailure::kQueueFull;
    }
    if (error == WSAECONNRESET || error == WSAECONNREFUSED) {
        return SendFailure::kRefusal;
    }
    return SendFailure::kFailed;
}

// networkUser_ is built first, so the library is started for socket(); when socket() fails
// the unwinding gives that use back.
UdpSocketImpl::UdpSocketImpl(IpFamily family) : family_(family) {
    // A failed WSAStartup shows here; socket() would fail for it too (WSANOTINITIALISED),
    // unless another user of the process had started the library by other means.
    if (!NetworkStarted()) {
        throw NetworkException("unable to create udp socket\n",
                               std::error_code(WSANOTINITIALISED, WinsockErrorCategory()),
                               IpEndpoint());
    }
    socket_ = Calls().socket(family == IpFamily::kIpv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (socket_ == INVALID_SOCKET) {
        throw NetworkException("unable to create udp socket\n", LastError(), IpEndpoint());
    }
    // IPv6 only until SetDualStack says otherwise: Windows' default, set all the same so that
    // it does not depend on the system.
    if (family == IpFamily::kIpv6) {
        const DWORD ipv6Only = 1;
        if (Calls().setSockOpt(socket_, IPPROTO_IPV6, IPV6_V6ONLY,
                               reinterpret_cast<const char*>(&ipv6Only),
                               static_cast<int>(sizeof ipv6Only)) != 0) {
            const std::error_code code = LastError();
            Calls().closeSocket(socket_);
            throw NetworkException("unable to create udp socket\n", code, IpEndpoint());
        }
    }
    // By default Winsock turns the ICMP answer to a datagram sent to a closed port into a
    // failure of a later recvfrom (WSAECONNRESET), also on a socket that serves many peers:
    // one peer gone would cost the next receive. Off for every socket.
    BOOL reportConnectionReset = FALSE;
    DWORD returned = 0;
    if (Calls().wsaIoctl(socket_, SIO_UDP_CONNRESET, &reportConnectionReset,
                         sizeof reportConnectionReset, nullptr, 0, &returned, nullptr,
                         nullptr) != 0) {
        const std::error_code code = LastError();
        Calls().closeSocket(socket_);  // the destructor does not run for a constructor that throws
        throw NetworkException("unable to create udp socket\n", code, IpEndpoint());
    }
}

UdpSocketImpl::~UdpSocketImpl() {
    Calls().closeSocket(socket_);
}

void UdpSocketImpl::Bind(const IpEndpoint& localEndpoint) {
    // Without exclusive use, a later socket of any program that sets SO_REUSEADDR could
    // bind the same port and take its datagrams; with it, a taken port fails for everyone.
    if (!addressReuse_) {
        const BOOL exclusive = TRUE;
        SetSocketOption(socket_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &exclusive,
                        static_cast<int>(sizeof exclusive), "unable to bind udp socket\n",
                        localEndpoint);
    }
    sockaddr_storage address;
    const socklen_t size = SocketAddressOf(localEndpoint, address);
    if (Calls().bind(socket_, reinterpret_cast<const sockaddr*>(&address), size) < 0) {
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
    int senderSize = static_cast<int>(sizeof sender);
    // A datagram longer than capacity makes recvfrom fail with WSAEMSGSIZE, and Winsock
    // discards the rest of it: it is never delivered cut short. While a receive loop runs
    // the socket does not block, so nothing waiting fails too (WSAEWOULDBLOCK).
    // A negative capacity reads nothing: every datagram then counts as too long.
    const int received = Calls().recvFrom(socket_, buffer, capacity < 0 ? 0 : capacity, 0,
                                          reinterpret_cast<sockaddr*>(&sender), &senderSize);
    if (received < 0) {
        return DatagramRead{
            WSAGetLastError() == WSAEMSGSIZE ? DatagramRead::kTooLong : DatagramRead::kNothing, 0};
    }
    if (received == 0) {
        return DatagramRead{DatagramRead::kEmpty, 0};
    }
    remoteEndpoint = ToIpEndpoint(sender, senderSize);
    return DatagramRead{DatagramRead::kDatagram, received};
}

void UdpSocketImpl::SetBroadcast(bool enabled) {
    SetWordOption(socket_, SOL_SOCKET, SO_BROADCAST, enabled ? TRUE : FALSE,
                  "unable to set udp broadcast\n");
}

void UdpSocketImpl::SetDualStack(bool enabled) {
    SetWordOption(socket_, IPPROTO_IPV6, IPV6_V6ONLY, enabled ? 0 : 1,
                  "unable to set udp dual stack\n");
}

void UdpSocketImpl::ChangeMulticastMembership(bool join, std::uint32_t groupAddress,
                                              std::uint32_t interfaceAddress) {
    ip_mreq membership{};
    membership.imr_multiaddr = ToInternetAddress(groupAddress);
    membership.imr_interface = ToInternetAddress(interfaceAddress);
    SetSocketOption(socket_, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &membership,
                    static_cast<int>(sizeof membership),
                    join ? "unable to join multicast group\n" : "unable to leave multicast group\n",
                    IpEndpoint(groupAddress, kAnyPort));
}

void UdpSocketImpl::ChangeIpv6MulticastMembership(bool join, const IpEndpoint& group,
                                                  std::uint32_t interfaceIndex) {
    ipv6_mreq membership{};
    std::memcpy(&membership.ipv6mr_multiaddr, group.address6.data(), 16);
    membership.ipv6mr_interface = interfaceIndex;
    SetSocketOption(socket_, IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP,
                    &membership, static_cast<int>(sizeof membership),
                    join ? "unable to join multicast group\n" : "unable to leave multicast group\n",
                    IpEndpoint::Ipv6(group.address6, kAnyPort, group.scopeId));
}

void UdpSocketImpl::SetIpv6MulticastInterface(std::uint32_t interfaceIndex) {
    SetWordOption(socket_, IPPROTO_IPV6, IPV6_MULTICAST_IF, interfaceIndex,
                  "unable to set multicast interface\n");
}

void UdpSocketImpl::SetMulticastInterface(std::uint32_t interfaceAddress) {
    const in_addr address = ToInternetAddress(interfaceAddress);
    SetSocketOption(socket_, IPPROTO_IP, IP_MULTICAST_IF, &address,
                    static_cast<int>(sizeof address), "unable to set multicast interface\n",
                    IpEndpoint(interfaceAddress, kAnyPort));
}

void UdpSocketImpl::SetMulticastTtl(std::int32_t ttl) {
    SetWordOption(socket_, family_ == IpFamily::kIpv6 ? IPPROTO_IPV6 : IPPROTO_IP,
                  family_ == IpFamily::kIpv6 ? IPV6_MULTICAST_HOPS : IP_MULTICAST_TTL,
                  static_cast<DWORD>(ttl), "unable to set multicast ttl\n");
}

void UdpSocketImpl::SetMulticastLoopback(bool enabled) {
    SetWordOption(socket_, family_ == IpFamily::kIpv6 ? IPPROTO_IPV6 : IPPROTO_IP,
                  family_ == IpFamily::kIpv6 ? IPV6_MULTICAST_LOOP : IP_MULTICAST_LOOP,
                  enabled ? 1 : 0, "unable to set multicast loopback\n");
}

void UdpSocketImpl::SetAddressReuse(bool enabled) {
    // A Bind that failed has already asked for exclusive use, which Winsock does not allow
    // together with SO_REUSEADDR.
    if (enabled) {
        SetWordOption(socket_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, FALSE,
                      "unable to set udp address reuse\n");
    }
    SetWordOption(socket_, SOL_SOCKET, SO_REUSEADDR, enabled ? TRUE : FALSE,
                  "unable to set udp address reuse\n");
    addressReuse_ = enabled;
}

std::int32_t UdpSocketImpl::SetReceiveQueueSize(std::int32_t bytes) {
    const char* const text = "unable to set udp receive queue size\n";
    SetSocketOption(socket_, SOL_SOCKET, SO_RCVBUF, &bytes, static_cast<int>(sizeof bytes), text);
    int granted = 0;
    int size = static_cast<int>(sizeof granted);
    if (Calls().getSockOpt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted),
                           &size) != 0) {
        throw NetworkException(text, LastError(), IpEndpoint());
    }
    return granted;
}

// Winsock keeps no per-socket count of datagrams dropped at a full receive queue.
std::optional<std::uint32_t> UdpSocketImpl::ReceiveDropCount() const {
    return std::nullopt;
}
