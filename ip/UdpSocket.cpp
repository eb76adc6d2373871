#include "ip/UdpSocket.h"

#include <memory>
#include <stdexcept>

// The UdpSocketImpl owns the socket and makes every system call on it; a UdpSocket checks
// the arguments that are the same everywhere and hands each operation on.
#include "ip/detail/UdpSocketImpl.h"

namespace {

void CheckDestinationPort(std::int32_t port) {
    if (port < 1 || port > 65535) {
        throw std::invalid_argument(
            "udp destination must name an address and a port of 1 to 65535\n");
    }
}

}  // namespace

// If creating the socket throws, the half-built impl has already given back its network use.
UdpSocket::UdpSocket() : impl_(std::make_unique<UdpSocketImpl>()) {}

// The impl closes the socket, then gives back its network use.
UdpSocket::~UdpSocket() = default;

void UdpSocket::Bind(const IpEndpoint& localEndpoint) {
    impl_->Bind(localEndpoint);
}

void UdpSocket::Connect(const IpEndpoint& remoteEndpoint) {
    impl_->Connect(remoteEndpoint);
}

void UdpSocket::Send(const char* data, std::int32_t size) {
    impl_->Send(data, size);
}

void UdpSocket::SendTo(const IpEndpoint& remoteEndpoint, const char* data, std::int32_t size) {
    if (impl_->IsConnected()) {
        throw std::logic_error("udp send to an endpoint on a connected socket\n");
    }
    // kAnyAddress would become 0.0.0.0, which the system takes as this machine: a datagram
    // the caller did not mean to send anywhere must not go somewhere.
    if (remoteEndpoint.address == kAnyAddress) {
        throw std::invalid_argument(
            "udp destination must name an address and a port of 1 to 65535\n");
    }
    CheckDestinationPort(remoteEndpoint.port);
    impl_->SendTo(remoteEndpoint, data, size);
}

void UdpSocket::SendBroadcast(std::int32_t port, const char* data, std::int32_t size) {
    if (impl_->IsConnected()) {
        throw std::logic_error("udp send to an endpoint on a connected socket\n");
    }
    CheckDestinationPort(port);
    impl_->SendBroadcast(port, data, size);
}

std::uint64_t UdpSocket::SendDropCount() const noexcept {
    return impl_->SendDropCount();
}

std::int32_t UdpSocket::Receive(IpEndpoint& remoteEndpoint, char* buffer, std::int32_t capacity) {
    using korvane::detail::DatagramRead;
    const DatagramRead read = impl_->Read(remoteEndpoint, buffer, capacity);
    return read.outcome == DatagramRead::kDatagram ? read.size : 0;
}

IpEndpoint UdpSocket::LocalEndpoint() const {
    return impl_->LocalEndpoint();
}

void UdpSocket::SetBroadcast(bool enabled) {
    impl_->SetBroadcast(enabled);
}

void UdpSocket::JoinMulticastGroup(std::uint32_t groupAddress, std::uint32_t interfaceAddress) {
    impl_->ChangeMulticastMembership(true, groupAddress, interfaceAddress);
}

void UdpSocket::LeaveMulticastGroup(std::uint32_t groupAddress, std::uint32_t interfaceAddress) {
    impl_->ChangeMulticastMembership(false, groupAddress, interfaceAddress);
}

void UdpSocket::SetMulticastInterface(std::uint32_t interfaceAddress) {
    impl_->SetMulticastInterface(interfaceAddress);
}

void UdpSocket::SetMulticastTtl(std::int32_t ttl) {
    if (ttl < 0 || ttl > 255) {
        throw std::invalid_argument("multicast ttl must be 0 to 255\n");
    }
    impl_->SetMulticastTtl(ttl);
}

void UdpSocket::SetMulticastLoopback(bool enabled) {
    impl_->SetMulticastLoopback(enabled);
}

void UdpSocket::SetAddressReuse(bool enabled) {
    // Windows decides between shared and exclusive use of the port at the bind, and Linux
    // applies the setting to later binds of others: either way it belongs before Bind.
    if (impl_->IsBound()) {
        throw std::logic_error("udp address reuse must be set before bind\n");
    }
    impl_->SetAddressReuse(enabled);
}

std::int32_t UdpSocket::SetReceiveQueueSize(std::int32_t bytes) {
    if (bytes < 1) {
        throw std::invalid_argument("udp receive queue size must be at least 1\n");
    }
    return impl_->SetReceiveQueueSize(bytes);
}

std::optional<std::uint32_t> UdpSocket::ReceiveDropCount() const {
    return impl_->ReceiveDropCount();
}

UdpSocket::NativeHandleType UdpSocket::NativeHandle() const noexcept {
    return static_cast<NativeHandleType>(impl_->NativeHandle());
}

// If Connect throws, the UdpSocket part is destroyed by the unwinding: the socket is
// closed and its network use given back.
UdpTransmitSocket::UdpTransmitSocket(const IpEndpoint& remoteEndpoint) {
    Connect(remoteEndpoint);
}
