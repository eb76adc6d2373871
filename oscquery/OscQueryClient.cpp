// The client's network side, the one source file of the client that includes Boost.Beast.
#include "oscquery/OscQueryClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "ip/HostLookup.h"
#include "ip/NetworkException.h"
#include "ip/TcpSocket.h"
#include "ip/UdpSocket.h"
#include "osc/OscException.h"
#include "osc/OscPacketListener.h"
#include "osc/OscPacketValidation.h"

namespace oscquery {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The status stays 0 for every failure that is not an HTTP status, so a caller can tell the two
// apart. The initialiser follows ClientError's own order: code, status, message.
ClientError Fail(ClientErrc code, std::string message, unsigned status = 0) {
    return ClientError{code, status, std::move(message)};
}

// A failure of the connection as the client reports it; what names where it failed.
ClientError NetworkError(const beast::error_code& error, bool timedOut, const std::string& where) {
    // Tested first because a time-out is carried out by closing the socket: the pending operation
    // then ends with an abort error, which would otherwise be reported as kNetwork.
    if (timedOut) {
        return Fail(ClientErrc::kTimeout, where + ": no answer in time");
    }
    if (error == net::error::connection_refused) {
        return Fail(ClientErrc::kRefused, where + ": connection refused");
    }
    // The resolver has several codes for a name without a usable address; they share one
    // ClientErrc.
    if (error == net::error::host_not_found || error == net::error::host_not_found_try_again ||
        error == net::error::no_data) {
        return Fail(ClientErrc::kResolve, where + ": host not found");
    }
    // These limits are the client's own settings, set on the HTTP parser and on the WebSocket
    // before reading, so they get their own code apart from a malformed answer.
    if (error == http::error::body_limit || error == http::error::header_limit ||
        error == websocket::error::message_too_big) {
        return Fail(ClientErrc::kTooLarge, where + ": answer beyond the size limit");
    }
    // Before the other HTTP errors: an answer that never began is no malformed one.
    if (error == http::error::end_of_stream || error == net::error::eof) {
        return Fail(ClientErrc::kNetwork, where + ": the server closed the connection");
    }
    // Any error of Beast's HTTP category counts as a malformed answer; bad_version only serves to
    // get hold of that category. The size limits and end_of_stream belong to it too, which is why
    // they are sorted out above.
    if (error.category() == http::make_error_code(http::error::bad_version).category()) {
        return Fail(ClientErrc::kMalformed,
                    where + ": malformed HTTP answer (" + error.message() + ")");
    }
    return Fail(ClientErrc::kNetwork, where + ": " + error.message());
}

// host:port as a Host field, an IPv6 address in brackets.
std::string HostField(const std::string& host, std::uint16_t port) {
    // A colon in the host marks an IPv6 address, whose own colons would run into the port's: host
    // "::" and port 80 give "[::]:80", while "localhost" gives "localhost:80".
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

// Hands a binary frame's messages to the events, one at a time.
class FrameListener : public osc::OscPacketListener {
public:
    // Only a reference is kept, so the function must outlive the listener. OnFrame meets this with
    // a local listener on a member of the socket's events.
    explicit FrameListener(const std::function<void(const osc::InboundMessage&)>& onMessage)
        : onMessage_(onMessage) {}
    void OnMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        if (onMessage_) {
            onMessage_(message);
        }
    }

private:
    const std::function<void(const osc::InboundMessage&)>& onMessage_;
};

// Declared ahead so that ClientImpl can hold shared pointers to both, while their own definitions
// need ClientImpl complete.
class HttpRequest;
class WebSocket;

}  // namespace

// The state behind a Client, shared with the handlers in flight, so it can outlive the Client
// itself. Requests and the WebSocket hold it and it holds them; that cycle is broken when a
// request finishes or by Shutdown. Nothing here is locked, so calls and handlers must not run at
// the same time.
struct detail::ClientImpl : std::enable_shared_from_this<ClientImpl> {
    ClientImpl(net::io_context& context, std::string h, std::uint16_t p, ClientSettings s)
        : io(context), host(std::move(h)), port(p), settings(std::move(s)) {}

