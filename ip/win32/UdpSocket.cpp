#include "ip/win32/UdpSocketImpl.h"

#include <stdexcept>

#include "ip/detail/NetworkUseCount.h"
#include "ip/detail/SocketAddress.h"
#include "osc/Assert.h"

namespace {

constexpr int kSocketAddressSize = static_cast<int>(sizeof(sockaddr_in));

IpEndpoint ToIpEndpoint(const sockaddr_in& address) noexcept {
    return IpEndpoint(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
}

}  // namespace

// networkUser_ is built first, so the library is started for socket(); when socket() fails
// the unwinding gives that use back.
UdpSocketImpl::UdpSocketImpl() {
    // A failed WSAStartup shows here; socket() would fail for it too (WSANOTINITIALISED),
    // unless another user of the process had started the library by other means.
    if (!NetworkStarted()) {
        throw std::runtime_error("unable to create udp socket\n");
    }
    socket_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (socket_ == INVALID_SOCKET) {
        throw std::runtime_error("unable to create udp socket\n");
    }
}

UdpSocketImpl::~UdpSocketImpl() {
    closesocket(socket_);
}

void UdpSocketImpl::Bind(const IpEndpoint& localEndpoint) {
    const sockaddr_in address = ToSocketAddress(localEndpoint);
    if (bind(socket_, reinterpret_cast<const sockaddr*>(&address), kSocketAddressSize) < 0) {
        throw std::runtime_error("unable to bind udp socket\n");
    }
    isBound_ = true;
}

void UdpSocketImpl::Connect(const IpEndpoint& remoteEndpoint) {
    connectedAddress_ = ToSocketAddress(remoteEndpoint);
    if (connect(socket_, reinterpret_cast<const sockaddr*>(&connectedAddress_),
                kSocketAddressSize) < 0) {
        throw std::runtime_error("unable to connect udp socket\n");
    }
    isConnected_ = true;
}

void UdpSocketImpl::Send(const char* data, std::int32_t size) {
    KORVANE_ASSERT(isConnected_);
    // A negative size is refused by send (WSAEINVAL) and so throws below.
    // When an earlier datagram on this connected socket drew an ICMP port-unreachable
    // answer, the report can surface as the failure of the next send (WSAECONNRESET, or
    // WSAECONNREFUSED where the system below Winsock refuses that send), and that send's
    // datagram may not have gone out. The report is consumed by failing, so the datagram is
    // sent once more; nobody listening at the destination is not a failure of this send.
    for (bool refusalSeen = false;; refusalSeen = true) {
        if (send(socket_, data, size, 0) >= 0) {
            return;
        }
        const int error = WSAGetLastError();
        if (error != WSAECONNRESET && error != WSAECONNREFUSED) {
            throw std::runtime_error("unable to send udp packet\n");
        }
        if (refusalSeen) {
            return;
        }
    }
}

std::int32_t UdpSocketImpl::Receive(IpEndpoint& remoteEndpoint, char* buffer,
                                    std::int32_t capacity) {
    KORVANE_ASSERT(isBound_);
    sockaddr_in sender{};
    int senderSize = kSocketAddressSize;
    // A datagram longer than capacity makes recvfrom fail with WSAEMSGSIZE, and Winsock
    // discards the rest of it: it is never delivered cut short. While a receive loop runs
    // the socket does not block, so nothing waiting fails too (WSAEWOULDBLOCK).
    // A negative capacity reads nothing: every datagram then counts as too long.
    const int received = recvfrom(socket_, buffer, capacity < 0 ? 0 : capacity, 0,
                                  reinterpret_cast<sockaddr*>(&sender), &senderSize);
    if (received < 0) {
        return 0;
    }
    if (received > 0) {
        remoteEndpoint = ToIpEndpoint(sender);
    }
    return received;
}

IpEndpoint UdpSocketImpl::LocalEndpoint() const {
    sockaddr_in address{};
    int size = kSocketAddressSize;
    if (getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) < 0) {
        throw std::runtime_error("unable to get udp socket address\n");
    }
    return ToIpEndpoint(address);
}
