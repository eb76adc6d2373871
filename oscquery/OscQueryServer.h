#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "osc/OscDispatcher.h"
#include "oscquery/Export.h"

namespace boost::asio {
class io_context;
}

namespace oscquery {

namespace detail {
struct ServerImpl;
}

struct ServerSettings {
    // The interface the server listens on (an IPv4 or IPv6 address), and its TCP port: 0
    // takes a free one, which Server::Port() tells.
    std::string bindAddress = "127.0.0.1";
    std::uint16_t port = 0;
    // What GET /?HOST_INFO tells: the name, and where the application takes OSC (the
    // address defaults to bindAddress; a port of 0 is shown as 0).
    std::string name = "korvane-osc";
    std::string oscIp;
    std::uint16_t oscPort = 0;
    std::string oscTransport = "UDP";

    // Bounds. Connections beyond maxConnections are closed as soon as they are accepted.
    // A request (request line, header and body) must arrive within requestTimeout, and a
    // connection between requests is closed after as long; a WebSocket client that answers
    // no ping within webSocketTimeout is closed.
    std::size_t maxConnections = 64;
    std::size_t maxHeaderBytes = 8192;  // the request line and the header fields
    std::size_t maxBodyBytes = 1024;
    std::chrono::milliseconds requestTimeout{10000};
    std::chrono::milliseconds webSocketTimeout{30000};
    std::size_t maxWebSocketMessageBytes = 65536;
    // What may wait to be sent to one WebSocket client; one that falls further behind is
    // closed.
    std::size_t maxQueuedBytes = 1 << 20;

    // A request's Host must be the bound address, or one of these names, with or without
    // the port; any other is refused with 403 (a page whose name was made to point at this
    // machine cannot reach the server).
    std::vector<std::string> hostNames = {"localhost"};
    // A WebSocket upgrade whose Origin is neither the server's own (http://host:port for an
    // accepted host) nor one of these is refused with 403. A request without an Origin
    // (not from a browser) is accepted.
    std::vector<std::string> allowedOrigins;
};

// An answer of a route.
struct HttpReply {
    unsigned status = 200;
    std::string contentType = "application/json";
    std::string body;
    // Further header fields (a Content-Security-Policy, say), after the server's own.
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// A WebSocket client, while it is connected; ids are never reused.
using ClientId = std::uint64_t;

// Serves the dispatcher's methods as an address space over HTTP and WebSocket on one port.
//
// It runs on the application's io_context: every handler of the server, and so every call
// it makes into the dispatcher (the listing, value getters, the dispatch of OSC packets
// from WebSocket clients), runs on the thread that runs the io_context. The dispatcher must
// be used on that thread only (the receive loop driven by the same io_context, see
// oscquery/MultiplexerDriver.h); the server takes no lock. Construct, call and destroy it on
// that thread too.
//
// HTTP: GET path gives the node, GET path?ATTRIBUTE one attribute, GET /?HOST_INFO the
// host's description (oscquery/AddressSpace.h says which status each answer has). Routes
// added by the program answer their exact paths before the address space. Other methods
// than GET get 405; a malformed request 400, one whose header is too large 431, whose body
// is too large 413; after each of these the connection is closed.
// WebSocket (an upgrade on any path): text frames carry {"COMMAND": ..., "DATA": ...};
// LISTEN and IGNORE take an exact path, other commands go to the program's command
// handlers and unknown ones are ignored. Binary frames are OSC packets, dispatched as
// datagrams from the client's address. To each client: the values of the paths it listens
// to as binary OSC messages, when they change (after a message through the dispatcher, or
// Dispatcher::NotifyValueChanged); PATH_ADDED and PATH_REMOVED as methods change.
class KORVANE_OSCQUERY_API Server {
public:
    // Listens at once; throws std::system_error when the address cannot be bound. The
    // dispatcher must outlive the server.
    Server(boost::asio::io_context& io, osc::Dispatcher& dispatcher, ServerSettings settings = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t Port() const noexcept;
    // Open connections, WebSocket clients included.
    std::size_t ConnectionCount() const noexcept;

    // A path answered by handler (query: the text after '?', the attribute's place). Routes
    // serve what the program gives them, never files.
    using RouteHandler = std::function<HttpReply(std::string_view path, std::string_view query)>;
    void AddRoute(std::string path, RouteHandler handler);
    // A WebSocket text command; data is DATA's text when it is a string, else its JSON.
    using CommandHandler = std::function<void(ClientId client, std::string_view data)>;
    void AddCommand(std::string command, CommandHandler handler);
    // Sends to one client; an unknown client is ignored.
    void SendText(ClientId client, std::string text);
    // What waits to be sent to a client, the frame being written included (a program that
    // sends at its own pace keeps this low instead of reaching maxQueuedBytes); none for a
    // client that has gone.
    std::optional<std::size_t> QueuedBytes(ClientId client) const;
    // Called, on the io_context's thread, whenever a client's queue has emptied after a
    // write: the moment to send it more.
    void SetDrainedHandler(std::function<void(ClientId client)> handler);

    // Stops listening and closes every connection; the destructor does it too.
    void Close();

private:
    std::shared_ptr<detail::ServerImpl> impl_;
};

}  // namespace oscquery