    void Get(std::string target, std::string where,
             std::function<void(const ClientError&, unsigned, std::string)> handler);
    // Passes on the server's HOST_INFO, from the cache if there is one, else by a GET; then is not
    // called before this returns.
    void WithHostInfo(std::function<void(const ClientError&, const RemoteHostInfo&)> then);
    void SendToOscPort(const RemoteHostInfo& info, const char* packet, std::size_t size,
                       Client::DoneHandler sent);
    void SendOnWebSocket(std::string packet, Client::DoneHandler sent);
    // Calls the handler later on the io_context, unless the client has closed by then.
    template <typename Handler>
    void Later(Handler handler) {
        // Posting keeps a handler from running inside the call that was given it. The closed flag
        // is read when the posted work runs, not when it is queued, so a Close in between silences
        // the handler.
        net::post(io, [self = shared_from_this(), handler = std::move(handler)]() mutable {
            if (!self->closed) {
                handler();
            }
        });
    }
    void Shutdown();

    // Only referenced: the io_context must outlive this object and the sockets and timers built on
    // it.
    net::io_context& io;
    const std::string host;
    const std::uint16_t port;
    const ClientSettings settings;
    bool closed = false;
    // Holds each request from Get until its Finish, so that Shutdown can reach those still
    // running.
    std::set<std::shared_ptr<HttpRequest>> requests;
    std::shared_ptr<WebSocket> webSocket;
    // Filled by the first HOST_INFO answer that parses and reused from then on; a failure leaves
    // it empty, so the next call asks again.
    std::optional<RemoteHostInfo> hostInfo;
    std::unique_ptr<UdpTransmitSocket> udp;
    // The address udp was made for; it means something only while udp is set.
    IpEndpoint udpDestination;
    std::unique_ptr<TcpClientSocket> tcp;
    // Kept here rather than in the WebSocket, so the count carries on when another socket replaces
    // an ended one.
    std::uint64_t invalidPackets = 0;
};

namespace {

// One GET on a connection of its own, within the time-out from its start.
class HttpRequest : public std::enable_shared_from_this<HttpRequest> {
public:
    using Handler = std::function<void(const ClientError&, unsigned, std::string)>;

    HttpRequest(std::shared_ptr<detail::ClientImpl> client, std::string target, std::string where,
                Handler handler)
        : client_(std::move(client)),
          resolver_(client_->io),
          stream_(client_->io),
          timer_(client_->io),
          target_(std::move(target)),
          where_(std::move(where)),
          url_("http://" + HostField(client_->host, client_->port) + target_),
          handler_(std::move(handler)) {}

    // Runs the steps as a chain of completions: resolve, connect, Write, Read, Finish. Each one
    // holds a shared pointer to the request, so Start needs an object already owned by a
    // shared_ptr and cannot be called from the constructor.
    void Start() {
        timer_.expires_after(client_->settings.timeout);
        timer_.async_wait([self = shared_from_this()](const beast::error_code& error) {
            // A cancelled wait arrives with an error. done_ covers the other case, where the timer
            // had already expired and its completion was queued when the request finished.
            if (!error && !self->done_) {
                // Set before Cancel, since the aborted operation's handler reads it to report
                // kTimeout.
                self->timedOut_ = true;
                self->Cancel();
            }
        });
        resolver_.async_resolve(
            client_->host, std::to_string(client_->port),
            [self = shared_from_this()](const beast::error_code& error,
                                        const tcp::resolver::results_type& results) {
                if (error) {
                    return self->Finish(NetworkError(error, self->timedOut_, self->url_));
                }
                // Tries the resolved endpoints in turn and reports an error only when none of them
                // connects.
                net::async_connect(
                    self->stream_, results,
                    [self](const beast::error_code& connected, const tcp::endpoint&) {
                        if (connected) {
                            return self->Finish(
                                NetworkError(connected, self->timedOut_, self->url_));
                        }
                        self->Write();
                    });
            });
    }

    // Ends the request without its handler (Close) or, after a time-out, with it.
    void Cancel() {
        // Cancel calls no handler itself: the operation in flight completes with an error, and its
        // completion goes on to Finish. Errors here are ignored because the socket may not be open
        // or connected yet.
        resolver_.cancel();
        beast::error_code ignored;
        stream_.shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close(ignored);
    }
    void Drop() {
        // Marked done before cancelling, so that the aborted operation's completion finds Finish
        // already spent and the handler is not called.
        done_ = true;
        timer_.cancel();
        Cancel();
    }

private:
    void Write() {
        // The request is a member because async_write keeps a reference to it until the write
        // completes.
        request_.method(http::verb::get);
        request_.target(target_);
        // Beast writes the HTTP version as a number: 11 stands for HTTP/1.1.
        request_.version(11);
        request_.set(http::field::host, HostField(client_->host, client_->port));
        request_.set(http::field::user_agent, "korvane-osc");
        request_.set(http::field::accept, "application/json");
        // Announces that the connection closes after the answer, as it serves this one GET.
        request_.keep_alive(false);
        http::async_write(
            stream_, request_,
            [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                if (error) {
                    return self->Finish(NetworkError(error, self->timedOut_, self->url_));
                }
                self->Read();
            });
    }

