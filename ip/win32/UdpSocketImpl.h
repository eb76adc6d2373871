#pragma once

#include <winsock2.h>

#include <cstdint>
#include <optional>
#include <system_error>

#include "ip/IpEndpoint.h"
#include "ip/NetworkUser.h"
#include "ip/detail/DatagramRead.h"

// The Windows state of a UdpSocket and the socket calls on it. Its socket is also armed
// with an event by a receive loop's wait around a run and made blocking again afterwards.
class UdpSocketImpl {
public:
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
    SOCKET NativeHandle() const noexcept { return socket_; }
    bool IsBound() const noexcept { return isBound_; }
    bool IsConnected() const noexcept { return isConnected_; }
    // Datagrams a non-blocking send could not hand over.
    std::uint64_t SendDropCount() const noexcept { return sendDropCount_; }

private:
    NetworkUser networkUser_;  // first: taken before the socket exists, given back after close
    bool isBound_ = false;
    bool isConnected_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    sockaddr_in connectedAddress_{};
    std::uint64_t sendDropCount_ = 0;  // datagrams a non-blocking send could not hand over
    bool addressReuse_ = false;        // Bind asks for exclusive use of the port unless set

    // One datagram to destination, or to the connected endpoint when it is null; text and
    // endpoint are what a failure reports.
    void SendDatagram(const sockaddr_in* destination, const char* data, std::int32_t size,
                      const char* text, const IpEndpoint& endpoint);
};

namespace korvane::detail {

// Winsock's error codes (WSAGetLastError) as std::error_code values that compare equal to
// the portable std::errc conditions, which the runtime's system category does not do for
// them.
const std::error_category& WinsockErrorCategory() noexcept;

// Every datagram leaves through this call, sendto() unless a test puts another in its place
// to see what a full send queue does. Set it only while no socket is sending; returns the
// call that was in place before.
using UdpSendToCall = int(WSAAPI*)(SOCKET socket, const char* data, int size, int flags,
                                   const sockaddr* destination, int destinationSize);
UdpSendToCall SetUdpSendToCall(UdpSendToCall call) noexcept;

}  // namespace korvane::detail
