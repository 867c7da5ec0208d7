// The web views: the environment and the main view, the Output view that answers the main
// page's new-window requests, their navigation, permission and key events, and the page scripts.
#include "web_views.h"

#include <wil/resource.h>
#include <winrt/base.h>
#include <wrl.h>

#include "camera_session.h"
#include "desktop_main.h"
#include "output_window.h"
#include "page_scripts.h"
#include "path_join.h"
#include "ui_state.h"
#include "web_messages.h"
#include "website.h"

using Microsoft::WRL::Callback;

const wchar_t kWebViewFailureText[] =
    L"Meruv could not start its embedded web view. Install the Microsoft WebView2 Runtime, then "
    L"try again.";

namespace {

constexpr wchar_t kUserAgent[] = L"MeruvDesktop/0.1;windows";

void ShowWebViewFailure(HWND window) {
    MessageBoxW(window, kWebViewFailureText, L"Meruv Desktop", MB_OK | MB_ICONERROR);
}

wchar_t AsciiLower(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool EqualIgnoringAsciiCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    }
    return true;
}

// Both views carry the same user agent; a runtime without the second settings interface keeps
// its own.
void SetUserAgent(ICoreWebView2* webView) {
    winrt::com_ptr<ICoreWebView2Settings> settings;
    if (FAILED(webView->get_Settings(settings.put())) || !settings)
        return;
    if (auto settings2 = settings.try_as<ICoreWebView2Settings2>())
        settings2->put_UserAgent(kUserAgent);
}

HRESULT AddWebMessageHandler(ICoreWebView2* webView, bool fromOutput) {
    EventRegistrationToken token{};
    return webView->add_WebMessageReceived(
        Callback<ICoreWebView2WebMessageReceivedEventHandler>(
            [fromOutput](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                return OnWebMessageReceived(fromOutput, args);
            })
            .Get(),
        &token);
}

HRESULT AddPermissionHandler(ICoreWebView2* webView) {
    EventRegistrationToken token{};
    return webView->add_PermissionRequested(
        Callback<ICoreWebView2PermissionRequestedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                return OnPermissionRequested(args);
            })
            .Get(),
        &token);
}

// A script whose result nobody waits for; false when it cannot be started.
bool RunScript(ICoreWebView2* webView, const wchar_t* script) {
    return webView && SUCCEEDED(webView->ExecuteScript(script, nullptr));
}

}  // namespace

std::wstring UrlOrigin(const wchar_t* url) {
    if (!url)
        return {};
    std::wstring text(url);
    if (text.size() < 3)
        return {};
    size_t scheme = text.find(L"://");
    if (scheme == std::wstring::npos)
        return {};
    size_t end = text.find_first_of(L"/?#", scheme + 3);
    return end == std::wstring::npos ? text : text.substr(0, end);
}

bool IsAppOriginUrl(const wchar_t* url) {
    const std::wstring& app = Ui().appOrigin;
    if (app.empty())
        return false;
    std::wstring origin = UrlOrigin(url);
    return !origin.empty() && EqualIgnoringAsciiCase(origin, app);
}

std::wstring WebViewDataFolder() {
    std::wstring folder;
    if (FAILED(EnsureDesktopDataFolder(&folder)))
        return {};
    return JoinPath(folder, L"WebView2");
}

HRESULT StartWebViewEnvironment(HWND window) {
    auto handler = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [window](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
            return OnEnvironmentCreated(window, result, environment);
        });
    if (!handler)
        return E_OUTOFMEMORY;
    std::wstring dataFolder = WebViewDataFolder();
    return CreateCoreWebView2EnvironmentWithOptions(
        nullptr, dataFolder.empty() ? nullptr : dataFolder.c_str(), nullptr, handler.Get());
}

// ---------------------------------------------------------------- environment and main view

