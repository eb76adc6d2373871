// The server's network side, the one source file that includes Boost.Beast.
#include "oscquery/OscQueryServer.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "ip/IpEndpoint.h"
#include "oscquery/AddressSpace.h"

namespace oscquery {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Binary frames from WebSocket clients reach the dispatcher with the result as their source. For
// IPv6 the scope id is kept, since a link-local address names a peer only together with its
// interface.
IpEndpoint EndpointOf(const tcp::endpoint& endpoint) {
    const net::ip::address address = endpoint.address();
    if (address.is_v6()) {
        const net::ip::address_v6 v6 = address.to_v6();
        return IpEndpoint::Ipv6(v6.to_bytes(), endpoint.port(),
                                static_cast<std::uint32_t>(v6.scope_id()));
    }
    return IpEndpoint(address.to_v4().to_uint(), endpoint.port());
}

// Lowers ASCII letters alone, whatever the locale: 'A' (65) becomes 'a' (97) and bytes outside A
// to Z stay as they are. Host and Origin are compared through this.
std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return lower;
}

class HttpSession;
class WebSocketSession;

}  // namespace

// State shared by the acceptor and all sessions. Sessions and pending handlers hold it by
// shared_ptr while its two collections hold the sessions, a cycle that ends when a session's End
// erases it or Shutdown empties both. It can therefore outlive the Server object, which is why
// handlers test closed before they touch the dispatcher.
struct detail::ServerImpl : osc::MethodListener, std::enable_shared_from_this<ServerImpl> {
    ServerImpl(net::io_context& context, osc::Dispatcher& d, ServerSettings s)
        : io(context), dispatcher(d), settings(std::move(s)), acceptor(context) {}

    void Listen();
    void Accept();
    void Shutdown();
    // Whether Host names this server.
    bool HostAccepted(std::string_view host) const;
    bool OriginAccepted(std::string_view origin) const;
    HostInfo Info() const;
    void Broadcast(const std::string& text);

    void OnMethodAdded(const osc::MethodView& method) override {
        if (DescribesNode(dispatcher, method)) {
            Broadcast(CommandJson("PATH_ADDED", method.address));
        }
    }
    void OnMethodRemoved(const osc::MethodView& method) noexcept override;
    void OnValueChanged(const osc::MethodView& method) override;

    net::io_context& io;
    osc::Dispatcher& dispatcher;
    const ServerSettings settings;
    tcp::acceptor acceptor;
    // The port really bound, filled in by Listen; it differs from settings.port when that is 0.
    std::uint16_t port = 0;
    // Set once by Shutdown and never cleared. Completion handlers that run afterwards see it and
    // stop instead of starting new work.
    bool closed = false;
    // Raised in Accept, lowered in a session's End. An upgrade from HTTP to WebSocket leaves it
    // unchanged.
    std::size_t connections = 0;
    std::map<std::string, Server::RouteHandler, std::less<>> routes;
    std::map<std::string, Server::CommandHandler, std::less<>> commands;
    std::function<void(ClientId)> drained;
    // Every connection, so that Shutdown can close them; each removes itself when it ends.
    std::set<std::shared_ptr<HttpSession>> httpSessions;
    std::map<ClientId, std::shared_ptr<WebSocketSession>> clients;
    ClientId nextClient = 1;
};

namespace {

// One HTTP connection: requests read one at a time, each answered before the next is read.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, std::shared_ptr<detail::ServerImpl> server)
        : stream_(std::move(socket)), server_(std::move(server)) {}

    void Start() { Read(); }
    // Only closes the socket. A pending read or write then completes with an error, and its
    // handler calls End, which does the bookkeeping.
    void Stop() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

private:
    void Read();
    void OnRead(beast::error_code error);
    void Answer(http::request<http::string_body>& request);
    void Send(unsigned status, std::string contentType, std::string body, bool close,
              const std::vector<std::pair<std::string, std::string>>& headers = {});
    void End();

    beast::tcp_stream stream_;
    // Kept across requests, because a read may already have taken in the start of the next one.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    // A member because async_write refers to the message until it completes; a local in Send would
    // be gone by then.
    std::shared_ptr<http::response<http::string_body>> response_;
    std::shared_ptr<detail::ServerImpl> server_;
};

