#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "ip/Export.h"
#include "ip/IpEndpoint.h"
#include "ip/NetworkException.h"

class UdpSocketImpl;
namespace korvane::detail {
struct SocketAccess;
}

// One UDP socket of either family, IPv4 (UdpSocket()) or IPv6 (UdpSocket(IpFamily::kIpv6)):
// bound to receive, connected to send to one peer, or unconnected to send to many (SendTo).
// The platform state lives in the UdpSocketImpl it owns.
//
// Every failure of the system is a NetworkException (a std::runtime_error) whose what() is
// one of these texts, the same on every platform, and which carries the system's error code
// and the endpoint involved. The socket stays usable after any of them.
//   "unable to create udp socket\n"             construction
//   "unable to bind udp socket\n"               Bind: the local endpoint
//   "unable to connect udp socket\n"            Connect: the remote endpoint
//   "unable to send udp packet\n"               Send: the connected endpoint
//   "unable to send udp packet to endpoint\n"   SendTo, SendBroadcast: the destination
//   "unable to get udp socket address\n"        LocalEndpoint
//   "unable to set udp broadcast\n"             SetBroadcast
//   "unable to set udp dual stack\n"            SetDualStack
//   "unable to join multicast group\n"          JoinMulticastGroup: (group, kAnyPort)
//   "unable to leave multicast group\n"         LeaveMulticastGroup: (group, kAnyPort)
//   "unable to set multicast interface\n"       SetMulticastInterface: (interface, kAnyPort)
//   "unable to set multicast ttl\n"             SetMulticastTtl
//   "unable to set multicast loopback\n"        SetMulticastLoopback
//   "unable to set udp address reuse\n"         SetAddressReuse
//   "unable to set udp receive queue size\n"    SetReceiveQueueSize
// Misuse that the caller can avoid is std::invalid_argument or std::logic_error, also with
// fixed texts, given below at each operation.
//
// Addresses passed as numbers are IPv4 addresses in host byte order, as in IpEndpoint; an
// IPv4 interface is named by one of its addresses (127.0.0.1 for loopback), kAnyAddress lets
// the system choose. An IPv6 interface is named by its index (LookupInterfaceIndex in
// ip/EndpointText.h; 0 lets the system choose).
//
// Families: an IPv6 socket takes IPv4 endpoints too, in their mapped form ::ffff:a.b.c.d
// (kAnyAddress as ::); they reach IPv4 peers only with SetDualStack(true), else the system
// refuses them with its error. It reports every IPv4 peer as an IPv4 endpoint. An IPv4
// socket refuses an IPv6 endpoint (other than a mapped IPv4 one) in Bind, Connect and
// SendTo with std::invalid_argument "ipv6 endpoint on an ipv4 udp socket\n".
//
// A socket is not locked: use it from one thread at a time, and while a receive loop holds
// it (runs, or is open, with it registered), only from that loop's thread: its callbacks,
// or the stepping thread between steps. NativeHandle may be read from any thread. Unmet
// requirements below are assertion failures.
class KORVANE_IP_API UdpSocket {
public:
    UdpSocket();  // IPv4
    explicit UdpSocket(IpFamily family);
    virtual ~UdpSocket();

    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    void Bind(const IpEndpoint& localEndpoint);
    void Connect(const IpEndpoint& remoteEndpoint);

    // Sends one datagram to the connected endpoint; requires a successful Connect. Throws
    // when the system refuses it, except for the connection-refused report that an earlier
    // datagram's ICMP answer leaves behind.
    void Send(const char* data, std::int32_t size);

    // Sends one datagram to remoteEndpoint, with the failure rules of Send. For sockets that
    // are not connected: on a connected one throws std::logic_error "udp send to an endpoint
    // on a connected socket\n". remoteEndpoint's address must not be a wildcard (kAnyAddress,
    // or :: for IPv6) and its port must be 1 to 65535, else std::invalid_argument "udp
    // destination must name an address and a port of 1 to 65535\n". A subnet broadcast
    // address (192.168.1.255) needs SetBroadcast(true) first.
    void SendTo(const IpEndpoint& remoteEndpoint, const char* data, std::int32_t size);

    // Sends one datagram to the limited broadcast address 255.255.255.255, which an
    // IpEndpoint cannot name (its value is kAnyAddress). Needs SetBroadcast(true); the
    // arguments and the exceptions are those of SendTo, whose endpoint in a NetworkException
    // is then (kAnyAddress, port), standing for 255.255.255.255. IPv4 sockets only: on an
    // IPv6 one throws std::logic_error "udp broadcast needs an ipv4 socket\n".
    void SendBroadcast(std::int32_t port, const char* data, std::int32_t size);

    // Sending from inside a callback of a receive loop that holds this socket non-blocking:
    // a datagram that the system cannot take at once is dropped and counted here rather than
    // thrown out of the loop. Counts both Send and SendTo since the socket was opened.
    std::uint64_t SendDropCount() const noexcept;

    // Reads one datagram and its sender; requires a successful Bind. Returns its size, or
    // 0 when none was taken: nothing waiting (the socket does not block while a receive
    // loop runs), a failure, an empty datagram, or one longer than capacity, which is
    // discarded whole and never delivered cut short. Throws nothing.
    std::int32_t Receive(IpEndpoint& remoteEndpoint, char* buffer, std::int32_t capacity);

    // The endpoint the socket is bound to, as the system reports it (after a bind to
    // kAnyPort, the port it chose). Throws "unable to get udp socket address\n" when the
    // system cannot say.
    IpEndpoint LocalEndpoint() const;

    IpFamily Family() const noexcept;

