// The Output window and its controls strip: their layout, the owner-drawn stop button and the
// stop handshake.
#pragma once

#include <windows.h>

void LayoutStopButton(HWND controls);
void LayoutOutputWebView(HWND output);
void DrawStopButton(const DRAWITEMSTRUCT* item);
void RequestStop();
void OnStopFailed();