// One WebSocket client: reads frames until it goes, and writes what is queued for it one
// frame at a time.
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(beast::tcp_stream stream, std::shared_ptr<detail::ServerImpl> server,
                     ClientId id)
        : socket_(std::move(stream)), server_(std::move(server)), id_(id) {}

    void Start(http::request<http::string_body> request);
    void Send(bool binary, std::string bytes);
    // Drops the TCP connection without a WebSocket closing handshake. The client stays in the
    // server's map until the failing read or write reaches End.
    void Stop() {
        beast::error_code ignored;
        beast::get_lowest_layer(socket_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(socket_).close();
    }
    bool Listens(std::string_view path) const { return listening_.count(path) != 0; }
    std::size_t QueuedBytes() const noexcept { return queuedBytes_; }

private:
    void Read();
    void OnRead(beast::error_code error);
    void Command(std::string_view text);
    void Write();
    void End();

    websocket::stream<beast::tcp_stream> socket_;
    beast::flat_buffer buffer_;
    std::shared_ptr<detail::ServerImpl> server_;
    const ClientId id_;
    IpEndpoint remote_;
    // True once the handshake is done. Until then Send only queues, as no frame may precede the
    // upgrade's answer.
    bool open_ = false;
    bool ended_ = false;
    // Paths compared exactly: listening to /a does not bring the values of /a/b.
    std::set<std::string, std::less<>> listening_;
    std::deque<std::pair<bool, std::string>> queue_;  // binary?, bytes
    // Sum of the sizes in queue_, the frame being written included; Send and the write's
    // completion must keep the two in step.
    std::size_t queuedBytes_ = 0;
    // Beast allows one outstanding write per stream, so Write starts nothing while this is set.
    bool writing_ = false;
};

void HttpSession::Read() {
    // A Beast parser serves one message only, so each request gets a new one, and the limits have
    // to be set again with it.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->settings.maxHeaderBytes));
    parser_->body_limit(server_->settings.maxBodyBytes);
    // One deadline for the whole request, counted from here, so it also bounds how long a
    // kept-alive connection may sit idle between requests.
    stream_.expires_after(server_->settings.requestTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnRead(error); });
}

void HttpSession::OnRead(beast::error_code error) {
    if (server_->closed) {
        return End();
    }
    // After this and the two other refusals below, the rest of the request may still be unread, so
    // the next one's start cannot be found and the connection has to close.
    if (error == http::error::header_limit) {
        return Send(431, "text/plain", "request header too large\n", true);
    }
    if (error == http::error::body_limit) {
        return Send(413, "text/plain", "request body too large\n", true);
    }
    // Nobody is left to answer, or the time ran out. The handler's reference is then the last one
    // once End has erased the session, and its release closes the socket.
    if (error == http::error::end_of_stream || error == beast::error::timeout ||
        error == net::error::operation_aborted || error == net::error::connection_reset ||
        error == net::error::eof) {
        return End();
    }
    if (error) {
        // Whatever else the parser refused: a malformed request.
        return Send(400, "text/plain", "malformed request\n", true);
    }
    http::request<http::string_body> request = parser_->release();
    Answer(request);
}

