#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ip/Export.h"
#include "ip/IpEndpoint.h"
#include "ip/NetworkException.h"
#include "ip/StreamFraming.h"

namespace korvane::detail {
class StreamSocketImpl;
struct StreamSocketAccess;
}  // namespace korvane::detail

// OSC over TCP: a listening socket that accepts connections and a client that connects to
// one, each served by a ReceiveMultiplexer beside its UDP sockets (AddSocketListener). Every
// frame that arrives on a connection goes to the socket's PacketListener as a datagram
// would, with the connection's remote endpoint; the transport checks only the framing (see
// ip/StreamFraming.h), the listener's codec everything else.
//
// Bounds: a frame longer than the frame limit closes its connection and is never buffered
// whole; a connection buffers at most one frame (and what arrived after it), drawing its
// receive memory from the listening socket's budget; a listening socket keeps at most
// maxConnections (one past it is accepted and closed at once, and counted); a connection
// that completes no frame within the idle time-out is closed. Frames are sent whole
// through a per-connection queue of sendQueueBytes: inside the loop's callbacks a send
// never blocks, and a frame that does not fit is refused whole, counted and reported by
// the result, never thrown; the loop writes the queue as the connection takes it.
//
// Failures of the system are NetworkException with these texts:
//   "unable to create tcp socket\n"        construction, Connect
//   "unable to bind tcp socket\n"          TcpListeningSocket: the local endpoint
//   "unable to listen on tcp socket\n"     TcpListeningSocket
//   "unable to connect tcp socket\n"       Connect, Reconnect: the remote endpoint; the code
//                                          is std::errc::connection_refused when nothing
//                                          listens, std::errc::timed_out past the time-out
//   "unable to send tcp frame\n"           TcpClientSocket::Send outside a loop: the remote
//                                          endpoint; std::errc::timed_out past the send
//                                          time-out, std::errc::not_connected when closed,
//                                          std::errc::message_size for a frame larger than
//                                          the send queue
//   "unable to get tcp socket address\n"   LocalEndpoint
//   "unable to create stream wait\n"       the first stream socket added to a multiplexer
// Settings out of range are std::invalid_argument "tcp settings out of range\n".
//
// IPv4 and IPv6: a listening socket on the IPv6 wildcard :: takes peers of both families
// (dual stack, set on it whatever the system's default). Not locked: use a socket from one thread
// at a time, and while a loop serves it, only from that loop's callbacks.

// What a stream socket is made with; read once, at construction.
struct TcpSettings {
    // kDetect on a listening socket detects each connection's framing; on a client it
    // sends with a length prefix and detects what it receives. A connection replies in
    // the framing it was detected to use.
    StreamFraming framing = StreamFraming::kDetect;
    // The longest frame received, 4 bytes to 16 MiB.
    std::int32_t frameLimit = 1024 * 1024;
    // The encoded bytes queued per connection for sending, at least 16.
    std::size_t sendQueueBytes = 1024 * 1024;
    // Listening socket: the receive memory of all its connections together, at least
    // 64 KiB; a connection whose frame would go past it is closed (kMemoryBudget).
    std::size_t receiveBudgetBytes = 64 * 1024 * 1024;
    // Listening socket: the connections kept at once, at least 1.
    std::size_t maxConnections = 1024;
    // A connection that completes no frame for this long is closed (kIdle); 0: never.
    std::chrono::milliseconds idleTimeout{0};
    // Connect and Reconnect give up after this (more than 0).
    std::chrono::milliseconds connectTimeout{5000};
    // TcpClientSocket::Send outside a loop gives up after this (more than 0).
    std::chrono::milliseconds sendTimeout{5000};
    // TCP_NODELAY: each frame goes out at once rather than waiting to be joined with the
    // next one (OSC is bound by latency).
    bool noDelay = true;
};

// What a stream socket has counted since it was made.
struct TcpCounters {
    std::uint64_t accepted = 0;          // connections accepted and kept
    std::uint64_t refusedOverLimit = 0;  // accepted past maxConnections and closed at once
    std::uint64_t framesReceived = 0;    // frames handed to the listener
    std::uint64_t framingErrors = 0;     // kBadLength, kBadEscape, kUnknownFraming
    std::uint64_t framesTooLong = 0;     // kFrameTooLong
    std::uint64_t budgetExceeded = 0;    // kMemoryBudget
    std::uint64_t idleClosed = 0;        // kIdle
    std::uint64_t sendRefused = 0;       // frames refused: queue full, or no connection
};

