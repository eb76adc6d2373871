#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ip/IpEndpoint.h"
#include "ip/NetworkUser.h"
#include "ip/detail/DatagramRead.h"

// The POSIX state of a UdpSocket, which carries out the socket's operations. Its socket is
// also polled by a receive loop's wait, which switches it between blocking and
// non-blocking around a run.
class UdpSocketImpl {
public:
    static constexpr int kInvalidSocket = -1;

    UdpSocketImpl();  // throws "unable to create udp socket\n"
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
    void ChangeMulticastMembership(bool join, std::uint32_t groupAddress,
                                   std::uint32_t interfaceAddress);
    void SetMulticastInterface(std::uint32_t interfaceAddress);
    void SetMulticastTtl(std::int32_t ttl);
    void SetMulticastLoopback(bool enabled);
    void SetAddressReuse(bool enabled);
    std::int32_t SetReceiveQueueSize(std::int32_t bytes);
    std::optional<std::uint32_t> ReceiveDropCount() const;

    // The platform socket, for a receive loop's wait.
    int NativeHandle() const noexcept { return socket_; }
    bool IsBound() const noexcept { return isBound_; }
    bool IsConnected() const noexcept { return isConnected_; }
    // Datagrams a non-blocking send could not hand over.
    std::uint64_t SendDropCount() const noexcept { return sendDropCount_; }

private:
    NetworkUser networkUser_;  // first: taken before the socket exists, given back after close
    bool isBound_ = false;
    bool isConnected_ = false;
    int socket_ = kInvalidSocket;
    sockaddr_in connectedAddress_{};
    std::uint64_t sendDropCount_ = 0;  // datagrams a non-blocking send could not hand over

    // One datagram to destination, or to the connected endpoint when it is null; text and
    // endpoint are what a failure reports.
    void SendDatagram(const sockaddr_in* destination, const char* data, std::int32_t size,
                      const char* text, const IpEndpoint& endpoint);
};

namespace korvane::detail {

// Every datagram leaves through this call, sendto() unless a test puts another in its place
// to see what a full send queue does. Set it only while no socket is sending; returns the
// call that was in place before.
using UdpSendToCall = ssize_t (*)(int socket, const void* data, std::size_t size, int flags,
                                  const sockaddr* destination, socklen_t destinationSize);
UdpSendToCall SetUdpSendToCall(UdpSendToCall call) noexcept;

// Every socket option is set through this call, setsockopt() unless a test puts another in
// its place to see what a refused option does. The same rules as SetUdpSendToCall.
using UdpSetOptionCall = int (*)(int socket, int level, int name, const void* value,
                                 socklen_t size);
UdpSetOptionCall SetUdpSetOptionCall(UdpSetOptionCall call) noexcept;

}  // namespace korvane::detail