void HttpSession::Answer(http::request<http::string_body>& request) {
    detail::ServerImpl& server = *server_;
    // Follows the request: HTTP/1.1 stays open unless it says "Connection: close", HTTP/1.0 closes
    // unless it asks for keep-alive.
    const bool close = !request.keep_alive();
    // Checked before everything else, so routes, the address space and upgrades are all behind it.
    // A request without a Host, which HTTP/1.0 permits, is refused as well.
    const auto host = request.find(http::field::host);
    if (host == request.end() || !server.HostAccepted(host->value())) {
        return Send(403, "text/plain", "host not accepted\n", true);
    }
    if (websocket::is_upgrade(request)) {
        const auto origin = request.find(http::field::origin);
        if (origin != request.end() && !server.OriginAccepted(origin->value())) {
            return Send(403, "text/plain", "origin not accepted\n", true);
        }
        // The connection becomes a WebSocket client; it keeps its place in the count.
        stream_.expires_never();
        const ClientId id = server.nextClient++;
        auto client = std::make_shared<WebSocketSession>(std::move(stream_), server_, id);
        server.clients.emplace(id, client);
        // Erased directly and not through End, which would lower the count for a connection that
        // lives on. The running handler still holds this session, so it survives to the end of the
        // call; its stream_ has been moved from and must not be used again.
        server.httpSessions.erase(shared_from_this());
        client->Start(std::move(request));
        return;
    }
    if (request.method() != http::verb::get) {
        response_.reset();
        Send(405, "text/plain", "only GET is served\n", true);
        return;
    }
    const QueryTarget target = ParseQueryTarget(request.target());
    if (!target.valid) {
        return Send(400, "text/plain", "malformed request target\n", true);
    }
    // Routes come first, so one added for a path hides the node there, and its HOST_INFO too.
    const auto route = server.routes.find(target.path);
    if (route != server.routes.end()) {
        // Runs on the io_context's thread, so a slow handler holds up every other connection.
        HttpReply reply = route->second(target.path, target.attribute);
        return Send(reply.status, std::move(reply.contentType), std::move(reply.body), close,
                    reply.headers);
    }
    // The path is not looked at: /any/path?HOST_INFO gets the same answer as /?HOST_INFO.
    if (target.attribute == "HOST_INFO") {
        return Send(200, "application/json", HostInfoJson(server.Info()), close);
    }
    JsonReply reply = DescribePath(server.dispatcher, target.path, target.attribute);
    Send(reply.status, "application/json", std::move(reply.body), close);
}

void HttpSession::Send(unsigned status, std::string contentType, std::string body, bool close,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
    response_ =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    response_->set(http::field::server, "korvane-osc");
    // set replaces a field of the same name, so a route can override Server here, while
    // Content-Type and the connection fields written below win over the route's.
    for (const auto& [name, value] : headers) {
        response_->set(name, value);
    }
    if (status == 405) {
        response_->set(http::field::allow, "GET");
    }
    // HTTP gives a 204 no body, so whatever body and content type came with it are dropped.
    if (status != 204) {
        response_->set(http::field::content_type, contentType);
        response_->body() = std::move(body);
    }
    response_->keep_alive(!close);
    // Derives Content-Length from the body, so it has to come after the body is set.
    response_->prepare_payload();
    // A fresh deadline for the answer, so a client that does not take it in cannot hold the
    // connection.
    stream_.expires_after(server_->settings.requestTimeout);
    http::async_write(stream_, *response_,
                      [self = shared_from_this(), close](beast::error_code error, std::size_t) {
                          if (error || close || self->server_->closed) {
                              self->Stop();
                              return self->End();
                          }
                          // The next request is read only now, which keeps the answers in the
                          // order of the requests.
                          self->Read();
                      });
}

void HttpSession::End() {
    // Once only: the session leaves the server's set, and with it the count.
    if (server_->httpSessions.erase(shared_from_this()) != 0) {
        --server_->connections;
    }
}

void WebSocketSession::Start(http::request<http::string_body> request) {
    beast::error_code error;
    remote_ = EndpointOf(beast::get_lowest_layer(socket_).socket().remote_endpoint(error));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = server_->settings.requestTimeout;
    // With the default 30000 ms the idle limit is 15000 ms. Beast pings a quiet client before that
    // runs out, so one that answers stays connected however little it sends.
    timeouts.idle_timeout = server_->settings.webSocketTimeout / 2;
    timeouts.keep_alive_pings = true;
    socket_.set_option(timeouts);
    socket_.read_message_max(server_->settings.maxWebSocketMessageBytes);
    // The HTTP session has already read the upgrade request from the socket, so it is handed over
    // parsed. Despite its name, accepted is an error code: set means the handshake failed.
    socket_.async_accept(request, [self = shared_from_this()](beast::error_code accepted) {
        if (accepted || self->server_->closed) {
            return self->End();
        }
        self->open_ = true;
        // Sends what was queued during the handshake, a broadcast for instance; the client was in
        // the map before Start ran.
        self->Write();
        self->Read();
    });
}