    void Read() {
        // A parser takes in one message and its limits must be set before reading, so it is made
        // here and not in the constructor.
        parser_.emplace();
        parser_->body_limit(client_->settings.maxBodyBytes);
        parser_->header_limit(static_cast<std::uint32_t>(client_->settings.maxHeaderBytes));
        // The header first: Beast's asynchronous read does not hold a Content-Length to the
        // body limit (chunked and unframed bodies it does), so the length is checked here.
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                if (error) {
                    return self->Finish(NetworkError(error, self->timedOut_, self->url_));
                }
                const auto length = self->parser_->content_length();
                // A chunked answer has no length and passes on to the parser's own limit. With a
                // limit of 1000, a Content-Length of 1000 is read and 1001 is refused before its
                // body is.
                if (length && *length > self->client_->settings.maxBodyBytes) {
                    // Handed over as Beast's body_limit error, so that NetworkError turns it into
                    // kTooLarge like an overrun met while reading.
                    return self->Finish(NetworkError(http::error::body_limit, false, self->url_));
                }
                // Goes on with the same buffer and parser: the header read may already have taken
                // in the first bytes of the body.
                http::async_read(
                    self->stream_, self->buffer_, *self->parser_,
                    [self](const beast::error_code& read, std::size_t) {
                        if (read) {
                            return self->Finish(NetworkError(read, self->timedOut_, self->url_));
                        }
                        auto& response = self->parser_->get();
                        self->Finish({}, response.result_int(), std::move(response.body()));
                    });
            });
    }

    // The completions, successful or not, end here, and only the first call has an effect. An
    // empty error means that status and body are valid.
    void Finish(const ClientError& error, unsigned status = 0, std::string body = {}) {
        if (done_) {
            return;
        }
        done_ = true;
        timer_.cancel();
        beast::error_code ignored;
        stream_.shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close(ignored);
        // Keeps the request alive after the set lets go of it. It is erased before the handler
        // runs, so a handler that starts another request or closes the client no longer finds this
        // one in the set.
        const auto self = shared_from_this();
        client_->requests.erase(self);
        if (!client_->closed) {
            handler_(error, status, std::move(body));
        }
    }

    std::shared_ptr<detail::ClientImpl> client_;
    tcp::resolver resolver_;
    // A plain socket: the timer above bounds the whole request.
    tcp::socket stream_;
    net::steady_timer timer_;
    const std::string target_;
    const std::string where_;  // for the answer's errors
    const std::string url_;    // for the connection's
    Handler handler_;
    http::request<http::empty_body> request_;
    beast::flat_buffer buffer_;
    std::optional<http::response_parser<http::string_body>> parser_;
    // Tells an abort caused by the timer from other connection errors.
    bool timedOut_ = false;
    bool done_ = false;
};

// The client's WebSocket: frames read until it ends, and what is queued for it written one
// frame at a time.
class WebSocket : public std::enable_shared_from_this<WebSocket> {
public:
    WebSocket(std::shared_ptr<detail::ClientImpl> client, ClientEvents events)
        : client_(std::move(client)),
          resolver_(client_->io),
          socket_(client_->io),
          timer_(client_->io),
          events_(std::move(events)) {}

