// The Output window and its strip without a web view: the aspect ratio of an Output URL, the
// windows a new-window request opens and reuses, their fit into the work area, and the stop
// handshake's confirmation and failure with the real timer.
#include <gtest/gtest.h>

#include <windows.h>

#include <platform/faults.h>
#include <platform/ui_test.h>

#include <string>

#include "desktop_fixtures.h"
#include "output_window.h"
#include "ui_state.h"

namespace {

using desktop_test::OfKind;
using desktop_test::ParseRecords;
using desktop_test::Pump;
using desktop_test::WindowRect;
using desktop_test::WindowText;

TEST(AspectRatioFromUrl, Table) {
    const std::wstring base = L"https://app.example/output.html?";
    struct Case {
        std::wstring url;
        int width, height;
    } cases[] = {
        {base + L"aspect_ratio=9%3A16", 9, 16},
        {base + L"aspect_ratio=9%3a16", 9, 16},
        {base + L"aspect_ratio=9:16", 9, 16},
        {base + L"aspect_ratio=21:9", 16, 9},
        {base + L"mode=live", 16, 9},
        {L"https://a.b/", 16, 9},
        // The value ends at "&" or "#"; a longer name that ends in the parameter's also counts.
        {base + L"aspect_ratio=4%3A3&x=1", 4, 3},
        {base + L"aspect_ratio=1:1#top", 1, 1},
        {base + L"my_aspect_ratio=3%3A4", 3, 4},
        {base + L"x=1&aspect_ratio=3:4", 3, 4},
        // Only the first "%3" is looked at, and only "A" or "a" after it is a colon.
        {base + L"aspect_ratio=9%3B16", 16, 9},
        {base + L"aspect_ratio=9%3A16%3A", 16, 9},
        {base + L"aspect_ratio=%3", 16, 9},
        {base + L"aspect_ratio=", 16, 9},
        {base + L"aspect_ratio=16:9x", 16, 9},
        {base + L"ASPECT_RATIO=9:16", 16, 9},
    };
    for (const auto& c : cases) {
        AspectRatio r = AspectRatioFromUrl(c.url);
        EXPECT_EQ(r.width, c.width) << WideToUtf8(c.url);
        EXPECT_EQ(r.height, c.height) << WideToUtf8(c.url);
    }
}

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

class OutputWindow : public desktop_test::DesktopWindows {
  protected:
    void SetUp() override {
        DesktopWindows::SetUp();
        platform::ui::SetScreen(1920, 1080, RECT{0, 0, 1920, 1040});
        CreateMain();
    }
    void TearDown() override {
        DesktopWindows::TearDown();
        platform::ui::SetScreen(1920, 1080, RECT{0, 0, 1920, 1032});
    }
};

TEST_F(OutputWindow, NewWindowRequestOpensTheWindowsHidden) {
    platform::ui::ClearRecords();
    OpenOutputWindow(L"https://app.example/output.html?aspect_ratio=9%3A16", nullptr);
    UiState& ui = Ui();
    ASSERT_TRUE(ui.outputWindow && ui.controlsWindow && ui.stopButton);
    EXPECT_FALSE(ui.creatingOutputWindows);
    auto windows = OfKind(ParseRecords(platform::ui::Records()), "CreateWindowExW");
    ASSERT_EQ(windows.size(), 3u);
    struct Expected {
        const char *cls, *title;
        DWORD style;
        const char *width, *height, *owner, *parent, *id;
    } expected[] = {
        {"MeruvOutputWindow", "Meruv Output", WS_POPUP, "1280", "720", "MeruvDesktopWindow", "null",
         "0"},
        {"MeruvOutputWindow", "Meruv Output Controls", WS_POPUP, "1280", "96", "MeruvOutputWindow",
         "null", "0"},
        // Recorded as it exists at creation: visible only once the creation is done.
        {"BUTTON", "Stop AI session", WS_CHILD | WS_TABSTOP | BS_OWNERDRAW, "220", "44", "null",
         "MeruvOutputWindow", "102"},
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(windows[i].at("class"), expected[i].cls) << i;
        EXPECT_EQ(windows[i].at("title"), expected[i].title) << i;
        EXPECT_EQ(windows[i].at("style"), std::to_string(expected[i].style)) << i;
        EXPECT_EQ(windows[i].at("exstyle"), "0") << i;
        EXPECT_EQ(windows[i].at("width"), expected[i].width) << i;
        EXPECT_EQ(windows[i].at("height"), expected[i].height) << i;
        EXPECT_EQ(windows[i].at("owner"), expected[i].owner) << i;
        EXPECT_EQ(windows[i].at("parent"), expected[i].parent) << i;
        EXPECT_EQ(windows[i].at("id"), expected[i].id) << i;
    }
    EXPECT_EQ(GetWindowLongPtrW(ui.stopButton, GWL_STYLE),
              static_cast<LONG_PTR>(WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW));
    // Hidden until the Output page has loaded; fitted as 9:16 with the button centred.
    EXPECT_FALSE(IsWindowVisible(ui.outputWindow));
    EXPECT_FALSE(IsWindowVisible(ui.controlsWindow));
    RECT output = WindowRect(ui.outputWindow), strip = WindowRect(ui.controlsWindow);
    EXPECT_EQ(output.left, 757);
    EXPECT_EQ(output.top, 112);
    EXPECT_EQ(output.right - output.left, 405);
    EXPECT_EQ(output.bottom - output.top, 720);
    EXPECT_EQ(strip.left, 757);
    EXPECT_EQ(strip.top, 832);
    EXPECT_EQ(strip.right - strip.left, 405);
    EXPECT_EQ(strip.bottom - strip.top, 96);
    RECT button = WindowRect(ui.stopButton);
    EXPECT_EQ(button.left - strip.left, (405 - 220) / 2);
    EXPECT_EQ(button.top - strip.top, 26);
    EXPECT_EQ(reinterpret_cast<HGDIOBJ>(SendMessageW(ui.stopButton, WM_GETFONT, 0, 0)),
              GetStockObject(DEFAULT_GUI_FONT));
}

TEST_F(OutputWindow, FailedCreationLeavesNoOutputWindow) {
    // The Output window, its strip or the button cannot be created: nothing stays, and the next
    // request tries again.
    for (int nth : {1, 2, 3}) {
        platform::InjectFault("CreateWindowExW", nth, ERROR_NOT_ENOUGH_MEMORY);
        OpenOutputWindow(L"https://app.example/output.html", nullptr);
        UiState& ui = Ui();
        EXPECT_EQ(ui.outputWindow, nullptr) << nth;
        EXPECT_EQ(ui.controlsWindow, nullptr) << nth;
        EXPECT_EQ(ui.stopButton, nullptr) << nth;
        EXPECT_FALSE(ui.creatingOutputWindows) << nth;
        HWND left = FindWindowW(L"MeruvOutputWindow", nullptr);
        EXPECT_EQ(left, nullptr) << nth;
    }
    OpenOutputWindow(L"https://app.example/output.html", nullptr);
    EXPECT_TRUE(Ui().outputWindow && Ui().controlsWindow && Ui().stopButton);
}

TEST_F(OutputWindow, FitTable) {
    OpenOutputWindow(L"https://app.example/output.html", nullptr);
    UiState& ui = Ui();
    struct Case {
        const char* name;
        RECT work;
        AspectRatio aspect;
        RECT output;  // left, top, width, height
        int strip;    // strip height
    } cases[] = {
        {"16:9", {0, 0, 1920, 1040}, {16, 9}, {320, 112, 1280, 720}, 96},
        {"4:3", {0, 0, 1920, 1040}, {4, 3}, {480, 112, 960, 720}, 96},
        {"9:16", {0, 0, 1920, 1040}, {9, 16}, {757, 112, 405, 720}, 96},
        {"1:1", {0, 0, 1920, 1040}, {1, 1}, {600, 112, 720, 720}, 96},
        {"3:4", {0, 0, 1920, 1040}, {3, 4}, {690, 112, 540, 720}, 96},
        {"a camera size", {0, 0, 1920, 1040}, {1920, 1080}, {320, 112, 1280, 720}, 96},
        {"offset work area", {100, 50, 2020, 1090}, {16, 9}, {420, 162, 1280, 720}, 96},
        {"narrow: width-bound", {0, 0, 800, 1040}, {16, 9}, {0, 247, 800, 450}, 96},
        {"low: height shrinks", {0, 0, 1920, 600}, {16, 9}, {512, 0, 896, 504}, 96},
        {"low and wide", {0, 0, 1000, 300}, {21, 9}, {262, 0, 476, 204}, 96},
    };
    for (const auto& c : cases) {
        platform::ui::SetScreen(c.work.right, c.work.bottom, c.work);
        FitOutputWindows(c.aspect);
        RECT output = WindowRect(ui.outputWindow), strip = WindowRect(ui.controlsWindow);
        EXPECT_EQ(output.left, c.output.left) << c.name;
        EXPECT_EQ(output.top, c.output.top) << c.name;
        EXPECT_EQ(output.right - output.left, c.output.right) << c.name;
        EXPECT_EQ(output.bottom - output.top, c.output.bottom) << c.name;
        EXPECT_EQ(strip.left, output.left) << c.name;
        EXPECT_EQ(strip.top, output.bottom) << c.name;
        EXPECT_EQ(strip.right - strip.left, c.output.right) << c.name;
        EXPECT_EQ(strip.bottom - strip.top, c.strip) << c.name;
    }

    // Nothing moves: no room for the Output window in a work area 90 pixels high, a part of 0.
    RECT before = WindowRect(ui.outputWindow), strip_before = WindowRect(ui.controlsWindow);
    struct Still {
        const char* name;
        RECT work;
        AspectRatio aspect;
    } still[] = {
        {"90 pixels high", {0, 0, 1920, 90}, {16, 9}},
        {"zero width part", {0, 0, 1920, 1040}, {0, 9}},
        {"negative height part", {0, 0, 1920, 1040}, {16, -9}},
        {"empty work area", {0, 0, 0, 0}, {16, 9}},
    };
    for (const auto& c : still) {
        platform::ui::SetScreen(1920, 1080, c.work);
        FitOutputWindows(c.aspect);
        RECT output = WindowRect(ui.outputWindow), strip = WindowRect(ui.controlsWindow);
        EXPECT_TRUE(SameRect(output, before)) << c.name;
        EXPECT_TRUE(SameRect(strip, strip_before)) << c.name;
    }
}

TEST_F(OutputWindow, ReuseAfterAConfirmedStop) {
    desktop_test::OpenShownOutput();
    UiState& ui = Ui();
    HWND output = ui.outputWindow;
    RequestStop();
    OnStopConfirmed();
    ASSERT_TRUE(ui.stopInProgress && ui.escapeScriptSent);

    // A new request before the timer fired: the same windows, the stop forgotten, refitted and
    // hidden until the page has loaded.
    OpenOutputWindow(L"https://app.example/output.html?aspect_ratio=1%3A1", nullptr);
    EXPECT_EQ(ui.outputWindow, output);
    EXPECT_FALSE(ui.stopInProgress);
    EXPECT_FALSE(ui.escapeScriptSent);
    EXPECT_TRUE(IsWindowEnabled(ui.stopButton));
    EXPECT_FALSE(KillTimer(ui.outputWindow, kStopTimerId));
    EXPECT_FALSE(IsWindowVisible(ui.outputWindow));
    EXPECT_FALSE(IsWindowVisible(ui.controlsWindow));
    RECT rc = WindowRect(ui.outputWindow);
    EXPECT_EQ(rc.right - rc.left, 720);
    EXPECT_EQ(rc.bottom - rc.top, 720);
    // Without a web view yet, the button's text waits for it.
    EXPECT_EQ(WindowText(ui.stopButton), L"Stopping...");
    EXPECT_EQ(OfKind(ParseRecords(platform::ui::Records()), "CreateWindowExW").size(), 4u);
}

TEST_F(OutputWindow, ConfirmedStopHidesAfterTheTimer) {
    desktop_test::OpenShownOutput();
    UiState& ui = Ui();
    RequestStop();
    OnStopConfirmed();
    EXPECT_TRUE(IsWindowVisible(ui.outputWindow));
    Pump(400);
    EXPECT_FALSE(ui.stopInProgress);
    EXPECT_FALSE(IsWindowVisible(ui.outputWindow));
    EXPECT_FALSE(IsWindowVisible(ui.controlsWindow));
    // The button keeps its stopping state until the windows are reused.
    EXPECT_EQ(WindowText(ui.stopButton), L"Stopping...");
    EXPECT_FALSE(IsWindowEnabled(ui.stopButton));
}

TEST_F(OutputWindow, TimerThatCannotStartFailsTheStop) {
    desktop_test::OpenShownOutput();
    UiState& ui = Ui();
    RequestStop();
    desktop_test::DebugLines debug;
    platform::InjectFault("SetTimer", 1, ERROR_NOT_ENOUGH_MEMORY);
    OnStopConfirmed();
    EXPECT_FALSE(ui.stopInProgress);
    EXPECT_FALSE(ui.escapeScriptSent);
    EXPECT_EQ(WindowText(ui.stopButton), L"Stop AI session");
    EXPECT_TRUE(IsWindowEnabled(ui.stopButton));
    EXPECT_TRUE(IsWindowVisible(ui.outputWindow));
    EXPECT_EQ(debug.Lines(),
              std::vector<std::string>{"Meruv: AI session shutdown was not "
                                       "confirmed; keeping Output open for retry.\n"});
}

TEST_F(OutputWindow, FailureAfterConfirmationKeepsTheNextStopOpen) {
    // A confirmation, then a failure within the timer's 100 ms, then a new stop request: the
    // windows stay until the page confirms the new attempt.
    desktop_test::OpenShownOutput();
    UiState& ui = Ui();
    RequestStop();
    OnStopConfirmed();
    OnStopFailed();
    RequestStop();
    ASSERT_TRUE(ui.stopInProgress);
    Pump(400);
    EXPECT_TRUE(ui.stopInProgress);
    EXPECT_TRUE(IsWindowVisible(ui.outputWindow));
    EXPECT_TRUE(IsWindowVisible(ui.controlsWindow));
    // The failure alone, before any new request, also leaves no timer behind.
    OnStopFailed();
    EXPECT_FALSE(KillTimer(ui.outputWindow, kStopTimerId));
}

}  // namespace
