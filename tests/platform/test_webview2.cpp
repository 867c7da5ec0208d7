// The stand-in's WebView2 on the real headless Chromium: pages served by a drogon server on
// loopback, every browser started and ended by its test, its user data in the test's folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <WebView2.h>
#include <wrl.h>

#include <platform/ui_test.h>
#include <platform/webview2_test.h>

#include <cairo.h>
#include <drogon/drogon.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "message_pump.h"
#include "serve_process.h"
#include "test_support.h"

namespace {

using Microsoft::WRL::Callback;
using Microsoft::WRL::ComPtr;

const HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

std::wstring W(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

std::string A(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text)
        out += static_cast<char>(*text);
    return out;
}

// Takes a task-memory text and frees it.
std::string Take(LPWSTR text) {
    std::string out = A(text);
    CoTaskMemFree(text);
    return out;
}

// Pages by path on a drogon server at 127.0.0.1 (port chosen by the system); the user agent of
// the last request is kept.
class PageServer {
  public:
    explicit PageServer(const std::filesystem::path& uploads) {
        thread_ = std::thread([this, uploads] {
            auto& app = drogon::app();
            app.setLogLevel(trantor::Logger::kWarn);
            app.addListener("127.0.0.1", 0);
            app.setThreadNum(1);
            app.disableSigtermHandling();
            app.setUploadPath(uploads.string());
            app.registerSyncAdvice([this](const drogon::HttpRequestPtr& req) {
                int delay = 0;
                {
                    std::lock_guard lock(mutex_);
                    auto d = delays_.find(req->path());
                    if (d != delays_.end())
                        delay = d->second;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                std::lock_guard lock(mutex_);
                user_agent_ = req->getHeader("user-agent");
                auto resp = drogon::HttpResponse::newHttpResponse();
                auto it = pages_.find(req->path());
                if (it == pages_.end()) {
                    resp->setStatusCode(drogon::k404NotFound);
                    return resp;
                }
                resp->setContentTypeCode(drogon::CT_TEXT_HTML);
                resp->setBody(it->second);
                return resp;
            });
            app.run();
        });
        for (int i = 0; i < 2000 && port_ == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (drogon::app().isRunning()) {
                auto listeners = drogon::app().getListeners();
                if (!listeners.empty())
                    port_ = listeners[0].toPort();
            }
        }
    }
    ~PageServer() {
        drogon::app().quit();
        thread_.join();
    }
    void Set(const std::string& path, const std::string& html) {
        std::lock_guard lock(mutex_);
        pages_[path] = html;
    }
    // Answers the path only after a pause (the server's one thread waits meanwhile).
    void Delay(const std::string& path, int ms) {
        std::lock_guard lock(mutex_);
        delays_[path] = ms;
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string UserAgent() {
        std::lock_guard lock(mutex_);
        return user_agent_;
    }
    uint16_t port() const { return port_; }

  private:
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::string> pages_;
    std::map<std::string, int> delays_;
    std::string user_agent_;
    uint16_t port_ = 0;
};

using test::Pump;
using test::PumpUntil;

// One view with what its events brought, all recorded on the thread that pumps.
struct View {
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> web;
    struct Completed {
        BOOL success;
        COREWEBVIEW2_WEB_ERROR_STATUS status;
        DWORD thread;
    };
    std::vector<Completed> completed;
    struct Message {
        std::string source, json, text;
        HRESULT as_string;
    };
    std::vector<Message> messages;
};

class WebView2Test : public ::testing::Test {
  protected:
    void SetUp() override {
        data_ = dir_ / "data";
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"WebView2TestHost";
        RegisterClassExW(&wc);
        window_ = CreateWindowExW(0, L"WebView2TestHost", L"host", WS_POPUP, 0, 0, 640, 400,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_TRUE(window_);
        ShowWindow(window_, SW_SHOW);
    }

    void TearDown() override {
        views_.clear();
        environment_.Reset();
        Pump(20);  // tasks still queued hold references
        EXPECT_EQ(platform::webview2::LiveBrowsers(), 0);
        for (pid_t pid : pids_)
            EXPECT_NE(kill(pid, 0), 0) << "browser " << pid << " is still running";
        DestroyWindow(window_);
    }

    ComPtr<ICoreWebView2Environment> CreateEnvironment() {
        HRESULT result = E_PENDING;
        ComPtr<ICoreWebView2Environment> environment;
        HRESULT hr = CreateCoreWebView2EnvironmentWithOptions(
            nullptr, W(data_.string()).c_str(), nullptr,
            Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                [&](HRESULT code, ICoreWebView2Environment* created) {
                    result = code;
                    environment = created;
                    return S_OK;
                })
                .Get());
        EXPECT_EQ(hr, S_OK);
        EXPECT_TRUE(PumpUntil([&] { return result != E_PENDING; }));
        EXPECT_EQ(result, S_OK);
        return environment;
    }

    View& CreateView(HWND parent = nullptr) {
        if (!environment_)
            environment_ = CreateEnvironment();
        views_.push_back(std::make_unique<View>());
        View& view = *views_.back();
        HRESULT result = E_PENDING;
        EXPECT_EQ(environment_->CreateCoreWebView2Controller(
                      parent ? parent : window_,
                      Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                          [&](HRESULT code, ICoreWebView2Controller* controller) {
                              result = code;
                              view.controller = controller;
                              return S_OK;
                          })
                          .Get()),
                  S_OK);
        EXPECT_TRUE(PumpUntil([&] { return result != E_PENDING; }));
        EXPECT_EQ(result, S_OK);
        if (!view.controller)
            return view;
        view.controller->get_CoreWebView2(view.web.GetAddressOf());
        UINT32 pid = 0;
        view.web->get_BrowserProcessId(&pid);
        pids_.push_back(static_cast<pid_t>(pid));
        EventRegistrationToken token;
        View* v = &view;
        view.web->add_NavigationCompleted(
            Callback<ICoreWebView2NavigationCompletedEventHandler>(
                [v](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                    View::Completed c{};
                    args->get_IsSuccess(&c.success);
                    args->get_WebErrorStatus(&c.status);
                    c.thread = GetCurrentThreadId();
                    v->completed.push_back(c);
                    return S_OK;
                })
                .Get(),
            &token);
        view.web->add_WebMessageReceived(
            Callback<ICoreWebView2WebMessageReceivedEventHandler>(
                [v](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                    View::Message m;
                    LPWSTR text = nullptr;
                    args->get_Source(&text);
                    m.source = Take(text);
                    args->get_WebMessageAsJson(&text);
                    m.json = Take(text);
                    text = nullptr;
                    m.as_string = args->TryGetWebMessageAsString(&text);
                    m.text = Take(text);
                    v->messages.push_back(m);
                    return S_OK;
                })
                .Get(),
            &token);
        return view;
    }

    // Navigates and waits for the navigation's completion; its success.
    bool Open(View& view, const std::string& url) {
        size_t before = view.completed.size();
        EXPECT_EQ(view.web->Navigate(W(url).c_str()), S_OK);
        EXPECT_TRUE(PumpUntil([&] { return view.completed.size() > before; }));
        return view.completed.size() > before && view.completed.back().success;
    }

    // Runs a script and waits for its JSON result.
    std::string Run(View& view, const std::string& script) {
        std::string json = "<none>";
        HRESULT result = E_PENDING;
        HRESULT hr = view.web->ExecuteScript(
            W(script).c_str(),
            Callback<ICoreWebView2ExecuteScriptCompletedHandler>([&](HRESULT code, LPCWSTR value) {
                result = code;
                json = A(value);
                return S_OK;
            }).Get());
        if (FAILED(hr))
            return "<failed>";
        EXPECT_TRUE(PumpUntil([&] { return result != E_PENDING; }));
        return SUCCEEDED(result) ? json : "<error>";
    }

    // Waits until the script's result is the expected JSON.
    bool RunUntil(View& view, const std::string& script, const std::string& expected) {
        DWORD until = GetTickCount() + 20000;
        while (GetTickCount() < until) {
            if (Run(view, script) == expected)
                return true;
            Pump(20);
        }
        return false;
    }

    test::TempDir dir_;
    std::filesystem::path data_;
    HWND window_ = nullptr;
    PageServer server_{dir_.path()};
    ComPtr<ICoreWebView2Environment> environment_;
    std::vector<std::unique_ptr<View>> views_;
    std::vector<pid_t> pids_;
};

// ---------------------------------------------------------------- the loader

TEST_F(WebView2Test, EnvironmentCompletesOnTheMessageLoopAndEndsItsBrowser) {
    HRESULT result = E_PENDING;
    DWORD handler_thread = 0;
    ComPtr<ICoreWebView2Environment> environment;
    auto handler = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [&](HRESULT code, ICoreWebView2Environment* created) {
            result = code;
            handler_thread = GetCurrentThreadId();
            environment = created;
            return S_OK;
        });
    ASSERT_EQ(CreateCoreWebView2EnvironmentWithOptions(nullptr, W(data_.string()).c_str(), nullptr,
                                                       handler.Get()),
              S_OK);
    // Never inside the call, nor without the loop.
    EXPECT_EQ(result, E_PENDING);
    Sleep(1500);
    EXPECT_EQ(result, E_PENDING);
    ASSERT_TRUE(PumpUntil([&] { return result != E_PENDING; }));
    ASSERT_EQ(result, S_OK);
    EXPECT_EQ(handler_thread, GetCurrentThreadId());
    EXPECT_TRUE(std::filesystem::is_directory(data_ / "EBWebView"));
    LPWSTR version = nullptr;
    ASSERT_EQ(environment->get_BrowserVersionString(&version), S_OK);
    EXPECT_NE(Take(version).find('.'), std::string::npos);

