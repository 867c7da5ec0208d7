// A small in-test fake of the web view runtime's objects, for the host's own logic where no
// browser is needed: it records the calls the host makes in one log, keeps the handlers the host
// registers, and lets a test raise their events and complete their creations.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <WebView2.h>
#include <objbase.h>
#include <winrt/base.h>

#include <atomic>
#include <cwchar>
#include <initializer_list>
#include <string>
#include <vector>

#include "helpers.h"

namespace desktop_test {

// A task-memory copy, as the runtime hands out its texts.
inline LPWSTR TaskText(const std::wstring& text) {
    auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (out)
        std::wmemcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Reference counting and QueryInterface for one interface chain: I is the most derived, the
// others its bases.
template <typename I, typename... Bases>
class FakeObject : public I {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        bool known = id == __uuidof(IUnknown) || id == __uuidof(I) ||
                     (false || ... || (id == __uuidof(Bases)));
        if (!known)
            return E_NOINTERFACE;
        *out = static_cast<I*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

  protected:
    virtual ~FakeObject() = default;

  private:
    std::atomic<ULONG> refs_{1};
};

template <typename T, typename... A>
winrt::com_ptr<T> MakeFake(A&&... args) {
    winrt::com_ptr<T> p;
    p.attach(new T(std::forward<A>(args)...));
    return p;
}

#define FAKE_UNUSED(...)  \
    override {            \
        return E_NOTIMPL; \
    }
// A property the host does not use.
#define FAKE_UNUSED_PROPERTY(Name, Type)                       \
    HRESULT STDMETHODCALLTYPE get_##Name(Type*) FAKE_UNUSED(); \
    HRESULT STDMETHODCALLTYPE put_##Name(Type) FAKE_UNUSED();
// An event the host does not register for; one whose handler is logged and kept in `member`.
#define FAKE_UNUSED_EVENT(Name, Handler)                                                   \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler*, EventRegistrationToken*) FAKE_UNUSED(); \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken) FAKE_UNUSED();
#define FAKE_KEPT_EVENT(Name, Handler, member)                                                 \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken*) override { \
        log_->push_back(name_ + ".add_" #Name);                                                \
        member.copy_from(handler);                                                             \
        return S_OK;                                                                           \
    }                                                                                          \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken) FAKE_UNUSED();

class FakeSettings final : public FakeObject<ICoreWebView2Settings2, ICoreWebView2Settings> {
  public:
    explicit FakeSettings(std::vector<std::string>* log, std::string name)
        : log_(log), name_(std::move(name)) {}
    FAKE_UNUSED_PROPERTY(IsScriptEnabled, BOOL)
    FAKE_UNUSED_PROPERTY(IsWebMessageEnabled, BOOL)
    FAKE_UNUSED_PROPERTY(AreDefaultScriptDialogsEnabled, BOOL)
    FAKE_UNUSED_PROPERTY(IsStatusBarEnabled, BOOL)
    FAKE_UNUSED_PROPERTY(AreDevToolsEnabled, BOOL)
    FAKE_UNUSED_PROPERTY(AreDefaultContextMenusEnabled, BOOL)
    FAKE_UNUSED_PROPERTY(AreHostObjectsAllowed, BOOL)
    FAKE_UNUSED_PROPERTY(IsZoomControlEnabled, BOOL)
    FAKE_UNUSED_PROPERTY(IsBuiltInErrorPageEnabled, BOOL)
    HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR agent) override {
        log_->push_back(name_ + ".put_UserAgent " + WideToUtf8(agent));
        return S_OK;
    }

  private:
    std::vector<std::string>* log_;
    std::string name_;
};

// A web view: its registered handlers, the scripts it was asked to run (with their completion
// handlers, which the test completes), and its current source.
class FakeWebView final : public FakeObject<ICoreWebView2> {
  public:
    FakeWebView(std::vector<std::string>* log, std::string name)
        : log_(log), name_(std::move(name)) {}

