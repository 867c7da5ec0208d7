// The web views: the environment, the main and Output views and the page scripts. So far the
// environment's completion (with its failure message) and the script calls of the stop
// handshake, which act only while their web view exists.
#pragma once

#include <windows.h>

#include <WebView2.h>

// The text of the message box shown when the web view cannot start.
extern const wchar_t kWebViewFailureText[];

HRESULT OnEnvironmentCreated(HWND window, HRESULT result, ICoreWebView2Environment* environment);
HRESULT OnMainControllerCreated(HWND window, ICoreWebView2Environment* environment, HRESULT result,
                                ICoreWebView2Controller* controller);

// The stop-realtime script in the main page (result not awaited).
void RunStopRealtimeScript();
// The escape script in the Output page, once per stop attempt.
void RunEscapeOutputScript();
// The stop-failed script in the Output page.
void RunStopFailedScript();
