// Discovery on Linux: Avahi's client library, talking to the system's avahi-daemon over
// D-Bus, driven by the application's io_context (oscquery/avahi/AsioAvahiPoll.h).
#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "oscquery/Discovery.h"
#include "oscquery/DiscoveryDetail.h"
#include "oscquery/avahi/AsioAvahiPoll.h"

namespace net = boost::asio;

namespace oscquery {

namespace {

// Reads the client's most recent error, so it must be called before another call on that client
// can replace it.
std::string ClientError(AvahiClient* client) {
    return avahi_strerror(avahi_client_errno(client));
}

// Takes the code itself, since a failed avahi_client_new leaves no client to ask.
std::string NoResponder(int error) {
    return std::string("no DNS-SD responder: cannot reach avahi-daemon (") + avahi_strerror(error) +
           ")";
}

// The interface that has this address, and the protocol to announce over; the interface
// is unspecified for the any address.
struct Placement {
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
    // Tells an unspecified interface that is meant (the any address) from an address that no
    // interface has.
    bool found = false;
};

// Accepts numeric addresses, with or without brackets, and looks up the interface by comparing
// with the host's own list. For example, "[::1]" becomes "::1" and gives the loopback interface
// with IPv6. A host name parses as neither family and comes back with found false.
Placement PlacementOf(const std::string& address) {
    Placement placement;
    in_addr v4{};
    in6_addr v6{};
    std::string text = address;
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    const bool isV4 = inet_pton(AF_INET, text.c_str(), &v4) == 1;
    const bool isV6 = !isV4 && inet_pton(AF_INET6, text.c_str(), &v6) == 1;
    if (!isV4 && !isV6) {
        return placement;
    }
    // A server bound to 0.0.0.0 takes IPv4 only; one bound to :: may take both.
    placement.protocol = isV4 ? AVAHI_PROTO_INET : AVAHI_PROTO_UNSPEC;
    if (detail::IsAnyAddress(text)) {
        placement.found = true;
        return placement;
    }
    // A specific address belongs to one family, so a specific IPv6 address is announced over IPv6
    // alone, unlike "::" above.
    placement.protocol = isV4 ? AVAHI_PROTO_INET : AVAHI_PROTO_INET6;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return placement;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null pointer here.
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        bool same = false;
        // The family decides which sockaddr type the entry really is, so it is tested before the
        // cast. Both sides are in network byte order and compare directly.
        if (isV4 && entry->ifa_addr->sa_family == AF_INET) {
            same =
                reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        } else if (isV6 && entry->ifa_addr->sa_family == AF_INET6) {
            same = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr,
                               &v6, sizeof v6) == 0;
        }
        if (same) {
            placement.interface = static_cast<AvahiIfIndex>(if_nametoindex(entry->ifa_name));
            // if_nametoindex gives 0 when the interface has gone since it was listed; that counts
            // as not found.
            placement.found = placement.interface > 0;
            break;
        }
    }
    freeifaddrs(list);
    return placement;
}

// Owns an AvahiStringList.
struct TextList {
    // Null is Avahi's empty list, so a record without entries needs no special case, here or in
    // the destructor.
    AvahiStringList* list = nullptr;
    explicit TextList(const std::vector<TextEntry>& entries) {
        // Avahi prepends: added in reverse, the record keeps the entries' order.
        for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
            list = avahi_string_list_add_pair(list, entry->first.c_str(), entry->second.c_str());
        }
    }
    ~TextList() { avahi_string_list_free(list); }
    TextList(const TextList&) = delete;
    TextList& operator=(const TextList&) = delete;
};

// Copies the pairs out of a list that stays the caller's. Avahi allocates each key and value anew,
// so they are released here with avahi_free; an item that cannot be split is skipped.
std::vector<TextEntry> EntriesOf(AvahiStringList* list) {
    std::vector<TextEntry> entries;
    for (AvahiStringList* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        if (avahi_string_list_get_pair(item, &key, &value, nullptr) == 0) {
            // A text item with no "=" has a key and a null value, which becomes an empty string.
            entries.emplace_back(key, value != nullptr ? value : "");
            avahi_free(key);
            avahi_free(value);
        }
    }
    return entries;
}

}  // namespace

