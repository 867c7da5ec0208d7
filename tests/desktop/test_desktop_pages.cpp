// The desktop host's windows in the test process with the stand-in's browser and the test
// website: the start page opens the Output page, whose window takes the page's aspect ratio;
// the bridge follows the page's select; the stop handshake runs with the pages' own functions;
// the web view keeps its data below the desktop data folder. Pictures of the Output window are
// written for a person to look at (DESKTOP_TEST_PNG_DIR keeps them).
#include <gtest/gtest.h>

#include <windows.h>

#include <platform/os_test.h>
#include <platform/ui_test.h>
#include <platform/webview2_test.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop_fixtures.h"
#include "output_window.h"
#include "ui_state.h"
#include "web_views.h"
#include "website_fixture.h"

namespace {

namespace fs = std::filesystem;
using desktop_test::DesktopDataFolder;
using desktop_test::PumpUntil;
using desktop_test::TestWebsite;
using desktop_test::WindowRect;
using desktop_test::WindowText;

class DesktopPages : public desktop_test::DesktopWindows {
  protected:
    void SetUp() override {
        DesktopWindows::SetUp();
        site_ = std::make_unique<TestWebsite>(kTls);
        website_ = std::make_unique<test::ScopedEnv>("MERUV_TEST_WEBSITE", site_->Base());
        platform::ui::SetScreen(1920, 1080, RECT{0, 0, 1920, 1040});
        // No camera in this process: the first size shows the unavailable box instead.
        platform::SetWindowsBuild(19045);
    }
    void TearDown() override {
        DesktopWindows::TearDown();
        platform::ui::SetScreen(1920, 1080, RECT{0, 0, 1920, 1032});
        platform::SetWindowsBuild(0);
        website_.reset();
        site_.reset();
    }

    // The main window with its web view, until the Output window shows the Output page.
    void OpenUntilOutputShows() {
        CreateMain(true);
        ASSERT_TRUE(PumpUntil(
            [] { return Ui().outputWindow && IsWindowVisible(Ui().outputWindow); }, 60000))
            << "reports: " << Joined(site_->Reports());
    }

    static std::string Joined(const std::vector<std::string>& lines) {
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    }

    // Pumps until the site has a report that begins with the prefix.
    bool PumpUntilReport(const std::string& prefix, int timeout_ms = 30000) {
        return PumpUntil([&] { return !site_->ReportsOf(prefix).empty(); }, timeout_ms);
    }

