#pragma once

// winsock2.h comes before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <atomic>
#include <vector>

#include "ip/NetworkUser.h"
#include "ip/PacketListener.h"
#include "ip/UdpSocket.h"
#include "ip/detail/SocketPass.h"
#include "ip/detail/TimerQueue.h"
#include "ip/win32/UdpSocketImpl.h"

// The Windows state of a ReceiveMultiplexer: its registrations, its timers, the stop flag
// and the stop event, and the WaitForMultipleObjects loop of a run.
class ReceiveMultiplexerImpl {
public:
    ReceiveMultiplexerImpl();  // throws "unable to create receive multiplexer stop event\n"
    ~ReceiveMultiplexerImpl();

    ReceiveMultiplexerImpl(const ReceiveMultiplexerImpl&) = delete;
    ReceiveMultiplexerImpl& operator=(const ReceiveMultiplexerImpl&) = delete;

    // Precondition: the pair is not registered yet (asserted). Throws
    // "unable to attach more than 63 udp sockets\n" when the wait list would overflow.
    void AddSocketListener(UdpSocket* socket, PacketListener* listener);
    // Precondition: the pair is registered (asserted). The same on every platform, so it
    // is written with the loop's shared part.
    void RemoveSocketListener(UdpSocket* socket, PacketListener* listener);

    // The run proper; the caller has cleared stopRequested_.
    void RunWithStopCleared();

    // Safe in the interrupt handler, which the C run time calls on a thread of its own: an
    // atomic store and SetEvent. The flag is set first, so the woken loop finds it set.
    void Stop() noexcept {
        stopRequested_.store(true);
        SetEvent(stopEvent_);
    }

    NetworkUser networkUser_;  // first: arming sockets needs the library started
    // (listener, socket); a pair's position is its socket's event's position in a run's
    // wait list. Nothing here is owned.
    SocketListenerPairs socketListeners_;
    std::vector<TimerAttachment> timerAttachments_;
    std::atomic<bool> stopRequested_{false};
    HANDLE stopEvent_;  // auto-reset; owned; outlives every run, so a late stop stays pending

private:
    static SOCKET PlatformSocket(const UdpSocket* socket) noexcept {
        return socket->impl_->socket_;
    }
};
