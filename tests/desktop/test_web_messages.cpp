// The pages' web messages once their origin is checked: the size message's parser, the Output
// page's stop replies, the Output window's fit to each size, and the camera start at the first
// size with its Windows-build gate and message boxes (the real camera session, in process).
#include <gtest/gtest.h>

#include <windows.h>

#include <platform/os_test.h>
#include <platform/ui_test.h>

#include <string>
#include <vector>

#include "camera_session.h"
#include "desktop_fixtures.h"
#include "net_namespace.h"
#include "output_window.h"
#include "ui_state.h"
#include "web_messages.h"

namespace {

using desktop_test::OfKind;
using desktop_test::OpenShownOutput;
using desktop_test::ParseRecords;
using desktop_test::Pump;
using desktop_test::UiRecord;

TEST(ParseResolutionMessage, Table) {
    struct Case {
        const wchar_t* text;
        bool ok;
        uint32_t width, height;
    } cases[] = {
        {L"meruv-resolution:1920,1080", true, 1920, 1080},
        {L"meruv-resolution:0640,0480", true, 640, 480},
        {L"meruv-resolution:240,3840", true, 240, 3840},
        {L"meruv-resolution:3840,240", true, 3840, 240},
        {L"meruv-resolution:3842,240", false, 0, 0},
        {L"meruv-resolution:238,240", false, 0, 0},
        {L"meruv-resolution:241,240", false, 0, 0},
        {L"meruv-resolution:240,241", false, 0, 0},
        {L"meruv-resolution:1920,1080,1", false, 0, 0},
        {L"meruv-resolution:1920, 1080", false, 0, 0},
        {L"meruv-resolution: 1920,1080", false, 0, 0},
        {L"meruv-resolution:1920,1080 ", false, 0, 0},
        {L"meruv-resolution:+640,480", false, 0, 0},
        {L"meruv-resolution:640,-480", false, 0, 0},
        {L"meruv-resolution:640.0,480", false, 0, 0},
        {L"meruv-resolution:640,", false, 0, 0},
        {L"meruv-resolution:,480", false, 0, 0},
        {L"meruv-resolution:640480", false, 0, 0},
        {L"meruv-resolution:", false, 0, 0},
        {L"meruv-resolution", false, 0, 0},
        {L"MERUV-RESOLUTION:640,480", false, 0, 0},
        {L"Meruv-resolution:640,480", false, 0, 0},
        {L"xmeruv-resolution:640,480", false, 0, 0},
        {L"meruv-resolution:99999999999999999999640,480", false, 0, 0},
        {L"meruv-resolution:0000000000000000000640,480", true, 640, 480},
        {L"meruv-resolution:\xFF16\xFF14\xFF10,480", false, 0, 0},  // full-width digits
    };
    for (const auto& c : cases) {
        uint32_t width = 7, height = 7;
        EXPECT_EQ(ParseResolutionMessage(c.text, &width, &height), c.ok) << WideToUtf8(c.text);
        EXPECT_EQ(width, c.ok ? c.width : 7u) << WideToUtf8(c.text);
        EXPECT_EQ(height, c.ok ? c.height : 7u) << WideToUtf8(c.text);
    }
    uint32_t width = 0, height = 0;
    EXPECT_FALSE(ParseResolutionMessage(nullptr, &width, &height));
}

class WebMessages : public desktop_test::DesktopWindows {
  protected:
    void SetUp() override {
        DesktopWindows::SetUp();
        platform::ui::SetScreen(1920, 1080, RECT{0, 0, 1920, 1040});
        CreateMain();
        platform::ui::ClearRecords();
    }
    void TearDown() override {
        StopCameraSession();
        DesktopWindows::TearDown();
        platform::ui::SetScreen(1920, 1080, RECT{0, 0, 1920, 1032});
        platform::SetWindowsBuild(0);
    }