    static constexpr bool kTls = false;
    std::unique_ptr<TestWebsite> site_;
    std::unique_ptr<test::ScopedEnv> website_;
};

TEST_F(DesktopPages, TheStartPageOpensTheOutputPageAtItsAspectRatio) {
    OpenUntilOutputShows();
    UiState& ui = Ui();
    // Both pages see the host's user agent; the app origin is the site's.
    EXPECT_EQ(site_->ReportsOf("main-loaded ").at(0), "main-loaded MeruvDesktop/0.1;windows");
    EXPECT_EQ(ui.appOrigin, Utf8ToWide(site_->Origin()));
    // The page's 9:16 in the Output window, centred over its strip; the Output view fills it.
    RECT output = WindowRect(ui.outputWindow), strip = WindowRect(ui.controlsWindow);
    EXPECT_EQ(output.left, 757);
    EXPECT_EQ(output.top, 112);
    EXPECT_EQ(output.right - output.left, 405);
    EXPECT_EQ(output.bottom - output.top, 720);
    EXPECT_EQ(strip.top, 832);
    EXPECT_EQ(strip.bottom - strip.top, 96);
    EXPECT_TRUE(IsWindowVisible(ui.controlsWindow));
    ASSERT_TRUE(PumpUntilReport("output-loaded "));
    EXPECT_EQ(site_->ReportsOf("output-loaded ").at(0),
              "output-loaded 405x720 MeruvDesktop/0.1;windows");
    ASSERT_TRUE(PumpUntilReport("main-output-ready"));

    // The bridge posted the select's size once; a change in the page posts the new size once,
    // and the Output window follows it.
    EXPECT_EQ(site_->ReportsOf("main-posted meruv-resolution:").size(), 1u);
    EXPECT_EQ(site_->ReportsOf("main-posted meruv-resolution:").at(0),
              "main-posted meruv-resolution:1080,1920");
    site_->SetControl("4:3");
    ASSERT_TRUE(PumpUntilReport("main-posted meruv-resolution:1440,1080"));
    ASSERT_TRUE(PumpUntil([&] {
        return WindowRect(ui.outputWindow).right - WindowRect(ui.outputWindow).left == 960;
    }));
    desktop_test::Pump(300);
    EXPECT_EQ(site_->ReportsOf("main-posted meruv-resolution:").size(), 2u);
    EXPECT_EQ(site_->ReportsOf("main-posted meruv-resolution:1440,1080").size(), 1u);

    // The bridge run again on the same page posts the size once more but adds no listener: one
    // post per change still. A value outside the table posts 1280 x 720.
    ASSERT_EQ(OnMainNavigationCompleted(ui.mainWebView.get()), S_OK);
    ASSERT_TRUE(PumpUntil(
        [&] { return site_->ReportsOf("main-posted meruv-resolution:1440,1080").size() == 2; }));
    site_->SetControl("5:4");
    ASSERT_TRUE(PumpUntilReport("main-posted meruv-resolution:1280,720"));
    desktop_test::Pump(300);
    EXPECT_EQ(site_->ReportsOf("main-posted meruv-resolution:1280,720").size(), 1u);
    // Without the select the bridge posts nothing.
    site_->SetControl("5:4", "", 1, true);
    ASSERT_TRUE(PumpUntilReport("main-select-removed"));
    ASSERT_EQ(OnMainNavigationCompleted(ui.mainWebView.get()), S_OK);
    desktop_test::Pump(500);
    EXPECT_EQ(site_->ReportsOf("main-posted meruv-resolution:").size(), 4u);
}

TEST_F(DesktopPages, EscInTheOutputViewRunsTheHandshakeWithThePage) {
    OpenUntilOutputShows();
    ASSERT_TRUE(PumpUntilReport("output-first-frame "));
    UiState& ui = Ui();
    // The Output window with its strip while frames flow, for a person to look at.
    const char* keep = std::getenv("DESKTOP_TEST_PNG_DIR");
    test::TempDir dir;
    std::string folder = keep ? keep : dir.str();
    desktop_test::Pump(500);
    ASSERT_TRUE(platform::ui::SaveWindowPng(ui.outputWindow, folder + "/output-frames.png"));
    ASSERT_TRUE(platform::ui::SaveWindowPng(ui.controlsWindow, folder + "/output-strip.png"));
    EXPECT_GT(fs::file_size(folder + "/output-frames.png"), 0u);

    // W alone reaches the page; Esc, twice, starts one stop.
    ASSERT_TRUE(platform::webview2::PressKey(ui.outputController.get(), 'W'));
    ASSERT_TRUE(PumpUntilReport("output-key w"));
    ASSERT_TRUE(platform::webview2::PressKey(ui.outputController.get(), VK_ESCAPE));
    ASSERT_TRUE(platform::webview2::PressKey(ui.outputController.get(), VK_ESCAPE));
    ASSERT_TRUE(PumpUntil([&] { return !IsWindowVisible(ui.outputWindow); }));
    EXPECT_FALSE(IsWindowVisible(ui.controlsWindow));
    EXPECT_FALSE(ui.stopInProgress);
    // Both pages took part; the key itself did not reach the page.
    EXPECT_EQ(site_->ReportsOf("main-stop-realtime").size(), 1u);
    EXPECT_EQ(site_->ReportsOf("output-escape").size(), 1u);
    EXPECT_TRUE(site_->ReportsOf("output-key Escape").empty());
    EXPECT_EQ(WindowText(ui.stopButton), L"Stopping...");
    EXPECT_FALSE(IsWindowEnabled(ui.stopButton));

    // The main page opens its Output page again: the same windows, ready to stop again.
    HWND output = ui.outputWindow;
    site_->SetControl("9:16", "", 2);
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(ui.outputWindow); }))
        << Joined(site_->Reports());
    EXPECT_EQ(ui.outputWindow, output);
    EXPECT_EQ(WindowText(ui.stopButton), L"Stop AI session");
    EXPECT_TRUE(IsWindowEnabled(ui.stopButton));
    ASSERT_TRUE(PumpUntil([&] { return site_->ReportsOf("output-loaded ").size() == 2; }));

    // Ctrl+W in the reopened page stops it the same way.
    ASSERT_TRUE(platform::webview2::PressKey(ui.outputController.get(), 'W', true));
    ASSERT_TRUE(PumpUntil([&] { return !IsWindowVisible(ui.outputWindow); }));
    EXPECT_EQ(site_->ReportsOf("output-escape").size(), 2u);
    EXPECT_EQ(site_->ReportsOf("output-key w").size(), 1u);
}

