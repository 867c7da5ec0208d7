// Debugger output, as debugapi.h declares it on Windows.
#pragma once

#include <platform/wintypes.h>

EXTERN_C void WINAPI OutputDebugStringA(LPCSTR text);
EXTERN_C void WINAPI OutputDebugStringW(LPCWSTR text);
