/*
 * Bridges Asio's one-shot waits to the lasting watches and timeouts that Avahi's C poll table
 * expects. Avahi gets a heap-allocated handle that shares its state with the pending waits. A
 * watch goes from WatchNew to Arm, whose completion calls Fire, which runs Avahi's callback and
 * arms again; a timeout runs through Set and stays idle after firing. The generation counter sorts
 * out completions of replaced waits, and the freed flag silences the rest. Nothing here locks, so
 * Avahi's calls and the io_context must share one thread.
 */
#include "oscquery/avahi/AsioAvahiPoll.h"

#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <system_error>

namespace net = boost::asio;

namespace {

// What a watch or timeout keeps while a wait of it is pending; the handle Avahi holds
// points at it. Pending waits hold it too, so that Avahi can free the handle at any time,
// even from within the handle's own callback.
struct WatchState : std::enable_shared_from_this<WatchState> {
    WatchState(net::io_context& io, int duplicate) : descriptor(io, duplicate) {}

    net::posix::stream_descriptor descriptor;
    AvahiWatch* handle = nullptr;
    // Avahi's own descriptor number, handed back to the callback; the waits run on the duplicate.
    int fd = -1;
    AvahiWatchEvent wanted{};
    AvahiWatchEvent happened{};
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    // Waits armed in an earlier generation are stale: the events wanted changed since.
    unsigned generation = 0;
    bool reading = false;
    bool writing = false;
    bool freed = false;

    void Arm();
    void Fire(unsigned armedIn, AvahiWatchEvent event);
};

struct TimeoutState : std::enable_shared_from_this<TimeoutState> {
    explicit TimeoutState(net::io_context& io) : timer(io) {}

    net::steady_timer timer;
    AvahiTimeout* handle = nullptr;
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    unsigned generation = 0;
    bool freed = false;

    void Set(const struct timeval* when);
};

// Starts a wait for each wanted direction that has none pending. A wait completes once, so Fire
// calls this again after the callback; the flags keep a direction that is still waiting from being
// armed twice.
void WatchState::Arm() {
    const auto wait = [this](net::posix::descriptor_base::wait_type type, AvahiWatchEvent event) {
        descriptor.async_wait(type, [self = shared_from_this(), armedIn = generation,
                                     event](const boost::system::error_code& error) {
            // Checked before the flags are touched, because after an update they describe the
            // newer waits.
            if (armedIn != self->generation) {
                return;
            }
            (event == AVAHI_WATCH_IN ? self->reading : self->writing) = false;
            if (self->freed || error == net::error::operation_aborted) {
                return;
            }
            // An error on the descriptor is Avahi's to find when it reads.
            self->Fire(armedIn, error ? AvahiWatchEvent(event | AVAHI_WATCH_ERR) : event);
        });
    };
    if ((wanted & AVAHI_WATCH_IN) && !reading) {
        reading = true;
        wait(net::posix::descriptor_base::wait_read, AVAHI_WATCH_IN);
    }
    if ((wanted & AVAHI_WATCH_OUT) && !writing) {
        writing = true;
        wait(net::posix::descriptor_base::wait_write, AVAHI_WATCH_OUT);
    }
}

void WatchState::Fire(unsigned armedIn, AvahiWatchEvent event) {
    happened = event;
    callback(handle, fd, event, userdata);
    // The callback may have freed the handle; the state lives on through the completion handler's
    // self. If it changed the wanted events instead, WatchUpdate has already armed the new
    // generation.
    if (!freed) {
        happened = AvahiWatchEvent{};
        if (armedIn == generation) {
            Arm();
        }
    }
}

void TimeoutState::Set(const struct timeval* when) {
    ++generation;
    timer.cancel();
    if (when == nullptr) {
        return;
    }
    // Avahi's times are absolute on the wall clock (gettimeofday); the timer waits for
    // the time left on the steady one.
    struct timeval now {};
    gettimeofday(&now, nullptr);
    // The microsecond part may be negative: from 9 s 900000 us to 10 s 200000 us it is 1 s -
    // 700000 us = 300 ms. A time already past gives zero, which still fires from the io_context
    // and not within Set.
    const auto left = std::chrono::seconds(when->tv_sec - now.tv_sec) +
                      std::chrono::microseconds(when->tv_usec - now.tv_usec);
    timer.expires_after(left.count() > 0 ? left : std::chrono::microseconds(0));
    timer.async_wait([self = shared_from_this(),
                      armedIn = generation](const boost::system::error_code& error) {
        if (self->freed || armedIn != self->generation || error == net::error::operation_aborted) {
            return;
        }
        // A timeout fires once; Avahi sets it again when it wants another.
        ++self->generation;
        self->callback(self->handle, self->userdata);
    });
}

}  // namespace

