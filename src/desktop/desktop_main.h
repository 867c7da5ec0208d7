// The desktop entry and its one window procedure.
#pragma once

#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show);
LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Fits the main web view to the main window's client area.
void LayoutMainWebView(HWND window);
