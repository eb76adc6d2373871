#pragma once

#include <atomic>
#include <vector>

#include "ip/NetworkUser.h"
#include "ip/PacketListener.h"
#include "ip/UdpSocket.h"
#include "ip/detail/SocketPass.h"
#include "ip/detail/TimerQueue.h"
#include "ip/posix/StopPipe.h"

// The POSIX state of a ReceiveMultiplexer: its registrations, its timers, the stop flag and
// the stop pipe, and the poll() loop of a run.
class ReceiveMultiplexerImpl {
public:
    using SocketListener = SocketListenerPairs::value_type;

    // Precondition: the pair is not registered yet (asserted).
    void AddSocketListener(UdpSocket* socket, PacketListener* listener);
    // Precondition: the pair is registered (asserted). The same on every platform, so it
    // is written with the loop's shared part.
    void RemoveSocketListener(UdpSocket* socket, PacketListener* listener);

    void Stop() noexcept {
        // The flag before the event: the loop, woken by the event, finds the flag set.
        stopRequested_.store(true);
        stopEvent_.Signal();
    }

    // The run proper; the caller has cleared stopRequested_.
    void RunWithStopCleared();

    NetworkUser networkUser_;  // first: held until the stop pipe and every list are gone
    SocketListenerPairs socketListeners_;  // in registration order; nothing owned
    std::vector<TimerAttachment> timerAttachments_;
    // Written by Stop (also from the SIGINT handler) and cleared only when a run starts.
    std::atomic<bool> stopRequested_{false};
    StopPipe stopEvent_;

private:
    class ArmedRun;
};
