// The desktop host's one window procedure under the stand-in: the main window's creation and
// destruction, and the rows of the Output window and its controls strip, as the Output-window
// code opens them. Input comes as a user gives it: key presses and clicks posted to the window.
#include <gtest/gtest.h>

#include <windows.h>

#include <platform/ui_test.h>

#include <cstdio>
#include <string>

#include "desktop_fixtures.h"
#include "desktop_main.h"
#include "output_window.h"
#include "test_support.h"
#include "ui_state.h"

namespace {

using desktop_test::OfKind;
using desktop_test::ParseRecords;
using desktop_test::Pump;
using desktop_test::WindowText;

class WindowProcedure : public desktop_test::DesktopWindows {
  protected:
    // The Output window and its strip as a new-window request opens them (without a web view),
    // shown as the Output page's completed navigation shows them.
    void CreateOutput() {
        desktop_test::OpenShownOutput();
        UiState& ui = Ui();
        ASSERT_TRUE(ui.outputWindow && ui.controlsWindow && ui.stopButton);
    }
};

TEST_F(WindowProcedure, CreationWithoutAWebViewRuntimeShowsTheBox) {
    HWND main = CreateMain();
    ASSERT_TRUE(main);
    auto boxes = OfKind(ParseRecords(platform::ui::Records()), "MessageBoxW");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].at("text"),
              "Meruv could not start its embedded web view. Install the Microsoft WebView2 "
              "Runtime, then try again.");
    EXPECT_EQ(boxes[0].at("caption"), "Meruv Desktop");
    EXPECT_EQ(boxes[0].at("icon"), "error");
    EXPECT_EQ(boxes[0].at("owner"), "MeruvDesktopWindow");
    // The window exists either way; the Output windows' creation starts no web view.
    EXPECT_TRUE(IsWindowVisible(main));
    CreateOutput();
    EXPECT_EQ(OfKind(ParseRecords(platform::ui::Records()), "MessageBoxW").size(), 1u);
}

TEST_F(WindowProcedure, ClosingTheMainWindowDestroysTheOutputWindowsAndQuits) {
    HWND main = CreateMain();
    CreateOutput();
    HWND output = Ui().outputWindow, controls = Ui().controlsWindow;
    Ui().stopInProgress = true;
    PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
    MSG msg;
    int got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0)
        DispatchMessageW(&msg);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(msg.wParam, 0u);
    EXPECT_FALSE(IsWindow(main));
    EXPECT_FALSE(IsWindow(output));
    EXPECT_FALSE(IsWindow(controls));
    // Each window's own destruction row ran.
    EXPECT_EQ(Ui().outputWindow, nullptr);
    EXPECT_EQ(Ui().controlsWindow, nullptr);
    EXPECT_EQ(Ui().stopButton, nullptr);
    EXPECT_FALSE(Ui().stopInProgress);
    Ui().mainWindow = nullptr;
}

TEST_F(WindowProcedure, StopRequests) {
    CreateMain();
    struct Case {
        const char* name;
        std::function<void()> act;
        bool stops;
    } cases[] = {
        {"Esc in the Output window", [] { platform::ui::PressKey(Ui().outputWindow, VK_ESCAPE); },
         true},
        {"Esc in the strip", [] { platform::ui::PressKey(Ui().controlsWindow, VK_ESCAPE); }, true},
        {"Ctrl+W in the Output window",
         [] { platform::ui::PressKey(Ui().outputWindow, 'W', true); }, true},
        {"Ctrl+W in the strip", [] { platform::ui::PressKey(Ui().controlsWindow, 'W', true); },
         true},
        {"W alone", [] { platform::ui::PressKey(Ui().outputWindow, 'W'); }, false},
        {"another key", [] { platform::ui::PressKey(Ui().outputWindow, VK_SPACE); }, false},
        {"the stop button", [] { platform::ui::Click(Ui().stopButton); }, true},
        {"closing the Output window",
         [] { PostMessageW(Ui().outputWindow, WM_SYSCOMMAND, SC_CLOSE, 0); }, true},
        {"closing the strip", [] { PostMessageW(Ui().controlsWindow, WM_SYSCOMMAND, SC_CLOSE, 0); },
         true},
        {"Alt+F4 in the Output window",
         [] { platform::ui::PressKey(Ui().outputWindow, VK_F4, false, true); }, true},
    };
    for (const auto& c : cases) {
        CreateOutput();
        c.act();
        Pump();
        UiState& ui = Ui();
        EXPECT_EQ(ui.stopInProgress, c.stops) << c.name;
        EXPECT_EQ(WindowText(ui.stopButton), c.stops ? L"Stopping..." : L"Stop AI session")
            << c.name;
        EXPECT_EQ(IsWindowEnabled(ui.stopButton) != FALSE, !c.stops) << c.name;
        // The windows stay.
        EXPECT_TRUE(IsWindowVisible(ui.outputWindow)) << c.name;
        EXPECT_TRUE(IsWindowVisible(ui.controlsWindow)) << c.name;
        // A second request while one runs changes nothing; the disabled button takes no click.
        EXPECT_FALSE(c.stops && platform::ui::Click(ui.stopButton)) << c.name;
        DestroyWindow(ui.outputWindow);
        EXPECT_EQ(ui.outputWindow, nullptr);
    }
}

