// The multimedia timer's resolution requests, as timeapi.h declares them on Windows.
#pragma once

#include <platform/wintypes.h>

typedef UINT MMRESULT;

#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97

EXTERN_C MMRESULT WINAPI timeBeginPeriod(UINT period);
EXTERN_C MMRESULT WINAPI timeEndPeriod(UINT period);
