/*
 * Implements the listening and client TCP sockets as thin shells, each the sole owner of one
 * StreamSocketImpl that its constructor makes for its kind, listening or client. A listening
 * socket is already listening once constructed, while a client may start unconnected and be
 * connected later. Results and exceptions of the implementation pass through unchanged; the one
 * check made here is Reconnect's.
 */
#include "ip/TcpSocket.h"

#include <memory>

#include "assert/Assert.h"

// The StreamSocketImpl holds the sockets and their connections and makes every call on
// them; these classes hand each operation on.
#include "ip/detail/StreamSocket.h"

using korvane::detail::StreamSocketImpl;

TcpListeningSocket::TcpListeningSocket(const IpEndpoint& localEndpoint, const TcpSettings& settings)
    : impl_(std::make_unique<StreamSocketImpl>(StreamSocketImpl::Kind::kListening, settings)) {
    // If this throws, the destructor does not run, but the finished impl_ member is still
    // destroyed by the unwinding.
    impl_->Listen(localEndpoint);
}

// Defaulted here because deleting through the unique_ptr needs the complete StreamSocketImpl,
// which the header only declares.
TcpListeningSocket::~TcpListeningSocket() = default;

IpEndpoint TcpListeningSocket::LocalEndpoint() const {
    return impl_->LocalEndpoint();
}

bool TcpListeningSocket::Reply(const char* data, std::int32_t size) {
    return impl_->Reply(data, size);
}

bool TcpListeningSocket::SendTo(const IpEndpoint& remoteEndpoint, const char* data,
                                std::int32_t size) {
    return impl_->SendTo(remoteEndpoint, data, size);
}

bool TcpListeningSocket::Close(const IpEndpoint& remoteEndpoint) {
    return impl_->CloseRemote(remoteEndpoint);
}

std::size_t TcpListeningSocket::ConnectionCount() const noexcept {
    return impl_->ConnectionCount();
}

const TcpCounters& TcpListeningSocket::Counters() const noexcept {
    return impl_->Counters();
}

void TcpListeningSocket::SetEventListener(StreamEventListener* listener) noexcept {
    impl_->SetEventListener(listener);
}

TcpClientSocket::TcpClientSocket(const TcpSettings& settings)
    : impl_(std::make_unique<StreamSocketImpl>(StreamSocketImpl::Kind::kClient, settings)) {}

// Once the delegated constructor has returned, the object counts as constructed, so a throwing
// Connect runs the destructor, which frees impl_.
TcpClientSocket::TcpClientSocket(const IpEndpoint& remoteEndpoint, const TcpSettings& settings)
    : TcpClientSocket(settings) {
    Connect(remoteEndpoint);
}

TcpClientSocket::~TcpClientSocket() = default;

void TcpClientSocket::Connect(const IpEndpoint& remoteEndpoint) {
    impl_->Connect(remoteEndpoint);
}

void TcpClientSocket::Reconnect() {
    const IpEndpoint remote = impl_->ClientRemote();
    // A remote port of kAnyPort is taken to mean that no Connect has named a peer yet.
    KORVANE_ASSERT_TEXT(remote.port != kAnyPort, "Reconnect after a Connect");
    impl_->Connect(remote);
}

void TcpClientSocket::Close() {
    impl_->CloseClient();
}

bool TcpClientSocket::IsConnected() const noexcept {
    return impl_->IsConnected();
}

// The same endpoint that Reconnect uses, so it does not tell whether a connection is open;
// IsConnected does.
IpEndpoint TcpClientSocket::RemoteEndpoint() const noexcept {
    return impl_->ClientRemote();
}

IpEndpoint TcpClientSocket::LocalEndpoint() const {
    return impl_->LocalEndpoint();
}

bool TcpClientSocket::Send(const char* data, std::int32_t size) {
    return impl_->ClientSend(data, size);
}

const TcpCounters& TcpClientSocket::Counters() const noexcept {
    return impl_->Counters();
}

void TcpClientSocket::SetEventListener(StreamEventListener* listener) noexcept {
    impl_->SetEventListener(listener);
}
