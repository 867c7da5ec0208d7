// Closing handles, as handleapi.h declares it on Windows.
#pragma once

#include <platform/wintypes.h>

EXTERN_C BOOL WINAPI CloseHandle(HANDLE handle);
