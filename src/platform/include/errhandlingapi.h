// The thread's last error, as errhandlingapi.h declares it on Windows.
#pragma once

#include <platform/wintypes.h>

EXTERN_C DWORD WINAPI GetLastError();
EXTERN_C void WINAPI SetLastError(DWORD code);