    // An IPv6 socket is IPv6 only until this turns dual stack on: then, bound to ::, it
    // receives from IPv4 peers too (reported as IPv4 endpoints) and sends to IPv4 endpoints.
    // Only before Bind, else std::logic_error "udp dual stack must be set before bind\n"; on
    // an IPv4 socket std::logic_error "udp dual stack needs an ipv6 socket\n".
    void SetDualStack(bool enabled);

    // Allows sending to broadcast addresses; off until set.
    void SetBroadcast(bool enabled);

    // Multicast membership of the socket on one interface. Datagrams of a joined group
    // arrive at a socket bound to the group's port on kAnyAddress (on Linux also on the
    // group address).
    //
    // Membership is the socket's own on every platform: a socket that joined a group gets
    // the multicast datagrams of the groups it is a member of and of no other, even when
    // sockets sharing its port joined them; unicast and broadcast to its port arrive as
    // before. Windows keeps membership per socket; Linux hands a socket the groups that any
    // socket of the machine joined on its port, which a join turns off for the joining
    // socket (IP_MULTICAST_ALL, and IPV6_MULTICAST_ALL for IPv6 on Linux 4.20 and later). Where
    // the system refuses that (ENOPROTOOPT before Linux 2.6.31) the join fails whole,
    // "unable to join multicast group\n" with the system's code and no membership added,
    // rather than leave the socket taking groups it did not ask for. A socket that never
    // joined keeps the system's default (on Linux, every group joined on its port); one
    // that left every group it joined gets no multicast until it joins again.
    //
    // The IPv4 forms are for IPv4 sockets. The IPv6 forms take an IPv6 group (its port and
    // scope are not used) and an interface index, on an IPv6 socket; anything else is
    // std::invalid_argument "ipv6 multicast needs an ipv6 group and socket\n". Their
    // NetworkException carries (group, kAnyPort).
    void JoinMulticastGroup(std::uint32_t groupAddress, std::uint32_t interfaceAddress);
    void LeaveMulticastGroup(std::uint32_t groupAddress, std::uint32_t interfaceAddress);
    void JoinMulticastGroup(const IpEndpoint& group, std::uint32_t interfaceIndex);
    void LeaveMulticastGroup(const IpEndpoint& group, std::uint32_t interfaceIndex);

    // What multicast datagrams this socket sends go out of: the interface, their TTL (0 to
    // 255, else std::invalid_argument "multicast ttl must be 0 to 255\n"; 0 keeps them on
    // this machine, 1 on the link, which is the system's default), and whether sockets of
    // this machine that joined the group get a copy (on by default). On Windows loopback is
    // decided by the receiving socket's setting instead. On an IPv6 socket the TTL is the
    // hop limit (IPV6_MULTICAST_HOPS; Linux sends even a hop limit of 0 onto the link: the
    // interface decides where IPv6 multicast goes) and the interface is given by index
    // (SetMulticastInterfaceIndex; on an IPv4 socket that throws std::logic_error "ipv6
    // multicast interface needs an ipv6 socket\n").
    void SetMulticastInterface(std::uint32_t interfaceAddress);
    void SetMulticastInterfaceIndex(std::uint32_t interfaceIndex);
    void SetMulticastTtl(std::int32_t ttl);
    void SetMulticastLoopback(bool enabled);

    // Lets several sockets, in this program or others, bind one port, as listeners to one
    // multicast group do (each gets every datagram of the group). Off by default, so that a
    // second bind to a taken port fails; every socket sharing the port must set it. Only
    // before Bind: afterwards throws std::logic_error "udp address reuse must be set before
    // bind\n".
    void SetAddressReuse(bool enabled);

    // Asks the system for a receive queue of bytes (1 or more, else std::invalid_argument
    // "udp receive queue size must be at least 1\n") and returns what it granted, which
    // may be larger or smaller: Linux doubles the request for its bookkeeping and caps it
    // at net.core.rmem_max.
    std::int32_t SetReceiveQueueSize(std::int32_t bytes);

    // How many datagrams the system dropped at this socket's receive queue since it was
    // opened, because the queue was full, read from the system at the time of the call.
    // std::nullopt where the system does not tell (Windows, and systems other than Linux
    // 4.12 and later). Linux keeps the count in 32 bits: it wraps after 2^32 drops, so a
    // difference of two readings taken modulo 2^32 stays right.
    std::optional<std::uint32_t> ReceiveDropCount() const;

    // The system's socket, for another event loop that drives a ReceiveMultiplexer (see
    // ReceiveMultiplexer::Step): a file descriptor on POSIX, a SOCKET on Windows. It stays
    // the socket's own for as long as the UdpSocket lives, and is closed with it. Another
    // loop may wait for it to become readable (poll, epoll, select, WSAPoll, an Asio
    // descriptor wait, a libuv poll handle) and then call Step. It must not read from it,
    // close it, or change its blocking mode or options: while a multiplexer holding it is
    // open, the multiplexer reads it and has made it non-blocking. On Windows, while the
    // multiplexer is open, the socket's WSAEventSelect association is the multiplexer's:
    // another loop must not call WSAEventSelect or WSAAsyncSelect on it (select and
    // WSAPoll are fine). Any thread may read the value.
#ifdef _WIN32
    using NativeHandleType = std::uintptr_t;  // a SOCKET
#else
    using NativeHandleType = int;
#endif
    NativeHandleType NativeHandle() const noexcept;

private:
    friend struct korvane::detail::SocketAccess;  // a receive loop arms and reads the socket
    std::unique_ptr<UdpSocketImpl> impl_;
};

// A UdpSocket of remoteEndpoint's family, connected to it at construction. Throws what
// UdpSocket() and Connect throw; nothing remains.
class KORVANE_IP_API UdpTransmitSocket : public UdpSocket {
public:
    explicit UdpTransmitSocket(const IpEndpoint& remoteEndpoint);
};