    // Connects in steps, as HttpRequest does, up to the handshake. Listen and SendBinary may be
    // called before it: paths and packets wait until the socket is open.
    void Start(std::string host, std::uint16_t port, Client::DoneHandler opened) {
        opened_ = std::move(opened);
        where_ = "WebSocket at " + HostField(host, port);
        hostField_ = HostField(host, port);
        timer_.expires_after(client_->settings.timeout);
        timer_.async_wait([self = shared_from_this()](const beast::error_code& error) {
            // The time limit applies to opening only; once the handshake is through, the timer has
            // no say any more.
            if (!error && !self->open_ && !self->ended_) {
                self->timedOut_ = true;
                self->Stop();
            }
        });
        resolver_.async_resolve(
            host, std::to_string(port),
            [self = shared_from_this()](const beast::error_code& error,
                                        const tcp::resolver::results_type& results) {
                if (error) {
                    return self->End(NetworkError(error, self->timedOut_, self->where_));
                }
                net::async_connect(
                    beast::get_lowest_layer(self->socket_), results,
                    [self](const beast::error_code& connected, const tcp::endpoint&) {
                        if (connected) {
                            return self->End(
                                NetworkError(connected, self->timedOut_, self->where_));
                        }
                        // Each frame at once: a LISTEN or a value is a few bytes,
                        // which Nagle's algorithm would hold back until the server's
                        // delayed acknowledgement.
                        beast::error_code ignored;
                        beast::get_lowest_layer(self->socket_)
                            .set_option(tcp::no_delay(true), ignored);
                        self->Handshake();
                    });
            });
    }

    // The set records what is wanted and the command tells the server. Before opening only the set
    // changes, so Listen followed by Ignore sends nothing; after opening each call queues a
    // command, even for a path already in the set.
    void Listen(const std::string& path, bool listen) {
        if (listen) {
            listening_.insert(path);
        } else {
            listening_.erase(path);
        }
        if (open_) {
            QueueCommand(listen ? "LISTEN" : "IGNORE", path);
        }
    }

    void SendBinary(std::string packet, Client::DoneHandler sent) {
        if (ended_) {
            if (sent) {
                // Reported through Later, so that sent does not run inside the caller's own call.
                client_->Later(
                    [sent] { sent(Fail(ClientErrc::kClosed, "the WebSocket is closed")); });
            }
            return;
        }
        // Queued even while the socket is still opening; Write does nothing until then, and
        // Handshake calls it again.
        queue_.push_back({true, std::move(packet), std::move(sent)});
        Write();
    }

    // open_ stays true once set, so an ended socket is told apart by ended_ alone.
    bool Open() const noexcept { return open_ && !ended_; }
    bool Ended() const noexcept { return ended_; }

    // Ends without telling (Close).
    void Drop() {
        // Set before stopping, so that the completions the stop brings about call no handler.
        dropped_ = true;
        Stop();
    }

private:
    // One queued message: an OSC packet goes as binary, a LISTEN or IGNORE command as text. An
    // empty sent means that nobody wants the outcome.
    struct Frame {
        bool binary;
        std::string bytes;
        Client::DoneHandler sent;
    };