HRESULT OnEnvironmentCreated(HWND window, HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || !environment) {
        ShowWebViewFailure(window);
        return FAILED(result) ? result : E_POINTER;
    }
    winrt::com_ptr<ICoreWebView2Environment> kept;
    kept.copy_from(environment);
    auto handler = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [window, kept](HRESULT created, ICoreWebView2Controller* controller) -> HRESULT {
            return OnMainControllerCreated(window, kept.get(), created, controller);
        });
    if (!handler)
        return E_OUTOFMEMORY;
    return environment->CreateCoreWebView2Controller(window, handler.Get());
}

HRESULT OnMainControllerCreated(HWND window, ICoreWebView2Environment* environment, HRESULT result,
                                ICoreWebView2Controller* controller) {
    winrt::com_ptr<ICoreWebView2> webView;
    if (SUCCEEDED(result) && controller)
        result = controller->get_CoreWebView2(webView.put());
    if (FAILED(result) || !controller || !webView) {
        ShowWebViewFailure(window);
        return FAILED(result) ? result : E_POINTER;
    }
    UiState& ui = Ui();
    ui.mainController.copy_from(controller);
    ui.mainWebView = webView;
    AddWebMessageHandler(webView.get(), false);
    SetUserAgent(webView.get());
    ui.webViewEnvironment.copy_from(environment);
    LayoutMainWebView(window);

    EventRegistrationToken token{};
    webView->add_NewWindowRequested(
        Callback<ICoreWebView2NewWindowRequestedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                return OnNewWindowRequested(args);
            })
            .Get(),
        &token);
    AddPermissionHandler(webView.get());
    webView->add_NavigationCompleted(
        Callback<ICoreWebView2NavigationCompletedEventHandler>(
            [](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs*) {
                return OnMainNavigationCompleted(sender);
            })
            .Get(),
        &token);
    webView->Navigate(StartPageAddress().c_str());
    return S_OK;
}

HRESULT OnMainNavigationCompleted(ICoreWebView2* webView) {
    UiState& ui = Ui();
    if (ui.appOrigin.empty()) {
        wil::unique_cotaskmem_string source;
        if (SUCCEEDED(webView->get_Source(source.put())) && source)
            ui.appOrigin = UrlOrigin(source.get());
        if (ui.appOrigin.empty())
            return S_OK;
    }
    RunScript(webView, kResolutionBridgeScript);
    return S_OK;
}

HRESULT OnNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args) {
    wil::unique_cotaskmem_string uri;
    if (FAILED(args->get_Uri(uri.put())) || !uri || !*uri.get())
        return S_OK;
    OpenOutputWindow(uri.get(), args);
    return S_OK;
}

// ---------------------------------------------------------------- the Output view

void CreateOutputWebView(const std::wstring& url,
                         ICoreWebView2NewWindowRequestedEventArgs* request) {
    UiState& ui = Ui();
    if (!ui.webViewEnvironment || !ui.outputWindow)
        return;
    winrt::com_ptr<ICoreWebView2NewWindowRequestedEventArgs> heldRequest;
    winrt::com_ptr<ICoreWebView2Deferral> deferral;
    if (request) {
        heldRequest.copy_from(request);
        request->GetDeferral(deferral.put());
    }
    auto handler = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [url, heldRequest, deferral](HRESULT result, ICoreWebView2Controller* controller) {
            return OnOutputControllerCreated(result, controller, url, heldRequest.get(),
                                             deferral.get());
        });
    if (handler)
        ui.webViewEnvironment->CreateCoreWebView2Controller(ui.outputWindow, handler.Get());
}

