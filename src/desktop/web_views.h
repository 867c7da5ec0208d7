// The web views: the one environment, the main view with the maker's web application, the Output
// view of the page that the application opens, their events, and the page scripts.
#pragma once

#include <windows.h>

#include <WebView2.h>

#include <string>

// The text of the message box shown when the web view cannot start.
extern const wchar_t kWebViewFailureText[];

// The origin of a URL: the URL up to the first "/", "?" or "#" after its "://" (the whole URL
// when there is none), scheme, host and port as written; empty for a URL shorter than 3
// characters or without "://".
std::wstring UrlOrigin(const wchar_t* url);
// Whether a URL's origin is not empty and is the app origin, ASCII letter case aside.
bool IsAppOriginUrl(const wchar_t* url);

// The browser data folder of the environment: below the desktop data folder, never beside the
// program; empty (the runtime's default) when the desktop data folder cannot be made.
std::wstring WebViewDataFolder();
// Starts creating the environment for the main window; a failure at once is returned.
HRESULT StartWebViewEnvironment(HWND window);

HRESULT OnEnvironmentCreated(HWND window, HRESULT result, ICoreWebView2Environment* environment);
HRESULT OnMainControllerCreated(HWND window, ICoreWebView2Environment* environment, HRESULT result,
                                ICoreWebView2Controller* controller);
HRESULT OnMainNavigationCompleted(ICoreWebView2* webView);
HRESULT OnNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args);
// Starts creating the Output controller for `outputWindow`; with a request, the request is
// deferred until the controller answers it.
void CreateOutputWebView(const std::wstring& url,
                         ICoreWebView2NewWindowRequestedEventArgs* request);
HRESULT OnOutputControllerCreated(HRESULT result, ICoreWebView2Controller* controller,
                                  const std::wstring& url,
                                  ICoreWebView2NewWindowRequestedEventArgs* request,
                                  ICoreWebView2Deferral* deferral);
HRESULT OnOutputNavigationCompleted();
HRESULT OnOutputAcceleratorKey(ICoreWebView2AcceleratorKeyPressedEventArgs* args);
HRESULT OnPermissionRequested(ICoreWebView2PermissionRequestedEventArgs* args);

// The output-ready script in the main page.
void NotifyOutputReady();
// The stop-realtime script in the main page (result not awaited).
void RunStopRealtimeScript();
// The escape script in the Output page, once per stop attempt; a script that cannot run or
// reports a failure fails the stop.
void RunEscapeOutputScript();
// The stop-failed script in the Output page.
void RunStopFailedScript();
