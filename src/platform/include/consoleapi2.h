// Setting the console's output code page, as consoleapi2.h declares it on Windows.
#pragma once

#include <platform/wintypes.h>

EXTERN_C BOOL WINAPI SetConsoleOutputCP(UINT code_page);