TEST_F(WindowProcedure, StopTimerHidesTheOutputWindows) {
    CreateMain();
    CreateOutput();
    UiState& ui = Ui();
    // The timer does nothing without a stop in progress.
    ASSERT_EQ(SetTimer(ui.outputWindow, 1, 10, nullptr), 1u);
    Pump(100);
    EXPECT_TRUE(IsWindowVisible(ui.outputWindow));
    KillTimer(ui.outputWindow, 1);
    ui.stopInProgress = true;
    ui.escapeScriptSent = true;
    ASSERT_EQ(SetTimer(ui.outputWindow, 1, 100, nullptr), 1u);
    Pump(400);
    EXPECT_FALSE(ui.stopInProgress);
    EXPECT_FALSE(ui.escapeScriptSent);
    EXPECT_TRUE(IsWindow(ui.outputWindow));
    EXPECT_FALSE(IsWindowVisible(ui.outputWindow));
    EXPECT_FALSE(IsWindowVisible(ui.controlsWindow));
    // The timer was killed.
    EXPECT_FALSE(KillTimer(ui.outputWindow, 1));
}

COLORREF PixelOf(HWND window, int x, int y) {
    HDC dc = GetDC(window);
    COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(window, dc);
    return c;
}

TEST_F(WindowProcedure, StripDrawing) {
    CreateMain();
    CreateOutput();
    UiState& ui = Ui();
    MoveWindow(ui.controlsWindow, 0, 0, 1280, 96, TRUE);
    RECT button;
    GetWindowRect(ui.stopButton, &button);
    EXPECT_EQ(button.right - button.left, 220);
    EXPECT_EQ(button.bottom - button.top, 44);
    EXPECT_EQ(button.left, 530);
    EXPECT_EQ(button.top, 26);

    // A person can look at the strip: DESKTOP_TEST_PNG_DIR keeps the pictures.
    const char* keep = std::getenv("DESKTOP_TEST_PNG_DIR");
    test::TempDir dir;
    std::string folder = keep ? keep : dir.str();
    ASSERT_TRUE(platform::ui::SaveWindowPng(ui.controlsWindow, folder + "/strip.png"));
    // Background (24, 26, 32); the button's face (153, 40, 49) inside its rounded corners.
    EXPECT_EQ(PixelOf(ui.controlsWindow, 5, 5), RGB(24, 26, 32));
    EXPECT_EQ(PixelOf(ui.stopButton, 30, 4), RGB(153, 40, 49));
    EXPECT_EQ(PixelOf(ui.stopButton, 200, 40), RGB(153, 40, 49));
    EXPECT_EQ(PixelOf(ui.stopButton, 0, 0), RGB(24, 26, 32));
    EXPECT_EQ(PixelOf(ui.stopButton, 1, 1), RGB(24, 26, 32));

    EnableWindow(ui.stopButton, FALSE);
    ASSERT_TRUE(platform::ui::SaveWindowPng(ui.controlsWindow, folder + "/strip-disabled.png"));
    EXPECT_EQ(PixelOf(ui.stopButton, 30, 4), RGB(61, 63, 69));

    // Pressed (a click held down) and hot (the mouse over it).
    EnableWindow(ui.stopButton, TRUE);
    SendMessageW(ui.stopButton, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10));
    UpdateWindow(ui.stopButton);
    EXPECT_EQ(PixelOf(ui.stopButton, 30, 4), RGB(112, 33, 40));
    ReleaseCapture();
    SendMessageW(ui.stopButton, WM_MOUSELEAVE, 0, 0);
}

TEST_F(WindowProcedure, OutputBackground) {
    CreateMain();
    CreateOutput();
    RECT rc;
    GetClientRect(Ui().outputWindow, &rc);
    EXPECT_EQ(rc.right, 1280);
    EXPECT_EQ(rc.bottom, 720);
    test::TempDir dir;
    ASSERT_TRUE(platform::ui::SaveWindowPng(Ui().outputWindow, (dir / "output.png").string()));
    EXPECT_EQ(PixelOf(Ui().outputWindow, 640, 360), RGB(24, 26, 32));
    EXPECT_TRUE(std::filesystem::file_size(dir / "output.png") > 0);
}

}  // namespace