    // A second environment on the same folder shares the browser.
    environment_ = CreateEnvironment();
    View& a = CreateView();
    environment_ = environment;
    View& b = CreateView();
    UINT32 pa = 0, pb = 0;
    a.web->get_BrowserProcessId(&pa);
    b.web->get_BrowserProcessId(&pb);
    EXPECT_EQ(pa, pb);
    EXPECT_EQ(platform::webview2::LiveBrowsers(), 1);
    environment.Reset();
}

// Environment options with a target runtime version.
class Options : public ICoreWebView2EnvironmentOptions {
  public:
    explicit Options(const wchar_t* target) : target_(target) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == __uuidof(IUnknown) || riid == __uuidof(ICoreWebView2EnvironmentOptions)) {
            *ppv = static_cast<ICoreWebView2EnvironmentOptions*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return Out(L"", value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return Out(L"", value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return Out(target_.c_str(), value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
        return S_OK;
    }

  private:
    static HRESULT Out(const wchar_t* text, LPWSTR* value) {
        size_t n = std::wcslen(text) + 1;
        *value = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(wchar_t)));
        std::copy(text, text + n, *value);
        return S_OK;
    }
    std::wstring target_;
};

TEST_F(WebView2Test, LoaderRefusals) {
    auto handler = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [](HRESULT, ICoreWebView2Environment*) { return S_OK; });
    EXPECT_EQ(CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, nullptr),
              E_POINTER);
    {
        // No runtime in the browser folder: refused at once, as a missing runtime is.
        test::ScopedEnv folder("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", dir_.str());
        EXPECT_EQ(CreateCoreWebView2EnvironmentWithOptions(nullptr, W(data_.string()).c_str(),
                                                           nullptr, handler.Get()),
                  HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    EXPECT_EQ(CreateCoreWebView2EnvironmentWithOptions(W(dir_.str()).c_str(), nullptr, nullptr,
                                                       handler.Get()),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

    // A program that targets a newer runtime than the one installed finds none.
    Options newer(L"999.0.0.0"), older(L"100.0.0.0");
    EXPECT_EQ(CreateCoreWebView2EnvironmentWithOptions(nullptr, W(data_.string()).c_str(), &newer,
                                                       handler.Get()),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    HRESULT with_older = E_PENDING;
    ComPtr<ICoreWebView2Environment> environment;
    ASSERT_EQ(CreateCoreWebView2EnvironmentWithOptions(
                  nullptr, W(data_.string()).c_str(), &older,
                  Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                      [&](HRESULT code, ICoreWebView2Environment* e) {
                          with_older = code;
                          environment = e;
                          return S_OK;
                      })
                      .Get()),
              S_OK);
    ASSERT_TRUE(PumpUntil([&] { return with_older != E_PENDING; }));
    EXPECT_EQ(with_older, S_OK);
    environment.Reset();

    // A user data folder that cannot be made fails through the handler, later.
    test::WriteFile(dir_ / "file", "x");
    HRESULT result = E_PENDING;
    ASSERT_EQ(CreateCoreWebView2EnvironmentWithOptions(
                  nullptr, W((dir_ / "file" / "data").string()).c_str(), nullptr,
                  Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                      [&](HRESULT code, ICoreWebView2Environment* e) {
                          result = code;
                          EXPECT_EQ(e, nullptr);
                          return S_OK;
                      })
                      .Get()),
              S_OK);
    EXPECT_EQ(result, E_PENDING);
    ASSERT_TRUE(PumpUntil([&] { return result != E_PENDING; }));
    EXPECT_TRUE(FAILED(result));
    EXPECT_EQ(platform::webview2::LiveBrowsers(), 0);
}

// ---------------------------------------------------------------- pages and scripts

TEST_F(WebView2Test, NavigationSourceUserAgentAndErrors) {
    server_.Set("/a.html", "<title>A</title><p>a</p>");
    View& view = CreateView();
    LPWSTR source = nullptr;
    ASSERT_EQ(view.web->get_Source(&source), S_OK);
    EXPECT_EQ(Take(source), "about:blank");
    EXPECT_TRUE(view.completed.empty());  // the first blank page completes nothing

    ComPtr<ICoreWebView2Settings> settings;
    ASSERT_EQ(view.web->get_Settings(settings.GetAddressOf()), S_OK);
    ComPtr<ICoreWebView2Settings2> settings2;
    ASSERT_EQ(settings.As(&settings2), S_OK);
    ASSERT_EQ(settings2->put_UserAgent(L"MeruvDesktop/0.1;windows"), S_OK);

    EXPECT_TRUE(Open(view, server_.Url("/a.html")));
    EXPECT_EQ(view.completed.back().thread, GetCurrentThreadId());
    ASSERT_EQ(view.web->get_Source(&source), S_OK);
    EXPECT_EQ(Take(source), server_.Url("/a.html"));
    EXPECT_EQ(server_.UserAgent(), "MeruvDesktop/0.1;windows");
    EXPECT_EQ(Run(view, "navigator.userAgent"), "\"MeruvDesktop/0.1;windows\"");
    LPWSTR ua = nullptr;
    ASSERT_EQ(settings2->get_UserAgent(&ua), S_OK);
    EXPECT_EQ(Take(ua), "MeruvDesktop/0.1;windows");

    // A server that is not there: an error page, reported as a failure with its status.
    std::string refused = "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/x";
    EXPECT_FALSE(Open(view, refused));
    EXPECT_EQ(view.completed.back().status, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
    ASSERT_EQ(view.web->get_Source(&source), S_OK);
    EXPECT_EQ(Take(source), refused);

    // An HTTP error status fails too; a page that moves on by itself completes again.
    EXPECT_FALSE(Open(view, server_.Url("/missing.html")));
    EXPECT_EQ(view.completed.back().status, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
    server_.Set("/moves.html",
                "<script>onload = () => setTimeout(() => location.href = '/a.html', "
                "300);</script>");
    size_t count = view.completed.size();
    EXPECT_TRUE(Open(view, server_.Url("/moves.html")));
    ASSERT_TRUE(PumpUntil([&] { return view.completed.size() >= count + 2; }));
    EXPECT_TRUE(view.completed.back().success);
    ASSERT_EQ(view.web->get_Source(&source), S_OK);
    EXPECT_EQ(Take(source), server_.Url("/a.html"));
    // A navigation replaced by another before it completes was cancelled.
    count = view.completed.size();
    server_.Delay("/slow.html", 1500);
    server_.Set("/slow.html", "<p>slow</p>");
    ASSERT_EQ(view.web->Navigate(W(server_.Url("/slow.html")).c_str()), S_OK);
    Pump(300);
    ASSERT_EQ(view.web->Navigate(W(server_.Url("/a.html")).c_str()), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return view.completed.size() >= count + 2; }));
    EXPECT_TRUE(view.completed[count + 1].success);
    EXPECT_FALSE(view.completed[count].success);
    EXPECT_EQ(view.completed[count].status, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);

    for (const wchar_t* bad : {L"", L"no scheme", L"/relative", L"1http://x"})
        EXPECT_EQ(view.web->Navigate(bad), E_INVALIDARG) << A(bad);
    EXPECT_EQ(view.web->Navigate(nullptr), E_INVALIDARG);

    // A string document: its source is about:blank.
    size_t before = view.completed.size();
    ASSERT_EQ(view.web->NavigateToString(L"<title>\u00e9t\u00e9</title><p id=p>x</p>"), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return view.completed.size() > before; }));
    EXPECT_TRUE(view.completed.back().success);
    ASSERT_EQ(view.web->get_Source(&source), S_OK);
    EXPECT_EQ(Take(source), "about:blank");
    EXPECT_EQ(Run(view, "document.title.length"), "3");
    EXPECT_EQ(view.web->NavigateToString(nullptr), E_INVALIDARG);
    EXPECT_EQ(view.web->NavigateToString(std::wstring(2 * 1024 * 1024 + 1, L'a').c_str()),
              E_INVALIDARG);
}