    std::wstring source;
    HRESULT scriptResult = S_OK;  // what ExecuteScript returns at once
    std::vector<std::wstring> scripts;
    std::vector<winrt::com_ptr<ICoreWebView2ExecuteScriptCompletedHandler>> scriptHandlers;
    winrt::com_ptr<ICoreWebView2NavigationCompletedEventHandler> navigationCompleted;
    winrt::com_ptr<ICoreWebView2NewWindowRequestedEventHandler> newWindowRequested;
    winrt::com_ptr<ICoreWebView2WebMessageReceivedEventHandler> webMessageReceived;
    winrt::com_ptr<ICoreWebView2PermissionRequestedEventHandler> permissionRequested;

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        *settings = new FakeSettings(log_, name_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        *uri = TaskText(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        log_->push_back(name_ + ".Navigate " + WideToUtf8(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) FAKE_UNUSED();
    FAKE_UNUSED_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
    FAKE_UNUSED_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
    FAKE_UNUSED_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler)
    FAKE_UNUSED_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler)
    FAKE_KEPT_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler,
                    navigationCompleted)
    FAKE_UNUSED_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler)
    FAKE_UNUSED_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
    FAKE_UNUSED_EVENT(ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler)
    FAKE_KEPT_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler,
                    permissionRequested)
    FAKE_UNUSED_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE
    ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        if (FAILED(scriptResult))
            return scriptResult;
        scripts.push_back(script);
        winrt::com_ptr<ICoreWebView2ExecuteScriptCompletedHandler> kept;
        kept.copy_from(handler);
        scriptHandlers.push_back(kept);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                             ICoreWebView2CapturePreviewCompletedHandler*)
        FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE Reload() FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) FAKE_UNUSED();
    FAKE_KEPT_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler,
                    webMessageReceived)
    HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
        LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE GoBack() FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE GoForward() FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(
        LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE Stop() FAKE_UNUSED();
    FAKE_KEPT_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler,
                    newWindowRequested)

    // Completes the oldest script not yet completed.
    void CompleteScript(HRESULT result) {
        ASSERT_FALSE(scriptHandlers.empty());
        auto handler = scriptHandlers.front();
        scriptHandlers.erase(scriptHandlers.begin());
        if (handler)
            handler->Invoke(result, L"null");
    }

  private:
    std::vector<std::string>* log_;
    std::string name_;
};

class FakeController final : public FakeObject<ICoreWebView2Controller4, ICoreWebView2Controller3,
                                               ICoreWebView2Controller2, ICoreWebView2Controller> {
  public:
    FakeController(std::vector<std::string>* log, std::string name)
        : webView(MakeFake<FakeWebView>(log, name)), log_(log), name_(name) {}

    winrt::com_ptr<FakeWebView> webView;
    winrt::com_ptr<ICoreWebView2AcceleratorKeyPressedEventHandler> acceleratorKeyPressed;
    BOOL visible = TRUE;
    RECT bounds{};

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override {
        *value = visible;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
        log_->push_back(name_ + ".put_IsVisible " + (value ? "true" : "false"));
        visible = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* value) override {
        *value = bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
        log_->push_back(name_ + ".put_Bounds " + std::to_string(value.left) + "," +
                        std::to_string(value.top) + "," + std::to_string(value.right) + "," +
                        std::to_string(value.bottom));
        bounds = value;
        return S_OK;
    }
    FAKE_UNUSED_PROPERTY(ZoomFactor, double)
    FAKE_UNUSED_EVENT(ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler)
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) FAKE_UNUSED();
    FAKE_UNUSED_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler)
    FAKE_UNUSED_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler)
    FAKE_UNUSED_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler)
    FAKE_KEPT_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler,
                    acceleratorKeyPressed)
    FAKE_UNUSED_PROPERTY(ParentWindow, HWND)
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE Close() FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        *out = webView.get();
        (*out)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR*) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR c) override {
        log_->push_back(name_ + ".put_DefaultBackgroundColor " + std::to_string(c.A) + "," +
                        std::to_string(c.R) + "," + std::to_string(c.G) + "," +
                        std::to_string(c.B));
        return S_OK;
    }
    FAKE_UNUSED_PROPERTY(RasterizationScale, double)
    FAKE_UNUSED_PROPERTY(ShouldDetectMonitorScaleChanges, BOOL)
    FAKE_UNUSED_EVENT(RasterizationScaleChanged, ICoreWebView2RasterizationScaleChangedEventHandler)
    FAKE_UNUSED_PROPERTY(BoundsMode, COREWEBVIEW2_BOUNDS_MODE)
    FAKE_UNUSED_PROPERTY(AllowExternalDrop, BOOL)

  private:
    std::vector<std::string>* log_;
    std::string name_;
};