    void Handshake() {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = client_->settings.timeout;
        // Without an idle limit a server with nothing to report keeps its connection: silence is
        // normal on this socket.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        socket_.set_option(timeouts);
        // Bounds an incoming message. A longer one ends the socket with message_too_big, reported
        // as kTooLarge.
        socket_.read_message_max(client_->settings.maxWebSocketMessageBytes);
        socket_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(http::field::user_agent, "korvane-osc");
        }));
        socket_.async_handshake(
            hostField_, "/", [self = shared_from_this()](const beast::error_code& error) {
                if (error) {
                    return self->End(NetworkError(error, self->timedOut_, self->where_));
                }
                // Has to precede the loop, as QueueCommand starts a write only on an open socket.
                // The first command starts writing and the others wait behind it; packets queued
                // before the opening stay ahead of them all.
                self->open_ = true;
                self->timer_.cancel();
                for (const std::string& path : self->listening_) {
                    self->QueueCommand("LISTEN", path);
                }
                if (self->opened_ && !self->dropped_) {
                    auto opened = std::move(self->opened_);
                    opened({});
                }
                // Reading starts only after opened has returned, so no event arrives before the
                // caller knows the socket is open. If opened closed the client, the read fails and
                // End stays silent.
                self->Read();
                self->Write();
            });
    }

    void QueueCommand(const char* command, const std::string& path) {
        // The path is written as a JSON string by hand: '"', '\' and control bytes escaped.
        std::string text = std::string("{\"COMMAND\":\"") + command + "\",\"DATA\":\"";
        static const char kHex[] = "0123456789abcdef";
        for (const char c : path) {
            // A plain char may be signed: a UTF-8 byte such as 0xC3 would then be negative and
            // count as a control byte below. As unsigned it is 195 and is copied unchanged.
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                text += '\\';
                text += c;
            } else if (byte < 0x20) {
                text += "\\u00";
                text += kHex[byte >> 4];
                text += kHex[byte & 0xF];
            } else {
                text += c;
            }
        }
        text += "\"}";
        queue_.push_back({false, std::move(text), {}});
        Write();
    }

    // One read is outstanding at a time; the next starts once the frame is handled, so events come
    // in the order of the frames.
    void Read() {
        socket_.async_read(
            buffer_, [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                if (error) {
                    // Beast gives this code when the closing handshake took place; a connection
                    // that merely breaks falls through to NetworkError.
                    if (error == websocket::error::closed) {
                        return self->End(
                            Fail(ClientErrc::kClosed, self->where_ + ": closed by the server"));
                    }
                    return self->End(NetworkError(error, false, self->where_));
                }
                // An event handler may close the client, which resets its pointer to this socket;
                // the completion's self keeps the socket alive until the call is over.
                self->OnFrame();
                // A failed write may have ended the socket while this completion was waiting its
                // turn.
                if (!self->ended_) {
                    self->Read();
                }
            });
    }

    void OnFrame() {
        // A flat_buffer holds its bytes in one contiguous block, so a pointer and a size describe
        // the whole message.
        const auto data = buffer_.cdata();
        const char* const bytes = static_cast<const char*>(data.data());
        if (socket_.got_text()) {
            const ServerNotice notice =
                ParseServerNotice(std::string_view(bytes, data.size()), client_->settings.limits);
            // Emptied before the early returns below; otherwise the next read would append its
            // message to this one.
            buffer_.consume(buffer_.size());
            // An invalid notice is skipped and the socket goes on; invalidPackets counts binary
            // frames only.
            if (!notice.valid) {
                return;
            }
            if (notice.command == "PATH_ADDED" && events_.onPathAdded) {
                events_.onPathAdded(notice.path);
            } else if (notice.command == "PATH_REMOVED" && events_.onPathRemoved) {
                events_.onPathRemoved(notice.path);
            } else if (notice.command == "PATH_CHANGED" && events_.onPathChanged) {
                events_.onPathChanged(notice.path);
            } else if (notice.command == "PATH_RENAMED" && events_.onPathRenamed) {
                events_.onPathRenamed(notice.path, notice.newPath);
            }
            return;
        }
        // A frame is bounded by read_message_max, far below the packet size's range.
        const auto size = static_cast<std::int32_t>(data.size());
        try {
            // Validation comes before the listener, so a frame it rejects delivers none of its
            // messages. The exception ends the frame, not the connection.
            const osc::ValidatedPacket packet = osc::ValidatePacket(bytes, size);
            FrameListener listener(events_.onMessage);
            // The endpoint is a blank one, as FrameListener does not look at it.
            listener.OnValidatedPacket(packet, IpEndpoint());
        } catch (const osc::MalformedMessageException&) {
            ++client_->invalidPackets;
        } catch (const osc::MalformedBundleException&) {
            ++client_->invalidPackets;
        }
        // Emptied only now because bytes points into the buffer while the packet is validated and
        // delivered.
        buffer_.consume(buffer_.size());
    }

    void Write() {
        // A Beast stream allows one write at a time. Callers may therefore call this freely: it
        // starts a frame only if the socket is open, idle and has one queued, and the completion
        // calls it for the next.
        if (!open_ || writing_ || queue_.empty() || ended_) {
            return;
        }
        writing_ = true;
        socket_.binary(queue_.front().binary);
        // The buffer refers to the queued bytes without copying them, so the frame stays at the
        // front until the write completes. Appending to a deque does not move its elements, so
        // frames can be queued meanwhile.
        socket_.async_write(
            net::buffer(queue_.front().bytes),
            [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                // Cleared before sent is called, so a send made from that handler can start its
                // write at once; the Write at the end then finds writing_ set and returns.
                self->writing_ = false;
                if (self->queue_.empty()) {
                    return;  // ended meanwhile
                }
                Frame frame = std::move(self->queue_.front());
                self->queue_.pop_front();
                if (error) {
                    return self->End(NetworkError(error, false, self->where_));
                }
                if (frame.sent && !self->dropped_) {
                    frame.sent({});
                }
                self->Write();
            });
    }

    // Closes the TCP connection under the WebSocket without a closing handshake. The outstanding
    // operations complete with errors, and those completions lead to End.
    void Stop() {
        resolver_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(socket_).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(socket_).close(ignored);
    }

    // Both the read and the write may fail when the connection breaks; the first to get here
    // reports and the second returns.
    void End(const ClientError& error) {
        if (ended_) {
            return;
        }
        ended_ = true;
        timer_.cancel();
        Stop();
        if (dropped_ || client_->closed) {
            return;
        }
        // Taken out before any handler runs: the empty queue tells a late write completion that
        // the socket has ended, and a packet sent from a handler is refused by SendBinary instead
        // of joining this list.
        std::deque<Frame> unsent = std::move(queue_);
        queue_.clear();
        // An opening that failed is told to opened, the end of an open socket to onClosed.
        if (opened_) {
            auto opened = std::move(opened_);
            opened(error);
        } else if (events_.onClosed) {
            events_.onClosed(error);
        }
        // Frames never written fail with the same error, in the order they were queued.
        for (Frame& frame : unsent) {
            if (frame.sent) {
                frame.sent(error);
            }
        }
    }

    std::shared_ptr<detail::ClientImpl> client_;
    tcp::resolver resolver_;
    // The client never offers permessage-deflate, so its code is left out.
    websocket::stream<tcp::socket, false> socket_;
    net::steady_timer timer_;
    ClientEvents events_;
    Client::DoneHandler opened_;
    std::string where_;
    std::string hostField_;
    beast::flat_buffer buffer_;
    // The paths to ask for when the socket opens. It belongs to this socket alone: a later one
    // starts empty.
    std::set<std::string> listening_;
    std::deque<Frame> queue_;
    bool open_ = false;
    bool ended_ = false;
    bool dropped_ = false;
    bool writing_ = false;
    bool timedOut_ = false;
};

