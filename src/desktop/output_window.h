// The Output window and its controls strip: opening and reusing them for the main page's
// new-window requests, fitting them to the work area, the strip's owner-drawn stop button, and
// the stop handshake with both pages.
#pragma once

#include <windows.h>

#include <WebView2.h>

#include <string>

// A pair of positive parts, as 16:9; a camera size serves as it stands.
struct AspectRatio {
    int width;
    int height;
};

// Shows the page of a new-window request (or, without a request, navigates to the URL) in the
// Output window, created on first use and reused after.
void OpenOutputWindow(const std::wstring& url, ICoreWebView2NewWindowRequestedEventArgs* request);
// The URL's "aspect_ratio=" value when it is one of 16:9, 4:3, 1:1, 3:4 and 9:16 (its colon may
// be written %3A or %3a); 16:9 otherwise.
AspectRatio AspectRatioFromUrl(const std::wstring& url);
// Places the Output window and the strip under it, centred together in the primary monitor's
// work area at the largest size of the ratio up to 1280 x 720 (strip 96 high).
void FitOutputWindows(AspectRatio aspect);
void LayoutStopButton(HWND controls);
void LayoutOutputWebView(HWND output);
void DrawStopButton(const DRAWITEMSTRUCT* item);

void RequestStop();
// The Output page confirmed the stop: the windows hide when timer 1 fires 100 ms later.
void OnStopConfirmed();
void OnStopFailed();
