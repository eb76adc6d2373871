// Discovery where the build found no DNS-SD library: advertising and browsing report that
// they are not available, and nothing else changes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <utility>

#include "oscquery/Discovery.h"

namespace net = boost::asio;

namespace oscquery {

namespace {
constexpr const char* kUnavailable =
    "DNS-SD is not available: this build has no DNS-SD library (libavahi-client-dev)";
}

// Shared with the posted handler, which holds it only weakly, so a destroyed advertiser reports
// nothing.
struct detail::AdvertiserImpl {
    std::string name;
    bool stopped = false;
};

struct detail::BrowserImpl {
    bool stopped = false;
};

Advertiser::Advertiser(net::io_context& io, AdvertiseSettings settings, EventHandler onEvent)
    : impl_(std::make_shared<detail::AdvertiserImpl>()) {
    impl_->name = settings.name;
    if (onEvent) {
        // Posted rather than called, so the event comes from the io_context after the constructor
        // has returned. The lock keeps the state alive during the callback, even if that destroys
        // the advertiser.
        net::post(io, [weak = std::weak_ptr<detail::AdvertiserImpl>(impl_),
                       onEvent = std::move(onEvent)] {
            const auto self = weak.lock();
            if (self && !self->stopped) {
                onEvent({AdvertiseEvent::Kind::Failed, self->name, {}, kUnavailable});
            }
        });
    }
}
Advertiser::~Advertiser() = default;
// Failed from construction on, before the posted event has run.
AdvertiseState Advertiser::State() const noexcept {
    return AdvertiseState::Failed;
}
std::string Advertiser::Name() const {
    return impl_->name;
}
std::string Advertiser::Error() const {
    return kUnavailable;
}
std::uint32_t Advertiser::InterfaceIndex() const noexcept {
    return 0;
}
// Called before the posted handler runs, it suppresses the Failed event. The flag has no lock
// because calls and events share the io_context's thread.
void Advertiser::Stop() noexcept {
    impl_->stopped = true;
}

// The requested types are ignored, since nothing is browsed: one Failed event is posted, under the
// same rules as the advertiser's.
Browser::Browser(net::io_context& io, EventHandler onEvent, std::vector<std::string>)
    : impl_(std::make_shared<detail::BrowserImpl>()) {
    if (onEvent) {
        net::post(io,
                  [weak = std::weak_ptr<detail::BrowserImpl>(impl_), onEvent = std::move(onEvent)] {
                      const auto self = weak.lock();
                      if (self && !self->stopped) {
                          onEvent({BrowseEvent::Kind::Failed, {}, kUnavailable});
                      }
                  });
    }
}
Browser::~Browser() = default;
void Browser::Stop() noexcept {
    impl_->stopped = true;
}

}  // namespace oscquery