TEST_F(WebView2Test, ExecuteScriptResultsAsJson) {
    server_.Set("/s.html", "<p id=p>x</p><script>var kept = 7;</script>");
    View& view = CreateView();
    ASSERT_TRUE(Open(view, server_.Url("/s.html")));
    struct Case {
        const char* script;
        const char* json;
    } cases[] = {
        {"1 + 1", "2"},
        {"'a\"b\\\\c'", "\"a\\\"b\\\\c\""},
        {"kept * 6", "42"},
        {"1.5", "1.5"},
        {"true", "true"},
        {"null", "null"},
        {"undefined", "null"},
        {"var x = 3; x + 1", "4"},  // the value of the last statement
        {"({a: [1, 'two', null], b: {c: false}})", "{\"a\":[1,\"two\",null],\"b\":{\"c\":false}}"},
        {"[undefined, function(){}]", "[null,null]"},
        {"(function(){})", "null"},
        {"NaN", "null"},
        {"-0", "0"},
        {"throw new Error('x')", "null"},
        {"document.getElementById('p').textContent", "\"x\""},
        {"Promise.resolve(1)", "{}"},
        {"({toJSON() { return 'j'; }})", "\"j\""},
        {"(() => { const o = {}; o.o = o; return o; })()", "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Run(view, c.script), c.json) << c.script;
    // No handler: run without waiting.
    EXPECT_EQ(view.web->ExecuteScript(L"document.title = 'set'", nullptr), S_OK);
    EXPECT_TRUE(RunUntil(view, "document.title", "\"set\""));
    EXPECT_EQ(view.web->ExecuteScript(nullptr, nullptr), E_INVALIDARG);
}

TEST_F(WebView2Test, ScriptsAddedRunBeforeThePageInEveryDocument) {
    server_.Set("/p.html", "<script>var seen = window.early;</script>");
    View& view = CreateView();
    std::string id;
    HRESULT added = E_PENDING;
    ASSERT_EQ(view.web->AddScriptToExecuteOnDocumentCreated(
                  L"window.early = (window.early || 0) + 1;",
                  Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                      [&](HRESULT code, LPCWSTR value) {
                          added = code;
                          id = A(value);
                          return S_OK;
                      })
                      .Get()),
              S_OK);
    ASSERT_TRUE(PumpUntil([&] { return added != E_PENDING; }));
    ASSERT_EQ(added, S_OK);
    EXPECT_FALSE(id.empty());
    ASSERT_TRUE(Open(view, server_.Url("/p.html")));
    EXPECT_EQ(Run(view, "seen"), "1");
    ASSERT_TRUE(Open(view, server_.Url("/p.html")));
    EXPECT_EQ(Run(view, "seen"), "1");
    ASSERT_EQ(view.web->RemoveScriptToExecuteOnDocumentCreated(W(id).c_str()), S_OK);
    ASSERT_TRUE(Open(view, server_.Url("/p.html")));
    EXPECT_EQ(Run(view, "String(seen)"), "\"undefined\"");
}

// ---------------------------------------------------------------- web messages

TEST_F(WebView2Test, WebMessagesBothWaysInOrder) {
    server_.Set("/m.html", R"(<script>
        window.chrome.webview.addEventListener("message", (e) => {
            window.chrome.webview.postMessage({ echo: e.data });
        });
        for (let i = 0; i < 20; i++) window.chrome.webview.postMessage("m" + i);
        window.chrome.webview.postMessage({ a: 1, b: [true] });
        </script>)");
    View& view = CreateView();
    ASSERT_TRUE(Open(view, server_.Url("/m.html")));
    ASSERT_TRUE(PumpUntil([&] { return view.messages.size() >= 21; }));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(view.messages[i].text, "m" + std::to_string(i));
        EXPECT_EQ(view.messages[i].as_string, S_OK);
        EXPECT_EQ(view.messages[i].json, "\"m" + std::to_string(i) + "\"");
        EXPECT_EQ(view.messages[i].source, server_.Url("/m.html"));
    }
    EXPECT_EQ(view.messages[20].json, "{\"a\":1,\"b\":[true]}");
    EXPECT_EQ(view.messages[20].as_string, E_INVALIDARG);

    ASSERT_EQ(view.web->PostWebMessageAsString(L"hi \"there\""), S_OK);
    ASSERT_EQ(view.web->PostWebMessageAsJson(L"{\"n\": [1, 2]}"), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return view.messages.size() >= 23; }));
    EXPECT_EQ(view.messages[21].json, "{\"echo\":\"hi \\\"there\\\"\"}");
    EXPECT_EQ(view.messages[22].json, "{\"echo\":{\"n\":[1,2]}}");
    EXPECT_EQ(view.web->PostWebMessageAsJson(L"{not json"), E_INVALIDARG);
    EXPECT_EQ(view.web->PostWebMessageAsJson(nullptr), E_INVALIDARG);

    // A frame's messages do not reach the view's event; a page without web messages sends none.
    server_.Set("/f.html", "<iframe src='/m.html'></iframe>");
    view.messages.clear();
    ASSERT_TRUE(Open(view, server_.Url("/f.html")));
    Pump(500);
    EXPECT_TRUE(view.messages.empty());
    ComPtr<ICoreWebView2Settings> settings;
    view.web->get_Settings(settings.GetAddressOf());
    settings->put_IsWebMessageEnabled(FALSE);
    ASSERT_TRUE(Open(view, server_.Url("/m.html")));
    Pump(500);
    EXPECT_TRUE(view.messages.empty());
}