// Keeps one service name announced. Avahi's client and group callbacks drive it: both lead to
// CreateServices, which fills the group and commits it, and GroupCallback then learns whether the
// name held. The Advertiser owns this object; posted events refer to it weakly, so a queued event
// does not prolong its life.
struct detail::AdvertiserImpl : std::enable_shared_from_this<AdvertiserImpl> {
    AdvertiserImpl(net::io_context& context, AdvertiseSettings s, Advertiser::EventHandler h)
        : io(context),
          settings(std::move(s)),
          onEvent(std::move(h)),
          poll(context),
          name(settings.name) {}
    // The body runs before the members are destroyed, so poll still exists while Avahi frees its
    // watches and timeouts.
    ~AdvertiserImpl() { Stop(); }

    net::io_context& io;
    AdvertiseSettings settings;
    Advertiser::EventHandler onEvent;
    avahi::AsioPoll poll;
    // Stays null until avahi_client_new has returned. The first callback can come before that, so
    // the callbacks use the client they are given.
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    Placement placement;
    // The name in use now, which Rename may change; settings.name keeps the one asked for.
    std::string name;
    std::string error;
    AdvertiseState state = AdvertiseState::Registering;
    bool stopped = false;

    // Kept out of the constructor because Emit needs weak_from_this, which is empty until a
    // shared_ptr owns the object.
    void Start() {
        placement = PlacementOf(settings.bindAddress);
        if (!placement.found) {
            Fail("the address " + settings.bindAddress + " is on no interface of this host");
            return;
        }
        int code = 0;
        AvahiClient* made =
            avahi_client_new(poll.Api(), AvahiClientFlags(0), ClientCallback, this, &code);
        if (made == nullptr) {
            Fail(NoResponder(code));
            return;
        }
        client = made;
    }

    // Events reach the handler from the io_context, never from within a call of ours.
    void Emit(AdvertiseEvent event) {
        if (!onEvent) {
            return;
        }
        // The stopped flag is read at delivery, so an event queued before Stop is dropped after
        // it.
        net::post(io, [weak = weak_from_this(), event = std::move(event)] {
            const auto self = weak.lock();
            if (self && !self->stopped) {
                self->onEvent(event);
            }
        });
    }

    // Records the failure and queues its event, but frees nothing: it may be running inside an
    // Avahi callback. The client and group stay until Stop.
    void Fail(std::string text) {
        state = AdvertiseState::Failed;
        error = std::move(text);
        Emit({AdvertiseEvent::Kind::Failed, name, {}, error});
    }

    // Avahi derives the next name from the current one, for example "Foo", then "Foo #2", then
    // "Foo #3". The name is read before it is moved into previous, and the event carries both.
    void Rename() {
        char* alternative = avahi_alternative_service_name(name.c_str());
        std::string previous = std::move(name);
        name = alternative;
        avahi_free(alternative);
        Emit({AdvertiseEvent::Kind::Renamed, name, std::move(previous), {}});
    }

    // Puts the HTTP service and, if there is an OSC port, the OSC service into the group under the
    // same name and text record. The first error ends it, which can leave the HTTP service alone
    // in the group; callers reset the group on failure. Nothing is announced before the commit.
    int AddServices() {
        const TextList text(TextRecordOf(settings));
        int result = avahi_entry_group_add_service_strlst(
            group, placement.interface, placement.protocol, AvahiPublishFlags(0), name.c_str(),
            kHttpServiceType, nullptr, nullptr, settings.httpPort, text.list);
        if (result == 0 && settings.oscPort != 0) {
            result = avahi_entry_group_add_service_strlst(
                group, placement.interface, placement.protocol, AvahiPublishFlags(0), name.c_str(),
                OscServiceTypeOf(settings.oscTransport), nullptr, nullptr, settings.oscPort,
                text.list);
        }
        return result;
    }