// The address OSC goes to: OSC_IP, unless it is absent or a wildcard.
std::string OscHost(const RemoteHostInfo& info, const std::string& httpHost) {
    // A wildcard says that the server listens on all its interfaces and names none to send to. The
    // host that serves HTTP is used instead.
    if (info.oscIp.empty() || info.oscIp == "0.0.0.0" || info.oscIp == "::") {
        return httpHost;
    }
    return info.oscIp;
}

// The counterpart of NetworkError for the library's own sockets, whose time-outs come as an error
// code, so no flag is needed.
ClientError SendError(const NetworkException& error, const std::string& where) {
    if (error.Code() == std::errc::connection_refused) {
        return Fail(ClientErrc::kRefused, where + ": connection refused");
    }
    if (error.Code() == std::errc::timed_out) {
        return Fail(ClientErrc::kTimeout, where + ": timed out");
    }
    return Fail(ClientErrc::kNetwork, where + ": " + error.Code().message());
}

}  // namespace

void detail::ClientImpl::Get(
    std::string target, std::string where,
    std::function<void(const ClientError&, unsigned, std::string)> handler) {
    auto request = std::make_shared<HttpRequest>(shared_from_this(), std::move(target),
                                                 std::move(where), std::move(handler));
    // Entered before Start, so that Shutdown can drop the request from its first step on.
    requests.insert(request);
    request->Start();
}

void detail::ClientImpl::WithHostInfo(
    std::function<void(const ClientError&, const RemoteHostInfo&)> then) {
    if (hostInfo) {
        // Even a cached answer is posted, so callers see the same order as with a GET: their call
        // returns first, then the handler runs.
        Later([self = shared_from_this(), then = std::move(then)] { then({}, *self->hostInfo); });
        return;
    }
    // Calls made before the first answer each send a GET of their own, as the cache fills only
    // when an answer is parsed.
    Get("/?HOST_INFO", "HOST_INFO",
        [self = shared_from_this(), then = std::move(then)](const ClientError& error,
                                                            unsigned status, std::string body) {
            RemoteHostInfo info;
            if (error) {
                return then(error, info);
            }
            if (status != 200) {
                return then(Fail(ClientErrc::kHttpStatus,
                                 "HOST_INFO: HTTP status " + std::to_string(status), status),
                            info);
            }
            const ClientError parsed = ParseHostInfoJson(body, self->settings.limits, info);
            // A ClientError tests true when it holds a failure, so only an answer that parsed is
            // cached.
            if (!parsed) {
                self->hostInfo = info;
            }
            then(parsed, info);
        });
}