    static std::vector<UiRecord> Boxes() {
        return OfKind(ParseRecords(platform::ui::Records()), "MessageBoxW");
    }
};

TEST_F(WebMessages, StopRepliesCountOnlyFromTheOutputView) {
    OpenShownOutput();
    UiState& ui = Ui();
    RequestStop();
    // The main page's copy goes to the camera session, which ignores it.
    HandleAppWebMessage(false, L"meruv-output-stop-complete");
    Pump(300);
    EXPECT_TRUE(ui.stopInProgress);
    EXPECT_TRUE(IsWindowVisible(ui.outputWindow));
    HandleAppWebMessage(false, L"meruv-output-stop-failed");
    EXPECT_TRUE(ui.stopInProgress);

    // The Output page's failure returns to the shown state, its confirmation hides the windows.
    desktop_test::DebugLines debug;
    HandleAppWebMessage(true, L"meruv-output-stop-failed");
    EXPECT_FALSE(ui.stopInProgress);
    EXPECT_EQ(debug.Count("Meruv: AI session shutdown was not confirmed; keeping Output open for "
                          "retry.\n"),
              1u);
    RequestStop();
    HandleAppWebMessage(true, L"meruv-output-stop-complete");
    EXPECT_TRUE(ui.stopInProgress);
    EXPECT_TRUE(ui.escapeScriptSent);
    Pump(400);
    EXPECT_FALSE(ui.stopInProgress);
    EXPECT_FALSE(IsWindowVisible(ui.outputWindow));
    EXPECT_FALSE(IsWindowVisible(ui.controlsWindow));

    // Without an Output window a confirmation does nothing.
    DestroyWindow(ui.outputWindow);
    HandleAppWebMessage(true, L"meruv-output-stop-complete");
    EXPECT_FALSE(ui.stopInProgress);
}

TEST_F(WebMessages, OldWindowsShowsTheUnavailableBoxOnce) {
    platform::SetWindowsBuild(19045);
    OpenShownOutput();
    UiState& ui = Ui();
    HandleAppWebMessage(false, L"meruv-resolution:1080,1920");
    EXPECT_TRUE(ui.cameraStartAttempted);
    auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].at("text"),
              "Meruv Camera requires Windows 11 build 22000 or newer and is unavailable on this "
              "PC. Meruv Desktop will continue; if its Output window is available, you can capture "
              "it with OBS and use OBS Virtual Camera.");
    EXPECT_EQ(boxes[0].at("caption"), "Meruv Camera Unavailable");
    EXPECT_EQ(boxes[0].at("icon"), "information");
    EXPECT_EQ(boxes[0].at("owner"), "MeruvDesktopWindow");
    // The size fits the Output window, every time; the session records it and starts nothing.
    RECT rc;
    GetWindowRect(ui.outputWindow, &rc);
    EXPECT_EQ(rc.right - rc.left, 405);
    HandleAppWebMessage(true, L"meruv-resolution:1440,1080");
    GetWindowRect(ui.outputWindow, &rc);
    EXPECT_EQ(rc.right - rc.left, 960);
    EXPECT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(TheCameraSession().width, 1440u);
    EXPECT_EQ(TheCameraSession().active.load(), 0);
    // An invalid size neither fits nor starts anything.
    HandleAppWebMessage(false, L"meruv-resolution:1920,1080,1");
    GetWindowRect(ui.outputWindow, &rc);
    EXPECT_EQ(rc.right - rc.left, 960);
}

TEST_F(WebMessages, BusyGateShowsItsOwnBox) {
    // Another desktop window holds the shared camera session.
    wil::unique_handle other(CreateSemaphoreW(nullptr, 1, 1, L"Local\\MeruvDesktop.PaskSession"));
    ASSERT_TRUE(other);
    ASSERT_EQ(WaitForSingleObject(other.get(), 0), WAIT_OBJECT_0);
    HandleAppWebMessage(false, L"meruv-resolution:1920,1080");
    auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].at("text"),
              "Another Meruv or Kalmbrin Desktop window is already using the shared Meruv Camera. "
              "Close the other app before starting the camera in this one.");
    EXPECT_EQ(boxes[0].at("caption"), "Meruv Camera");
    EXPECT_EQ(boxes[0].at("icon"), "warning");
    EXPECT_EQ(boxes[0].at("owner"), "MeruvDesktopWindow");
    // Tried once per run.
    ReleaseSemaphore(other.get(), 1, nullptr);
    HandleAppWebMessage(false, L"meruv-resolution:1920,1080");
    EXPECT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(TheCameraSession().active.load(), 0);
}

TEST_F(WebMessages, FailedStartNamesItsStageAndCode) {
    if (!test::IsolateNetwork())
        GTEST_SKIP() << "the session's fixed port needs a network namespace (root)";
    // Nothing answers on the session's port and the test program has no pask subfolder.
    HandleAppWebMessage(false, L"meruv-resolution:1920,1080");
    auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].at("text"),
              "Meruv Camera failed while starting the bundled Pask camera backend (0x80070002).\n\n"
              "Run the bundled Pask backend's install-user command to register the camera for "
              "this Windows account. No administrator approval is required. Meruv currently "
              "requires API authentication to remain disabled in "
              "%LOCALAPPDATA%\\Meruv\\Pask\\config.json.");
    EXPECT_EQ(boxes[0].at("caption"), "Meruv Camera");
    EXPECT_EQ(boxes[0].at("icon"), "warning");
    // The session was stopped: the gate is free again.
    wil::unique_handle gate(CreateSemaphoreW(nullptr, 1, 1, L"Local\\MeruvDesktop.PaskSession"));
    EXPECT_EQ(WaitForSingleObject(gate.get(), 0), WAIT_OBJECT_0);
}

}  // namespace
