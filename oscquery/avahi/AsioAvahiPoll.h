#pragma once

#include <avahi-common/watch.h>

namespace boost::asio {
class io_context;
}

namespace oscquery::avahi {

// Avahi's poll interface on an io_context: Avahi's descriptor watches wait on the
// io_context's reactor and its timeouts are steady timers, so that Avahi's client runs on
// the thread that runs the io_context and never on a thread of its own.
//
// Each watch waits on a duplicate of Avahi's descriptor: the reactor takes a descriptor
// once, and Avahi may watch one socket twice (for reading and for writing). A watch's or
// timeout's callback never runs after Avahi freed it. Every watch and timeout must have
// been freed (avahi_client_free) before the poll is destroyed; the poll must outlive the
// clients that use it.
class AsioPoll {
public:
    explicit AsioPoll(boost::asio::io_context& io);
    ~AsioPoll();
    AsioPoll(const AsioPoll&) = delete;
    AsioPoll& operator=(const AsioPoll&) = delete;

    const AvahiPoll* Api() const noexcept { return &api_; }
    boost::asio::io_context& Context() const noexcept { return io_; }

private:
    AvahiPoll api_;
    boost::asio::io_context& io_;
};

}  // namespace oscquery::avahi
