#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "ip/ReceiveMultiplexer.h"
#include "ip/UdpSocket.h"
#include "oscquery/Export.h"

namespace boost::asio {
class io_context;
}

namespace oscquery {

namespace detail {
struct DriverState;
}

// Drives a ReceiveMultiplexer from an io_context, so that one thread runs both the
// address-space server and the receive loop (and so every dispatcher, value getter and
// WebSocket client): Open at construction, a Step whenever one of the sockets is readable
// or the loop's next timer is due, Close at the end.
//
// The UDP sockets are those registered with the multiplexer, given here because another
// loop waits for their native handles; their registrations are not to change while driven.
// Stream sockets (TcpListeningSocket, TcpClientSocket) need not be given: the multiplexer
// has one wait handle for all of them, their connections included, which the driver watches
// from construction, or from the first step after the first one is registered. On POSIX
// each handle is watched by the io_context itself (each wait is armed anew, so what a step
// left ready wakes the next one at once). On Windows, where a socket armed by the
// multiplexer cannot also be watched by the io_context's completion port, the driver steps
// every pollInterval instead (and at each timer), so a datagram or a frame waits up to that
// long.
//
// When a step reports a stop (a callback called Stop), the driver closes the multiplexer
// and calls onStop; it also ends on Close or destruction. Not thread-safe: construct, use
// and destroy it on the thread that runs the io_context. The multiplexer and the sockets
// must outlive the driver. A step's exception leaves through io_context::run (the
// multiplexer is closed first).
class KORVANE_OSCQUERY_API MultiplexerDriver {
public:
    MultiplexerDriver(boost::asio::io_context& io, ReceiveMultiplexer& multiplexer,
                      std::vector<UdpSocket*> sockets, std::function<void()> onStop = {},
                      std::chrono::milliseconds pollInterval = std::chrono::milliseconds(2));
    ~MultiplexerDriver();
    MultiplexerDriver(const MultiplexerDriver&) = delete;
    MultiplexerDriver& operator=(const MultiplexerDriver&) = delete;

    // Whether the driver still steps the multiplexer.
    bool Driving() const noexcept;
    // Stops waiting and closes the multiplexer; onStop is not called.
    void Close() noexcept;

private:
    std::shared_ptr<detail::DriverState> state_;
};

}  // namespace oscquery
