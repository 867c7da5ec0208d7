// The Output window and its controls strip: creation and reuse for the main page's new-window
// requests, the fit into the work area, the layout of the strip's button and of the Output web
// view, the owner-drawn stop button, and the stop handshake.
#include "output_window.h"

#include <windows.h>

#include <wil/resource.h>

#include <algorithm>

#include "camera_session.h"
#include "ui_state.h"
#include "web_views.h"

namespace {

constexpr wchar_t kStopText[] = L"Stop AI session";

RECT Shrunk(const RECT& rc, int dx, int dy) {
    return RECT{rc.left + dx, rc.top + dy, rc.right - dx, rc.bottom - dy};
}

HWND CreateOutputPopup(const wchar_t* title, int height, HWND owner) {
    return CreateWindowExW(0, L"MeruvOutputWindow", title, WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT,
                           1280, height, owner, nullptr, GetModuleHandleW(nullptr), nullptr);
}

void CreateOutputWindows(const std::wstring& url,
                         ICoreWebView2NewWindowRequestedEventArgs* request) {
    UiState& ui = Ui();
    ui.creatingOutputWindows = true;
    ui.outputWindow = CreateOutputPopup(L"Meruv Output", 720, ui.mainWindow);
    if (ui.outputWindow)
        ui.controlsWindow = CreateOutputPopup(L"Meruv Output Controls", 96, ui.outputWindow);
    ui.creatingOutputWindows = false;

    if (ui.outputWindow && ui.controlsWindow) {
        ui.stopButton = CreateWindowExW(
            0, L"BUTTON", kStopText, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, 0, 0, 220,
            44, ui.controlsWindow, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kStopButtonId)),
            GetModuleHandleW(nullptr), nullptr);
    }
    if (!ui.stopButton) {
        // Each window's destruction forgets its handles.
        if (ui.controlsWindow)
            DestroyWindow(ui.controlsWindow);
        if (ui.outputWindow)
            DestroyWindow(ui.outputWindow);
        ui.controlsWindow = nullptr;
        ui.outputWindow = nullptr;
        return;
    }
    SendMessageW(ui.stopButton, WM_SETFONT,
                 reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), TRUE);
    LayoutStopButton(ui.controlsWindow);
    FitOutputWindows(AspectRatioFromUrl(url));
    CreateOutputWebView(url, request);
}

void ReuseOutputWindows(const std::wstring& url,
                        ICoreWebView2NewWindowRequestedEventArgs* request) {
    UiState& ui = Ui();
    FitOutputWindows(AspectRatioFromUrl(url));
    KillTimer(ui.outputWindow, kStopTimerId);
    ui.stopInProgress = false;
    ui.escapeScriptSent = false;
    if (ui.stopButton)
        EnableWindow(ui.stopButton, TRUE);
    ShowWindow(ui.outputWindow, SW_HIDE);
    if (ui.controlsWindow)
        ShowWindow(ui.controlsWindow, SW_HIDE);
    if (ui.outputController)
        ui.outputController->put_IsVisible(FALSE);
    if (!ui.outputWebView)
        return;  // its controller is still being created
    if (ui.stopButton)
        SetWindowTextW(ui.stopButton, kStopText);
    if (!request) {
        ui.outputWebView->Navigate(url.c_str());
    } else if (FAILED(request->put_NewWindow(ui.outputWebView.get()))) {
        // A view that has shown a page cannot become a new window (the runtime refuses it): the
        // page opens in it by navigation instead, and the request is handled, so the runtime
        // opens no window of its own.
        request->put_Handled(TRUE);
        ui.outputWebView->Navigate(url.c_str());
    }
}

}  // namespace

void OpenOutputWindow(const std::wstring& url, ICoreWebView2NewWindowRequestedEventArgs* request) {
    if (Ui().outputWindow)
        ReuseOutputWindows(url, request);
    else
        CreateOutputWindows(url, request);
}

AspectRatio AspectRatioFromUrl(const std::wstring& url) {
    constexpr AspectRatio kDefault{16, 9};
    if (url.size() <= 12)
        return kDefault;
    static const std::wstring kName = L"aspect_ratio=";
    size_t name = url.find(kName);
    if (name == std::wstring::npos)
        return kDefault;
    size_t begin = name + kName.size();
    size_t end = url.find_first_of(L"&#", begin);
    std::wstring value =
        url.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
    if (value.size() > 1) {
        size_t escape = value.find(L"%3");
        if (escape != std::wstring::npos && escape + 2 < value.size() &&
            (value[escape + 2] == L'A' || value[escape + 2] == L'a'))
            value.replace(escape, 3, L":");
    }
    static const struct {
        const wchar_t* text;
        AspectRatio ratio;
    } kRatios[] = {
        {L"16:9", {16, 9}}, {L"4:3", {4, 3}},   {L"1:1", {1, 1}},
        {L"3:4", {3, 4}},   {L"9:16", {9, 16}},
    };
    for (const auto& r : kRatios) {
        if (value == r.text)
            return r.ratio;
    }
    return kDefault;
}