// ---------------------------------------------------------------- new windows

TEST_F(WebView2Test, NewWindowRunsInTheGivenViewAfterTheDeferral) {
    server_.Set("/opener.html", "<script>function go(u){ window.w = window.open(u); }</script>");
    server_.Set("/out.html",
                "<script>if (window.opener) window.opener.ran = (window.opener.ran || 0) + 1;"
                "window.chrome.webview.postMessage("
                "'out ' + (window.opener ? 'has opener' : 'alone'));</script>");
    View& main = CreateView();
    ASSERT_TRUE(Open(main, server_.Url("/opener.html")));

    View* out = nullptr;
    std::string uri;
    ComPtr<ICoreWebView2NewWindowRequestedEventArgs> request;
    ComPtr<ICoreWebView2Deferral> deferral;
    EventRegistrationToken token;
    main.web->add_NewWindowRequested(
        Callback<ICoreWebView2NewWindowRequestedEventHandler>(
            [&](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                LPWSTR text = nullptr;
                args->get_Uri(&text);
                uri = Take(text);
                request = args;
                args->GetDeferral(deferral.GetAddressOf());
                return S_OK;
            })
            .Get(),
        &token);
    std::string target = server_.Url("/out.html?aspect_ratio=9%3A16");
    ASSERT_EQ(main.web->ExecuteScript(W("go('" + target + "')").c_str(), nullptr), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return request.Get() != nullptr; }));
    EXPECT_EQ(uri, target);

    // The view is made while the request waits; a navigated view is refused.
    out = &CreateView();
    EXPECT_EQ(request->put_NewWindow(main.web.Get()), E_INVALIDARG);
    ASSERT_EQ(request->put_NewWindow(out->web.Get()), S_OK);
    ASSERT_EQ(deferral->Complete(), S_OK);
    EXPECT_EQ(deferral->Complete(), kInvalidState);
    EXPECT_EQ(request->put_NewWindow(out->web.Get()), kInvalidState);

    ASSERT_TRUE(PumpUntil([&] { return !out->completed.empty(); }));
    EXPECT_TRUE(out->completed.back().success);
    LPWSTR source = nullptr;
    out->web->get_Source(&source);
    EXPECT_EQ(Take(source), target);
    ASSERT_TRUE(PumpUntil([&] { return !out->messages.empty(); }));
    EXPECT_EQ(out->messages[0].text, "out has opener");
    EXPECT_EQ(out->messages[0].source, target);
    EXPECT_TRUE(main.messages.empty());
    EXPECT_EQ(Run(main, "window.w.closed"), "false");

    // Handled without a view: window.open returns, every time, a window that is closed and
    // never loads. The opener waits in window.open until the page opened runs, so repeats catch
    // a page closed while it still waits.
    int handled = 0;
    main.web->remove_NewWindowRequested(token);
    main.web->add_NewWindowRequested(
        Callback<ICoreWebView2NewWindowRequestedEventHandler>(
            [&](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                ++handled;
                args->put_Handled(TRUE);
                return S_OK;
            })
            .Get(),
        &token);
    for (int i = 1; i <= 25; ++i) {
        ASSERT_EQ(
            main.web->ExecuteScript(W("window.w = null; go('" + target + "')").c_str(), nullptr),
            S_OK);
        ASSERT_TRUE(PumpUntil([&] { return handled == i; }));
        ASSERT_TRUE(RunUntil(main, "window.w !== null && window.w.closed", "true"))
            << "window " << i << ": " << Run(main, "String(window.w && window.w.closed)");
    }
    EXPECT_EQ(Run(main, "window.ran"), "1");
    EXPECT_EQ(out->messages.size(), 1u);
}

