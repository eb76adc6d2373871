#pragma once

// winsock2.h comes before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

// The Windows calls of the receive loop that can fail or that depend on the clock, reached
// through one table so that tests can make them fail and drive the clock. The table is read
// on the loop's thread only; replace it only while no multiplexer is being built or run.
struct LoopPlatformCalls {
    HANDLE(WINAPI* createEvent)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
    DWORD(WINAPI* waitForMultipleObjects)(DWORD, const HANDLE*, BOOL, DWORD);
    DWORD(WINAPI* tickCount)();
};

// CreateEventA, WaitForMultipleObjects and timeGetTime.
LoopPlatformCalls DefaultLoopPlatformCalls() noexcept;

// Returns the table that was in place before.
LoopPlatformCalls SetLoopPlatformCalls(const LoopPlatformCalls& calls) noexcept;
