#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "ip/IpEndpoint.h"
#include "ip/NetworkUser.h"
#include "ip/PacketListener.h"
#include "ip/TcpSocket.h"
#include "ip/detail/SocketAddress.h"
#include "ip/detail/StreamFraming.h"

namespace korvane::detail {

class StreamLoop;
class StreamPoller;

// One connection of a stream socket: its descriptor, its receiving and sending sides, and
// its place in the loop that serves its socket. Owned by its socket; closes its descriptor.
struct StreamConnection {
    static constexpr std::uint64_t kNoToken = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::int64_t kNotYet = std::numeric_limits<std::int64_t>::min();

    StreamConnection(NativeSocket socket_, const IpEndpoint& remote_, const TcpSettings& settings,
                     ReceiveBudget* budget);
    ~StreamConnection();
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    // The framing of what is sent: the socket's, or the one detected, or a length prefix
    // while nothing has arrived to detect it from.
    StreamFraming SendFraming() const noexcept {
        const StreamFraming framing = decoder.Framing();
        return framing == StreamFraming::kDetect ? StreamFraming::kLengthPrefix : framing;
    }

    NativeSocket socket;
    IpEndpoint remote;
    StreamDecoder decoder;
    SendQueue queue;
    // When the last frame completed (or the connection joined a loop), on the loop's clock;
    // kNotYet until the loop's next pass stamps it.
    std::int64_t lastFrameUs = kNotYet;
    std::uint64_t token = kNoToken;  // in the serving loop's table
    bool writesWatched = false;
    bool failed = false;       // a write failed: the loop's next pass closes it
    bool flushQueued = false;  // on the loop's list of queues to write before its wait
};

// The state of a TcpListeningSocket or a TcpClientSocket: its settings, its connections (a
// client has at most one), its counters and listeners, and the loop that serves it. The
// connections' descriptors are watched by that loop from when they are made (accepted, or
// connected while registered) until they are closed.
class StreamSocketImpl {
public:
    enum class Kind { kListening, kClient };

    StreamSocketImpl(Kind kind, const TcpSettings& settings);  // checks the settings
    ~StreamSocketImpl();  // leaves its loop, closes everything, tells nobody
    StreamSocketImpl(const StreamSocketImpl&) = delete;
    StreamSocketImpl& operator=(const StreamSocketImpl&) = delete;

    void Listen(const IpEndpoint& local);
    void Connect(const IpEndpoint& remote);
    IpEndpoint LocalEndpoint() const;

    bool Reply(const char* data, std::int32_t size);
    bool SendTo(const IpEndpoint& remote, const char* data, std::int32_t size);
    bool ClientSend(const char* data, std::int32_t size);
    bool CloseRemote(const IpEndpoint& remote);
    void CloseClient();

    bool IsConnected() const noexcept { return !connections_.empty(); }
    const IpEndpoint& ClientRemote() const noexcept { return clientRemote_; }
    std::size_t ConnectionCount() const noexcept { return connections_.size(); }
    const TcpCounters& Counters() const noexcept { return counters_; }
    void SetEventListener(StreamEventListener* listener) noexcept { events_ = listener; }

private:
    friend class StreamLoop;

    StreamConnection* Find(const IpEndpoint& remote) const noexcept;
    // Queues the frame and writes what the connection takes now.
    bool Queue(StreamConnection& connection, const char* data, std::int32_t size);
    void Flush(StreamConnection& connection) noexcept;
    // Takes the connection out of the loop and closes it, counts the reason, then tells
    // the event listener (if tell); the connection is destroyed before that call.
    void CloseConnection(StreamConnection& connection, StreamCloseReason reason, bool tell);
    StreamConnection& AddConnection(NativeSocket socket, const IpEndpoint& remote);

    NetworkUser networkUser_;  // first: taken before any socket exists, given back after
    Kind kind_;
    TcpSettings settings_;
    TcpCounters counters_;
    std::unique_ptr<ReceiveBudget> budget_;  // a listening socket's, shared by its connections
    NativeSocket listening_ = kInvalidSocket;
    IpEndpoint clientRemote_;
    std::vector<std::unique_ptr<StreamConnection>> connections_;
    StreamEventListener* events_ = nullptr;

