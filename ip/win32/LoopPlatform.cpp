#include "ip/win32/LoopPlatform.h"

#include <winsock2.h>

#include <windows.h>

#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "ip/UdpSocket.h"
#include "ip/win32/UdpSocketImpl.h"

namespace {

LoopPlatformCalls loopCalls_ = DefaultLoopPlatformCalls();

}  // namespace

LoopPlatformCalls DefaultLoopPlatformCalls() noexcept {
    return LoopPlatformCalls{&CreateEventA, &WaitForMultipleObjects, &QueryPerformanceCounter,
                             &QueryPerformanceFrequency};
}

LoopPlatformCalls SetLoopPlatformCalls(const LoopPlatformCalls& calls) noexcept {
    return std::exchange(loopCalls_, calls);
}

StopEvent::StopEvent() : event_(loopCalls_.createEvent(nullptr, FALSE, FALSE, nullptr)) {
    if (event_ == nullptr) {
        throw std::runtime_error("unable to create stop event\n");
    }
}

StopEvent::~StopEvent() {
    CloseHandle(event_);
}

WaitSet::WaitSet(const SocketListenerPairs& socketListeners, const StopEvent& stopEvent) {
    sockets_.reserve(socketListeners.size());
    handles_.reserve(socketListeners.size() + 1);
    for (const auto& pair : socketListeners) {
        // Auto-reset: the wait that reports the event also resets it.
        const HANDLE event = loopCalls_.createEvent(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) {
            Disarm();  // the destructor does not run for a constructor that throws
            throw std::runtime_error("unable to create udp socket event\n");
        }
        const SOCKET socket = pair.second->impl_->NativeHandle();
        sockets_.push_back(socket);
        handles_.push_back(event);
        WSAEventSelect(socket, event, FD_READ);
    }
    handles_.push_back(stopEvent.WaitHandle());
}

WaitSet::~WaitSet() {
    Disarm();
}

void WaitSet::Disarm() noexcept {
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        WSAEventSelect(sockets_[i], handles_[i], 0);
        CloseHandle(handles_[i]);
        u_long nonBlockingMode = 0;
        ioctlsocket(sockets_[i], FIONBIO, &nonBlockingMode);
    }
}

std::size_t WaitSet::Wait(std::int64_t timeoutUs) {
    // Rounded up, so that a timer is never woken for before its time.
    const DWORD timeoutMs = timeoutUs < 0 ? INFINITE : static_cast<DWORD>((timeoutUs + 999) / 1000);
    const DWORD count = static_cast<DWORD>(handles_.size());
    const DWORD result =
        loopCalls_.waitForMultipleObjects(count, handles_.data(), FALSE, timeoutMs);
    if (result == WAIT_TIMEOUT) {
        return kTimedOut;
    }
    // Anything but a position of this set is a wait that failed (WAIT_FAILED, or an
    // abandoned-mutex result that none of these handles can give); waiting again would
    // fail again at once, for ever.
    const DWORD position = result - WAIT_OBJECT_0;
    if (position >= count) {
        throw std::runtime_error("unable to wait for socket events\n");
    }
    return position;
}

MonotonicClock::MonotonicClock() noexcept : frequency_(1) {
    LARGE_INTEGER frequency;
    // Cannot fail on Windows XP and later; the check keeps a zero out of the division.
    if (loopCalls_.queryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) {
        frequency_ = frequency.QuadPart;
    }
}

std::int64_t MonotonicClock::NowUs() const noexcept {
    LARGE_INTEGER counter;
    loopCalls_.queryPerformanceCounter(&counter);
    // In two parts: counter * 1000000 alone would overflow after some days of uptime.
    const std::int64_t seconds = counter.QuadPart / frequency_;
    const std::int64_t rest = counter.QuadPart % frequency_;
    return seconds * 1000000 + rest * 1000000 / frequency_;
}

void InstallInterruptHandler(void (*handler)(int)) noexcept {
    std::signal(SIGINT, handler);
}

void RestoreDefaultInterruptAction() noexcept {
    std::signal(SIGINT, SIG_DFL);
}
