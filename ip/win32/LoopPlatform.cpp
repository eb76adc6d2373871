#include "ip/win32/LoopPlatform.h"

#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "ip/NetworkException.h"
#include "ip/UdpSocket.h"
#include "ip/detail/DatagramRead.h"
#include "ip/detail/LoopTime.h"
#include "ip/detail/ReceiveBatch.h"
#include "ip/detail/SocketAccess.h"
#include "ip/detail/SystemCalls.h"
#include "ip/detail/UdpSocketImpl.h"

namespace korvane::detail {

namespace {

[[noreturn]] void ThrowLastError(const char* text) {
    throw NetworkException(
        text, std::error_code(static_cast<int>(GetLastError()), std::system_category()),
        IpEndpoint());
}

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// The waitable timer's completion routine. Its running is what ends the alertable wait, so it
// has nothing to do; it touches no state, since it may run long after the wait that armed the
// timer (see WaitSet::Wait).
VOID CALLBACK TimerDue(LPVOID, DWORD, DWORD) {}

}  // namespace

StopEvent::StopEvent() : event_(Calls().createEvent(nullptr, FALSE, FALSE, nullptr)) {
    if (event_ == nullptr) {
        ThrowLastError("unable to create stop event\n");
    }
}

StopEvent::~StopEvent() {
    Calls().closeHandle(event_);
}

void StopEvent::Signal() noexcept {
    Calls().setEvent(event_);
}

void StopEvent::Reset() noexcept {
    Calls().resetEvent(event_);
}

WaitSet::WaitSet(const SocketListenerPairs& socketListeners, const StopEvent& stopEvent,
                 const StreamPoller* streams)
    : streams_(streams != nullptr ? streams->WaitHandle() : nullptr) {
    sockets_.reserve(socketListeners.size());
    handles_.reserve(socketListeners.size() + 2);
    for (const auto& pair : socketListeners) {
        // Auto-reset: the wait that reports the event also resets it.
        const HANDLE event = Calls().createEvent(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) {
            const std::error_code code(static_cast<int>(GetLastError()), std::system_category());
            Disarm();  // the destructor does not run for a constructor that throws
            throw NetworkException("unable to create udp socket event\n", code, IpEndpoint());
        }
        const SOCKET socket = SocketAccess::Impl(*pair.second).NativeHandle();
        sockets_.push_back(socket);
        handles_.push_back(event);
        Calls().eventSelect(socket, event, FD_READ);
    }
    handles_.push_back(stopEvent.WaitHandle());
    if (streams_ != nullptr) {
        handles_.push_back(streams_);
    }
    // Older systems refuse the flag; the set then raises the timer's resolution instead.
    timer_ = Calls().createWaitableTimerEx(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                           TIMER_ALL_ACCESS);
}

WaitSet::~WaitSet() {
    Disarm();
    RestoreTimerPeriod();
    CloseTimer();
}

void WaitSet::CloseTimer() noexcept {
    if (timer_ != nullptr) {
        Calls().cancelWaitableTimer(timer_);
        Calls().closeHandle(timer_);
        timer_ = nullptr;
    }
}

void WaitSet::RestoreTimerPeriod() noexcept {
    if (periodRaised_) {
        Calls().timeEndPeriod(kTimerPeriodMs);
        periodRaised_ = false;
    }
}

void WaitSet::Disarm() noexcept {
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        Calls().eventSelect(sockets_[i], handles_[i], 0);
        Calls().closeHandle(handles_[i]);
        u_long nonBlockingMode = 0;
        Calls().ioctlSocket(sockets_[i], FIONBIO, &nonBlockingMode);
    }
}

void WaitSet::Remove(std::size_t position) noexcept {
    const SOCKET socket = sockets_[position];
    std::size_t last = sockets_.size();  // the last other position of the same socket, if any
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        if (i != position && sockets_[i] == socket) {
            last = i;
        }
    }
    if (last == sockets_.size()) {
        Calls().eventSelect(socket, handles_[position], 0);
        u_long nonBlockingMode = 0;
        Calls().ioctlSocket(socket, FIONBIO, &nonBlockingMode);
    } else if (last < position) {
        // The socket was armed to this position's event: it moves to the other one's, which
        // records a read event at once when a datagram is waiting.
        Calls().eventSelect(socket, handles_[last], FD_READ);
    }
    Calls().closeHandle(handles_[position]);
    sockets_.erase(sockets_.begin() + static_cast<std::ptrdiff_t>(position));
    handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(position));
}