TEST_F(DesktopPages, AnOutputPageWithoutItsEscapeFunctionFailsTheStop) {
    site_->SetControl("16:9", "&escape=none");
    OpenUntilOutputShows();
    UiState& ui = Ui();
    desktop_test::DebugLines debug;
    auto started = std::chrono::steady_clock::now();
    RequestStop();
    ASSERT_TRUE(ui.stopInProgress);
    ASSERT_TRUE(PumpUntil([&] { return !ui.stopInProgress; }, 30000));
    auto took = std::chrono::steady_clock::now() - started;
    // 40 checks 50 ms apart: about 2 seconds.
    EXPECT_GE(took, std::chrono::milliseconds(1800));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(debug.Count("Meruv: AI session shutdown was not confirmed; keeping Output open for "
                          "retry.\n"),
              1u);
    EXPECT_TRUE(IsWindowVisible(ui.outputWindow));
    EXPECT_EQ(WindowText(ui.stopButton), L"Stop AI session");
    ASSERT_TRUE(PumpUntilReport("output-stop-failed"));
}

TEST_F(DesktopPages, OnlyTheAppOriginGetsTheCamera) {
    OpenUntilOutputShows();
    // The app origin's page gets the camera without a prompt.
    site_->AskForCamera();
    ASSERT_TRUE(PumpUntilReport("main-camera "));
    EXPECT_EQ(site_->ReportsOf("main-camera ").at(0), "main-camera granted 1");
    // A page of another origin in the main view gets the runtime's default handling, which
    // without a prompt refuses.
    TestWebsite other(kTls);
    other.SetControl("9:16", "", 0);
    other.AskForCamera();
    ASSERT_EQ(
        Ui().mainWebView->Navigate(Utf8ToWide(other.Base() + "/desktop-bootstrap.php").c_str()),
        S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !other.ReportsOf("main-camera ").empty(); }));
    EXPECT_EQ(other.ReportsOf("main-camera ").at(0), "main-camera NotAllowedError");
    EXPECT_EQ(Ui().appOrigin, Utf8ToWide(site_->Origin()));
}

TEST_F(DesktopPages, TheWebViewKeepsItsDataBelowTheDesktopDataFolder) {
    OpenUntilOutputShows();
    // Not beside the program, whose folder a per-machine install cannot write.
    fs::path data = DesktopDataFolder() / "WebView2";
    ASSERT_TRUE(fs::is_directory(data));
    EXPECT_FALSE(fs::is_empty(data));
    EXPECT_FALSE(fs::exists(test::BuiltProgram("desktop_test_desktop_pages") + ".WebView2"));
}

}  // namespace
