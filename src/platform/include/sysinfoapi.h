// Tick counts and the system and local time, as sysinfoapi.h declares them on Windows.
#pragma once

#include <platform/wintypes.h>

EXTERN_C ULONGLONG WINAPI GetTickCount64();
EXTERN_C DWORD WINAPI GetTickCount();
EXTERN_C void WINAPI GetLocalTime(LPSYSTEMTIME st);
EXTERN_C void WINAPI GetSystemTime(LPSYSTEMTIME st);
EXTERN_C void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft);
// The folder of the system's programs; its length without the terminating zero, or the size
// needed with it when the buffer is too small, or 0 on failure.
EXTERN_C UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size);
