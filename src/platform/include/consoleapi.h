// The console's control handler and output code page, as consoleapi.h declares them on Windows.
#pragma once

#include <platform/wintypes.h>

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6
typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD ctrl_type);
EXTERN_C BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
EXTERN_C UINT WINAPI GetConsoleOutputCP();
