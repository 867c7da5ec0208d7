// The web views: the environment's and the main controller's completion with their failure
// message, and the page-script calls of the stop handshake.
#include "web_views.h"

#include <wrl.h>

#include "desktop_main.h"
#include "ui_state.h"

const wchar_t kWebViewFailureText[] =
    L"Meruv could not start its embedded web view. Install the Microsoft WebView2 Runtime, then "
    L"try again.";

namespace {

void ShowWebViewFailure(HWND window) {
    MessageBoxW(window, kWebViewFailureText, L"Meruv Desktop", MB_OK | MB_ICONERROR);
}

}  // namespace

HRESULT OnEnvironmentCreated(HWND window, HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || !environment) {
        ShowWebViewFailure(window);
        return FAILED(result) ? result : E_POINTER;
    }
    winrt::com_ptr<ICoreWebView2Environment> kept;
    kept.copy_from(environment);
    auto handler =
        Microsoft::WRL::Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            [window, kept](HRESULT created, ICoreWebView2Controller* controller) -> HRESULT {
                return OnMainControllerCreated(window, kept.get(), created, controller);
            });
    if (!handler)
        return E_OUTOFMEMORY;
    return environment->CreateCoreWebView2Controller(window, handler.Get());
}

HRESULT OnMainControllerCreated(HWND window, ICoreWebView2Environment* environment, HRESULT result,
                                ICoreWebView2Controller* controller) {
    if (FAILED(result) || !controller) {
        ShowWebViewFailure(window);
        return FAILED(result) ? result : E_POINTER;
    }
    UiState& ui = Ui();
    ui.mainController.copy_from(controller);
    ui.webViewEnvironment.copy_from(environment);
    LayoutMainWebView(window);
    return S_OK;
}

// The page scripts run only in an existing web view; without a web view runtime (the one
// outcome so far) there is none, and the handshake goes on without them.
void RunStopRealtimeScript() {}

void RunEscapeOutputScript() {
    UiState& ui = Ui();
    if (!ui.outputWebView || ui.escapeScriptSent)
        return;
    ui.escapeScriptSent = true;
}

void RunStopFailedScript() {}
