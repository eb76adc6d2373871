#pragma once

#include <cstdint>
#include <optional>
#include <system_error>

#include "ip/IpEndpoint.h"
#include "ip/NetworkUser.h"
#include "ip/detail/DatagramRead.h"
#include "ip/detail/SocketAddress.h"

// The platform state of a UdpSocket, which carries out the socket's operations. The send
// paths and the address calls are written once (ip/UdpSocketImpl.cpp); creating the socket,
// binding, reading, Send's check and the options are each platform's own
// (ip/<platform>/UdpSocket.cpp). While a receive loop holds the socket, the loop switches it
// between blocking and non-blocking around its run.
class UdpSocketImpl {
public:
    explicit UdpSocketImpl(IpFamily family);  // throws "unable to create udp socket\n"
    ~UdpSocketImpl();

    UdpSocketImpl(const UdpSocketImpl&) = delete;
    UdpSocketImpl& operator=(const UdpSocketImpl&) = delete;

    void Bind(const IpEndpoint& localEndpoint);
    void Connect(const IpEndpoint& remoteEndpoint);
    void Send(const char* data, std::int32_t size);
    void SendTo(const IpEndpoint& remoteEndpoint, const char* data, std::int32_t size);
    void SendBroadcast(std::int32_t port, const char* data, std::int32_t size);
    // One read into buffer; remoteEndpoint is written only for a datagram taken.
    korvane::detail::DatagramRead Read(IpEndpoint& remoteEndpoint, char* buffer,
                                       std::int32_t capacity);
    IpEndpoint LocalEndpoint() const;

    void SetBroadcast(bool enabled);
    void SetDualStack(bool enabled);
    void ChangeMulticastMembership(bool join, std::uint32_t groupAddress,
                                   std::uint32_t interfaceAddress);
    void ChangeIpv6MulticastMembership(bool join, const IpEndpoint& group,
                                       std::uint32_t interfaceIndex);
    void SetMulticastInterface(std::uint32_t interfaceAddress);
    void SetIpv6MulticastInterface(std::uint32_t interfaceIndex);
    void SetMulticastTtl(std::int32_t ttl);
    void SetMulticastLoopback(bool enabled);
    void SetAddressReuse(bool enabled);
    std::int32_t SetReceiveQueueSize(std::int32_t bytes);
    std::optional<std::uint32_t> ReceiveDropCount() const;

    // The platform socket, for a receive loop's wait and its reads.
    korvane::detail::NativeSocket NativeHandle() const noexcept { return socket_; }
    IpFamily Family() const noexcept { return family_; }
    bool IsBound() const noexcept { return isBound_; }
    bool IsConnected() const noexcept { return isConnected_; }
    // Datagrams a non-blocking send could not hand over.
    std::uint64_t SendDropCount() const noexcept { return sendDropCount_; }

private:
    NetworkUser networkUser_;  // first: taken before the socket exists, given back after close
    IpFamily family_;
    bool isBound_ = false;
    bool isConnected_ = false;
    korvane::detail::NativeSocket socket_ = korvane::detail::kInvalidSocket;
    IpEndpoint connectedEndpoint_;     // what a failed Send reports
    std::uint64_t sendDropCount_ = 0;  // datagrams a non-blocking send could not hand over
    bool addressReuse_ = false;        // Windows: Bind asks for exclusive use unless set

    // Send's datagram, once it has asserted the connection: Send is each platform's own, so
    // that a failed assertion names the platform's file as it always has.
    void SendToConnected(const char* data, std::int32_t size);
    // One datagram to destination, or to the connected endpoint when it is null; text and
    // endpoint are what a failure reports.
    void SendDatagram(const sockaddr_storage* destination, socklen_t destinationSize,
                      const char* data, std::int32_t size, const char* text,
                      const IpEndpoint& endpoint);
    // The socket address of endpoint for this socket's family; its length is 0 when there is
    // none (UdpSocket refuses such endpoints first).
    socklen_t SocketAddressOf(const IpEndpoint& endpoint,
                              sockaddr_storage& address) const noexcept {
        return korvane::detail::ToSocketAddress(endpoint, family_, address);
    }
};

namespace korvane::detail {

// The platform's side of the shared socket code, each through the platform's table of
// system calls (ip/detail/SystemCalls.h).

// The error of the socket call that just failed (errno, WSAGetLastError), and as a code
// that compares equal to the portable std::errc conditions.
int LastSocketError() noexcept;
std::error_code SocketErrorCode(int error) noexcept;

// sendto: the result is negative when the call failed.
long SendToSocket(NativeSocket socket, const char* data, std::int32_t size,
                  const sockaddr_storage* destination, socklen_t destinationSize) noexcept;
int ConnectSocket(NativeSocket socket, const sockaddr_storage& address, socklen_t size) noexcept;
// getsockname; size is the length the system wrote.
int SocketName(NativeSocket socket, sockaddr_storage& address, socklen_t& size) noexcept;

// What a failed send means to the send path: try again at once (interrupted), an earlier
// datagram's refusal reported now (sent once more, then given up), a full queue of a
// socket a receive loop holds non-blocking (dropped and counted), or a failure.
enum class SendFailure { kInterrupted, kRefusal, kQueueFull, kFailed };
SendFailure ClassifySendFailure(int error) noexcept;

}  // namespace korvane::detail