    // Runs when the client is running and again after a name collision. The group is made once and
    // reused; each further round needs it to have been reset first.
    void CreateServices(AvahiClient* c) {
        if (group == nullptr) {
            group = avahi_entry_group_new(c, GroupCallback, this);
            if (group == nullptr) {
                Fail("the responder refused an entry group: " + ClientError(c));
                return;
            }
        }
        // Services are already in the group, so a repeated running state must not add them again.
        if (!avahi_entry_group_is_empty(group)) {
            return;
        }
        state = AdvertiseState::Registering;
        for (;;) {
            const int result = AddServices();
            if (result == AVAHI_ERR_COLLISION) {
                // Taken by another service of this host: a new name, and both again.
                Rename();
                // The HTTP service may have been added before the OSC one collided. With "Foo"
                // taken for OSC, the reset drops HTTP "Foo" and the next round adds both as "Foo
                // #2".
                avahi_entry_group_reset(group);
                continue;
            }
            if (result < 0) {
                Fail(std::string("the responder refused the services: ") + avahi_strerror(result));
                avahi_entry_group_reset(group);
                return;
            }
            break;
        }
        // Success here means that registration has begun; the state stays Registering until
        // GroupCallback reports the group established or failed.
        const int result = avahi_entry_group_commit(group);
        if (result < 0) {
            Fail(std::string("the responder refused the services: ") + avahi_strerror(result));
        }
    }

    static void ClientCallback(AvahiClient* c, AvahiClientState clientState, void* userdata) {
        // The raw pointer stays valid because Stop frees the client, and with it this callback,
        // before the object is gone.
        auto& self = *static_cast<AdvertiserImpl*>(userdata);
        switch (clientState) {
            case AVAHI_CLIENT_S_RUNNING:
                self.CreateServices(c);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host's own name is being (re)established: the services wait for it.
                if (self.group != nullptr) {
                    // An emptied group lets CreateServices add the services afresh, under the
                    // current name, when the client is running again.
                    avahi_entry_group_reset(self.group);
                }
                self.state = AdvertiseState::Registering;
                break;
            case AVAHI_CLIENT_FAILURE:
                self.Fail("the DNS-SD responder failed: " + ClientError(c));
                break;
            case AVAHI_CLIENT_CONNECTING:
                break;
        }
    }

    static void GroupCallback(AvahiEntryGroup* g, AvahiEntryGroupState groupState, void* userdata) {
        auto& self = *static_cast<AdvertiserImpl*>(userdata);
        switch (groupState) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                self.state = AdvertiseState::Advertised;
                self.Emit({AdvertiseEvent::Kind::Advertised, self.name, {}, {}});
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another host announced the name: a new one, announced again.
                self.Rename();
                // The reset must come first: CreateServices returns at once on a group that is not
                // empty, and the new name would never be announced.
                avahi_entry_group_reset(g);
                self.CreateServices(avahi_entry_group_get_client(g));
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self.Fail("the DNS-SD responder failed: " +
                          ClientError(avahi_entry_group_get_client(g)));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    // May be called repeatedly, by the owner and again by the destructor; later calls do nothing.
    // The flag is set first so that events already queued are discarded. The group goes before the
    // client it belongs to, since avahi_client_free also frees groups still attached to it.
    void Stop() noexcept {
        if (stopped) {
            return;
        }
        stopped = true;
        // Freeing the group withdraws its services (the responder sends their goodbyes).
        if (group != nullptr) {
            avahi_entry_group_free(group);
            group = nullptr;
        }
        if (client != nullptr) {
            avahi_client_free(client);
            client = nullptr;
        }
        // A failure stays visible in State after stopping.
        if (state != AdvertiseState::Failed) {
            state = AdvertiseState::Stopped;
        }
    }
};

Advertiser::Advertiser(net::io_context& io, AdvertiseSettings settings, EventHandler onEvent)
    : impl_(std::make_shared<detail::AdvertiserImpl>(io, std::move(settings), std::move(onEvent))) {
    // A failure to start does not throw: State and Error show it on return, and the event follows
    // once the io_context runs.
    impl_->Start();
}

Advertiser::~Advertiser() {
    // Stopping explicitly matters when the Advertiser is destroyed from within its own event
    // handler: the running handler still holds the implementation, whose destructor would withdraw
    // the services later.
    impl_->Stop();
}

AdvertiseState Advertiser::State() const noexcept {
    return impl_->state;
}
// May differ from the name in the settings after a collision.
std::string Advertiser::Name() const {
    return impl_->name;
}
std::string Advertiser::Error() const {
    return impl_->error;
}
std::uint32_t Advertiser::InterfaceIndex() const noexcept {
    // Avahi's unspecified index is negative, so the any address gives 0, as does an address that
    // was not found.
    return impl_->placement.interface > 0 ? static_cast<std::uint32_t>(impl_->placement.interface)
                                          : 0;
}
void Advertiser::Stop() noexcept {
    impl_->Stop();
}

// Turns Avahi's sightings, one for each interface and protocol, into one Added and one Removed
// event per service. BrowseCallback records the sightings and starts resolvers, ResolveCallback
// reports the first answer, and the services map ties the two together by name, type and domain.
struct detail::BrowserImpl : std::enable_shared_from_this<BrowserImpl> {
    BrowserImpl(net::io_context& context, Browser::EventHandler h, std::vector<std::string> t)
        : io(context), onEvent(std::move(h)), types(std::move(t)), poll(context) {}
    ~BrowserImpl() { Stop(); }

