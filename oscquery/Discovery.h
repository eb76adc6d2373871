#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "oscquery/Export.h"

namespace boost::asio {
class io_context;
}

namespace oscquery {

struct ServerSettings;

namespace detail {
struct AdvertiserImpl;
struct BrowserImpl;
}  // namespace detail

// The DNS-SD service types of an OSCQuery server: the HTTP and WebSocket side, and the
// OSC port for clients that look for it on its own.
inline constexpr const char* kHttpServiceType = "_oscjson._tcp";
inline constexpr const char* kOscUdpServiceType = "_osc._udp";
inline constexpr const char* kOscTcpServiceType = "_osc._tcp";

// One key=value entry of a service's text record.
using TextEntry = std::pair<std::string, std::string>;

struct AdvertiseSettings {
    // The service name; made unique when another service of the network has it.
    std::string name = "korvane-osc";
    // The address the server listens on: the services are announced on its interface
    // only, or on every interface for 0.0.0.0 and ::.
    std::string bindAddress = "127.0.0.1";
    std::uint16_t httpPort = 0;
    // The OSC port, announced as _osc._udp (or _osc._tcp for the transport TCP); 0
    // announces the HTTP side alone.
    std::uint16_t oscPort = 0;
    std::string oscTransport = "UDP";
    // Entries added to both text records after txtvers=1.
    std::vector<TextEntry> text;
};

// What an advertiser for a server listening on httpPort with these settings announces:
// its name, its bound address, its OSC port and transport.
KORVANE_OSCQUERY_API AdvertiseSettings AdvertiseSettingsFor(const ServerSettings& server,
                                                            std::uint16_t httpPort);

enum class AdvertiseState {
    Registering,  // handed to the responder, not yet confirmed on the network
    Advertised,   // announced under Name()
    Failed,       // no responder, or it refused: Error() says why
    Stopped,      // withdrawn
};

struct AdvertiseEvent {
    enum class Kind {
        Advertised,  // both services are announced under name
        Renamed,     // name was taken (when adding, or later on the network): now name
        Failed,      // error says why; nothing is announced
    };
    Kind kind;
    std::string name;
    std::string previousName;  // Renamed: the name that collided
    std::string error;         // Failed
};

// Announces one OSCQuery server through the system's DNS-SD responder (Avahi on Linux,
// the system's DNS-SD calls on Windows), never a responder of its own.
//
// Same model as the server: construct, use and destroy it on the thread that runs the
// io_context; its events are delivered there, never during a call of the advertiser.
// Without a responder the advertiser fails (an event Failed, State() Failed, Error() the
// reason) and nothing else is affected: the server it describes goes on serving. A name
// that collides is replaced by the responder's alternative (a "#2" suffix on Avahi) and
// reported as Renamed, whether the collision is found when the services are added or later
// on the network. Stop or destruction withdraws the services.
class KORVANE_OSCQUERY_API Advertiser {
public:
    using EventHandler = std::function<void(const AdvertiseEvent&)>;
    Advertiser(boost::asio::io_context& io, AdvertiseSettings settings, EventHandler onEvent = {});
    ~Advertiser();
    Advertiser(const Advertiser&) = delete;
    Advertiser& operator=(const Advertiser&) = delete;

    AdvertiseState State() const noexcept;
    // The name in use (after a collision, the new one).
    std::string Name() const;
    std::string Error() const;
    // The interface the services are announced on, 0 for all of them.
    std::uint32_t InterfaceIndex() const noexcept;

    void Stop() noexcept;

private:
    std::shared_ptr<detail::AdvertiserImpl> impl_;
};

// One service found on the network, resolved.
struct ServiceInstance {
    std::string name;
    std::string type;  // such as _oscjson._tcp
    std::string domain;
    std::string host;     // the target host name
    std::string address;  // its address as text (IPv4 or IPv6)
    std::uint16_t port = 0;
    std::uint32_t interfaceIndex = 0;
    std::vector<TextEntry> text;
};

struct BrowseEvent {
    enum class Kind {
        Added,    // service: resolved, the first time it is seen
        Removed,  // service: gone from every interface (name, type and domain are set)
        Failed,   // error says why; the browser reports nothing more
    };
    Kind kind;
    ServiceInstance service;
    std::string error;
};

// Reports the services of the given types as they come and go. A service seen on several
// interfaces or over IPv4 and IPv6 is reported once, added when first resolved and removed
// when the last of its instances has gone. Same thread model as Advertiser; without a
// responder it reports Failed.
class KORVANE_OSCQUERY_API Browser {
public:
    using EventHandler = std::function<void(const BrowseEvent&)>;
    Browser(boost::asio::io_context& io, EventHandler onEvent,
            std::vector<std::string> types = {kHttpServiceType, kOscUdpServiceType});
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    void Stop() noexcept;

private:
    std::shared_ptr<detail::BrowserImpl> impl_;
};

}  // namespace oscquery
