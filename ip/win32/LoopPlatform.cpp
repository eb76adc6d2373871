#include "ip/win32/LoopPlatform.h"

#include <winsock2.h>

#include <windows.h>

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
#include "ip/detail/SocketAccess.h"
#include "ip/win32/UdpSocketImpl.h"

namespace korvane::detail {

namespace {

LoopPlatformCalls loopCalls_ = DefaultLoopPlatformCalls();

[[noreturn]] void ThrowLastError(const char* text) {
    throw NetworkException(
        text, std::error_code(static_cast<int>(GetLastError()), std::system_category()),
        IpEndpoint());
}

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
        ThrowLastError("unable to create stop event\n");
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
            const std::error_code code(static_cast<int>(GetLastError()), std::system_category());
            Disarm();  // the destructor does not run for a constructor that throws
            throw NetworkException("unable to create udp socket event\n", code, IpEndpoint());
        }
        const SOCKET socket = SocketAccess::Impl(*pair.second).NativeHandle();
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

void WaitSet::Remove(std::size_t position) noexcept {
    const SOCKET socket = sockets_[position];
    std::size_t last = sockets_.size();  // the last other position of the same socket, if any
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        if (i != position && sockets_[i] == socket) {
            last = i;
        }
    }
    if (last == sockets_.size()) {
        WSAEventSelect(socket, handles_[position], 0);
        u_long nonBlockingMode = 0;
        ioctlsocket(socket, FIONBIO, &nonBlockingMode);
    } else if (last < position) {
        // The socket was armed to this position's event: it moves to the other one's, which
        // records a read event at once when a datagram is waiting.
        WSAEventSelect(socket, handles_[last], FD_READ);
    }
    CloseHandle(handles_[position]);
    sockets_.erase(sockets_.begin() + static_cast<std::ptrdiff_t>(position));
    handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(position));
}

std::size_t WaitSet::Wait(std::int64_t timeoutUs) {
    // Rounded up, so that a timer is never woken for before its time; below INFINITE.
    const DWORD timeoutMs =
        timeoutUs < 0 ? INFINITE
                      : static_cast<DWORD>(RoundUpToMilliseconds(timeoutUs, kMaxTimeoutUs / 1000));
    const DWORD count = static_cast<DWORD>(handles_.size());
    const DWORD result =
        loopCalls_.waitForMultipleObjects(count, handles_.data(), FALSE, timeoutMs);
    if (result == WAIT_TIMEOUT) {
        return kTimedOut;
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
    return position;
}

// The storage is zeroed, so that all of it is resident from the start: a flood that fills
// every slot for the first time does not make the program grow.
ReceiveBatch::ReceiveBatch(std::size_t slots, std::int32_t slotBytes)
    : slotBytes_(slotBytes),
      storage_(new char[slots * static_cast<std::size_t>(slotBytes)]()),
      sizes_(slots, 0),
      senders_(slots) {}

ReceiveBatch::~ReceiveBatch() = default;

std::size_t ReceiveBatch::Read(UdpSocket& socket, std::uint64_t& tooLong) noexcept {
    UdpSocketImpl& impl = SocketAccess::Impl(socket);
    std::size_t filled = 0;
    for (std::size_t reads = 0; reads < Slots(); ++reads) {
        const DatagramRead read =
            impl.Read(senders_[filled],
                      storage_.get() + filled * static_cast<std::size_t>(slotBytes_), slotBytes_);
        if (read.outcome == DatagramRead::kNothing) {
            break;
        }
        if (read.outcome == DatagramRead::kTooLong) {
            ++tooLong;
        } else if (read.outcome == DatagramRead::kDatagram) {
            sizes_[filled++] = read.size;
        }
    }
    return filled;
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