// ---------------------------------------------------------------- permissions

TEST_F(WebView2Test, PermissionRequestsAskTheHandlers) {
    server_.Set("/cam.html", R"(<script>
        function ask(c) {
            window.result = "waiting";
            navigator.mediaDevices.getUserMedia(c).then(
                (s) => { window.result = "granted " + s.getVideoTracks().length + " " +
                                         s.getAudioTracks().length; },
                (e) => { window.result = e.name; });
        }
        </script>)");
    View& view = CreateView();
    ASSERT_TRUE(Open(view, server_.Url("/cam.html")));

    // Without a handler the stand-in, having no prompt, refuses.
    ASSERT_EQ(Run(view, "ask({video: true}); 0"), "0");
    EXPECT_TRUE(RunUntil(view, "window.result", "\"NotAllowedError\""));

    struct Asked {
        COREWEBVIEW2_PERMISSION_KIND kind;
        std::string uri;
    };
    std::vector<Asked> asked;
    COREWEBVIEW2_PERMISSION_STATE answer = COREWEBVIEW2_PERMISSION_STATE_ALLOW;
    ComPtr<ICoreWebView2Deferral> deferral;
    bool defer = false;
    EventRegistrationToken token;
    view.web->add_PermissionRequested(
        Callback<ICoreWebView2PermissionRequestedEventHandler>(
            [&](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                Asked a;
                args->get_PermissionKind(&a.kind);
                LPWSTR text = nullptr;
                args->get_Uri(&text);
                a.uri = Take(text);
                asked.push_back(a);
                EXPECT_EQ(args->put_State(static_cast<COREWEBVIEW2_PERMISSION_STATE>(7)),
                          E_INVALIDARG);
                if (defer)
                    args->GetDeferral(deferral.GetAddressOf());
                args->put_State(answer);
                return S_OK;
            })
            .Get(),
        &token);
    ASSERT_EQ(Run(view, "ask({video: true, audio: true}); 0"), "0");
    EXPECT_TRUE(RunUntil(view, "window.result", "\"granted 1 1\""));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].kind, COREWEBVIEW2_PERMISSION_KIND_CAMERA);
    EXPECT_EQ(asked[1].kind, COREWEBVIEW2_PERMISSION_KIND_MICROPHONE);
    EXPECT_EQ(asked[0].uri, server_.Url("/cam.html"));

    answer = COREWEBVIEW2_PERMISSION_STATE_DENY;
    ASSERT_EQ(Run(view, "ask({audio: true}); 0"), "0");
    EXPECT_TRUE(RunUntil(view, "window.result", "\"NotAllowedError\""));

    // A deferred answer waits for its completion.
    answer = COREWEBVIEW2_PERMISSION_STATE_ALLOW;
    defer = true;
    ASSERT_EQ(Run(view, "ask({video: true}); 0"), "0");
    ASSERT_TRUE(PumpUntil([&] { return deferral.Get() != nullptr; }));
    Pump(300);
    EXPECT_EQ(Run(view, "window.result"), "\"waiting\"");
    deferral->Complete();
    EXPECT_TRUE(RunUntil(view, "window.result", "\"granted 1 0\""));
}

