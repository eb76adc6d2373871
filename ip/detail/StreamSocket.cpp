/*
 * Carries framed messages over TCP for a listening socket with many connections or a client with
 * one, driven by a poller-based loop. A pass first finishes the work left on the pending list,
 * then accepts, writes and reads for the ready descriptors, and last closes idle connections.
 * Received bytes go through the connection's decoder to the listener's OnPacket; outgoing frames
 * go through its send queue, written at once or together later. The loop names sockets and
 * connections by tokens, which index its entry table, so that work noted for something closed
 * meanwhile finds an empty entry. Callbacks may close or remove what is being served, so the code
 * looks in that table again after each one.
 */
#include "ip/detail/StreamSocket.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "assert/Assert.h"
#include "ip/NetworkException.h"
#include "ip/detail/LoopTime.h"
#include "ip/detail/TcpPlatform.h"

// The platform's readiness set, from the platform folder on this library's private path.
#include "StreamPoller.h"

namespace korvane::detail {

namespace {

// Per pass: connections accepted from one listening socket, reads from one connection (a
// connection that keeps its socket full does not keep the others waiting), events taken.
constexpr int kAcceptsPerPass = 64;
constexpr int kReadsPerPass = 4;
constexpr std::size_t kEventsPerPass = 64;

// kNone shares the budget's case only to complete the switch; without a default, a compiler can
// point out an enumerator added later and not handled.
StreamCloseReason ReasonFor(StreamDecoder::Error error) noexcept {
    switch (error) {
        case StreamDecoder::Error::kBadLength:
            return StreamCloseReason::kBadLength;
        case StreamDecoder::Error::kFrameTooLong:
            return StreamCloseReason::kFrameTooLong;
        case StreamDecoder::Error::kBadEscape:
            return StreamCloseReason::kBadEscape;
        case StreamDecoder::Error::kUnknownFraming:
            return StreamCloseReason::kUnknownFraming;
        case StreamDecoder::Error::kBudget:
        case StreamDecoder::Error::kNone:
            break;
    }
    return StreamCloseReason::kMemoryBudget;
}

// Zero is allowed for idleTimeout, where it turns the idle check off, but not for the connect and
// send time-outs, which bound waits.
void CheckSettings(const TcpSettings& s) {
    if (s.frameLimit < 4 || s.frameLimit > kMaxFrameLimit || s.sendQueueBytes < 16 ||
        s.receiveBudgetBytes < 64 * 1024 || s.maxConnections < 1 || s.idleTimeout.count() < 0 ||
        s.connectTimeout.count() <= 0 || s.sendTimeout.count() <= 0) {
        throw std::invalid_argument("tcp settings out of range\n");
    }
}

// Saturates instead of overflowing: 9223372036854775 ms is the largest value still multiplied, and
// one more gives the int64 maximum. CheckIdle adds the result to a time with a saturating sum, so
// a huge time-out simply never falls due.
std::int64_t Microseconds(std::chrono::milliseconds duration) noexcept {
    const std::int64_t ms = static_cast<std::int64_t>(duration.count());
    return ms > std::numeric_limits<std::int64_t>::max() / 1000
               ? std::numeric_limits<std::int64_t>::max()
               : ms * 1000;
}

// Pushes without allocating: the list was given room for every token at registration. A
// token that finds no room (listed several times over) waits for its socket's next event.
bool PushReserved(std::vector<std::uint64_t>& list, std::uint64_t token) noexcept {
    // Below capacity push_back does not reallocate, which lets noexcept functions and destructors
    // call this.
    if (list.size() < list.capacity()) {
        list.push_back(token);
        return true;
    }
    return false;
}

}  // namespace

// Takes over the descriptor once construction succeeds. A client passes a null budget, so its
// buffer is bounded by the frame limit alone.
StreamConnection::StreamConnection(NativeSocket socket_, const IpEndpoint& remote_,
                                   const TcpSettings& settings, ReceiveBudget* budget)
    : socket(socket_),
      remote(remote_),
      decoder(settings.framing, settings.frameLimit, budget),
      queue(settings.sendQueueBytes) {}

// Destroying the object is what closes the descriptor, so a connection must be taken out of the
// poller before it leaves connections_.
StreamConnection::~StreamConnection() {
    CloseStreamSocket(socket);
}

// The budget is created once and shared by the connections accepted later; a client has none.
StreamSocketImpl::StreamSocketImpl(Kind kind, const TcpSettings& settings)
    : kind_(kind), settings_(settings) {
    CheckSettings(settings);
    if (kind == Kind::kListening) {
        budget_ = std::make_unique<ReceiveBudget>(settings.receiveBudgetBytes);
    }
}

// The loop comes first, because Remove still needs the open descriptors to take them out of the
// poller. OnConnectionClosed is not called for the connections dropped here.
StreamSocketImpl::~StreamSocketImpl() {
    if (loop_ != nullptr) {
        loop_->Remove(*this, listener_);
    }
    connections_.clear();  // before the budget they give back to
    if (listening_ != kInvalidSocket) {
        CloseStreamSocket(listening_);
    }
}

// To be called before the socket is added to a loop: Add registers the descriptor with the poller
// only if it is open by then.
void StreamSocketImpl::Listen(const IpEndpoint& local) {
    StreamFailure failure;
    listening_ = OpenListeningSocket(local, failure);
    if (listening_ == kInvalidSocket) {
        throw NetworkException(failure.text, failure.code, local);
    }
}

// The old connection is closed first, and its close reported, so a client has at most one. If the
// new one cannot be opened, the client stays unconnected, and clientRemote_ already names the new
// remote for the errors ClientSend throws.
void StreamSocketImpl::Connect(const IpEndpoint& remote) {
    KORVANE_ASSERT(kind_ == Kind::kClient);
    CloseClient();
    clientRemote_ = remote;
    StreamFailure failure;
    const NativeSocket socket =
        OpenConnection(remote, Microseconds(settings_.connectTimeout), failure);
    if (socket == kInvalidSocket) {
        throw NetworkException(failure.text, failure.code, remote);
    }
    SetNoDelay(socket, settings_.noDelay);
    AddConnection(socket, remote);
    // Called last, when the connection is already listed and watched, so the callback can send on
    // it.
    if (events_ != nullptr) {
        events_->OnConnectionOpened(remote);
    }
}

// Owns the descriptor from the call on: whichever step throws, it is closed before the exception
// leaves. The returned reference survives growth of the list, since the vector moves only the
// pointers; the loop's entries rely on that too.
StreamConnection& StreamSocketImpl::AddConnection(NativeSocket socket, const IpEndpoint& remote) {
    std::unique_ptr<StreamConnection> connection;
    try {
        connection = std::make_unique<StreamConnection>(socket, remote, settings_, budget_.get());
        // Growing here (to 4, 8, 16 and so on) means the push_back below has room and cannot
        // throw.
        if (connections_.size() == connections_.capacity()) {
            connections_.reserve(std::max<std::size_t>(4, connections_.size() * 2));
        }
    } catch (...) {
        // If the constructor's allocation threw, nothing owns the descriptor yet. If reserve
        // threw, the connection does and closes it while unwinding, so closing it here as well
        // would close it twice.
        if (connection == nullptr) {
            CloseStreamSocket(socket);
        }
        throw;
    }
    connections_.push_back(std::move(connection));
    StreamConnection& added = *connections_.back();
    if (loop_ != nullptr) {
        try {
            loop_->Watch(*this, added);
        } catch (...) {
            // The new connection is still the last one, and removing it closes the descriptor.
            connections_.pop_back();
            throw;
        }
    }
    return added;
}

IpEndpoint StreamSocketImpl::LocalEndpoint() const {
    const NativeSocket socket = listening_ != kInvalidSocket ? listening_
                                : connections_.empty()       ? kInvalidSocket
                                                             : connections_.front()->socket;
    IpEndpoint local;
    // Set beforehand for the case where there is no socket to ask, so that the exception still
    // carries a reason.
    std::error_code error = std::make_error_code(std::errc::not_connected);
    if (socket == kInvalidSocket || !StreamLocalEndpoint(socket, local, error)) {
        throw NetworkException("unable to get tcp socket address\n", error, IpEndpoint());
    }
    return local;
}

// A linear search; the pointer is good only until that connection is closed.
StreamConnection* StreamSocketImpl::Find(const IpEndpoint& remote) const noexcept {
    for (const auto& connection : connections_) {
        if (connection->remote == remote) {
            return connection.get();
        }
    }
    return nullptr;
}

// current_ is set by Deliver just around OnPacket, and cleared by CloseConnection. A listener that
// closes the connection it is being called for can therefore no longer reply to it.
bool StreamSocketImpl::Reply(const char* data, std::int32_t size) {
    KORVANE_ASSERT_TEXT(current_ != nullptr,
                        "Reply only from inside OnPacket of the socket's listener");
    return Queue(*current_, data, size);
}

bool StreamSocketImpl::SendTo(const IpEndpoint& remote, const char* data, std::int32_t size) {
    StreamConnection* const connection = Find(remote);
    if (connection == nullptr) {
        ++counters_.sendRefused;
        return false;
    }
    return Queue(*connection, data, size);
}

// Inside a pass of a running loop the frames of the pass are written together at its end,
// in as few writes as the connection takes them; elsewhere at once (what the connection
// does not take at once, a running loop writes when it becomes writable). A frame that does
// not fit the queue gets one more chance after a write has made room.
bool StreamSocketImpl::Queue(StreamConnection& connection, const char* data, std::int32_t size) {
    KORVANE_ASSERT(size >= 0);
    const StreamFraming framing = connection.SendFraming();
    const std::size_t bytes = static_cast<std::size_t>(size);
    if (connection.failed) {
        ++counters_.sendRefused;
        return false;
    }
    // The flush may make room, or may find the connection broken, hence the second look at failed.
    // A frame larger than the queue's whole bound is refused both times.
    if (!connection.queue.Push(framing, data, bytes)) {
        Flush(connection);
        if (connection.failed || !connection.queue.Push(framing, data, bytes)) {
            ++counters_.sendRefused;
            return false;
        }
    }
    // Without a token the connection is not in the loop's table, and the loop could not find it
    // again at the end of the pass.
    if (loop_ != nullptr && loop_->DefersWrites() &&
        connection.token != StreamConnection::kNoToken) {
        // flushQueued keeps a connection on the list once, however many frames it queues in a
        // pass. If the list has no room, the frame is written at once below.
        if (connection.flushQueued || PushReserved(loop_->queued_, connection.token)) {
            connection.flushQueued = true;
            return true;
        }
    }
    Flush(connection);
    // True means the frame was queued, not that it was sent; a write that fails in the flush shows
    // in failed and in the later close.
    return true;
}

// Writes until the queue is empty or the stream takes no more. With 100 bytes pending and 60
// taken, the next round offers the other 40; if that would block, they stay queued and write
// readiness is watched until a later flush empties the queue.
void StreamSocketImpl::Flush(StreamConnection& connection) noexcept {
    while (!connection.queue.Empty()) {
        std::size_t size = 0;
        const char* const pending = connection.queue.Pending(size);
        std::error_code error;
        const long sent = SendToStream(connection.socket, pending, size, error);
        if (sent > 0) {
            connection.queue.Consume(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent == kStreamWouldBlock || sent == 0) {
            if (loop_ != nullptr && !connection.writesWatched) {
                loop_->WatchWrites(connection, true);
            }
            return;
        }
        // Closed by the loop's next pass, not here: the caller may be a callback that
        // holds on to the connection.
        connection.failed = true;
        // The stream is broken, so the bytes can no longer be delivered in order; emptying the
        // queue also keeps later flushes from trying again.
        connection.queue.Clear();
        if (loop_ != nullptr) {
            // Puts the connection on the pending list, which makes TimeoutUs return 0, so the next
            // pass closes it without waiting for an event.
            loop_->NoteFailed(connection);
        }
        return;
    }
    if (loop_ != nullptr && connection.writesWatched) {
        loop_->WatchWrites(connection, false);
    }
}

// Works in two ways. Under a running loop it queues and reports refusal by returning false;
// otherwise it blocks the caller until everything is written and reports failure by throwing.
bool StreamSocketImpl::ClientSend(const char* data, std::int32_t size) {
    KORVANE_ASSERT(size >= 0);
    if (loop_ != nullptr && loop_->Running()) {
        if (connections_.empty()) {
            ++counters_.sendRefused;
            return false;
        }
        return Queue(*connections_.front(), data, size);
    }
    const char* const text = "unable to send tcp frame\n";
    if (connections_.empty() || connections_.front()->failed) {
        throw NetworkException(text, std::make_error_code(std::errc::not_connected), clientRemote_);
    }
    StreamConnection& connection = *connections_.front();
    // Bytes left by an earlier send are ahead of this frame and are written first, within the same
    // time-out.
    if (!connection.queue.Push(connection.SendFraming(), data, static_cast<std::size_t>(size))) {
        ++counters_.sendRefused;
        throw NetworkException(text, std::make_error_code(std::errc::message_size), clientRemote_);
    }
    // Until the whole queue is written, or the time-out: each wait is for the rest of it.
    const auto deadline = std::chrono::steady_clock::now() + settings_.sendTimeout;
    while (!connection.queue.Empty()) {
        std::size_t pendingSize = 0;
        const char* const pending = connection.queue.Pending(pendingSize);
        std::error_code error;
        const long sent = SendToStream(connection.socket, pending, pendingSize, error);
        if (sent > 0) {
            connection.queue.Consume(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent == kStreamFailed) {
            connection.failed = true;
            connection.queue.Clear();
            throw NetworkException(text, error, clientRemote_);
        }
        // Measured from the one deadline, so partial writes do not extend it: with a 1000 ms
        // time-out and 300 ms used, the next wait gets at most 700 ms.
        const std::int64_t leftUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count();
        if (leftUs <= 0 || !WaitUntilWritable(connection.socket, leftUs)) {
            // The frame stays queued although the call throws. Part of it may already be on the
            // stream, and dropping the rest would leave the peer with a cut frame.
            if (loop_ != nullptr) {
                loop_->WatchWrites(connection, true);  // a later run writes the rest
            }
            throw NetworkException(text, std::make_error_code(std::errc::timed_out), clientRemote_);
        }
    }
    return true;
}

bool StreamSocketImpl::CloseRemote(const IpEndpoint& remote) {
    StreamConnection* const connection = Find(remote);
    if (connection == nullptr) {
        return false;
    }
    CloseConnection(*connection, StreamCloseReason::kClosedHere, true);
    return true;
}

void StreamSocketImpl::CloseClient() {
    if (!connections_.empty()) {
        CloseConnection(*connections_.front(), StreamCloseReason::kClosedHere, true);
    }
}

// The one place where a single connection is ended. The reference is dead when this returns, and
// the callback may have changed the socket too, so callers must not touch either without checking.
void StreamSocketImpl::CloseConnection(StreamConnection& connection, StreamCloseReason reason,
                                       bool tell) {
    switch (reason) {
        case StreamCloseReason::kBadLength:
        case StreamCloseReason::kBadEscape:
        case StreamCloseReason::kUnknownFraming:
            ++counters_.framingErrors;
            break;
        case StreamCloseReason::kFrameTooLong:
            ++counters_.framesTooLong;
            break;
        case StreamCloseReason::kMemoryBudget:
            ++counters_.budgetExceeded;
            break;
        case StreamCloseReason::kIdle:
            ++counters_.idleClosed;
            break;
        default:
            break;
    }
    if (loop_ != nullptr) {
        // Before the connection is destroyed, since the poller needs its descriptor and the entry
        // table holds its address.
        loop_->Unwatch(connection);
    }
    if (current_ == &connection) {
        current_ = nullptr;
    }
    // Copied because the callback runs after the connection is gone.
    const IpEndpoint remote = connection.remote;
    const auto i = std::find_if(connections_.begin(), connections_.end(),
                                [&](const auto& c) { return c.get() == &connection; });
    KORVANE_ASSERT(i != connections_.end());
    // Swapping with the last element avoids shifting the others, so connections_ keeps no
    // particular order.
    std::swap(*i, connections_.back());
    connections_.pop_back();  // closes the descriptor
    if (tell && events_ != nullptr) {
        // Last, when the lists are consistent again, because the callback may call back into the
        // socket; nothing here uses the socket afterwards.
        events_->OnConnectionClosed(remote, reason);
    }
}

StreamLoop::StreamLoop() : poller_(std::make_unique<StreamPoller>()) {}

// Detaches the sockets still registered, leaving their connections open for use without a loop.
// Otherwise a socket's destructor would call Remove on a loop that no longer exists. The entry
// with no connection stands for the socket itself, so each socket is handled once.
StreamLoop::~StreamLoop() {
    for (const Entry& entry : entries_) {
        if (entry.socket != nullptr && entry.connection == nullptr) {
            entry.socket->loop_ = nullptr;
            entry.socket->listener_ = nullptr;
            entry.socket->token_ = StreamConnection::kNoToken;
            for (const auto& connection : entry.socket->connections_) {
                connection->token = StreamConnection::kNoToken;
                connection->writesWatched = false;
                connection->flushQueued = false;
            }
        }
    }
}

// A token is an index into entries_: with three entries and none free, the new token is 3. A
// socket's own entry has a null connection, and a free entry has both pointers null.
std::uint64_t StreamLoop::Take(StreamSocketImpl* socket, StreamConnection* connection) {
    if (freeTokens_.empty()) {
        entries_.push_back(Entry{socket, connection});
        return entries_.size() - 1;
    }
    const std::uint64_t token = freeTokens_.back();
    freeTokens_.pop_back();
    entries_[token] = Entry{socket, connection};
    return token;
}

void StreamLoop::Release(std::uint64_t token) noexcept {
    entries_[token] = Entry{nullptr, nullptr};
    // The free lists have room for every entry (reserved as entries are made), so this
    // cannot throw.
    if (inPass_) {
        // Held back until the pass ends. If one event closes the connection with token 5, a later
        // event of the same batch may still name 5; it must find an empty entry, not a connection
        // accepted in between.
        releasedTokens_.push_back(token);
    } else {
        freeTokens_.push_back(token);
    }
}

void StreamLoop::Add(StreamSocketImpl& socket, PacketListener* listener) {
    KORVANE_ASSERT_TEXT(socket.loop_ == nullptr, "a stream socket is served by one loop");
    KORVANE_ASSERT(listener != nullptr);
    // Room in the free lists for every token this socket may release, so that releasing
    // never allocates (and never throws) inside a pass.
    const std::size_t most =
        entries_.size() + 1 + socket.connections_.size() +
        (socket.kind_ == StreamSocketImpl::Kind::kListening ? socket.settings_.maxConnections : 1);
    freeTokens_.reserve(most);
    releasedTokens_.reserve(most);
    pending_.reserve(most);
    scratch_.reserve(most);
    queued_.reserve(most);
    const std::uint64_t token = Take(&socket, nullptr);
    if (socket.listening_ != kInvalidSocket && !poller_->Add(socket.listening_, token, false)) {
        Release(token);
        throw NetworkException("unable to create stream wait\n",
                               std::make_error_code(std::errc::no_buffer_space), IpEndpoint());
    }
    // Set before the connections are watched, because Remove, which undoes a partial registration
    // below, checks both fields.
    socket.loop_ = this;
    socket.listener_ = listener;
    socket.token_ = token;
    ++socketCount_;
    try {
        for (const auto& connection : socket.connections_) {
            Watch(socket, *connection);
        }
    } catch (...) {
        // Connections not reached yet have no token, and Unwatch passes over them.
        Remove(socket, listener);
        throw;
    }
}

// Ends the service but closes nothing and calls no callback; the connections stay with the socket.
// It may run inside a callback, which is why Accept and Deliver check the socket's entry
// afterwards.
void StreamLoop::Remove(StreamSocketImpl& socket, PacketListener* listener) noexcept {
    KORVANE_ASSERT_TEXT(socket.loop_ == this && socket.listener_ == listener,
                        "the stream socket is registered with this listener");
    for (const auto& connection : socket.connections_) {
        Unwatch(*connection);
    }
    if (socket.listening_ != kInvalidSocket) {
        poller_->Remove(socket.listening_);
    }
    Release(socket.token_);
    socket.loop_ = nullptr;
    socket.listener_ = nullptr;
    socket.token_ = StreamConnection::kNoToken;
    socket.current_ = nullptr;
    --socketCount_;
}

// Strong on failure: the token is given back and the connection's fields are left as they were.
void StreamLoop::Watch(StreamSocketImpl& socket, StreamConnection& connection) {
    const std::uint64_t token = Take(&socket, &connection);
    // Bytes may be waiting from sends made before the loop was there, so write readiness is asked
    // for from the start.
    const bool writes = !connection.queue.Empty();
    if (!poller_->Add(connection.socket, token, writes)) {
        Release(token);
        throw NetworkException("unable to create stream wait\n",
                               std::make_error_code(std::errc::no_buffer_space), connection.remote);
    }
    connection.token = token;
    connection.writesWatched = writes;
    connection.lastFrameUs = StreamConnection::kNotYet;
    if (socket.settings_.idleTimeout.count() > 0) {
        // The smallest value makes TimeoutUs return 0 and lets CheckIdle through at the next pass,
        // where the idle period starts.
        nextIdleCheckUs_ = std::numeric_limits<std::int64_t>::min();  // stamped next pass
    }
}

// May be called again for a connection already out of the loop; the missing token makes it return
// at once.
void StreamLoop::Unwatch(StreamConnection& connection) noexcept {
    if (connection.token == StreamConnection::kNoToken) {
        return;
    }
    poller_->Remove(connection.socket);
    Release(connection.token);
    connection.token = StreamConnection::kNoToken;
    connection.writesWatched = false;
    connection.flushQueued = false;  // a later loop's list knows nothing of it
}

void StreamLoop::WatchWrites(StreamConnection& connection, bool writes) noexcept {
    if (connection.token != StreamConnection::kNoToken) {
        poller_->Modify(connection.socket, connection.token, writes);
        connection.writesWatched = writes;
    }
}

void StreamLoop::NoteFailed(StreamConnection& connection) noexcept {
    if (connection.token != StreamConnection::kNoToken) {
        PushReserved(pending_, connection.token);
    }
}

// Tokens of connections closed since they were listed lead to empty entries and are skipped. Flush
// may add to pending_ but not to queued_, so the list does not change while it is walked.
void StreamLoop::FlushQueued() noexcept {
    for (const std::uint64_t token : queued_) {
        if (token < entries_.size() && entries_[token].connection != nullptr) {
            StreamConnection& connection = *entries_[token].connection;
            connection.flushQueued = false;
            entries_[token].socket->Flush(connection);
        }
    }
    queued_.clear();
}

// Gives 0 when work is already pending, -1 when no idle check is scheduled, and otherwise the time
// to the next check: due at 5000000 and now 4200000 gives 800000, and an overdue check gives 0.
std::int64_t StreamLoop::TimeoutUs(std::int64_t nowUs) const noexcept {
    if (!pending_.empty()) {
        return 0;
    }
    if (nextIdleCheckUs_ == std::numeric_limits<std::int64_t>::max()) {
        return -1;
    }
    return std::max<std::int64_t>(SaturatingSubtract(nextIdleCheckUs_, nowUs), 0);
}

void StreamLoop::Service(bool ready, std::int64_t nowUs, const std::atomic<bool>& stop) {
    struct Pass {
        explicit Pass(StreamLoop& loop) : loop_(loop) { loop_.inPass_ = true; }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() {
            // In a destructor so that it also happens when a callback throws; the reserved room
            // keeps push_back from allocating.
            loop_.inPass_ = false;
            for (const std::uint64_t token : loop_.releasedTokens_) {
                loop_.freeTokens_.push_back(token);
            }
            loop_.releasedTokens_.clear();
        }
        StreamLoop& loop_;
    } pass(*this);

    // What an earlier pass left: frames not delivered, writes that failed.
    while (!pending_.empty()) {
        const std::uint64_t token = pending_.front();
        // Taken off before it is served, because Deliver puts the token back itself if frames
        // remain.
        pending_.erase(pending_.begin());
        if (token >= entries_.size() || entries_[token].connection == nullptr) {
            continue;
        }
        StreamConnection& connection = *entries_[token].connection;
        if (connection.failed) {
            entries_[token].socket->CloseConnection(connection, StreamCloseReason::kPeerVanished,
                                                    true);
        } else if (!Deliver(token, nowUs, stop)) {
            return;
        }
        if (stop.load()) {
            return;
        }
    }

    if (ready) {
        StreamPoller::Event events[kEventsPerPass];
        const std::size_t count = poller_->Ready(events, kEventsPerPass);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t token = events[i].token;
            if (token >= entries_.size() || entries_[token].socket == nullptr) {
                continue;  // removed earlier in this pass
            }
            // A copy, since callbacks and accepted connections can overwrite or move the entries
            // while this event is handled.
            const Entry entry = entries_[token];
            if (entry.connection == nullptr) {
                if (!Accept(*entry.socket, nowUs)) {
                    return;
                }
                continue;
            }
            // Writing first makes room in the queue for replies to the frames about to be read.
            if (events[i].writable) {
                entry.socket->Flush(*entry.connection);
            }
            if (events[i].readable && Alive(token, entry.connection) && !Read(token, nowUs, stop)) {
                return;
            }
            if (stop.load()) {
                return;
            }
        }
    }
    // After the reads, so that a frame received in this pass counts before its connection is
    // judged idle.
    CheckIdle(nowUs);
}

bool StreamLoop::Accept(StreamSocketImpl& socket, std::int64_t nowUs) {
    static_cast<void>(nowUs);
    // Copied while the socket is known to exist; after the callback only the loop's table can tell
    // whether it still does.
    const std::uint64_t socketToken = socket.token_;
    for (int i = 0; i < kAcceptsPerPass; ++i) {
        IpEndpoint remote;
        const NativeSocket accepted = AcceptConnection(socket.listening_, remote);
        if (accepted == kInvalidSocket) {
            break;
        }
        // Accepted and closed at once, so that the client is turned away instead of being left
        // waiting in the backlog.
        if (socket.connections_.size() >= socket.settings_.maxConnections) {
            CloseStreamSocket(accepted);
            ++socket.counters_.refusedOverLimit;
            continue;
        }
        SetNoDelay(accepted, socket.settings_.noDelay);
        socket.AddConnection(accepted, remote);
        ++socket.counters_.accepted;
        if (socket.events_ != nullptr) {
            socket.events_->OnConnectionOpened(remote);
            if (!Alive(socketToken, nullptr) || entries_[socketToken].socket != &socket) {
                return true;  // removed by the callback; the other events go on
            }
        }
    }
    return true;
}

// Returns false only when the loop was told to stop. Each read is delivered before the next call
// of Room, which would invalidate the frames.
bool StreamLoop::Read(std::uint64_t token, std::int64_t nowUs, const std::atomic<bool>& stop) {
    StreamConnection* const connection = entries_[token].connection;
    StreamSocketImpl* const socket = entries_[token].socket;
    for (int reads = 0; reads < kReadsPerPass; ++reads) {
        std::size_t room = 0;
        char* const into = connection->decoder.Room(room);
        if (into == nullptr) {
            socket->CloseConnection(*connection, ReasonFor(connection->decoder.GetError()), true);
            return !stop.load();
        }
        const long received = ReceiveFromStream(connection->socket, into, room);
        if (received == kStreamWouldBlock) {
            return true;
        }
        if (received == 0 || received == kStreamFailed) {
            // An end of stream is orderly only between frames. If a length prefix announced 100
            // bytes and 60 came, the peer counts as vanished.
            const bool clean = received == 0 && !connection->decoder.InsideFrame();
            socket->CloseConnection(
                *connection,
                clean ? StreamCloseReason::kPeerClosed : StreamCloseReason::kPeerVanished, true);
            return !stop.load();
        }
        connection->decoder.Commit(static_cast<std::size_t>(received));
        if (!Deliver(token, nowUs, stop)) {
            return false;
        }
        // A read that did not fill the room has most likely emptied the socket: 300 bytes into
        // 16384 ends the turn and saves a call that would block.
        if (!Alive(token, connection) || static_cast<std::size_t>(received) < room) {
            return true;
        }
    }
    return true;
}

bool StreamLoop::Deliver(std::uint64_t token, std::int64_t nowUs, const std::atomic<bool>& stop) {
    StreamConnection* const connection = entries_[token].connection;
    StreamSocketImpl* const socket = entries_[token].socket;
    const std::uint64_t socketToken = socket->token_;
    // Left on the pending list unless every frame is delivered: after a stop, and when the
    // listener throws.
    struct Unfinished {
        Unfinished(StreamLoop& loop, std::uint64_t token, StreamConnection* connection,
                   std::uint64_t socketToken, StreamSocketImpl* socket)
            : loop_(loop),
              token_(token),
              connection_(connection),
              socketToken_(socketToken),
              socket_(socket) {}
        Unfinished(const Unfinished&) = delete;
        Unfinished& operator=(const Unfinished&) = delete;
        ~Unfinished() {
            // The listener may have destroyed the socket, so it is touched only if its entry still
            // holds it.
            if (loop_.Alive(socketToken_, nullptr) &&
                loop_.entries_[socketToken_].socket == socket_) {
                socket_->current_ = nullptr;
            }
            if (!finished_ && loop_.Alive(token_, connection_)) {
                PushReserved(loop_.pending_, token_);
            }
        }
        StreamLoop& loop_;
        std::uint64_t token_;
        StreamConnection* connection_;
        std::uint64_t socketToken_;
        StreamSocketImpl* socket_;
        bool finished_ = false;
    } unfinished(*this, token, connection, socketToken, socket);

    const char* data = nullptr;
    std::int32_t size = 0;
    while (connection->decoder.NextFrame(data, size)) {
        // Only whole frames count as activity; a peer sending pieces of an unfinished frame still
        // becomes idle.
        connection->lastFrameUs = nowUs;
        ++socket->counters_.framesReceived;
        socket->current_ = connection;
        socket->listener_->OnPacket(data, size, connection->remote);
        // The socket is checked before the connection, as removing it ends both. Marking the
        // delivery finished keeps the token off the pending list.
        if (!Alive(socketToken, nullptr) || entries_[socketToken].socket != socket) {
            unfinished.finished_ = true;
            return !stop.load();
        }
        socket->current_ = nullptr;
        if (!Alive(token, connection)) {
            unfinished.finished_ = true;
            return !stop.load();
        }
        if (stop.load()) {
            // Leaves finished_ false, so the frames still in the buffer are delivered by a later
            // pass even if no new bytes arrive.
            return false;
        }
    }
    unfinished.finished_ = true;
    // Frames ahead of the bad one have been delivered by now. A budget error is left to Read,
    // which closes the connection when Room gives it no buffer.
    if (connection->decoder.GetError() != StreamDecoder::Error::kNone &&
        connection->decoder.GetError() != StreamDecoder::Error::kBudget) {
        socket->CloseConnection(*connection, ReasonFor(connection->decoder.GetError()), true);
    }
    return !stop.load();
}

void StreamLoop::CheckIdle(std::int64_t nowUs) {
    if (nowUs < nextIdleCheckUs_) {
        return;
    }
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    scratch_.clear();
    for (const Entry& entry : entries_) {
        if (entry.connection == nullptr || entry.socket == nullptr) {
            continue;
        }
        const std::int64_t idleUs = Microseconds(entry.socket->settings_.idleTimeout);
        if (idleUs <= 0) {
            continue;
        }
        StreamConnection& connection = *entry.connection;
        if (connection.lastFrameUs == StreamConnection::kNotYet) {
            connection.lastFrameUs = nowUs;
        }
        const std::int64_t due = SaturatingAdd(connection.lastFrameUs, idleUs);
        // With the last frame at 2000000 and 5000000 of idle time, the connection is due at
        // 7000000: closed at that very microsecond, while at 6500000 it only lowers next.
        if (nowUs >= due) {
            // Only noted here, because closing changes the entries being walked and runs
            // callbacks.
            scratch_.push_back(connection.token);
        } else {
            next = std::min(next, due);
        }
    }
    // Stored before the closing below: a callback that adds a connection resets it to the minimum,
    // which a later store would overwrite. Frames arriving meanwhile only move due times back, so
    // a check may come early and find nothing.
    nextIdleCheckUs_ = next;
    for (const std::uint64_t token : scratch_) {
        // The callback of an earlier close may have closed this one as well.
        if (token < entries_.size() && entries_[token].connection != nullptr) {
            entries_[token].socket->CloseConnection(*entries_[token].connection,
                                                    StreamCloseReason::kIdle, true);
        }
    }
}

}  // namespace korvane::detail
