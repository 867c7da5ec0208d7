// The user-interface state of the desktop host, shared by the window procedure, the web views,
// the Output window and the web messages; touched only on the UI thread.
#pragma once

#include <windows.h>

#include <WebView2.h>
#include <winrt/base.h>

#include <string>

// The stop button of the Output controls window, and the Output window's stop timer.
constexpr int kStopButtonId = 102;
constexpr UINT_PTR kStopTimerId = 1;
// Window background and button surround of the Output windows.
constexpr COLORREF kOutputBackground = RGB(24, 26, 32);

struct UiState {
    HWND mainWindow = nullptr;
    HWND outputWindow = nullptr;
    HWND controlsWindow = nullptr;
    HWND stopButton = nullptr;
    winrt::com_ptr<ICoreWebView2Environment> webViewEnvironment;
    winrt::com_ptr<ICoreWebView2> mainWebView;
    winrt::com_ptr<ICoreWebView2Controller> mainController;
    winrt::com_ptr<ICoreWebView2> outputWebView;
    winrt::com_ptr<ICoreWebView2Controller> outputController;
    std::wstring appOrigin;
    bool creatingOutputWindows = false;
    bool stopInProgress = false;
    bool escapeScriptSent = false;
    bool cameraStartAttempted = false;
};

UiState& Ui();