void detail::ClientImpl::SendToOscPort(const RemoteHostInfo& info, const char* packet,
                                       std::size_t size, Client::DoneHandler sent) {
    const std::string oscHost = OscHost(info, host);
    const std::string where = std::string(info.oscTcp ? "OSC over TCP" : "OSC over UDP") + " at " +
                              HostField(oscHost, info.oscPort);
    ClientError result;
    try {
        // Looked up for each send, so a name that has come to mean another address is followed by
        // the UDP socket below. Only the first endpoint is used; the others are not tried.
        const std::vector<IpEndpoint> endpoints = LookupHost(oscHost.c_str(), info.oscPort);
        const IpEndpoint destination = endpoints.front();
        if (info.oscTcp) {
            // The connection is kept between sends and made anew once it is lost. The client's
            // time-out bounds connecting and sending separately.
            if (!tcp || !tcp->IsConnected()) {
                TcpSettings tcpSettings;
                tcpSettings.framing = StreamFraming::kLengthPrefix;
                tcpSettings.connectTimeout = settings.timeout;
                tcpSettings.sendTimeout = settings.timeout;
                tcp = std::make_unique<TcpClientSocket>(destination, tcpSettings);
            }
            tcp->Send(packet, static_cast<std::int32_t>(size));
        } else {
            // A UdpTransmitSocket is made for one destination, so another address needs another
            // socket.
            if (!udp || !(udpDestination == destination)) {
                udp = std::make_unique<UdpTransmitSocket>(destination);
                udpDestination = destination;
            }
            udp->Send(packet, static_cast<std::int32_t>(size));
        }
    } catch (const NetworkException& error) {
        // The next send then starts on a new connection: a frame cut short could leave the
        // length-prefixed stream out of step. The UDP socket is kept, as each datagram stands
        // alone.
        tcp.reset();
        result = SendError(error, where);
    }
    if (sent) {
        // The outcome is known already, but is posted so that sent runs after this call, and not
        // at all once the client has closed.
        Later([sent = std::move(sent), result] { sent(result); });
    }
}

void detail::ClientImpl::SendOnWebSocket(std::string packet, Client::DoneHandler sent) {
    webSocket->SendBinary(std::move(packet), std::move(sent));
}

// Called by Close and again by the destructor; the second call finds closed set and returns.
void detail::ClientImpl::Shutdown() {
    if (closed) {
        return;
    }
    // Set first, so that whatever completes from here on finds the client closed and calls no
    // handler.
    closed = true;
    // Moved to a local set, which keeps the requests alive through the loop and empties the
    // client's own, ending the references in both directions.
    const auto pending = std::move(requests);
    for (const auto& request : pending) {
        request->Drop();
    }
    if (webSocket) {
        // Dropped before the pointer is released: the pending completions still hold the socket
        // and must find it silenced.
        webSocket->Drop();
        webSocket.reset();
    }
    udp.reset();
    tcp.reset();
}

Client::Client(net::io_context& io, std::string host, std::uint16_t port, ClientSettings settings)
    : impl_(std::make_shared<detail::ClientImpl>(io, std::move(host), port, std::move(settings))) {}

Client::~Client() {
    Close();
}

// The handler is called without a test, so it must not be empty.
void Client::FetchHostInfo(HostInfoHandler handler) {
    impl_->WithHostInfo(
        [handler = std::move(handler)](const ClientError& error, const RemoteHostInfo& info) {
            handler(error, info);
        });
}

namespace {

// A node's answer: 200 with its JSON (204, for an attribute the node lacks, with none).
void TakeNode(const std::shared_ptr<detail::ClientImpl>& client, const std::string& path,
              const ClientError& error, unsigned status, const std::string& body,
              const Client::NodeHandler& handler) {
    RemoteNode node;
    // Set before anything can fail, so the handler learns from the node which path an error
    // belongs to.
    node.fullPath = path;
    if (error) {
        return handler(error, std::move(node));
    }
    // A success without a body: the node carries its path and nothing parsed.
    if (status == 204) {
        return handler({}, std::move(node));
    }
    if (status != 200) {
        return handler(Fail(ClientErrc::kHttpStatus,
                            "node '" + path + "': HTTP status " + std::to_string(status), status),
                       std::move(node));
    }
    const ClientError parsed = ParseNodeJson(body, path, client->settings.limits, node);
    handler(parsed, std::move(node));
}

}  // namespace

void Client::FetchNode(std::string path, NodeHandler handler) {
    // Only the request target is encoded; messages and the node keep the path as the caller wrote
    // it.
    const std::string target = EncodePath(path);
    impl_->Get(target, "node '" + path + "'",
               [client = impl_, path, handler = std::move(handler)](
                   const ClientError& error, unsigned status, std::string body) {
                   TakeNode(client, path, error, status, body, handler);
               });
}

