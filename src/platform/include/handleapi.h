// Closing and duplicating handles, as handleapi.h declares them on Windows.
#pragma once

#include <platform/wintypes.h>

EXTERN_C BOOL WINAPI CloseHandle(HANDLE handle);
// Within this process only, and for process handles (whose objects keep no state per handle).
EXTERN_C BOOL WINAPI DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process,
                                     LPHANDLE target, DWORD access, BOOL inherit, DWORD options);