// ---------------------------------------------------------------- keys, bounds, pictures

TEST_F(WebView2Test, AcceleratorKeysReachTheHandlersFirst) {
    server_.Set("/k.html",
                "<script>window.keys = []; document.addEventListener('keydown',"
                " (e) => window.keys.push(e.key + (e.ctrlKey ? '+ctrl' : '')));"
                "</script>");
    View& view = CreateView();
    ASSERT_TRUE(Open(view, server_.Url("/k.html")));
    struct Seen {
        COREWEBVIEW2_KEY_EVENT_KIND kind;
        UINT key;
        bool ctrl;
    };
    std::vector<Seen> seen;
    bool handle_escape = true;
    EventRegistrationToken token;
    ComPtr<ICoreWebView2Controller4> c4;
    ASSERT_EQ(view.controller.As(&c4), S_OK);
    c4->add_AcceleratorKeyPressed(
        Callback<ICoreWebView2AcceleratorKeyPressedEventHandler>(
            [&](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
                Seen s;
                args->get_KeyEventKind(&s.kind);
                args->get_VirtualKey(&s.key);
                s.ctrl = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
                seen.push_back(s);
                if (s.key == VK_ESCAPE && handle_escape)
                    args->put_Handled(TRUE);
                return S_OK;
            })
            .Get(),
        &token);

    ASSERT_TRUE(platform::webview2::PressKey(view.controller.Get(), VK_ESCAPE));
    ASSERT_TRUE(PumpUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen[0].kind, COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN);
    EXPECT_EQ(seen[0].key, static_cast<UINT>(VK_ESCAPE));
    EXPECT_EQ(seen[1].kind, COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP);
    // A plain letter is no accelerator; with Ctrl it is, and Ctrl is down while it is handled.
    seen.clear();
    ASSERT_TRUE(platform::webview2::PressKey(view.controller.Get(), 'W'));
    ASSERT_TRUE(platform::webview2::PressKey(view.controller.Get(), 'W', true));
    ASSERT_TRUE(PumpUntil([&] { return seen.size() >= 4; }));
    EXPECT_EQ(seen[0].key, static_cast<UINT>(VK_CONTROL));
    EXPECT_EQ(seen[1].key, static_cast<UINT>('W'));
    EXPECT_TRUE(seen[1].ctrl);
    EXPECT_EQ(seen[1].kind, COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN);
    EXPECT_FALSE(GetKeyState(VK_CONTROL) & 0x8000);
    handle_escape = false;
    ASSERT_TRUE(platform::webview2::PressKey(view.controller.Get(), VK_ESCAPE));
    // The handled Escape never reached the page; the rest did.
    EXPECT_TRUE(RunUntil(view, "window.keys.join(',')", "\"w,Control,w+ctrl,Escape\""));

    // The user-interface script's key goes to the view shown on the window.
    seen.clear();
    platform::ui::SetScript("do webkey WebView2TestHost Escape\n");
    SetTimer(window_, 1, 50, nullptr);
    DWORD until = GetTickCount() + 20000;
    MSG msg;
    while (seen.size() < 2 && GetTickCount() < until && GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    KillTimer(window_, 1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].key, static_cast<UINT>(VK_ESCAPE));
    ASSERT_EQ(view.controller->put_IsVisible(FALSE), S_OK);
    platform::ui::SetScript("do webkey WebView2TestHost Escape\n");
    SetTimer(window_, 1, 50, nullptr);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != WM_TIMER)
        DispatchMessageW(&msg);
    KillTimer(window_, 1);
    Pump(100);
    EXPECT_EQ(seen.size(), 2u);  // no view shown there
    auto records = platform::ui::Records();
    EXPECT_NE(records.back().find("\"done\":false"), std::string::npos) << records.back();
}