void WebSocketSession::Read() {
    socket_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
        self->OnRead(error);
    });
}

void WebSocketSession::OnRead(beast::error_code error) {
    if (error || server_->closed) {
        return End();
    }
    const auto data = buffer_.cdata();
    const char* const bytes = static_cast<const char*>(data.data());
    if (socket_.got_text()) {
        // The view points into buffer_, so the command must be dealt with before the consume
        // below.
        Command(std::string_view(bytes, data.size()));
    } else if (data.size() <= 0x7FFFFFFF) {
        // As a datagram from the client's address; the dispatcher reports what it refuses.
        server_->dispatcher.OnPacket(bytes, static_cast<std::int32_t>(data.size()), remote_);
    }
    // async_read appends to the buffer; without this the next message would arrive behind the old
    // one.
    buffer_.consume(buffer_.size());
    if (!ended_) {
        Read();
    }
}

void WebSocketSession::Command(std::string_view text) {
    const ClientCommand command = ParseClientCommand(text);
    if (!command.valid) {
        return;
    }
    // Listening twice to a path has no further effect, and one IGNORE undoes it. LISTEN or IGNORE
    // with DATA that is not a string falls through to the program's handlers.
    if (command.command == "LISTEN" && command.dataIsString) {
        listening_.insert(command.data);
    } else if (command.command == "IGNORE" && command.dataIsString) {
        const auto found = listening_.find(command.data);
        if (found != listening_.end()) {
            listening_.erase(found);
        }
    } else {
        const auto handler = server_->commands.find(command.command);
        if (handler != server_->commands.end()) {
            handler->second(id_, command.data);
        }
    }
}

void WebSocketSession::Send(bool binary, std::string bytes) {
    if (ended_) {
        return;
    }
    // With a limit of 1000 and 900 bytes queued, 100 more still fit and 101 close the client. A
    // single message larger than the limit does so even on an empty queue.
    if (queuedBytes_ + bytes.size() > server_->settings.maxQueuedBytes) {
        // Too far behind: dropping frames would lose values silently, so the client goes.
        Stop();
        return;
    }
    queuedBytes_ += bytes.size();
    queue_.emplace_back(binary, std::move(bytes));
    Write();
}

// Starts the next frame if one may go out; otherwise it does nothing, so callers need not check
// first. Its completion calls it again, which empties the queue one frame at a time.
void WebSocketSession::Write() {
    if (!open_ || writing_ || queue_.empty() || ended_) {
        return;
    }
    writing_ = true;
    // Text or binary is a setting of the stream, not of the write, so it is set anew for each
    // frame.
    socket_.binary(queue_.front().first);
    // The buffer refers to the string in the deque. Send may append meanwhile, since emplace_back
    // leaves references to a deque's elements valid, but the front must not be removed before
    // completion.
    socket_.async_write(net::buffer(queue_.front().second),
                        [self = shared_from_this()](beast::error_code error, std::size_t) {
                            self->writing_ = false;
                            // Must precede pop_front, which destroys the string whose size is
                            // needed.
                            self->queuedBytes_ -= self->queue_.front().second.size();
                            self->queue_.pop_front();
                            if (error) {
                                return self->End();
                            }
                            self->Write();
                            // Tested after Write, so the callback runs only when no further frame
                            // was waiting. It may call SendText, which starts a new write.
                            if (self->queue_.empty() && !self->ended_ && !self->server_->closed &&
                                self->server_->drained) {
                                self->server_->drained(self->id_);
                            }
                        });
}

// A failing read and a failing write can both arrive here, hence the guard. Stop makes whichever
// is still pending finish, so that it gives up its reference to the session.
void WebSocketSession::End() {
    if (ended_) {
        return;
    }
    ended_ = true;
    Stop();
    if (server_->clients.erase(id_) != 0) {
        --server_->connections;
    }
}

}  // namespace

