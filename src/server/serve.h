// The `serve` command's console control handler and the task that ends the HTTP main loop.
#pragma once

#include <windows.h>

// Ctrl+C, Ctrl+Break and Close queue QuitMainLoop once; other events go to the next handler. The
// close event, after which Windows ends the process, is held until the orderly shutdown is done.
BOOL WINAPI ConsoleCtrlHandler(DWORD event);

// Asks the HTTP framework to quit, the first time only; runs on the main loop.
void QuitMainLoop();