    using Key = std::tuple<std::string, std::string, std::string>;  // name, type, domain
    using Instance = std::pair<AvahiIfIndex, AvahiProtocol>;
    struct Service {
        // Where the service is seen now. Seen over IPv4 and IPv6 on one interface, it has two
        // instances; losing the first reports nothing, and losing the second reports Removed.
        std::set<Instance> instances;
        // Set with the Added event; it keeps a second answer from adding the service again, and
        // Removed from being sent for a service never added.
        bool reported = false;
    };

    net::io_context& io;
    Browser::EventHandler onEvent;
    std::vector<std::string> types;
    avahi::AsioPoll poll;
    AvahiClient* client = nullptr;
    std::vector<AvahiServiceBrowser*> browsers;
    // Resolvers still waiting for an answer. ResolveCallback takes out each one it frees, which
    // leaves Stop the rest.
    std::set<AvahiServiceResolver*> resolvers;
    std::map<Key, Service> services;
    bool failed = false;
    bool stopped = false;

    // Avahi may call ClientCallback before avahi_client_new returns, so browsing can begin while
    // client is still null.
    void Start() {
        int code = 0;
        AvahiClient* made =
            avahi_client_new(poll.Api(), AvahiClientFlags(0), ClientCallback, this, &code);
        if (made == nullptr) {
            Fail(NoResponder(code));
            return;
        }
        client = made;
    }

    void Emit(BrowseEvent event) {
        net::post(io, [weak = weak_from_this(), event = std::move(event)] {
            const auto self = weak.lock();
            if (self && !self->stopped && self->onEvent) {
                self->onEvent(event);
            }
        });
    }

    // Several browsers and the client can each report trouble; the first failure is the one sent.
    void Fail(std::string text) {
        if (failed) {
            return;
        }
        failed = true;
        BrowseEvent event{BrowseEvent::Kind::Failed, {}, std::move(text)};
        Emit(std::move(event));
    }

    static void ClientCallback(AvahiClient* c, AvahiClientState clientState, void* userdata) {
        auto& self = *static_cast<BrowserImpl*>(userdata);
        if (clientState == AVAHI_CLIENT_FAILURE) {
            self.Fail("the DNS-SD responder failed: " + ClientError(c));
            return;
        }
        // The running state can come more than once; browsers that exist already are kept, not
        // doubled.
        if (clientState != AVAHI_CLIENT_S_RUNNING || !self.browsers.empty()) {
            return;
        }
        for (const std::string& type : self.types) {
            AvahiServiceBrowser* browser =
                avahi_service_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                          nullptr, AvahiLookupFlags(0), BrowseCallback, userdata);
            if (browser == nullptr) {
                self.Fail("cannot browse for " + type + ": " + ClientError(c));
                return;
            }
            self.browsers.push_back(browser);
        }
    }

