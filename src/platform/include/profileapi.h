// The performance counter, as profileapi.h declares it on Windows.
#pragma once

#include <platform/wintypes.h>

EXTERN_C BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count);
EXTERN_C BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* freq);