    // While registered: the loop, the listener and this socket's own token in the loop's
    // table (which tells a callback's caller whether the socket is still registered).
    StreamLoop* loop_ = nullptr;
    PacketListener* listener_ = nullptr;
    std::uint64_t token_ = StreamConnection::kNoToken;
    // The connection whose frame the listener is being handed, for Reply.
    StreamConnection* current_ = nullptr;
};

// A receive loop's stream sockets: the readiness set behind one wait handle, the table
// that its events' tokens index, and the passes over them. A token names a socket, or one
// of its connections, until it is removed; it is given out again only after the pass in
// which it was removed, so that a callback that closes a connection (or removes a whole
// socket, and deletes it) leaves no event of that pass pointing at it.
class StreamLoop {
public:
    StreamLoop();  // throws NetworkException "unable to create stream wait\n"
    ~StreamLoop();
    StreamLoop(const StreamLoop&) = delete;
    StreamLoop& operator=(const StreamLoop&) = delete;

    const StreamPoller& Poller() const noexcept { return *poller_; }

    // A socket served by at most one loop, for one listener (asserted).
    void Add(StreamSocketImpl& socket, PacketListener* listener);
    void Remove(StreamSocketImpl& socket, PacketListener* listener) noexcept;
    bool Empty() const noexcept { return socketCount_ == 0; }

    void SetRunning(bool running) noexcept { running_ = running; }
    bool Running() const noexcept { return running_; }
    // Inside one of the loop's passes (a step): frames queued then wait for the pass's end,
    // to go out together; between the steps of a loop driven from outside they go out at
    // once, for nothing else would write them before the next step.
    void SetInPass(bool inPass) noexcept { inStep_ = inPass; }
    bool DefersWrites() const noexcept { return running_ && inStep_; }

    // How long the loop's wait may last for the streams' sake: 0 while frames wait to be
    // delivered, else until the next idle time-out may fall due; negative: no limit.
    std::int64_t TimeoutUs(std::int64_t nowUs) const noexcept;
    // Writes what the callbacks of the pass queued, as much as each connection takes now:
    // called before each wait, and when a run ends.
    void FlushQueued() noexcept;
    // One pass: frames left undelivered, then (when the wait reported the streams ready)
    // the ready sockets, then the idle time-outs. Each callback is followed by the stop
    // test; a stop leaves what was read and not delivered for the next pass or run.
    void Service(bool ready, std::int64_t nowUs, const std::atomic<bool>& stop);

private:
    friend class StreamSocketImpl;
    struct Entry {
        StreamSocketImpl* socket;
        StreamConnection* connection;  // null for the socket's own entry
    };

    std::uint64_t Take(StreamSocketImpl* socket, StreamConnection* connection);
    void Release(std::uint64_t token) noexcept;
    // A connection made while registered, and one that closes.
    void Watch(StreamSocketImpl& socket, StreamConnection& connection);
    void Unwatch(StreamConnection& connection) noexcept;
    void WatchWrites(StreamConnection& connection, bool writes) noexcept;
    void NoteFailed(StreamConnection& connection) noexcept;

    bool Alive(std::uint64_t token, const StreamConnection* connection) const noexcept {
        return token < entries_.size() && entries_[token].connection == connection &&
               entries_[token].socket != nullptr;
    }
    // Returns false when the pass must end here (a stop, or the socket went away).
    bool Deliver(std::uint64_t token, std::int64_t nowUs, const std::atomic<bool>& stop);
    bool Read(std::uint64_t token, std::int64_t nowUs, const std::atomic<bool>& stop);
    bool Accept(StreamSocketImpl& socket, std::int64_t nowUs);
    void CheckIdle(std::int64_t nowUs);

    std::unique_ptr<StreamPoller> poller_;
    std::vector<Entry> entries_;
    std::vector<std::uint64_t> freeTokens_;
    std::vector<std::uint64_t> releasedTokens_;  // free again after the pass
    std::size_t socketCount_ = 0;
    // Connections with frames read and not delivered (by a stop or a throwing listener), or
    // whose write failed: the next pass sees to them first.
    std::vector<std::uint64_t> pending_;
    std::vector<std::uint64_t> scratch_;
    std::vector<std::uint64_t> queued_;  // connections with frames queued in a running loop
    std::int64_t nextIdleCheckUs_ = std::numeric_limits<std::int64_t>::max();
    bool running_ = false;
    bool inStep_ = false;
    bool inPass_ = false;
};

// How a receive loop reaches a stream socket's state.
struct StreamSocketAccess {
    template <typename Socket>
    static StreamSocketImpl& Impl(Socket& socket) noexcept {
        return *socket.impl_;
    }
};

}  // namespace korvane::detail
