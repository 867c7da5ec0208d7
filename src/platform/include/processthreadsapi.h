// The current process and thread, as processthreadsapi.h declares them on Windows.
#pragma once

#include <platform/wintypes.h>

EXTERN_C DWORD WINAPI GetCurrentProcessId();
EXTERN_C DWORD WINAPI GetCurrentThreadId();
EXTERN_C HANDLE WINAPI GetCurrentProcess();
EXTERN_C BOOL WINAPI OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
