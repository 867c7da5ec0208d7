// The desktop entry and its one window procedure: the required-update gate, the two window
// classes, the main window and the message loop; the window procedure serves the main window,
// the Output window and the Output controls window, told apart by their handles.
#include "desktop_main.h"

#include <windows.h>

#include <wil/resource.h>

#include "camera_session.h"
#include "output_window.h"
#include "resource.h"
#include "ui_state.h"
#include "update_check.h"
#include "update_dialog.h"
#include "web_views.h"
#include "website.h"

namespace {

UiState g_ui;

bool IsOutputOrControls(HWND window) {
    return window && (window == g_ui.outputWindow || window == g_ui.controlsWindow);
}

LRESULT OnCreate(HWND window) {
    if (FAILED(StartWebViewEnvironment(window)))
        MessageBoxW(window, kWebViewFailureText, L"Meruv Desktop", MB_OK | MB_ICONERROR);
    return 0;
}

LRESULT OnDestroy(HWND window) {
    if (window == g_ui.controlsWindow) {
        g_ui.stopButton = nullptr;
        g_ui.controlsWindow = nullptr;
    } else if (window == g_ui.outputWindow) {
        ClearCameraPendingFrame();
        g_ui.stopInProgress = false;
        g_ui.escapeScriptSent = false;
        g_ui.outputController = nullptr;
        g_ui.outputWebView = nullptr;
        g_ui.outputWindow = nullptr;
    } else {
        g_ui.mainController = nullptr;
        g_ui.mainWebView = nullptr;
        g_ui.webViewEnvironment = nullptr;
        PostQuitMessage(0);
    }
    return 0;
}

void FillOutputBackground(HWND window, HDC dc) {
    RECT rc;
    GetClientRect(window, &rc);
    wil::unique_hbrush brush(CreateSolidBrush(kOutputBackground));
    if (brush)
        FillRect(dc, &rc, brush.get());
}

void OnStopTimer() {
    KillTimer(g_ui.outputWindow, kStopTimerId);
    g_ui.stopInProgress = false;
    g_ui.escapeScriptSent = false;
    if (g_ui.outputController)
        g_ui.outputController->put_IsVisible(FALSE);
    ShowWindow(g_ui.outputWindow, SW_HIDE);
    if (g_ui.controlsWindow)
        ShowWindow(g_ui.controlsWindow, SW_HIDE);
}

ATOM RegisterWindowClass(HINSTANCE instance, const wchar_t* name) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = 0;
    wc.lpfnWndProc = MainWndProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_MERUV_DESKTOP));
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW, the arrow cursor
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = name;
    return RegisterClassExW(&wc);
}

}  // namespace

UiState& Ui() {
    return g_ui;
}

void LayoutMainWebView(HWND window) {
    if (window != g_ui.mainWindow || !g_ui.mainController)
        return;
    RECT rc;
    if (GetClientRect(window, &rc))
        g_ui.mainController->put_Bounds(rc);
}

LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_CREATE:
            if (!g_ui.creatingOutputWindows)
                return OnCreate(window);
            break;
        case WM_DESTROY:
            return OnDestroy(window);
        case WM_SIZE:
            LayoutMainWebView(window);
            if (window == g_ui.outputWindow)
                LayoutOutputWebView(window);
            if (window == g_ui.controlsWindow)
                LayoutStopButton(window);
            return 0;
        case WM_CLOSE:
            if (IsOutputOrControls(window)) {
                RequestStop();
                return 0;
            }
            break;
        case WM_ERASEBKGND:
            if (IsOutputOrControls(window)) {
                FillOutputBackground(window, reinterpret_cast<HDC>(wparam));
                return 1;
            }
            break;
        case WM_DRAWITEM:
            if (window == g_ui.controlsWindow && wparam == kStopButtonId && lparam) {
                DrawStopButton(reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
                return TRUE;
            }
            break;
        case WM_KEYDOWN:
            if (IsOutputOrControls(window) &&
                (wparam == VK_ESCAPE || (wparam == 'W' && GetKeyState(VK_CONTROL) < 0))) {
                RequestStop();
                return 0;
            }
            break;
        case WM_COMMAND:
            if (window == g_ui.controlsWindow && LOWORD(wparam) == kStopButtonId &&
                HIWORD(wparam) == BN_CLICKED) {
                RequestStop();
                return 0;
            }
            break;
        case WM_TIMER:
            if (window == g_ui.outputWindow && wparam == kStopTimerId && g_ui.stopInProgress) {
                OnStopTimer();
                return 0;
            }
            break;
        default:
            break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int show) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return 1;

    AppVersion own;
    std::wstring reason;
    if (!ReadOwnVersion(&own, &reason)) {
        OutputDebugStringW((L"Meruv required-update check skipped: " + reason + L"\n").c_str());
    } else {
        UpdateCheckResult result = CheckForRequiredUpdate(StartPageAddress());
        if (IsUpdateRequired(result, own)) {
            ShowRequiredUpdateDialog(result.info, own);
            CoUninitialize();
            return 0;
        }
    }

    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

    if (!RegisterWindowClass(instance, L"MeruvDesktopWindow") ||
        !RegisterWindowClass(instance, L"MeruvOutputWindow")) {
        CoUninitialize();
        return 1;
    }
    HWND window = CreateWindowExW(0, L"MeruvDesktopWindow", L"Meruv Desktop - Kalmbrin",
                                  WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 1280, 820,
                                  nullptr, nullptr, instance, nullptr);
    if (!window) {
        CoUninitialize();
        return 1;
    }
    g_ui.mainWindow = window;
    ShowWindow(window, show);
    UpdateWindow(window);

    MSG msg{};
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    StopCameraSession();
    CoUninitialize();
    // A failing message loop has no quit message to take the exit code from.
    return got == 0 ? static_cast<int>(msg.wParam) : 1;
}
