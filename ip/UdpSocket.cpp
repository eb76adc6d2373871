#include "ip/UdpSocket.h"

#include <memory>

// The platform's UdpSocketImpl, from the platform folder the build puts on this library's
// private include path. It owns the socket and makes every system call on it; a UdpSocket
// only hands each operation on.
#include "UdpSocketImpl.h"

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

std::int32_t UdpSocket::Receive(IpEndpoint& remoteEndpoint, char* buffer, std::int32_t capacity) {
    return impl_->Receive(remoteEndpoint, buffer, capacity);
}

IpEndpoint UdpSocket::LocalEndpoint() const {
    return impl_->LocalEndpoint();
}

// If Connect throws, the UdpSocket part is destroyed by the unwinding: the socket is
// closed and its network use given back.
UdpTransmitSocket::UdpTransmitSocket(const IpEndpoint& remoteEndpoint) {
    Connect(remoteEndpoint);
}
