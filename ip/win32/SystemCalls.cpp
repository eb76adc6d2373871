#include "ip/detail/SystemCalls.h"

#include <winsock2.h>

#include <windows.h>

namespace korvane::detail {

namespace {

bool StartWinsock() noexcept {
    // The start-up record is filled by the library and not needed afterwards.
    WSADATA record;
    return WSAStartup(MAKEWORD(1, 1), &record) == 0;
}

void StopWinsock() noexcept {
    WSACleanup();
}

const SystemCalls kDefaults{
    &StartWinsock,
    &StopWinsock,
    &socket,
    &closesocket,
    &bind,
    &connect,
    &sendto,
    &recvfrom,
    &setsockopt,
    &getsockopt,
    &getsockname,
    &WSAIoctl,
    &ioctlsocket,
    &WSAEventSelect,
    &CreateEventA,
    &SetEvent,
    &ResetEvent,
    &CloseHandle,
    &WaitForMultipleObjectsEx,
    &CreateWaitableTimerExW,
    &SetWaitableTimer,
    &CancelWaitableTimer,
    &QueryPerformanceCounter,
    &QueryPerformanceFrequency,
    &listen,
    &accept,
    &WSAPoll,
    &timeBeginPeriod,
    &timeEndPeriod,
};

// The addresses of the system's functions are fixed when the program is loaded, before any
// code of ours runs.
SystemCalls calls_ = kDefaults;

}  // namespace

SystemCalls DefaultSystemCalls() noexcept {
    return kDefaults;
}

const SystemCalls& Calls() noexcept {
    return calls_;
}

SystemCalls SetSystemCalls(const SystemCalls& calls) noexcept {
    const SystemCalls previous = calls_;
    calls_ = calls;
    return previous;
}

}  // namespace korvane::detail