// Told of connections as they open and close, on the loop's thread (a client's own
// Connect and Reconnect tell it on the caller's thread). What it throws leaves the loop's
// Run, the connection already opened or closed.
class StreamEventListener {
public:
    virtual ~StreamEventListener() = default;
    virtual void OnConnectionOpened(const IpEndpoint& remoteEndpoint) = 0;
    virtual void OnConnectionClosed(const IpEndpoint& remoteEndpoint, StreamCloseReason reason) = 0;
};

// A socket listening on a local endpoint; each connection it accepts while a loop serves
// it joins that loop's wait from the next pass. Its connections are closed, untold, with it.
class KORVANE_IP_API TcpListeningSocket {
public:
    // Binds (the address may be kAnyAddress, the port kAnyPort) and listens.
    explicit TcpListeningSocket(const IpEndpoint& localEndpoint,
                                const TcpSettings& settings = TcpSettings());
    ~TcpListeningSocket();
    TcpListeningSocket(const TcpListeningSocket&) = delete;
    TcpListeningSocket& operator=(const TcpListeningSocket&) = delete;

    IpEndpoint LocalEndpoint() const;

    // The reply: queues a frame on the connection whose frame the listener is being handed,
    // in that connection's framing. Only from inside that OnPacket call (asserted). False
    // when it was refused (the queue is full, or a callback closed the connection).
    bool Reply(const char* data, std::int32_t size);
    // Queues a frame on the connection from remoteEndpoint; false when refused (no such
    // connection, or its queue is full).
    bool SendTo(const IpEndpoint& remoteEndpoint, const char* data, std::int32_t size);
    // Closes the connection from remoteEndpoint (told as kClosedHere); false when none.
    bool Close(const IpEndpoint& remoteEndpoint);

    std::size_t ConnectionCount() const noexcept;
    const TcpCounters& Counters() const noexcept;
    // Null removes it. Not owned.
    void SetEventListener(StreamEventListener* listener) noexcept;

private:
    friend struct korvane::detail::StreamSocketAccess;
    std::unique_ptr<korvane::detail::StreamSocketImpl> impl_;
};

// A client connection. It never reconnects by itself: a connection that closed stays
// closed until Reconnect.
class KORVANE_IP_API TcpClientSocket {
public:
    explicit TcpClientSocket(const TcpSettings& settings = TcpSettings());
    // Connects at construction; throws what Connect throws.
    explicit TcpClientSocket(const IpEndpoint& remoteEndpoint,
                             const TcpSettings& settings = TcpSettings());
    ~TcpClientSocket();
    TcpClientSocket(const TcpClientSocket&) = delete;
    TcpClientSocket& operator=(const TcpClientSocket&) = delete;

    // Connects, waiting up to connectTimeout (also from inside a loop's callback, which it
    // then holds up for as long). Closes a connection already open first (kClosedHere).
    void Connect(const IpEndpoint& remoteEndpoint);
    // Connect to the endpoint of the last Connect.
    void Reconnect();
    // Closes the connection, if any (told as kClosedHere).
    void Close();
    bool IsConnected() const noexcept;
    IpEndpoint RemoteEndpoint() const noexcept;  // of the last Connect
    IpEndpoint LocalEndpoint() const;

    // Sends one frame. While a running loop serves the socket: queues it whole and returns
    // true, or refuses it whole (queue full, not connected) and returns false, counted;
    // never blocks. Outside: waits until the frame has been handed to the system, up to
    // sendTimeout, and throws "unable to send tcp frame\n" when it cannot (then whatever
    // of it was not written stays queued, to go out first with the next send).
    bool Send(const char* data, std::int32_t size);

    const TcpCounters& Counters() const noexcept;
    void SetEventListener(StreamEventListener* listener) noexcept;

private:
    friend struct korvane::detail::StreamSocketAccess;
    std::unique_ptr<korvane::detail::StreamSocketImpl> impl_;
};