HRESULT OnOutputControllerCreated(HRESULT result, ICoreWebView2Controller* controller,
                                  const std::wstring& url,
                                  ICoreWebView2NewWindowRequestedEventArgs* request,
                                  ICoreWebView2Deferral* deferral) {
    winrt::com_ptr<ICoreWebView2> webView;
    if (SUCCEEDED(result) && controller)
        result = controller->get_CoreWebView2(webView.put());
    if (FAILED(result) || !controller || !webView)
        return FAILED(result) ? result : E_POINTER;

    UiState& ui = Ui();
    ui.outputController.copy_from(controller);
    ui.outputWebView = webView;
    AddWebMessageHandler(webView.get(), true);
    SetUserAgent(webView.get());
    controller->put_IsVisible(FALSE);
    winrt::com_ptr<ICoreWebView2Controller> kept;
    kept.copy_from(controller);
    if (auto controller2 = kept.try_as<ICoreWebView2Controller2>())
        controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 0, 0, 0});

    AddPermissionHandler(webView.get());
    EventRegistrationToken token{};
    webView->add_NavigationCompleted(
        Callback<ICoreWebView2NavigationCompletedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
                return OnOutputNavigationCompleted();
            })
            .Get(),
        &token);
    if (auto controller4 = kept.try_as<ICoreWebView2Controller4>()) {
        controller4->add_AcceleratorKeyPressed(
            Callback<ICoreWebView2AcceleratorKeyPressedEventHandler>(
                [](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
                    return OnOutputAcceleratorKey(args);
                })
                .Get(),
            &token);
    }

    if (request) {
        request->put_NewWindow(webView.get());
        if (deferral)
            deferral->Complete();
    }
    if (ui.outputWindow)
        LayoutOutputWebView(ui.outputWindow);
    if (!request)
        webView->Navigate(url.c_str());
    return S_OK;
}

HRESULT OnOutputNavigationCompleted() {
    UiState& ui = Ui();
    if (ui.outputController)
        ui.outputController->put_IsVisible(TRUE);
    if (ui.outputWindow) {
        ShowWindow(ui.outputWindow, SW_SHOW);
        SetForegroundWindow(ui.outputWindow);
    }
    if (ui.controlsWindow)
        ShowWindow(ui.controlsWindow, SW_SHOW);
    NotifyOutputReady();
    if (ui.stopInProgress)
        RunEscapeOutputScript();
    return S_OK;
}

HRESULT OnOutputAcceleratorKey(ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
    COREWEBVIEW2_KEY_EVENT_KIND kind{};
    UINT key = 0;
    if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key)))
        return S_OK;
    if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN)
        return S_OK;
    if (key == VK_ESCAPE || (key == 'W' && GetKeyState(VK_CONTROL) < 0)) {
        args->put_Handled(TRUE);
        RequestStop();
    }
    return S_OK;
}

HRESULT OnPermissionRequested(ICoreWebView2PermissionRequestedEventArgs* args) {
    COREWEBVIEW2_PERMISSION_KIND kind{};
    if (FAILED(args->get_PermissionKind(&kind)))
        return S_OK;
    if (kind != COREWEBVIEW2_PERMISSION_KIND_MICROPHONE &&
        kind != COREWEBVIEW2_PERMISSION_KIND_CAMERA)
        return S_OK;
    wil::unique_cotaskmem_string uri;
    if (SUCCEEDED(args->get_Uri(uri.put())) && IsAppOriginUrl(uri.get()))
        args->put_State(COREWEBVIEW2_PERMISSION_STATE_ALLOW);
    return S_OK;
}

// ---------------------------------------------------------------- page scripts

void NotifyOutputReady() {
    UiState& ui = Ui();
    if (ui.mainWebView && !RunScript(ui.mainWebView.get(), kOutputReadyScript))
        OutputDebugStringA("Meruv: could not notify OBS that the Output window changed size.\n");
}

void RunStopRealtimeScript() {
    RunScript(Ui().mainWebView.get(), kStopRealtimeScript);
}

void RunEscapeOutputScript() {
    UiState& ui = Ui();
    if (!ui.outputWebView || ui.escapeScriptSent)
        return;
    ui.escapeScriptSent = true;
    auto handler = Callback<ICoreWebView2ExecuteScriptCompletedHandler>(
        [](HRESULT result, LPCWSTR) -> HRESULT {
            if (FAILED(result))
                OnStopFailed();
            return S_OK;
        });
    if (!handler || FAILED(ui.outputWebView->ExecuteScript(kEscapeOutputScript, handler.Get())))
        OnStopFailed();
}

void RunStopFailedScript() {
    RunScript(Ui().outputWebView.get(), kStopFailedScript);
}