struct AvahiWatch {
    // Avahi's header just declares this type and leaves its contents to the poll implementation,
    // hence the global namespace.
    std::shared_ptr<WatchState> state;
};

struct AvahiTimeout {
    std::shared_ptr<TimeoutState> state;
};

namespace oscquery::avahi {

namespace {

net::io_context& ContextOf(const AvahiPoll* api) {
    return static_cast<AsioPoll*>(api->userdata)->Context();
}

AvahiWatch* WatchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event,
                     AvahiWatchCallback callback, void* userdata) {
    const int duplicate = ::dup(fd);
    if (duplicate < 0) {
        return nullptr;
    }
    auto* watch = new AvahiWatch;
    try {
        // The descriptor owns the duplicate once constructed; if construction throws, the
        // duplicate is still ours to close.
        watch->state = std::make_shared<WatchState>(ContextOf(api), duplicate);
    } catch (const std::exception&) {
        ::close(duplicate);
        delete watch;
        return nullptr;
    }
    WatchState& state = *watch->state;
    state.handle = watch;
    state.fd = fd;
    state.wanted = event;
    state.callback = callback;
    state.userdata = userdata;
    state.Arm();
    return watch;
}

void WatchUpdate(AvahiWatch* watch, AvahiWatchEvent event) {
    WatchState& state = *watch->state;
    if (event == state.wanted) {
        return;
    }
    state.wanted = event;
    // Going from IN to IN and OUT moves generation 0 to 1 and arms two new waits. The cancelled
    // read still completes, with armedIn 0, and is ignored.
    ++state.generation;
    state.reading = state.writing = false;
    boost::system::error_code ignored;
    state.descriptor.cancel(ignored);
    state.Arm();
}

AvahiWatchEvent WatchGetEvents(AvahiWatch* watch) {
    return watch->state->happened;
}

void WatchFree(AvahiWatch* watch) {
    WatchState& state = *watch->state;
    state.freed = true;
    boost::system::error_code ignored;
    // This closes the duplicate and leaves Avahi's descriptor open. Pending waits complete as
    // aborted and then release the state.
    state.descriptor.close(ignored);
    delete watch;
}

AvahiTimeout* TimeoutNew(const AvahiPoll* api, const struct timeval* when,
                         AvahiTimeoutCallback callback, void* userdata) {
    auto* timeout = new AvahiTimeout;
    timeout->state = std::make_shared<TimeoutState>(ContextOf(api));
    TimeoutState& state = *timeout->state;
    state.handle = timeout;
    state.callback = callback;
    state.userdata = userdata;
    state.Set(when);
    return timeout;
}

void TimeoutUpdate(AvahiTimeout* timeout, const struct timeval* when) {
    timeout->state->Set(when);
}

void TimeoutFree(AvahiTimeout* timeout) {
    TimeoutState& state = *timeout->state;
    state.freed = true;
    state.timer.cancel();
    delete timeout;
}

}  // namespace

AsioPoll::AsioPoll(net::io_context& io) : api_{}, io_(io) {
    // ContextOf casts this pointer back to reach the io_context.
    api_.userdata = this;
    api_.watch_new = WatchNew;
    api_.watch_update = WatchUpdate;
    api_.watch_get_events = WatchGetEvents;
    api_.watch_free = WatchFree;
    api_.timeout_new = TimeoutNew;
    api_.timeout_update = TimeoutUpdate;
    api_.timeout_free = TimeoutFree;
}

AsioPoll::~AsioPoll() = default;

}  // namespace oscquery::avahi
