// The host's side of the web views against a small fake of the runtime's objects: the set-up
// order of both views, the origin and permission rules, the new-window request with its
// deferral, the Output view's keys and the stop handshake's scripts.
#include <gtest/gtest.h>

#include <windows.h>

#include <platform/os_test.h>
#include <platform/ui_test.h>

#include <string>
#include <vector>

#include "desktop_fixtures.h"
#include "fake_web_view.h"
#include "output_window.h"
#include "ui_state.h"
#include "web_views.h"
#include "website.h"

namespace {

using desktop_test::FakeController;
using desktop_test::FakeEnvironment;
using desktop_test::FakeKeyArgs;
using desktop_test::FakeNewWindowArgs;
using desktop_test::FakePermissionArgs;
using desktop_test::FakeWebMessageArgs;
using desktop_test::MakeFake;
using desktop_test::OfKind;
using desktop_test::ParseRecords;
using desktop_test::WindowText;

TEST(UrlOrigin, Table) {
    struct Case {
        const wchar_t* url;
        const wchar_t* origin;
    } cases[] = {
        {L"https://app.example/start?x=1", L"https://app.example"},
        {L"HTTPS://App.Example:8443/a/b", L"HTTPS://App.Example:8443"},
        {L"https://app.example:443", L"https://app.example:443"},
        {L"https://app.example?x=1", L"https://app.example"},
        {L"https://app.example#top", L"https://app.example"},
        {L"about:blank", L""},
        {L"app.example/start", L""},
        {L"a:", L""},
        {L"://", L"://"},
        {L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UrlOrigin(c.url), c.origin) << WideToUtf8(c.url);
    EXPECT_EQ(UrlOrigin(nullptr), L"");
}

class WebViews : public desktop_test::DesktopWindows {
  protected:
    void SetUp() override {
        DesktopWindows::SetUp();
        platform::ui::SetScreen(1920, 1080, RECT{0, 0, 1920, 1040});
        main_ = CreateMain();
        platform::ui::ClearRecords();
        environment_ = MakeFake<FakeEnvironment>(&log_);
    }
    void TearDown() override {
        DesktopWindows::TearDown();
        platform::ui::SetScreen(1920, 1080, RECT{0, 0, 1920, 1032});
        platform::SetWindowsBuild(0);
    }

    // The environment's completion and the main controller's, as the runtime delivers them.
    void StartMainView() {
        ASSERT_EQ(OnEnvironmentCreated(main_, S_OK, environment_.get()), S_OK);
        main_controller_ = environment_->Complete("main");
        ASSERT_TRUE(main_controller_);
    }

    void CompleteMainNavigation(const std::wstring& source) {
        main_controller_->webView->source = source;
        main_controller_->webView->navigationCompleted->Invoke(main_controller_->webView.get(),
                                                               nullptr);
    }

    // The main page opens a window; the request the view hands to the host.
    winrt::com_ptr<FakeNewWindowArgs> OpenWindow(const std::wstring& url) {
        auto args = MakeFake<FakeNewWindowArgs>(&log_, url);
        main_controller_->webView->newWindowRequested->Invoke(main_controller_->webView.get(),
                                                              args.get());
        return args;
    }

    // The main view with the app origin and a shown Output view.
    void OpenShownOutput() {
        StartMainView();
        CompleteMainNavigation(L"https://app.example/desktop-bootstrap.php");
        OpenWindow(L"https://app.example/output.html");
        output_controller_ = environment_->Complete("output");
        ASSERT_TRUE(output_controller_);
        output_controller_->webView->navigationCompleted->Invoke(output_controller_->webView.get(),
                                                                 nullptr);
        ASSERT_TRUE(IsWindowVisible(Ui().outputWindow));
        log_.clear();
        for (auto* view : {main_controller_->webView.get(), output_controller_->webView.get()}) {
            view->scripts.clear();
            view->scriptHandlers.clear();
        }
    }

    static bool HasScript(const desktop_test::FakeWebView& view, const std::wstring& marker) {
        for (const auto& s : view.scripts) {
            if (s.find(marker) != std::wstring::npos)
                return true;
        }
        return false;
    }

    HWND main_ = nullptr;
    std::vector<std::string> log_;
    winrt::com_ptr<FakeEnvironment> environment_;
    winrt::com_ptr<FakeController> main_controller_;
    winrt::com_ptr<FakeController> output_controller_;
};

TEST_F(WebViews, MainViewSetUpOrder) {
    StartMainView();
    RECT client{};
    GetClientRect(main_, &client);
    std::vector<std::string> expected = {
        "environment.CreateCoreWebView2Controller",
        "main.add_WebMessageReceived",
        "main.put_UserAgent MeruvDesktop/0.1;windows",
        "main.put_Bounds 0,0," + std::to_string(client.right) + "," + std::to_string(client.bottom),
        "main.add_NewWindowRequested",
        "main.add_PermissionRequested",
        "main.add_NavigationCompleted",
        "main.Navigate " + WideToUtf8(StartPageAddress()),
    };
    EXPECT_EQ(log_, expected);
    UiState& ui = Ui();
    EXPECT_EQ(ui.mainController.get(),
              static_cast<ICoreWebView2Controller*>(main_controller_.get()));
    EXPECT_EQ(ui.mainWebView.get(), static_cast<ICoreWebView2*>(main_controller_->webView.get()));
    EXPECT_EQ(ui.webViewEnvironment.get(),
              static_cast<ICoreWebView2Environment*>(environment_.get()));
    EXPECT_TRUE(OfKind(ParseRecords(platform::ui::Records()), "MessageBoxW").empty());
}

TEST_F(WebViews, CreationFailuresShowTheBox) {
    struct Case {
        const char* name;
        bool environment_fails;
    } cases[] = {{"environment", true}, {"main controller", false}};
    for (const auto& c : cases) {
        platform::ui::ClearRecords();
        Ui().mainController = nullptr;
        if (c.environment_fails) {
            EXPECT_EQ(OnEnvironmentCreated(main_, E_FAIL, nullptr), E_FAIL) << c.name;
        } else {
            ASSERT_EQ(OnEnvironmentCreated(main_, S_OK, environment_.get()), S_OK);
            EXPECT_FALSE(environment_->Complete("main", E_ACCESSDENIED)) << c.name;
        }
        auto boxes = OfKind(ParseRecords(platform::ui::Records()), "MessageBoxW");
        ASSERT_EQ(boxes.size(), 1u) << c.name;
        EXPECT_EQ(boxes[0].at("text"),
                  "Meruv could not start its embedded web view. Install the Microsoft WebView2 "
                  "Runtime, then try again.")
            << c.name;
        EXPECT_EQ(boxes[0].at("caption"), "Meruv Desktop") << c.name;
        EXPECT_EQ(boxes[0].at("icon"), "error") << c.name;
        EXPECT_FALSE(Ui().mainController) << c.name;
    }
}

TEST_F(WebViews, AppOriginIsRecordedOnceAndGatesTheBridge) {
    StartMainView();
    auto& view = *main_controller_->webView;
    // A first page without "://" leaves the origin empty: no bridge script.
    CompleteMainNavigation(L"about:blank");
    EXPECT_EQ(Ui().appOrigin, L"");
    EXPECT_TRUE(view.scripts.empty());
    // The first origin counts, as written; the bridge runs after every completed navigation.
    CompleteMainNavigation(L"HTTPS://App.Example:8443/desktop-bootstrap.php?x=1");
    EXPECT_EQ(Ui().appOrigin, L"HTTPS://App.Example:8443");
    ASSERT_EQ(view.scripts.size(), 1u);
    EXPECT_NE(view.scripts[0].find(L"qlorAspectRatio"), std::wstring::npos);
    EXPECT_NE(view.scripts[0].find(L"__meruvNativeResolutionBridge"), std::wstring::npos);
    CompleteMainNavigation(L"https://elsewhere.example/");
    EXPECT_EQ(Ui().appOrigin, L"HTTPS://App.Example:8443");
    EXPECT_EQ(view.scripts.size(), 2u);
}

TEST_F(WebViews, WebMessagesOnlyFromTheAppOrigin) {
    // An old Windows makes an accepted size message visible without a camera start: one box.
    platform::SetWindowsBuild(19045);
    StartMainView();
    auto deliver = [&](const std::wstring& source, const std::wstring& text, bool json = false) {
        auto args = MakeFake<FakeWebMessageArgs>(source, text, json);
        EXPECT_EQ(main_controller_->webView->webMessageReceived->Invoke(
                      main_controller_->webView.get(), args.get()),
                  S_OK);
        return Ui().cameraStartAttempted;
    };
    const std::wstring size = L"meruv-resolution:1920,1080";
    // Before the origin is recorded, everything is ignored.
    EXPECT_FALSE(deliver(L"https://app.example/desktop-bootstrap.php", size));
    CompleteMainNavigation(L"https://app.example/desktop-bootstrap.php");
    struct Case {
        const char* name;
        std::wstring source;
        bool json;
    } ignored[] = {
        {"another origin", L"https://evil.example/desktop-bootstrap.php", false},
        {"another port", L"https://app.example:444/", false},
        {"no source", L"", false},
        {"a source without an origin", L"about:blank", false},
        {"a JSON value", L"https://app.example/", true},
    };
    for (const auto& c : ignored)
        EXPECT_FALSE(deliver(c.source, size, c.json)) << c.name;
    // Other letter case in scheme and host is the same origin.
    EXPECT_TRUE(deliver(L"HTTPS://APP.example/other.html", size));
    EXPECT_EQ(OfKind(ParseRecords(platform::ui::Records()), "MessageBoxW").size(), 1u);
}

TEST_F(WebViews, PermissionRule) {
    StartMainView();
    CompleteMainNavigation(L"https://app.example/desktop-bootstrap.php");
    struct Case {
        const wchar_t* uri;
        COREWEBVIEW2_PERMISSION_KIND kind;
        bool allowed;
    } cases[] = {
        {L"https://app.example/page", COREWEBVIEW2_PERMISSION_KIND_CAMERA, true},
        {L"https://app.example/page", COREWEBVIEW2_PERMISSION_KIND_MICROPHONE, true},
        {L"HTTPS://APP.EXAMPLE/", COREWEBVIEW2_PERMISSION_KIND_CAMERA, true},
        {L"https://app.example/page", COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, false},
        {L"https://app.example/page", COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, false},
        {L"https://other.example/page", COREWEBVIEW2_PERMISSION_KIND_CAMERA, false},
        {L"https://app.example.other/", COREWEBVIEW2_PERMISSION_KIND_MICROPHONE, false},
        {L"about:blank", COREWEBVIEW2_PERMISSION_KIND_CAMERA, false},
    };
    for (const auto& c : cases) {
        auto args = MakeFake<FakePermissionArgs>(c.uri, c.kind);
        main_controller_->webView->permissionRequested->Invoke(main_controller_->webView.get(),
                                                               args.get());
        // Allowed, or left untouched for the runtime's default handling.
        EXPECT_EQ(args->state, c.allowed ? COREWEBVIEW2_PERMISSION_STATE_ALLOW
                                         : COREWEBVIEW2_PERMISSION_STATE_DEFAULT)
            << WideToUtf8(c.uri) << " " << c.kind;
        EXPECT_EQ(args->stateWrites, c.allowed ? 1 : 0) << WideToUtf8(c.uri);
    }
}

TEST_F(WebViews, NewWindowRequestGetsTheOutputView) {
    StartMainView();
    CompleteMainNavigation(L"https://app.example/desktop-bootstrap.php");
    log_.clear();
    auto request = OpenWindow(L"https://app.example/output.html?aspect_ratio=9%3A16");
    EXPECT_EQ(log_, (std::vector<std::string>{"request.GetDeferral",
                                              "environment.CreateCoreWebView2Controller"}));
    UiState& ui = Ui();
    ASSERT_TRUE(ui.outputWindow);
    EXPECT_FALSE(IsWindowVisible(ui.outputWindow));

    log_.clear();
    output_controller_ = environment_->Complete("output");
    std::vector<std::string> expected = {
        "output.add_WebMessageReceived",    "output.put_UserAgent MeruvDesktop/0.1;windows",
        "output.put_IsVisible false",       "output.put_DefaultBackgroundColor 255,0,0,0",
        "output.add_PermissionRequested",   "output.add_NavigationCompleted",
        "output.add_AcceleratorKeyPressed", "request.put_NewWindow",
        "request.Deferral.Complete",        "output.put_Bounds 0,0,405,720",
    };
    EXPECT_EQ(log_, expected);
    EXPECT_EQ(request->newWindow.get(),
              static_cast<ICoreWebView2*>(output_controller_->webView.get()));
    EXPECT_FALSE(IsWindowVisible(ui.outputWindow));

    // The page's completed navigation shows both windows and tells the main page.
    log_.clear();
    output_controller_->webView->navigationCompleted->Invoke(output_controller_->webView.get(),
                                                             nullptr);
    EXPECT_EQ(log_, std::vector<std::string>{"output.put_IsVisible true"});
    EXPECT_TRUE(IsWindowVisible(ui.outputWindow));
    EXPECT_TRUE(IsWindowVisible(ui.controlsWindow));
    EXPECT_TRUE(HasScript(*main_controller_->webView, L"meruv-output-ready"));

    // A later request reuses the view: no new controller, hidden until the page has loaded.
    // The runtime refuses a view that has shown a page as a new window: the page then opens in
    // it by navigation, and the request is handled so that no window of the runtime's opens.
    struct Case {
        const char* name;
        HRESULT accepted;
        std::vector<std::string> calls;
    } cases[] = {
        {"refused",
         E_INVALIDARG,
         {"output.put_IsVisible false", "request.put_NewWindow", "request.put_Handled",
          "output.Navigate https://app.example/output.html?aspect_ratio=1%3A1"}},
        {"accepted", S_OK, {"output.put_IsVisible false", "request.put_NewWindow"}},
    };
    for (const auto& c : cases) {
        auto again = MakeFake<FakeNewWindowArgs>(
            &log_, L"https://app.example/output.html?aspect_ratio=1%3A1");
        again->newWindowResult = c.accepted;
        log_.clear();
        main_controller_->webView->newWindowRequested->Invoke(main_controller_->webView.get(),
                                                              again.get());
        // The first refit to 1:1 resizes the view with its window.
        std::vector<std::string> expected = c.calls;
        if (c.accepted != S_OK)
            expected.insert(expected.begin(), "output.put_Bounds 0,0,720,720");
        EXPECT_EQ(log_, expected) << c.name;
        EXPECT_FALSE(IsWindowVisible(ui.outputWindow)) << c.name;
    }
}

TEST_F(WebViews, FailedOutputControllerShowsNothing) {
    StartMainView();
    CompleteMainNavigation(L"https://app.example/desktop-bootstrap.php");
    OpenWindow(L"https://app.example/output.html");
    log_.clear();
    EXPECT_FALSE(environment_->Complete("output", E_FAIL));
    // No box, no answer to the request, the windows stay hidden.
    EXPECT_TRUE(log_.empty());
    EXPECT_TRUE(OfKind(ParseRecords(platform::ui::Records()), "MessageBoxW").empty());
    EXPECT_FALSE(IsWindowVisible(Ui().outputWindow));
    EXPECT_FALSE(Ui().outputWebView);
}

TEST_F(WebViews, OutputKeysStartOneStop) {
    OpenShownOutput();
    auto& main_view = *main_controller_->webView;
    auto& output_view = *output_controller_->webView;
    auto press = [&](COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key) {
        auto args = MakeFake<FakeKeyArgs>(kind, key);
        output_controller_->acceleratorKeyPressed->Invoke(output_controller_.get(), args.get());
        return args->handled != FALSE;
    };
    // Other keys and kinds go to the page.
    EXPECT_FALSE(press(COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, 'W'));
    EXPECT_FALSE(press(COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP, VK_ESCAPE));
    EXPECT_FALSE(press(COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN, VK_ESCAPE));
    EXPECT_FALSE(Ui().stopInProgress);
    EXPECT_TRUE(main_view.scripts.empty());

    // Esc twice: the stop-realtime and escape scripts once.
    EXPECT_TRUE(press(COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, VK_ESCAPE));
    EXPECT_TRUE(press(COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, VK_ESCAPE));
    EXPECT_TRUE(Ui().stopInProgress);
    ASSERT_EQ(main_view.scripts.size(), 1u);
    EXPECT_NE(main_view.scripts[0].find(L"__meruvStopQlorRealtime"), std::wstring::npos);
    ASSERT_EQ(output_view.scripts.size(), 1u);
    EXPECT_NE(output_view.scripts[0].find(L"__meruvEscapeOutput"), std::wstring::npos);
    EXPECT_EQ(WindowText(Ui().stopButton), L"Stopping...");
    // A navigation of the Output page during the stop does not send the escape script again.
    output_view.navigationCompleted->Invoke(&output_view, nullptr);
    EXPECT_EQ(output_view.scripts.size(), 1u);
}

TEST_F(WebViews, EscapeScriptFailuresFailTheStop) {
    OpenShownOutput();
    auto& output_view = *output_controller_->webView;
    const std::string failed =
        "Meruv: AI session shutdown was not confirmed; keeping Output open for retry.\n";
    struct Case {
        const char* name;
        bool fails_at_once;
    } cases[] = {{"the script reports a failure", false}, {"the script cannot start", true}};
    for (const auto& c : cases) {
        desktop_test::DebugLines debug;
        output_view.scripts.clear();
        output_view.scriptHandlers.clear();
        output_view.scriptResult = c.fails_at_once ? E_FAIL : S_OK;
        RequestStop();
        if (!c.fails_at_once) {
            ASSERT_TRUE(Ui().stopInProgress) << c.name;
            output_view.CompleteScript(E_FAIL);
        }
        EXPECT_FALSE(Ui().stopInProgress) << c.name;
        EXPECT_EQ(debug.Count(failed), 1u) << c.name;
        EXPECT_EQ(WindowText(Ui().stopButton), L"Stop AI session") << c.name;
        EXPECT_TRUE(IsWindowEnabled(Ui().stopButton)) << c.name;
        EXPECT_TRUE(output_controller_->visible) << c.name;
        output_view.scriptResult = S_OK;
        // The stop-failed script reaches the page when it can run.
        if (!c.fails_at_once) {
            EXPECT_TRUE(HasScript(output_view, L"__meruvNativeOutputStopFailed")) << c.name;
        }
    }
    // A script that succeeds changes nothing until the page answers.
    output_view.scriptHandlers.clear();
    RequestStop();
    output_view.CompleteScript(S_OK);
    EXPECT_TRUE(Ui().stopInProgress);
}

TEST_F(WebViews, OutputReadyOnlyWhenTheFitChangesTheSize) {
    OpenShownOutput();
    auto& main_view = *main_controller_->webView;
    // The Output window is 16:9 already: the same size sends no event, a camera size included.
    FitOutputWindows({16, 9});
    FitOutputWindows({1920, 1080});
    EXPECT_TRUE(main_view.scripts.empty());
    FitOutputWindows({4, 3});
    ASSERT_EQ(main_view.scripts.size(), 1u);
    EXPECT_NE(main_view.scripts[0].find(L"meruv-output-ready"), std::wstring::npos);
    // A script that cannot start leaves its debugger line.
    desktop_test::DebugLines debug;
    main_view.scriptResult = E_FAIL;
    FitOutputWindows({1, 1});
    EXPECT_EQ(debug.Count("Meruv: could not notify OBS that the Output window changed size.\n"),
              1u);
}

}  // namespace