class MemoryStream : public IStream {
  public:
    std::string bytes;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IStream) ||
            riid == __uuidof(ISequentialStream)) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
    HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* written) override {
        bytes.append(static_cast<const char*>(pv), cb);
        if (written)
            *written = cb;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                     ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

  private:
    ULONG refs_ = 1;
};

// The colour of a pixel of a PNG file, as 0xRRGGBB.
uint32_t PixelAt(const std::string& path, int x, int y) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    cairo_surface_flush(s);
    auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    uint32_t pixel = reinterpret_cast<uint32_t*>(row)[x] & 0xFFFFFF;
    cairo_surface_destroy(s);
    return pixel;
}

TEST_F(WebView2Test, BoundsVisibilityAndPictures) {
    server_.Set("/red.html",
                "<style>body{margin:0;background:#ff0000}</style>"
                "<script>window.ticks = 0; setInterval(() => window.ticks++, 10);"
                "</script>");
    server_.Set("/empty.html", "<p></p>");
    View& view = CreateView();
    ASSERT_EQ(view.controller->put_Bounds(RECT{100, 50, 420, 250}), S_OK);
    RECT bounds;
    view.controller->get_Bounds(&bounds);
    EXPECT_EQ(bounds.right, 420);
    ASSERT_TRUE(Open(view, server_.Url("/red.html")));
    EXPECT_EQ(Run(view, "[innerWidth, innerHeight]"), "[320,200]");

    std::string png = (dir_ / "window.png").string();
    ASSERT_TRUE(platform::ui::SaveWindowPng(window_, png));
    EXPECT_EQ(PixelAt(png, 200, 100), 0xFF0000u);  // the page, at its bounds
    EXPECT_NE(PixelAt(png, 20, 20), 0xFF0000u);    // the window's own drawing around it
    EXPECT_NE(PixelAt(png, 430, 100), 0xFF0000u);

    MemoryStream stream;
    HRESULT captured = E_PENDING;
    ASSERT_EQ(view.web->CapturePreview(
                  COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT_PNG, &stream,
                  Callback<ICoreWebView2CapturePreviewCompletedHandler>([&](HRESULT code) {
                      captured = code;
                      return S_OK;
                  }).Get()),
              S_OK);
    ASSERT_TRUE(PumpUntil([&] { return captured != E_PENDING; }));
    EXPECT_EQ(captured, S_OK);
    EXPECT_EQ(stream.bytes.substr(1, 3), "PNG");

    // Hidden: out of the picture, still running.
    ASSERT_EQ(view.controller->put_IsVisible(FALSE), S_OK);
    ASSERT_TRUE(platform::ui::SaveWindowPng(window_, png));
    EXPECT_NE(PixelAt(png, 200, 100), 0xFF0000u);
    std::string before = Run(view, "window.ticks");
    Pump(300);
    EXPECT_NE(Run(view, "window.ticks"), before);

    // The default background shows where the page draws none.
    ComPtr<ICoreWebView2Controller2> c2;
    ASSERT_EQ(view.controller.As(&c2), S_OK);
    EXPECT_EQ(c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{128, 0, 0, 0}), E_INVALIDARG);
    ASSERT_EQ(c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 0, 0, 255}), S_OK);
    ASSERT_EQ(view.controller->put_IsVisible(TRUE), S_OK);
    ASSERT_TRUE(Open(view, server_.Url("/empty.html")));
    ASSERT_TRUE(platform::ui::SaveWindowPng(window_, png));
    EXPECT_EQ(PixelAt(png, 200, 200), 0x0000FFu);
}

