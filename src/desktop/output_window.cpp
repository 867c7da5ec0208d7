// The Output window and its controls strip: the layout of the strip's button and of the Output
// web view, the owner-drawn stop button, and the stop handshake's request and failure.
#include "output_window.h"

#include <windows.h>

#include <wil/resource.h>

#include <algorithm>

#include "camera_session.h"
#include "ui_state.h"
#include "web_views.h"

namespace {

RECT Shrunk(const RECT& rc, int dx, int dy) {
    return RECT{rc.left + dx, rc.top + dy, rc.right - dx, rc.bottom - dy};
}

}  // namespace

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

void OnStopFailed() {
    UiState& ui = Ui();
    if (!ui.stopInProgress)
        return;
    ui.stopInProgress = false;
    ui.escapeScriptSent = false;
    OutputDebugStringA(
        "Meruv: AI session shutdown was not confirmed; keeping Output open for retry.\n");
    if (ui.stopButton) {
        SetWindowTextW(ui.stopButton, L"Stop AI session");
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