std::size_t WaitSet::Wait(std::int64_t timeoutUs) {
    // Rounded up, so that a timer is never woken for before its time; below INFINITE.
    const DWORD timeoutMs =
        timeoutUs < 0 ? INFINITE
                      : static_cast<DWORD>(RoundUpToMilliseconds(timeoutUs, kMaxTimeoutUs / 1000));
    bool armed = false;
    if (timer_ != nullptr) {
        if (timeoutUs > 0) {
            // Relative, in 100 ns units: the exact due time, where the wait's own timeout is
            // rounded up to the coarse backstop.
            LARGE_INTEGER due;
            due.QuadPart = -std::min(timeoutUs, kMaxTimeoutUs) * 10;
            armed = Calls().setWaitableTimer(timer_, &due, 0, &TimerDue, nullptr, FALSE) != 0;
        }
    } else if (timeoutUs > 0 && !periodRaised_ && !periodRefused_) {
        // Raised for a wait that can time out, and kept so while waits keep a timeout; a wait
        // of 0 only looks.
        periodRaised_ = Calls().timeBeginPeriod(kTimerPeriodMs) == TIMERR_NOERROR;
        periodRefused_ = !periodRaised_;  // not asked again by this set
    } else if (timeoutUs < 0) {
        RestoreTimerPeriod();
    }
    const DWORD count = static_cast<DWORD>(handles_.size());
    // Alertable only while the timer is armed, so that a completion routine that was queued
    // after an earlier wait ended (the timer fired before it was cancelled) cannot wake a wait
    // without a timeout. It runs at the next alertable wait instead and ends it at once: one
    // pass more, which serves only what is due.
    const DWORD result = Calls().waitForMultipleObjectsEx(count, handles_.data(), FALSE, timeoutMs,
                                                          armed ? TRUE : FALSE);
    if (armed && result != WAIT_IO_COMPLETION) {
        const DWORD error = GetLastError();  // a failed wait's, reported below
        Calls().cancelWaitableTimer(timer_);
        SetLastError(error);
    }
    streamsReady_ = false;
    if (result == WAIT_TIMEOUT || (armed && result == WAIT_IO_COMPLETION)) {
        return kTimedOut;  // the timer's routine ran: what is due is served as after a timeout
    }
    // Anything but a position of this set is a wait that failed (WAIT_FAILED, or an
    // abandoned-mutex result that none of these handles can give); waiting again would
    // fail again at once, for ever.
    if (result == WAIT_FAILED) {
        ThrowLastError("unable to wait for socket events\n");
    }
    const DWORD position = result - WAIT_OBJECT_0;
    if (position >= count) {
        throw NetworkException("unable to wait for socket events\n", std::error_code(),
                               IpEndpoint());
    }
    // The wait names only the lowest signalled handle; the streams' event, last, is asked
    // on its own (manual-reset, so asking leaves it as it is).
    streamsReady_ = streams_ != nullptr &&
                    (position == count - 1 || Calls().waitForMultipleObjectsEx(
                                                  1, &streams_, FALSE, 0, FALSE) == WAIT_OBJECT_0);
    return position;
}

// Winsock reads a batch one datagram per call.
struct MultiRead {};

MultiReadPointer MakeMultiRead(char*, std::size_t, std::int32_t) {
    return nullptr;
}

void MultiReadDeleter::operator()(MultiRead* multiRead) const noexcept {
    delete multiRead;
}

std::size_t ReadMultiple(MultiRead&, NativeSocket, std::int32_t*, IpEndpoint*,
                         std::uint64_t&) noexcept {
    return 0;
}

MonotonicClock::MonotonicClock() noexcept : frequency_(1) {
    LARGE_INTEGER frequency;
    // Cannot fail on Windows XP and later; the check keeps a zero out of the division.
    if (Calls().queryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) {
        frequency_ = frequency.QuadPart;
    }
}

std::int64_t MonotonicClock::NowUs() const noexcept {
    LARGE_INTEGER counter;
    Calls().queryPerformanceCounter(&counter);
    // Not counter * 1000000, which would overflow after some days of uptime.
    return CountsToMicroseconds(counter.QuadPart, frequency_);
}

void InstallInterruptHandler(void (*handler)(int)) noexcept {
    std::signal(SIGINT, handler);
}

void RestoreDefaultInterruptAction() noexcept {
    std::signal(SIGINT, SIG_DFL);
}

}  // namespace korvane::detail