// ---------------------------------------------------------------- failures

TEST_F(WebView2Test, ClosedViewsWrongThreadsAndADeadBrowserFail) {
    server_.Set("/x.html", "<p>x</p>");
    View& a = CreateView();
    View& b = CreateView();
    ASSERT_TRUE(Open(a, server_.Url("/x.html")));

    HRESULT other = S_OK;
    std::thread([&] { other = a.web->Navigate(L"about:blank"); }).join();
    EXPECT_EQ(other, RPC_E_WRONG_THREAD);

    ASSERT_EQ(b.controller->Close(), S_OK);
    LPWSTR source = nullptr;
    EXPECT_EQ(b.web->get_Source(&source), kInvalidState);
    EXPECT_EQ(b.web->ExecuteScript(L"1", nullptr), kInvalidState);
    EXPECT_EQ(b.controller->put_Bounds(RECT{0, 0, 10, 10}), kInvalidState);
    EXPECT_FALSE(platform::webview2::PressKey(b.controller.Get(), VK_ESCAPE));

    // The browser dies: what waits fails, later calls fail at once.
    UINT32 pid = 0;
    a.web->get_BrowserProcessId(&pid);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    std::string result = "<none>";
    DWORD until = GetTickCount() + 20000;
    while (GetTickCount() < until && (result = Run(a, "1")) == "1")
        Pump(20);
    EXPECT_TRUE(result == "<failed>" || result == "<error>") << result;
    EXPECT_EQ(a.web->Navigate(L"about:blank"), kInvalidState);
    HRESULT created = E_PENDING;
    EXPECT_EQ(environment_->CreateCoreWebView2Controller(
                  window_, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                               [&](HRESULT code, ICoreWebView2Controller*) {
                                   created = code;
                                   return S_OK;
                               })
                               .Get()),
              kInvalidState);
}

}  // namespace