void Client::FetchAttribute(std::string path, std::string attribute, NodeHandler handler) {
    // The attribute is the whole query, without a value: "/a" and "VALUE" give "/a?VALUE". The two
    // are encoded apart so that the '?' between them stays a separator.
    const std::string target = EncodePath(path) + "?" + EncodePath(attribute);
    impl_->Get(target, "node '" + path + "'",
               [client = impl_, path, handler = std::move(handler)](
                   const ClientError& error, unsigned status, std::string body) {
                   TakeNode(client, path, error, status, body, handler);
               });
}

void Client::FetchValue(std::string path, NodeHandler handler) {
    // Fetches the whole node and not just its VALUE, then applies CheckValue to it. If the check
    // fails, the handler gets the error together with the node.
    FetchNode(std::move(path),
              [handler = std::move(handler)](const ClientError& error, RemoteNode node) {
                  if (error) {
                      return handler(error, std::move(node));
                  }
                  const ClientError checked = CheckValue(node);
                  handler(checked, std::move(node));
              });
}

void Client::OpenWebSocket(ClientEvents events, DoneHandler opened) {
    // A socket still opening counts as open here, and so does one that Send opened for itself.
    if (impl_->webSocket && !impl_->webSocket->Ended()) {
        impl_->Later([opened = std::move(opened)] {
            opened(Fail(ClientErrc::kClosed, "the WebSocket is open already"));
        });
        return;
    }
    auto socket = std::make_shared<WebSocket>(impl_, std::move(events));
    // Stored before HOST_INFO is answered, so that a Listen or Send made meanwhile reaches this
    // socket and waits for it to open.
    impl_->webSocket = socket;
    impl_->WithHostInfo([client = impl_, socket, opened = std::move(opened)](
                            const ClientError& error, const RemoteHostInfo& info) mutable {
        if (error) {
            socket->Drop();
            return opened(error);
        }
        // A wsPort of 0 means that the server named none, and the WebSocket is then sought on the
        // HTTP port.
        socket->Start(client->host, info.wsPort != 0 ? info.wsPort : client->port,
                      std::move(opened));
    });
}

void Client::Listen(std::string path) {
    // Without a WebSocket the path is not remembered, so OpenWebSocket has to come first; it need
    // not have finished.
    if (impl_->webSocket) {
        impl_->webSocket->Listen(path, true);
    }
}

void Client::Ignore(std::string path) {
    if (impl_->webSocket) {
        impl_->webSocket->Listen(path, false);
    }
}

bool Client::WebSocketOpen() const noexcept {
    return impl_->webSocket && impl_->webSocket->Open();
}

void Client::Send(const char* packet, std::size_t size, DoneHandler sent) {
    // The packet is copied, since HOST_INFO is answered after this call has returned; the caller's
    // buffer need last only for the call. Being mutable, the handler can move the copy on.
    impl_->WithHostInfo([client = impl_, bytes = std::string(packet, size), sent = std::move(sent)](
                            const ClientError& error, const RemoteHostInfo& info) mutable {
        if (error) {
            if (sent) {
                sent(error);
            }
            return;
        }
        // The OSC port comes first, then a WebSocket that is open or opening, and only then one
        // opened for this packet.
        if (info.oscPort != 0) {
            return client->SendToOscPort(info, bytes.data(), bytes.size(), std::move(sent));
        }
        if (client->webSocket && !client->webSocket->Ended()) {
            return client->SendOnWebSocket(std::move(bytes), std::move(sent));
        }
        // No OSC port: the WebSocket carries it, opened for this.
        auto socket = std::make_shared<WebSocket>(client, ClientEvents{});
        // Stored like one the caller opened, so later packets use it too. Its events are empty, so
        // messages it receives are dropped.
        client->webSocket = socket;
        // Queued before Start, so that a failed opening reaches sent through End; that is why the
        // opened handler may do nothing. It must still be given, as End passes the failure to it.
        socket->SendBinary(std::move(bytes), sent);
        socket->Start(client->host, info.wsPort != 0 ? info.wsPort : client->port,
                      [](const ClientError&) {});
    });
}

std::uint64_t Client::InvalidPackets() const noexcept {
    return impl_->invalidPackets;
}

// Handlers still pending are dropped, not called with an error, so a caller must not wait for them
// after this.
void Client::Close() {
    impl_->Shutdown();
}

}  // namespace oscquery
