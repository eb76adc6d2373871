#pragma once

// winsock2.h comes before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <mmsystem.h>

#include <system_error>

namespace korvane::detail {

// Every call the Windows transport makes into Winsock and the kernel, in one table, so that
// a test can put a fake in the place of any of them: to make it fail, to see what it was
// given, or to run the receive loop on a clock and a wait of its own. The defaults are the
// system's calls.
//
// The table is read on every call; replace it (SetSystemCalls) only while no other thread
// uses the transport. A fake that fails sets the error (WSASetLastError, SetLastError), as
// the call it stands for would.
struct SystemCalls {
    // WSAStartup for version 1.1 and WSACleanup; startLibrary is true when it started.
    bool (*startLibrary)() noexcept;
    void (*stopLibrary)() noexcept;

    SOCKET(WSAAPI* socket)(int family, int type, int protocol);
    int(WSAAPI* closeSocket)(SOCKET socket);
    int(WSAAPI* bind)(SOCKET socket, const sockaddr* address, int size);
    int(WSAAPI* connect)(SOCKET socket, const sockaddr* address, int size);
    // Send is sendto with no destination.
    int(WSAAPI* sendTo)(SOCKET socket, const char* data, int size, int flags,
                        const sockaddr* destination, int destinationSize);
    int(WSAAPI* recvFrom)(SOCKET socket, char* buffer, int size, int flags, sockaddr* sender,
                          int* senderSize);
    int(WSAAPI* setSockOpt)(SOCKET socket, int level, int name, const char* value, int size);
    int(WSAAPI* getSockOpt)(SOCKET socket, int level, int name, char* value, int* size);
    int(WSAAPI* getSockName)(SOCKET socket, sockaddr* address, int* size);
    int(WSAAPI* wsaIoctl)(SOCKET socket, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                          DWORD outSize, LPDWORD returned, LPWSAOVERLAPPED overlapped,
                          LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);
    int(WSAAPI* ioctlSocket)(SOCKET socket, long command, u_long* argument);
    int(WSAAPI* eventSelect)(SOCKET socket, WSAEVENT event, long events);

    // The stop event and the sockets' events, and the wait over them; the wait is alertable
    // only while the loop's waitable timer is armed.
    HANDLE(WINAPI* createEvent)(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL signalled, LPCSTR);
    BOOL(WINAPI* setEvent)(HANDLE event);
    BOOL(WINAPI* resetEvent)(HANDLE event);
    BOOL(WINAPI* closeHandle)(HANDLE handle);
    DWORD(WINAPI* waitForMultipleObjectsEx)
    (DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs, BOOL alertable);

    // The loop's high-resolution waitable timer, where the system has one (Windows 10 1803
    // and later); it ends an alertable wait through its completion routine.
    HANDLE(WINAPI* createWaitableTimerEx)
    (LPSECURITY_ATTRIBUTES, LPCWSTR name, DWORD flags, DWORD access);
    BOOL(WINAPI* setWaitableTimer)
    (HANDLE timer, const LARGE_INTEGER* due, LONG periodMs, PTIMERAPCROUTINE routine,
     LPVOID argument, BOOL resume);
    BOOL(WINAPI* cancelWaitableTimer)(HANDLE timer);

    // The loop's clock.
    BOOL(WINAPI* queryPerformanceCounter)(LARGE_INTEGER* counter);
    BOOL(WINAPI* queryPerformanceFrequency)(LARGE_INTEGER* frequency);

    // Stream sockets, and the readiness of a loop's streams (WSAPoll, without waiting, behind
    // one event that the loop's wait takes).
    int(WSAAPI* listen)(SOCKET socket, int backlog);
    SOCKET(WSAAPI* accept)(SOCKET socket, sockaddr* address, int* size);
    int(WSAAPI* wsaPoll)(WSAPOLLFD* fds, ULONG count, INT timeoutMs);

    // The system timer's resolution, raised while the wait has a timeout where the system has
    // no high-resolution waitable timer (winmm).
    MMRESULT(WINAPI* timeBeginPeriod)(UINT periodMs);
    MMRESULT(WINAPI* timeEndPeriod)(UINT periodMs);
};

// Winsock's error codes (WSAGetLastError) as std::error_code values that compare equal to
// the portable std::errc conditions, which the runtime's system category does not do for
// them.
const std::error_category& WinsockErrorCategory() noexcept;

}  // namespace korvane::detail
