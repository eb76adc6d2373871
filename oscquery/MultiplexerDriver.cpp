/*
 * Drives a ReceiveMultiplexer from a Boost.Asio io_context. A readable descriptor or an expired
 * timer leads to Step, which runs the multiplexer once and sets the timer again; on Windows no
 * descriptor is watched and the timer polls. Pending handlers share ownership of the state, so
 * they may run after the driver is gone, find driving false and do nothing. Closing, failing and
 * stopping all go through End.
 */
#include "oscquery/MultiplexerDriver.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>
#ifndef _WIN32
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace oscquery {

namespace net = boost::asio;

struct detail::DriverState : std::enable_shared_from_this<DriverState> {
    DriverState(net::io_context& context, ReceiveMultiplexer& m, std::function<void()> stop,
                std::chrono::milliseconds poll)
        : io(context),
          multiplexer(m),
          onStop(std::move(stop)),
          pollInterval(poll),
          timer(context) {}

    void Start(const std::vector<UdpSocket*>& sockets);
    void Step();
    void WaitForTimer();
#ifndef _WIN32
    void WaitForSocket(net::posix::stream_descriptor& watched);
#endif
    void End() noexcept;

    net::io_context& io;
    ReceiveMultiplexer& multiplexer;
    std::function<void()> onStop;
    // Used on Windows only, as the longest wait between two steps.
    const std::chrono::milliseconds pollInterval;
    net::steady_timer timer;
#ifndef _WIN32
    // The sockets' descriptors, watched but not owned: released, never closed, at the end.
    std::vector<std::unique_ptr<net::posix::stream_descriptor>> watched;
    // The stream sockets' one handle, once the multiplexer has one; the same rules.
    std::unique_ptr<net::posix::stream_descriptor> streams;
    void WatchStreams();
#endif
    // True from a successful Open until End; handlers test it before they touch the multiplexer,
    // which is held by reference only.
    bool driving = false;
};

// Separate from the constructor because the waits call shared_from_this, which needs a shared_ptr
// to own the state already.
void detail::DriverState::Start(const std::vector<UdpSocket*>& sockets) {
    multiplexer.Open();
    driving = true;
#ifndef _WIN32
    try {
        for (UdpSocket* socket : sockets) {
            watched.push_back(std::make_unique<net::posix::stream_descriptor>(io));
            watched.back()->assign(socket->NativeHandle());
        }
    } catch (...) {
        // The driver's constructor is about to throw, so its destructor will not run; the handles
        // have to be released and the multiplexer closed here.
        End();
        throw;
    }
    for (auto& descriptor : watched) {
        WaitForSocket(*descriptor);
    }
    try {
        WatchStreams();
    } catch (...) {
        End();
        throw;
    }
#else
    (void)sockets;
#endif
    // What is ready already, and the timers' first wait.
    Step();
}

void detail::DriverState::Step() {
    if (!driving) {
        return;
    }
    bool goOn = false;
    try {
        goOn = multiplexer.Step(0);
    } catch (...) {
        // The driver is ended before the exception goes on, out of the io_context's run when a
        // handler made this step.
        End();
        throw;
    }
    if (!goOn) {
        // Ended first, so onStop finds the driver no longer driving and a Close from it does
        // nothing. Start takes a step itself, so onStop may run before the driver's constructor
        // has returned.
        End();
        if (onStop) {
            onStop();
        }
        return;
    }
#ifndef _WIN32
    WatchStreams();  // a first stream socket may have been registered by a callback
#endif
    WaitForTimer();
}

void detail::DriverState::WaitForTimer() {
    const std::int64_t untilUs = multiplexer.TimeUntilNextTimerUs();
#ifdef _WIN32
    std::chrono::microseconds wait = pollInterval;
    // The nearer of the two wins: with a poll interval of 5 ms and a timer due in 2000 us the wait
    // is 2 ms; with no timer (negative) it is 5 ms.
    if (untilUs >= 0 && std::chrono::microseconds(untilUs) < wait) {
        wait = std::chrono::microseconds(untilUs);
    }
#else
    if (untilUs < 0) {
        timer.cancel();  // nothing due: the sockets' waits drive the next step
        return;
    }
    const std::chrono::microseconds wait(untilUs);
#endif
    // Setting a new expiry cancels the wait before it, whose handler then gets an error and does
    // not step.
    timer.expires_after(wait);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error) {
            self->Step();
        }
    });
}

#ifndef _WIN32
// The handle never changes once made, so one descriptor serves the driver's whole life.
void detail::DriverState::WatchStreams() {
    const ReceiveMultiplexer::StreamWaitHandleType handle = multiplexer.StreamWaitHandle();
    // Called after each step, as the handle may appear at any time; once it is watched, further
    // calls do nothing.
    if (streams != nullptr || handle == ReceiveMultiplexer::kNoStreamWaitHandle) {
        return;
    }
    streams = std::make_unique<net::posix::stream_descriptor>(io);
    streams->assign(handle);
    WaitForSocket(*streams);
}

void detail::DriverState::WaitForSocket(net::posix::stream_descriptor& descriptor) {
    // Waits for readability only and leaves the reading to the multiplexer. One wait completes
    // once, so it is started again after each step, unless that step ended the driver and released
    // the descriptor.
    descriptor.async_wait(
        net::posix::stream_descriptor::wait_read,
        [self = shared_from_this(), &descriptor](const boost::system::error_code& error) {
            if (error || !self->driving) {
                return;
            }
            self->Step();
            if (self->driving) {
                self->WaitForSocket(descriptor);
            }
        });
}

#endif

void detail::DriverState::End() noexcept {
    if (!driving) {
        return;
    }
    // Set before anything else, so that a repeated call returns at once and handlers already
    // queued do nothing.
    driving = false;
    boost::system::error_code ignored;
    try {
        timer.cancel();
    } catch (const boost::system::system_error&) {
        // Nothing was waiting that could be cancelled; the flag above stops what was.
    }
#ifndef _WIN32
    for (auto& descriptor : watched) {
        descriptor->cancel(ignored);
        // Without the release, destroying the descriptor object would close a handle that belongs
        // to the socket.
        descriptor->release();
    }
    if (streams != nullptr) {
        streams->cancel(ignored);
        streams->release();
    }
#endif
    multiplexer.Close();
}

MultiplexerDriver::MultiplexerDriver(net::io_context& io, ReceiveMultiplexer& multiplexer,
                                     std::vector<UdpSocket*> sockets, std::function<void()> onStop,
                                     std::chrono::milliseconds pollInterval)
    : state_(
          std::make_shared<detail::DriverState>(io, multiplexer, std::move(onStop), pollInterval)) {
    state_->Start(sockets);
}

// Handlers still queued keep the state alive, but after this they no longer use the multiplexer or
// the sockets, which may then be destroyed.
MultiplexerDriver::~MultiplexerDriver() {
    Close();
}

bool MultiplexerDriver::Driving() const noexcept {
    return state_->driving;
}

void MultiplexerDriver::Close() noexcept {
    state_->End();
}

}  // namespace oscquery
