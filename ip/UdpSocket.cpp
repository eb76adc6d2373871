#include "ip/UdpSocket.h"

#include <memory>
#include <stdexcept>

// The UdpSocketImpl owns the socket and makes every system call on it; a UdpSocket checks
// the arguments that are the same everywhere and hands each operation on.
#include "ip/detail/UdpSocketImpl.h"

namespace {

using korvane::detail::IsMappedIpv4;

void CheckDestinationPort(std::int32_t port) {
    if (port < 1 || port > 65535) {
        throw std::invalid_argument(
            "udp destination must name an address and a port of 1 to 65535\n");
    }
}

bool IsWildcard(const IpEndpoint& endpoint) noexcept {
    if (!endpoint.IsIpv6()) {
        return endpoint.address == kAnyAddress;
    }
    for (const std::uint8_t byte : endpoint.address6) {
        if (byte != 0) {
            return false;
        }
    }
    return true;
}

void CheckFamily(const UdpSocketImpl& impl, const IpEndpoint& endpoint) {
    if (impl.Family() == IpFamily::kIpv4 && endpoint.IsIpv6() && !IsMappedIpv4(endpoint.address6)) {
        throw std::invalid_argument("ipv6 endpoint on an ipv4 udp socket\n");
    }
}

void CheckIpv6Multicast(const UdpSocketImpl& impl, const IpEndpoint& group) {
    if (impl.Family() != IpFamily::kIpv6 || !group.IsIpv6()) {
        throw std::invalid_argument("ipv6 multicast needs an ipv6 group and socket\n");
    }
}

}  // namespace

// If creating the socket throws, the half-built impl has already given back its network use.
UdpSocket::UdpSocket() : UdpSocket(IpFamily::kIpv4) {}

UdpSocket::UdpSocket(IpFamily family) : impl_(std::make_unique<UdpSocketImpl>(family)) {}

// The impl closes the socket, then gives back its network use.
UdpSocket::~UdpSocket() = default;

void UdpSocket::Bind(const IpEndpoint& localEndpoint) {
    CheckFamily(*impl_, localEndpoint);
    impl_->Bind(localEndpoint);
}

void UdpSocket::Connect(const IpEndpoint& remoteEndpoint) {
    CheckFamily(*impl_, remoteEndpoint);
    impl_->Connect(remoteEndpoint);
}

void UdpSocket::Send(const char* data, std::int32_t size) {
    impl_->Send(data, size);
}

void UdpSocket::SendTo(const IpEndpoint& remoteEndpoint, const char* data, std::int32_t size) {
    if (impl_->IsConnected()) {
        throw std::logic_error("udp send to an endpoint on a connected socket\n");
    }
    // kAnyAddress would become 0.0.0.0 (and :: likewise), which the system takes as this
    // machine: a datagram the caller did not mean to send anywhere must not go somewhere.
    if (IsWildcard(remoteEndpoint)) {
        throw std::invalid_argument(
            "udp destination must name an address and a port of 1 to 65535\n");
    }
    CheckDestinationPort(remoteEndpoint.port);
    CheckFamily(*impl_, remoteEndpoint);
    impl_->SendTo(remoteEndpoint, data, size);
}

void UdpSocket::SendBroadcast(std::int32_t port, const char* data, std::int32_t size) {
    if (impl_->IsConnected()) {
        throw std::logic_error("udp send to an endpoint on a connected socket\n");
    }
    CheckDestinationPort(port);
    if (impl_->Family() != IpFamily::kIpv4) {
        throw std::logic_error("udp broadcast needs an ipv4 socket\n");
    }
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

IpFamily UdpSocket::Family() const noexcept {
    return impl_->Family();
}

void UdpSocket::SetBroadcast(bool enabled) {
    impl_->SetBroadcast(enabled);
}

void UdpSocket::SetDualStack(bool enabled) {
    if (impl_->Family() != IpFamily::kIpv6) {
        throw std::logic_error("udp dual stack needs an ipv6 socket\n");
    }
    // The system fixes the socket's families at the bind.
    if (impl_->IsBound()) {
        throw std::logic_error("udp dual stack must be set before bind\n");
    }
    impl_->SetDualStack(enabled);
}

void UdpSocket::JoinMulticastGroup(std::uint32_t groupAddress, std::uint32_t interfaceAddress) {
    impl_->ChangeMulticastMembership(true, groupAddress, interfaceAddress);
}

void UdpSocket::LeaveMulticastGroup(std::uint32_t groupAddress, std::uint32_t interfaceAddress) {
    impl_->ChangeMulticastMembership(false, groupAddress, interfaceAddress);
}

void UdpSocket::JoinMulticastGroup(const IpEndpoint& group, std::uint32_t interfaceIndex) {
    CheckIpv6Multicast(*impl_, group);
    impl_->ChangeIpv6MulticastMembership(true, group, interfaceIndex);
}

void UdpSocket::LeaveMulticastGroup(const IpEndpoint& group, std::uint32_t interfaceIndex) {
    CheckIpv6Multicast(*impl_, group);
    impl_->ChangeIpv6MulticastMembership(false, group, interfaceIndex);
}

void UdpSocket::SetMulticastInterface(std::uint32_t interfaceAddress) {
    impl_->SetMulticastInterface(interfaceAddress);
}

void UdpSocket::SetMulticastInterfaceIndex(std::uint32_t interfaceIndex) {
    if (impl_->Family() != IpFamily::kIpv6) {
        throw std::logic_error("ipv6 multicast interface needs an ipv6 socket\n");
    }
    impl_->SetIpv6MulticastInterface(interfaceIndex);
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
UdpTransmitSocket::UdpTransmitSocket(const IpEndpoint& remoteEndpoint)
    : UdpSocket(remoteEndpoint.family) {
    Connect(remoteEndpoint);
}
