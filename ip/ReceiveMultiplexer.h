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
//
// Threads: nothing here is locked. Every call but Stop is made from one thread at a time,
// and while Run is active only from the thread that runs it (that is, from its callbacks,
// which run on that thread). Stop may be called from any thread and from a signal handler,
// for as long as the multiplexer exists.
//
// Failures: besides the texts below, every call that is not noexcept may throw
// std::bad_alloc. Misuse that only a wrong caller can cause is an assertion failure, which
// ends the program.
class KORVANE_IP_API ReceiveMultiplexer {
public:
    // The largest datagram that is delivered; the receive buffer of a run.
    static constexpr std::int32_t kReceiveBufferSize = 4098;

    // Throws std::runtime_error "unable to create stop event\n".
    ReceiveMultiplexer();
    // Not while Run is active, nor while another thread may still call Stop.
    ~ReceiveMultiplexer();

    ReceiveMultiplexer(const ReceiveMultiplexer&) = delete;
    ReceiveMultiplexer& operator=(const ReceiveMultiplexer&) = delete;

    // Precondition: the pair is not registered yet (asserted). On Windows, where one wait
    // takes at most 63 sockets, a 64th registration throws std::runtime_error
    // "unable to attach more than 63 udp sockets\n".
    void AddSocketListener(UdpSocket* socket, PacketListener* listener);
    // Precondition: the pair is registered (asserted). Throws nothing.
    void RemoveSocketListener(UdpSocket* socket, PacketListener* listener);

    // A timer first due initialDelayMs after Run starts, then every periodMs on that grid.
    // Takes effect at the next Run. Throws std::invalid_argument for a period of 0 or less;
    // handler must not be null (asserted).
    void AttachPeriodicTimerListener(std::int32_t initialDelayMs, std::int32_t periodMs,
                                     TimerHandler* handler);
    void AttachPeriodicTimerListener(std::int32_t periodMs, TimerHandler* handler);
    // Removes every attachment of handler; takes effect at the next Run. Throws nothing.
    void DetachPeriodicTimerListener(TimerHandler* handler);

    // Serves sockets and timers until Stop. Throws std::runtime_error
    // "unable to wait for socket events\n" when the platform's wait fails, and on Windows
    // "unable to create udp socket event\n" when a run cannot be set up. What a listener
    // or a timer handler throws leaves it too. Either way the run's resources are released
    // first and the sockets have their blocking mode back.
    void Run();

    // Makes a running Run end: safe from any thread and from a signal handler. A stop made
    // while no Run is active has no lasting effect: the next Run clears it.
    void Stop() noexcept;

    // Run with SIGINT (Ctrl-C) wired to Stop; SIGINT has its default action again after,
    // however it ends. At most one may be active in the process (asserted). Throws what
    // Run throws.
    void RunUntilInterrupted();

private:
    std::unique_ptr<ReceiveMultiplexerImpl> impl_;
};