void detail::ServerImpl::Listen() {
    // Asio reports with boost::system::system_error; callers are promised std::system_error.
    beast::error_code error;
    const net::ip::address address = net::ip::make_address(settings.bindAddress, error);
    if (error) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "not an IP address: '" + settings.bindAddress + "'");
    }
    const tcp::endpoint endpoint(address, settings.port);
    // Reads error by reference, so it reports the step that has just failed and must be called
    // before error is used again.
    const auto fail = [&](const char* what) {
        throw std::system_error(std::error_code(error), std::string(what) + " " +
                                                            settings.bindAddress + " port " +
                                                            std::to_string(settings.port));
    };
    acceptor.open(endpoint.protocol(), error);
    if (error) {
        fail("cannot open a socket for");
    }
#ifndef _WIN32
    // A restart must not wait for the old connections' TIME_WAIT. On Windows the same option
    // would let another program bind the port while we listen, and a listening port can be
    // bound again there anyway.
    acceptor.set_option(net::socket_base::reuse_address(true), error);
    if (error) {
        fail("cannot set the address's reuse for");
    }
#endif
    acceptor.bind(endpoint, error);
    if (error) {
        fail("cannot bind");
    }
    acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error) {
        fail("cannot listen on");
    }
    // Asked of the socket because a configured port of 0 lets the system choose. HostAccepted and
    // Info need the real number.
    port = acceptor.local_endpoint().port();
}

// Keeps one accept pending by calling itself from the handler. A failed accept or a full server
// does not end the chain; only closed does.
void detail::ServerImpl::Accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code error, tcp::socket socket) {
        if (self->closed) {
            return;
        }
        if (!error) {
            // Accepted and closed at once instead of left waiting in the system's backlog. With a
            // limit of 64, the 65th simultaneous connection gets no HTTP answer.
            if (self->connections >= self->settings.maxConnections) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                ++self->connections;
                auto session = std::make_shared<HttpSession>(std::move(socket), self);
                self->httpSessions.insert(session);
                session->Start();
            }
        }
        self->Accept();
    });
}

// Runs once, though both Close and the destructor call it. The listener is removed here, while the
// dispatcher must still exist; handlers that complete later find closed set and leave the
// dispatcher alone.
void detail::ServerImpl::Shutdown() {
    if (closed) {
        return;
    }
    closed = true;
    dispatcher.RemoveMethodListener(*this);
    beast::error_code ignored;
    acceptor.close(ignored);
    // Each session's handlers hold it and this, and end once they see the sockets closed.
    const auto sessions = std::move(httpSessions);
    for (const auto& session : sessions) {
        session->Stop();
    }
    const auto open = std::move(clients);
    for (const auto& [id, client] : open) {
        client->Stop();
    }
    connections = 0;
}

// On port 8080, bindAddress ::1 accepts "[::1]" and "[::1]:8080", and the name localhost accepts
// "LOCALHOST:8080" but not "localhost:9000".
bool detail::ServerImpl::HostAccepted(std::string_view host) const {
    const std::string lower = Lower(host);
    const std::string portText = ":" + std::to_string(port);
    const auto matches = [&](const std::string& name) {
        // An IPv6 address stands in brackets in a Host.
        const std::string wanted =
            name.find(':') != std::string::npos ? "[" + Lower(name) + "]" : Lower(name);
        return lower == wanted || lower == wanted + portText;
    };
    if (matches(settings.bindAddress)) {
        return true;
    }
    return std::any_of(settings.hostNames.begin(), settings.hostNames.end(), matches);
}

bool detail::ServerImpl::OriginAccepted(std::string_view origin) const {
    const std::string lower = Lower(origin);
    for (const std::string& allowed : settings.allowedOrigins) {
        if (lower == Lower(allowed)) {
            return true;
        }
    }
    // The server's own pages (a route's), under any name the Host check accepts.
    const std::string prefix = "http://";
    return lower.compare(0, prefix.size(), prefix) == 0 &&
           lower.find(':', prefix.size()) != std::string::npos &&
           HostAccepted(std::string_view(lower).substr(prefix.size()));
}

HostInfo detail::ServerImpl::Info() const {
    HostInfo info;
    info.name = settings.name;
    info.oscIp = settings.oscIp.empty() ? settings.bindAddress : settings.oscIp;
    info.oscPort = settings.oscPort;
    info.oscTransport = settings.oscTransport;
    info.wsIp = settings.bindAddress;
    info.wsPort = port;
    return info;
}