    static void BrowseCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                               AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                               const char* type, const char* domain, AvahiLookupResultFlags,
                               void* userdata) {
        auto& self = *static_cast<BrowserImpl*>(userdata);
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                // Creates the entry at the first sighting and finds the same one for later
                // sightings.
                Service& service = self.services[Key(name, type, domain)];
                service.instances.emplace(interface, protocol);
                // Until one answer has arrived, each sighting starts a resolver for its own
                // interface and protocol, so an instance that does not answer cannot hide one that
                // does. Once reported, further sightings are just recorded.
                if (!service.reported) {
                    AvahiServiceResolver* resolver = avahi_service_resolver_new(
                        avahi_service_browser_get_client(browser), interface, protocol, name, type,
                        domain, AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), ResolveCallback, userdata);
                    // Without a resolver the service stays recorded but unreported, and its next
                    // sighting tries again.
                    if (resolver != nullptr) {
                        self.resolvers.insert(resolver);
                    }
                }
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                const auto found = self.services.find(Key(name, type, domain));
                if (found == self.services.end()) {
                    break;
                }
                found->second.instances.erase(Instance(interface, protocol));
                if (found->second.instances.empty()) {
                    if (found->second.reported) {
                        // Name, type and domain identify the service that left; the other fields
                        // keep their defaults.
                        BrowseEvent removed{BrowseEvent::Kind::Removed, {}, {}};
                        removed.service.name = name;
                        removed.service.type = type;
                        removed.service.domain = domain;
                        self.Emit(std::move(removed));
                    }
                    // Forgetting the entry also forgets that it was reported, so a service that
                    // returns is resolved and added anew.
                    self.services.erase(found);
                }
                break;
            }
            case AVAHI_BROWSER_FAILURE:
                self.Fail("browsing failed: " +
                          ClientError(avahi_service_browser_get_client(browser)));
                break;
            case AVAHI_BROWSER_ALL_FOR_NOW:
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                break;
        }
    }

    // Handles the single answer taken from a resolver, found or failed, and then frees it. Avahi's
    // strings and text list are borrowed, so the event is filled before the resolver goes.
    static void ResolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                                AvahiProtocol, AvahiResolverEvent event, const char* name,
                                const char* type, const char* domain, const char* host,
                                const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                                AvahiLookupResultFlags, void* userdata) {
        auto& self = *static_cast<BrowserImpl*>(userdata);
        if (event == AVAHI_RESOLVER_FOUND) {
            const auto found = self.services.find(Key(name, type, domain));
            // The service may have been removed while the resolver waited, or another instance may
            // have answered first; either way this answer is dropped.
            if (found != self.services.end() && !found->second.reported) {
                found->second.reported = true;
                BrowseEvent added{BrowseEvent::Kind::Added, {}, {}};
                ServiceInstance& service = added.service;
                service.name = name;
                service.type = type;
                service.domain = domain;
                service.host = host != nullptr ? host : "";
                if (address != nullptr) {
                    char text[AVAHI_ADDRESS_STR_MAX];
                    service.address = avahi_address_snprint(text, sizeof text, address);
                }
                service.port = port;
                // An unspecified interface is negative in Avahi and becomes 0 in the event.
                service.interfaceIndex = interface > 0 ? static_cast<std::uint32_t>(interface) : 0;
                service.text = EntriesOf(txt);
                self.Emit(std::move(added));
            }
        }
        // A failed resolution (the service went away, or answered too late) is not
        // reported; another instance of it may still resolve.
        self.resolvers.erase(resolver);
        // It left the set first, since Stop frees whatever the set still holds and would free this
        // one twice.
        avahi_service_resolver_free(resolver);
    }

    // Resolvers and browsers are freed before the client, because avahi_client_free would free
    // those still attached and leave the pointers here dangling. As in the advertiser, the flag
    // comes first to silence queued events, and a second call does nothing.
    void Stop() noexcept {
        if (stopped) {
            return;
        }
        stopped = true;
        for (AvahiServiceResolver* resolver : resolvers) {
            avahi_service_resolver_free(resolver);
        }
        resolvers.clear();
        for (AvahiServiceBrowser* browser : browsers) {
            avahi_service_browser_free(browser);
        }
        browsers.clear();
        if (client != nullptr) {
            avahi_client_free(client);
            client = nullptr;
        }
    }
};

Browser::Browser(net::io_context& io, EventHandler onEvent, std::vector<std::string> types)
    : impl_(std::make_shared<detail::BrowserImpl>(io, std::move(onEvent), std::move(types))) {
    // Started once the shared_ptr exists, so that Emit can take a weak reference even for a
    // failure at start.
    impl_->Start();
}

Browser::~Browser() {
    // An event handler in progress may still hold the implementation, so browsing is ended here
    // and not left to its destructor.
    impl_->Stop();
}

void Browser::Stop() noexcept {
    impl_->Stop();
}

}  // namespace oscquery
