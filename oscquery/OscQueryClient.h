#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "osc/OscInboundMessage.h"
#include "oscquery/Export.h"
#include "oscquery/RemoteTree.h"

namespace boost::asio {
class io_context;
}

namespace oscquery {

namespace detail {
struct ClientImpl;
}

struct ClientSettings {
    // Each HTTP request (resolve, connect, request, answer) and the WebSocket's opening
    // handshake must be done within this; a server that stalls ends with kTimeout.
    std::chrono::milliseconds timeout{5000};
    // The longest answer body, and the header's bound; longer ones end with kTooLarge.
    std::size_t maxBodyBytes = 8 * 1024 * 1024;
    std::size_t maxHeaderBytes = 16 * 1024;
    // The longest WebSocket message taken; a longer one closes the WebSocket (kTooLarge).
    std::size_t maxWebSocketMessageBytes = 1024 * 1024;
    TreeLimits limits;
};

// What the WebSocket delivers, each on the io_context's thread. Messages arrive one at a
// time, a bundle's in order, valid only during the call; a binary frame that is no valid OSC
// packet is counted (Client::InvalidPackets) and dropped.
struct ClientEvents {
    std::function<void(const osc::InboundMessage& message)> onMessage;
    std::function<void(const std::string& path)> onPathAdded;
    std::function<void(const std::string& path)> onPathRemoved;
    std::function<void(const std::string& path)> onPathChanged;
    std::function<void(const std::string& oldPath, const std::string& newPath)> onPathRenamed;
    // The WebSocket ended: closed by the server (kClosed), broken (kNetwork), or a message
    // beyond the limit (kTooLarge). Not called after Client::Close.
    std::function<void(const ClientError& error)> onClosed;
};

// A client of one remote OSCQuery server, at http://host:port.
//
// Single-threaded as the server is: construct, call and destroy it on the thread that runs
// the io_context, where every handler is called (never from inside the call that starts
// the operation). Operations may overlap; each HTTP request has a connection of its own.
// Close (and the destructor) ends every operation and the WebSocket; the handlers of what
// was pending are not called.
//
// Reading: FetchHostInfo, FetchNode (a node and everything below it), FetchAttribute (GET
// path?ATTRIBUTE, the node holding that attribute alone, or none when the server answers
// 204) and FetchValue (the node, its VALUE checked against its TYPE). Errors: kResolve,
// kRefused, kNetwork, kTimeout, kHttpStatus (the status in ClientError::status), kTooLarge,
// kMalformed, kTooDeep, kWrongType, kNoValue (RemoteTree.h).
//
// Listening: OpenWebSocket connects to WS_PORT (HOST_INFO, fetched first; the HTTP port when
// it names none) on the HTTP host; Listen and Ignore send LISTEN and IGNORE for a path, and
// are kept until the WebSocket opens when called before.
//
// Sending: Send hands one OSC packet to the server's OSC port, over UDP or, when HOST_INFO's
// OSC_TRANSPORT says TCP, over one TCP connection kept for later sends (its connect and
// sends wait on the calling thread, up to the time-out). The address is OSC_IP, or the
// HTTP host where OSC_IP is absent or a wildcard. A server without an OSC port (OSC_PORT
// absent or 0) takes the packet as a binary WebSocket frame, the WebSocket opened first if
// it is not.
class KORVANE_OSCQUERY_API Client {
public:
    Client(boost::asio::io_context& io, std::string host, std::uint16_t port,
           ClientSettings settings = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    using HostInfoHandler = std::function<void(const ClientError& error, RemoteHostInfo info)>;
    using NodeHandler = std::function<void(const ClientError& error, RemoteNode node)>;
    using DoneHandler = std::function<void(const ClientError& error)>;

    void FetchHostInfo(HostInfoHandler handler);
    void FetchNode(std::string path, NodeHandler handler);
    void FetchAttribute(std::string path, std::string attribute, NodeHandler handler);
    void FetchValue(std::string path, NodeHandler handler);

    void OpenWebSocket(ClientEvents events, DoneHandler opened);
    void Listen(std::string path);
    void Ignore(std::string path);
    bool WebSocketOpen() const noexcept;

    void Send(const char* packet, std::size_t size, DoneHandler sent);

    // Binary frames that were no valid OSC packet.
    std::uint64_t InvalidPackets() const noexcept;

    void Close();

private:
    std::shared_ptr<detail::ClientImpl> impl_;
};

}  // namespace oscquery
