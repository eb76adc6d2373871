#pragma once

#include <cstdint>
#include <memory>

#include "ip/Export.h"
#include "ip/PacketListener.h"
#include "ip/TimerHandler.h"
#include "ip/UdpSocket.h"

class ReceiveMultiplexerImpl;

// The receiving side's event loop: one wait of the platform covers every registered
// socket, the next due periodic timer and the stop request. Each datagram goes to the
// listener registered with its socket. Registrations and timers are read when Run starts;
// changing them while it runs is not supported. Owns its stop event, and during a run that
// run's events, timer queue and receive buffer; never the sockets, listeners or handlers.
class KORVANE_IP_API ReceiveMultiplexer {
public:
    // The largest datagram that is delivered; the receive buffer of a run.
    static constexpr std::int32_t kReceiveBufferSize = 4098;

    ReceiveMultiplexer();
    ~ReceiveMultiplexer();

    ReceiveMultiplexer(const ReceiveMultiplexer&) = delete;
    ReceiveMultiplexer& operator=(const ReceiveMultiplexer&) = delete;

    // Precondition: the pair is not registered yet (asserted).
    void AddSocketListener(UdpSocket* socket, PacketListener* listener);
    // Precondition: the pair is registered (asserted).
    void RemoveSocketListener(UdpSocket* socket, PacketListener* listener);

    // A timer first due initialDelayMs after Run starts, then every periodMs on that grid.
    // Takes effect at the next Run. Throws std::invalid_argument for a period of 0 or less.
    void AttachPeriodicTimerListener(std::int32_t initialDelayMs, std::int32_t periodMs,
                                     TimerHandler* handler);
    void AttachPeriodicTimerListener(std::int32_t periodMs, TimerHandler* handler);
    // Removes every attachment of handler; takes effect at the next Run.
    void DetachPeriodicTimerListener(TimerHandler* handler);

    // Serves sockets and timers until Stop. Exceptions from listeners and handlers leave it
    // after the run's resources have been released.
    void Run();

    // Makes a running Run end; safe to call from a signal handler. A stop made while no
    // Run is active has no lasting effect: the next Run clears it.
    void Stop() noexcept;

    // Run with SIGINT (Ctrl-C) wired to Stop; SIGINT has its default action again after.
    void RunUntilInterrupted();

private:
    std::unique_ptr<ReceiveMultiplexerImpl> impl_;
};
