// The process's command line, as processenv.h declares it on Windows.
#pragma once

#include <platform/wintypes.h>

// Each argument quoted as CommandLineToArgvW reads it back.
EXTERN_C LPWSTR WINAPI GetCommandLineW();