void FitOutputWindows(AspectRatio aspect) {
    RECT work;
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0))
        return;
    const int W = work.right - work.left, H = work.bottom - work.top;
    const int A = aspect.width, B = aspect.height;
    if (W <= 0 || H <= 0 || A <= 0 || B <= 0)
        return;
    const int maxW = std::min(W, 1280);
    const int stripMax = std::min(H, 96);
    const int maxH = std::min(H - stripMax, 720);
    if (maxW <= 0 || maxH <= 0)
        return;
    int w = (A * maxH + B / 2) / B;
    int h = maxH;
    if (w > maxW) {
        w = maxW;
        h = std::min((maxW * B + A / 2) / A, maxH);
    }
    const int s = std::min(stripMax, H - h);
    const int x = W > w ? work.left + (W - w) / 2 : work.left;
    const int y = H > h + s ? work.top + (H - (h + s)) / 2 : work.top;

    UiState& ui = Ui();
    if (!ui.outputWindow || !ui.controlsWindow || w <= 0 || h <= 0 || s <= 0)
        return;
    RECT current{};
    GetWindowRect(ui.outputWindow, &current);
    const bool resized = current.right - current.left != w || current.bottom - current.top != h;
    SetWindowPos(ui.outputWindow, HWND_TOP, x, y, w, h, SWP_NOACTIVATE);
    SetWindowPos(ui.controlsWindow, HWND_TOP, x, y + h, w, s, SWP_NOACTIVATE);
    if (resized)
        NotifyOutputReady();
}

void LayoutStopButton(HWND controls) {
    RECT rc;
    if (!GetClientRect(controls, &rc))
        return;
    int cw = rc.right, ch = rc.bottom;
    if (cw <= 32 || ch <= 0)
        return;
    HWND button = Ui().stopButton;
    if (!button)
        return;
    int bw = std::min(cw - 32, 220);
    int bh = std::min(ch, 44);
    MoveWindow(button, (cw - bw) / 2, (ch - bh) / 2, bw, bh, TRUE);
}

void LayoutOutputWebView(HWND output) {
    RECT rc;
    if (!GetClientRect(output, &rc))
        return;
    if (rc.right <= 32 || rc.bottom <= 0)
        return;
    if (auto& controller = Ui().outputController)
        controller->put_Bounds(RECT{0, 0, rc.right, rc.bottom});
}

void DrawStopButton(const DRAWITEMSTRUCT* item) {
    const bool disabled = (item->itemState & ODS_DISABLED) != 0;
    COLORREF face = disabled                                ? RGB(61, 63, 69)
                    : (item->itemState & ODS_SELECTED) != 0 ? RGB(112, 33, 40)
                    : (item->itemState & ODS_HOTLIGHT) != 0 ? RGB(188, 50, 59)
                                                            : RGB(153, 40, 49);
    COLORREF textColor = disabled ? RGB(174, 176, 181) : RGB(255, 255, 255);
    HDC dc = item->hDC;
    wil::unique_hbrush brush(CreateSolidBrush(face));
    wil::unique_hpen pen(CreatePen(PS_SOLID, 1, face));
    if (!brush || !pen)
        return;

    wil::unique_hbrush surround(CreateSolidBrush(kOutputBackground));
    if (surround)
        FillRect(dc, &item->rcItem, surround.get());

    RECT face_rect = Shrunk(item->rcItem, 1, 1);
    HGDIOBJ oldBrush = SelectObject(dc, brush.get());
    HGDIOBJ oldPen = SelectObject(dc, pen.get());
    RoundRect(dc, face_rect.left, face_rect.top, face_rect.right, face_rect.bottom, 10, 10);
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);

    wchar_t text[65] = {};
    GetWindowTextW(item->hwndItem, text, ARRAYSIZE(text));
    RECT text_rect = item->rcItem;
    text_rect.left += 8;
    text_rect.right -= 8;
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, textColor);
    DrawTextW(dc, text, -1, &text_rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);

    if (item->itemState & ODS_FOCUS) {
        wil::unique_hpen ring(CreatePen(PS_SOLID, 1, RGB(240, 126, 134)));
        if (ring) {
            RECT ring_rect = Shrunk(item->rcItem, 3, 3);
            HGDIOBJ previousBrush = SelectObject(dc, GetStockObject(HOLLOW_BRUSH));
            HGDIOBJ previousPen = SelectObject(dc, ring.get());
            RoundRect(dc, ring_rect.left, ring_rect.top, ring_rect.right, ring_rect.bottom, 8, 8);
            SelectObject(dc, previousBrush);
            SelectObject(dc, previousPen);
        }
    }
}

void RequestStop() {
    UiState& ui = Ui();
    if (!ui.outputWindow || ui.stopInProgress)
        return;
    // A timer left from a confirmation that a failure overtook must not end this attempt.
    KillTimer(ui.outputWindow, kStopTimerId);
    ui.stopInProgress = true;
    ui.escapeScriptSent = false;
    if (ui.stopButton) {
        SetWindowTextW(ui.stopButton, L"Stopping...");
        EnableWindow(ui.stopButton, FALSE);
    }
    RunStopRealtimeScript();
    if (ui.stopInProgress)
        RunEscapeOutputScript();
}

void OnStopConfirmed() {
    UiState& ui = Ui();
    if (!ui.outputWindow)
        return;
    ui.stopInProgress = true;
    ui.escapeScriptSent = true;
    ClearCameraPendingFrame();
    if (!SetTimer(ui.outputWindow, kStopTimerId, 100, nullptr))
        OnStopFailed();
}

void OnStopFailed() {
    UiState& ui = Ui();
    if (!ui.stopInProgress)
        return;
    if (ui.outputWindow)
        KillTimer(ui.outputWindow, kStopTimerId);
    ui.stopInProgress = false;
    ui.escapeScriptSent = false;
    OutputDebugStringA(
        "Meruv: AI session shutdown was not confirmed; keeping Output open for retry.\n");
    if (ui.stopButton) {
        SetWindowTextW(ui.stopButton, kStopText);
        EnableWindow(ui.stopButton, TRUE);
    }
    if (ui.outputController)
        ui.outputController->put_IsVisible(TRUE);
    RunStopFailedScript();
    if (ui.outputWindow) {
        ShowWindow(ui.outputWindow, SW_SHOW);
        SetForegroundWindow(ui.outputWindow);
    }
    if (ui.controlsWindow)
        ShowWindow(ui.controlsWindow, SW_SHOW);
}