// The environment keeps each controller creation's handler; the test completes them in order.
class FakeEnvironment final : public FakeObject<ICoreWebView2Environment> {
  public:
    explicit FakeEnvironment(std::vector<std::string>* log) : log_(log) {}
    std::vector<winrt::com_ptr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>> pending;

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        log_->push_back("environment.CreateCoreWebView2Controller");
        winrt::com_ptr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> kept;
        kept.copy_from(handler);
        pending.push_back(kept);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int, LPCWSTR, LPCWSTR,
                                                        ICoreWebView2WebResourceResponse**)
        FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) FAKE_UNUSED();
    FAKE_UNUSED_EVENT(NewBrowserVersionAvailable,
                      ICoreWebView2NewBrowserVersionAvailableEventHandler)

    // Completes the oldest controller creation with a new controller named `name` (or with a
    // failure); the controller, or null.
    winrt::com_ptr<FakeController> Complete(const std::string& name, HRESULT result = S_OK) {
        winrt::com_ptr<FakeController> controller;
        if (pending.empty())
            return controller;
        auto handler = pending.front();
        pending.erase(pending.begin());
        if (SUCCEEDED(result))
            controller = MakeFake<FakeController>(log_, name);
        handler->Invoke(result, controller.get());
        return controller;
    }

  private:
    std::vector<std::string>* log_;
};

class FakeDeferral final : public FakeObject<ICoreWebView2Deferral> {
  public:
    explicit FakeDeferral(std::vector<std::string>* log) : log_(log) {}
    HRESULT STDMETHODCALLTYPE Complete() override {
        log_->push_back("request.Deferral.Complete");
        return S_OK;
    }

  private:
    std::vector<std::string>* log_;
};

class FakeNewWindowArgs final : public FakeObject<ICoreWebView2NewWindowRequestedEventArgs> {
  public:
    FakeNewWindowArgs(std::vector<std::string>* log, std::wstring uri)
        : log_(log), uri_(std::move(uri)) {}
    winrt::com_ptr<ICoreWebView2> newWindow;
    // As the runtime refuses a view that has already been navigated.
    HRESULT newWindowResult = S_OK;

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = TaskText(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* view) override {
        log_->push_back("request.put_NewWindow");
        if (FAILED(newWindowResult))
            return newWindowResult;
        newWindow.copy_from(view);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL) override {
        log_->push_back("request.put_Handled");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL*) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
        log_->push_back("request.GetDeferral");
        *deferral = new FakeDeferral(log_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) FAKE_UNUSED();

  private:
    std::vector<std::string>* log_;
    std::wstring uri_;
};

// A web message: a source (none when empty) and either a text or, when `json` is set, a JSON
// value that is no string.
class FakeWebMessageArgs final : public FakeObject<ICoreWebView2WebMessageReceivedEventArgs> {
  public:
    FakeWebMessageArgs(std::wstring source, std::wstring text, bool json = false)
        : source_(std::move(source)), text_(std::move(text)), json_(json) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
        *source = source_.empty() ? nullptr : TaskText(source_);
        return source_.empty() ? E_FAIL : S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
        if (json_) {
            *text = nullptr;
            return E_INVALIDARG;
        }
        *text = TaskText(text_);
        return S_OK;
    }

  private:
    std::wstring source_, text_;
    bool json_;
};

class FakePermissionArgs final : public FakeObject<ICoreWebView2PermissionRequestedEventArgs> {
  public:
    FakePermissionArgs(std::wstring uri, COREWEBVIEW2_PERMISSION_KIND kind)
        : uri_(std::move(uri)), kind_(kind) {}
    COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
    int stateWrites = 0;

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = TaskText(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
        *kind = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* value) override {
        *value = state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
        state = value;
        ++stateWrites;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) FAKE_UNUSED();

  private:
    std::wstring uri_;
    COREWEBVIEW2_PERMISSION_KIND kind_;
};

class FakeKeyArgs final : public FakeObject<ICoreWebView2AcceleratorKeyPressedEventArgs> {
  public:
    FakeKeyArgs(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key) : kind_(kind), key_(key) {}
    BOOL handled = FALSE;

    HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* kind) override {
        *kind = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) override {
        *key = key_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT*) FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS*)
        FAKE_UNUSED();
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
        *value = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value;
        return S_OK;
    }

  private:
    COREWEBVIEW2_KEY_EVENT_KIND kind_;
    UINT key_;
};

#undef FAKE_KEPT_EVENT
#undef FAKE_UNUSED_EVENT
#undef FAKE_UNUSED_PROPERTY
#undef FAKE_UNUSED

}  // namespace desktop_test