// Goes to every client, whatever paths it listens to; one still in its handshake gets the text
// queued.
void detail::ServerImpl::Broadcast(const std::string& text) {
    // A copy of the list: a send may end a client, which leaves the map.
    std::vector<std::shared_ptr<WebSocketSession>> targets;
    for (const auto& [id, client] : clients) {
        targets.push_back(client);
    }
    for (const auto& client : targets) {
        client->Send(false, text);
    }
}

void detail::ServerImpl::OnMethodRemoved(const osc::MethodView& method) noexcept {
    // The function is noexcept, so an exception leaving it would end the program.
    try {
        if (!DescribesNode(dispatcher, method)) {
            return;
        }
        // Another method at the address keeps the node.
        bool remains = false;
        // Leaving out the method's own id gives the right answer whether or not the dispatcher
        // still lists it during this call.
        dispatcher.ForEachMethod([&](const osc::MethodView& other) {
            remains = remains || (other.id != method.id && !other.isPattern &&
                                  other.address == method.address);
        });
        if (!remains) {
            Broadcast(CommandJson("PATH_REMOVED", method.address));
        }
    } catch (...) {
        // Out of memory while telling the clients: they miss this one notice, nothing else.
    }
}

void detail::ServerImpl::OnValueChanged(const osc::MethodView& method) {
    if (method.isPattern || (static_cast<int>(method.info.EffectiveAccess()) & 1) == 0) {
        return;
    }
    std::vector<std::shared_ptr<WebSocketSession>> targets;
    for (const auto& [id, client] : clients) {
        if (client->Listens(method.address)) {
            targets.push_back(client);
        }
    }
    // Building the message is skipped when nobody listens to the address.
    if (targets.empty()) {
        return;
    }
    std::string packet(65536, '\0');
    // The returned length becomes the packet's size, and 0 means there is nothing to send. One
    // packet is built and copied into each listener's queue.
    packet.resize(WriteValueMessage(method, packet.data(), packet.size()));
    if (packet.empty()) {
        return;
    }
    for (const auto& client : targets) {
        client->Send(true, packet);
    }
}

Server::Server(net::io_context& io, osc::Dispatcher& dispatcher, ServerSettings settings)
    : impl_(std::make_shared<detail::ServerImpl>(io, dispatcher, std::move(settings))) {
    // The order matters. Listen may throw, and the destructor does not run for a half-built
    // Server, so the listener is added only after it succeeds; otherwise the dispatcher would keep
    // a pointer to a destroyed object. Accept needs the shared_ptr that make_shared has already
    // set up.
    impl_->Listen();
    dispatcher.AddMethodListener(*impl_);
    impl_->Accept();
}

Server::~Server() {
    Close();
}

std::uint16_t Server::Port() const noexcept {
    return impl_->port;
}

std::size_t Server::ConnectionCount() const noexcept {
    return impl_->connections;
}

void Server::AddRoute(std::string path, RouteHandler handler) {
    // A second route for the same path replaces the first.
    impl_->routes[std::move(path)] = std::move(handler);
}

void Server::AddCommand(std::string command, CommandHandler handler) {
    impl_->commands[std::move(command)] = std::move(handler);
}

void Server::SendText(ClientId client, std::string text) {
    const auto found = impl_->clients.find(client);
    if (found != impl_->clients.end()) {
        // A reference of its own keeps the session alive through Send, whatever happens to the map
        // entry.
        const auto keep = found->second;
        keep->Send(false, std::move(text));
    }
}

// No value means the client is gone, while 0 means it is connected with nothing waiting.
std::optional<std::size_t> Server::QueuedBytes(ClientId client) const {
    const auto found = impl_->clients.find(client);
    if (found == impl_->clients.end()) {
        return std::nullopt;
    }
    return found->second->QueuedBytes();
}

void Server::SetDrainedHandler(std::function<void(ClientId client)> handler) {
    // Holds one handler for all clients; a later call replaces it, and an empty function turns the
    // notice off.
    impl_->drained = std::move(handler);
}

void Server::Close() {
    impl_->Shutdown();
}

}  // namespace oscquery
