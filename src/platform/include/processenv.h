// The process's command line and environment, as processenv.h declares them on Windows.
#pragma once

#include <platform/wintypes.h>

// Each argument quoted as CommandLineToArgvW reads it back.
EXTERN_C LPWSTR WINAPI GetCommandLineW();
EXTERN_C DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
