// Overlapped-I/O results and cancellation, as ioapiset.h declares them on Windows.
#pragma once

#include <minwinbase.h>

EXTERN_C BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD transferred,
                                         BOOL wait);
EXTERN_C BOOL WINAPI CancelIoEx(HANDLE file, LPOVERLAPPED ov);
EXTERN_C BOOL WINAPI CancelIo(HANDLE file);
