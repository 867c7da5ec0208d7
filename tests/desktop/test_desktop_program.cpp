// Meruv Desktop as a user starts it, on the stand-in: the required-update gate against a local
// HTTPS website, the update dialog and its answers, the main window and its closing. The stand-in
// answers dialogs from a script and records what was shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_fixtures.h"
#include "scripted_http_server.h"
#include "test_support.h"

namespace {

using desktop_test::OfKind;
using desktop_test::ReadRecords;
using desktop_test::UiRecord;
using test::HttpReply;
using test::RecordedRequest;
using test::Reply;
using test::ScriptedHttpServer;

// The website's answer that blocks the start. The tests compare its values again further on:
// version, build and minimum in kContent, and downloadPath in the URL that is opened. A change
// here has to be made there too.
const std::string kRequiredReply =
    "{\"schemaVersion\":1,\"platform\":\"windows\",\"architecture\":\"x64\",\"available\":true,"
    "\"required\":true,\"version\":\"1.4.0\",\"build\":7,\"minimumVersion\":\"1.3.0\","
    "\"minimumBuild\":0,\"downloadPath\":\"downloads/meruv-1.4.0.exe\"}";

// Built from the running program's own version (0.1.0 build 1) and the minimum and offered
// versions in kRequiredReply, so raising the program's version changes this text as well.
const std::string kContent =
    "Installed build 0.1.0 build 1 is below the required minimum 1.3.0 build 0. Version 1.4.0 "
    "build 7 is available. Download the Windows update to continue.";
// Follows kContent in the dialog shown after a failed open; it starts with the blank line that
// separates the two.
const std::string kOpenFailed = "\n\nThe download could not be opened. Try again or choose Quit.";
const std::string kWebViewText =
    "Meruv could not start its embedded web view. Install the Microsoft WebView2 Runtime, then "
    "try again.";

// What one finished run left behind: exit code and error output in result, the recorded dialogs,
// windows and scripted actions in records.
struct DesktopRun {
    test::ProcessResult result;
    std::vector<UiRecord> records;
};

// Runs the program (the test build) against the website with a script for its dialogs.
DesktopRun RunDesktop(const std::string& website, const std::string& script,
                      std::map<std::string, std::string> env = {}) {
    // Holds the script and the record file and also serves as the browser folder, so it has to
    // live until the program has ended and the records are read.
    test::TempDir dir;
    test::WriteFile(dir / "script", script);
    // These assignments replace a caller's value of the same name, while the emplace for the
    // browser folder keeps one the caller passed.
    env["MERUV_TEST_WEBSITE"] = website;
    env["PLATFORM_WINHTTP_TEST_CA"] = test::MakeTestCertificates().ca.string();
    env["PLATFORM_UI_SCRIPT"] = (dir / "script").string();
    env["PLATFORM_UI_RECORD"] = (dir / "record").string();
    // No web view runtime: its browser folder is empty.
    env.emplace("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", dir.str());
    DesktopRun run;
    // The limit has to leave room for the slowest case, the update check that runs into its
    // 10-second deadline before the main window opens.
    run.result =
        test::RunProcess(test::BuiltProgram("meruv_desktop"), {}, env, std::chrono::seconds(60));
    run.records = ReadRecords(dir / "record");
    return run;
}

std::string Site(const ScriptedHttpServer& server) {
    return "https://127.0.0.1:" + std::to_string(server.port());
}

// Collects the update check's messages from the error output, each from its prefix up to but
// without the newline. A last line without a newline is taken to the end of the text, as substr
// clamps the count.
std::vector<std::string> UpdateLines(const std::string& err) {
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = err.find("Meruv desktop-update check: ", at)) != std::string::npos) {
        lines.push_back(err.substr(at, err.find('\n', at) - at));
        // Steps off the match just taken; otherwise find would return the same position forever.
        ++at;
    }
    return lines;
}

TEST(DesktopProgram, RequiredUpdateShowsTheDialogAndNoWindow) {
    ScriptedHttpServer site([](const RecordedRequest&) { return HttpReply(200, kRequiredReply); },
                            true);
    DesktopRun run = RunDesktop(Site(site), "TaskDialogIndirect 1002\n");
    EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
    auto dialogs = OfKind(run.records, "TaskDialogIndirect");
    ASSERT_EQ(dialogs.size(), 1u);
    const UiRecord& d = dialogs[0];
    EXPECT_EQ(d.at("title"), "Meruv Desktop - Kalmbrin");
    EXPECT_EQ(d.at("instruction"), "A required update is available");
    EXPECT_EQ(d.at("content"), kContent);
    EXPECT_EQ(d.at("icon"), "warning");
    EXPECT_EQ(d.at("buttons"),
              "[{\"id\":1001,\"text\":\"Download Update\"},{\"id\":1002,\"text\":\"Quit\"}]");
    // Quit is the default button, so a bare Enter refuses the download instead of starting it.
    EXPECT_EQ(d.at("default"), "1002");
    EXPECT_EQ(d.at("flags"), "0");
    EXPECT_EQ(d.at("common"), "0");
    EXPECT_EQ(d.at("owner"), "null");
    EXPECT_TRUE(OfKind(run.records, "CreateWindowExW").empty());
    EXPECT_TRUE(OfKind(run.records, "ShellExecuteW").empty());
    EXPECT_TRUE(UpdateLines(run.result.err).empty()) << run.result.err;
}

// Escape, Alt+F4 and Close are each tried on the same dialog and must leave it open; Enter then
// ends it through the default button, which gives the answer 1002.
TEST(DesktopProgram, OnlyTheButtonsEndTheDialog) {
    ScriptedHttpServer site([](const RecordedRequest&) { return HttpReply(200, kRequiredReply); },
                            true);
    DesktopRun run = RunDesktop(Site(site), "TaskDialogIndirect Escape AltF4 Close Enter\n");
    EXPECT_EQ(run.result.exit_code, 0);
    auto dialogs = OfKind(run.records, "TaskDialogIndirect");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].at("actions"),
              "[{\"input\":\"Escape\",\"ended\":false},{\"input\":\"AltF4\",\"ended\":false},"
              "{\"input\":\"Close\",\"ended\":false},{\"input\":\"Enter\",\"ended\":true}]");
    EXPECT_EQ(dialogs[0].at("answer"), "1002");
    EXPECT_TRUE(OfKind(run.records, "ShellExecuteW").empty());
    EXPECT_TRUE(OfKind(run.records, "CreateWindowExW").empty());
}

// ShellExecuteW reports success with a value above 32. The script therefore runs three rounds of
// Download Update: 2 fails, 31 fails, 33 succeeds. Each failure brings the dialog back, which
// makes three dialogs and three opens, and the success ends the program.
TEST(DesktopProgram, DownloadThatCannotOpenShowsTheDialogAgain) {
    ScriptedHttpServer site([](const RecordedRequest&) { return HttpReply(200, kRequiredReply); },
                            true);
    DesktopRun run =
        RunDesktop(Site(site),
                   "TaskDialogIndirect 1001\nShellExecuteW 2\nTaskDialogIndirect 1001\n"
                   "ShellExecuteW 31\nTaskDialogIndirect 1001\nShellExecuteW 33\n");
    EXPECT_EQ(run.result.exit_code, 0);
    auto dialogs = OfKind(run.records, "TaskDialogIndirect");
    ASSERT_EQ(dialogs.size(), 3u);
    EXPECT_EQ(dialogs[0].at("content"), kContent);
    EXPECT_EQ(dialogs[1].at("content"), kContent + kOpenFailed);
    // The second failure shows the sentence once, not twice: the text is built from the original
    // content each time.
    EXPECT_EQ(dialogs[2].at("content"), kContent + kOpenFailed);
    auto opens = OfKind(run.records, "ShellExecuteW");
    ASSERT_EQ(opens.size(), 3u);
    for (const auto& o : opens) {
        EXPECT_EQ(o.at("verb"), "open");
        // The reply's downloadPath is relative, and the program resolves it against the website's
        // address.
        EXPECT_EQ(o.at("file"), Site(site) + "/downloads/meruv-1.4.0.exe");
        EXPECT_EQ(o.at("parameters"), "null");
        EXPECT_EQ(o.at("directory"), "null");
        EXPECT_EQ(o.at("show"), "1");
        EXPECT_EQ(o.at("owner"), "null");
    }
    EXPECT_NE(
        run.result.err.find("Meruv could not open the required update (ShellExecute result 2).\n"),
        std::string::npos);
    EXPECT_NE(
        run.result.err.find("Meruv could not open the required update (ShellExecute result 31).\n"),
        std::string::npos);
    EXPECT_TRUE(OfKind(run.records, "CreateWindowExW").empty());
}

// The injected fault makes the first TaskDialogIndirect call return 0x80004005, the code expected
// in the error output. A required update that cannot be shown still keeps the main window from
// opening.
TEST(DesktopProgram, FailingDialogEndsTheProgram) {
    ScriptedHttpServer site([](const RecordedRequest&) { return HttpReply(200, kRequiredReply); },
                            true);
    DesktopRun run =
        RunDesktop(Site(site), "", {{"PLATFORM_FAULTS", "TaskDialogIndirect:1:0x80004005"}});
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_NE(run.result.err.find("Meruv required-update dialog failed (HRESULT 0x80004005).\n"),
              std::string::npos)
        << run.result.err;
    EXPECT_TRUE(OfKind(run.records, "CreateWindowExW").empty());
}

// The program starts: the main window, the web-view failure box on it, and the user closes it.
void ExpectStartedAndClosed(const DesktopRun& run) {
    EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
    auto windows = OfKind(run.records, "CreateWindowExW");
    // A failed ASSERT here returns from this helper only; the calling test goes on with its own
    // checks.
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].at("class"), "MeruvDesktopWindow");
    EXPECT_EQ(windows[0].at("title"), "Meruv Desktop - Kalmbrin");
    EXPECT_EQ(windows[0].at("style"), std::to_string(WS_OVERLAPPEDWINDOW));
    EXPECT_EQ(windows[0].at("width"), "1280");
    EXPECT_EQ(windows[0].at("height"), "820");
    EXPECT_EQ(windows[0].at("owner"), "null");
    auto boxes = OfKind(run.records, "MessageBoxW");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].at("text"), kWebViewText);
    EXPECT_EQ(boxes[0].at("caption"), "Meruv Desktop");
    EXPECT_EQ(boxes[0].at("icon"), "error");
    EXPECT_EQ(boxes[0].at("owner"), "MeruvDesktopWindow");
    auto actions = OfKind(run.records, "do");
    // Matches the single "do" line of kCloseScript; done tells that the close found its window.
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].at("done"), "true");
}

// Answers the web-view failure box first, then closes the main window, which is what lets the
// program end before RunDesktop's limit.
const char kCloseScript[] = "MessageBoxW IDOK\ndo close MeruvDesktopWindow\n";

TEST(DesktopProgram, NoUpdateRequiredStartsTheProgram) {
    std::string reply = kRequiredReply;
    // 15 is the length of "required":true with its quotes: 10 for the quoted name, 1 for the
    // colon, 4 for the value.
    reply.replace(reply.find("\"required\":true"), 15, "\"required\":false");
    // The handler captures reply by reference, so reply is declared before the server and outlives
    // it.
    ScriptedHttpServer site([&](const RecordedRequest&) { return HttpReply(200, reply); }, true);
    DesktopRun run = RunDesktop(Site(site), kCloseScript);
    ExpectStartedAndClosed(run);
    EXPECT_TRUE(UpdateLines(run.result.err).empty());
    EXPECT_TRUE(OfKind(run.records, "TaskDialogIndirect").empty());
}

TEST(DesktopProgram, ClosedPortWritesOneLineAndStarts) {
    uint16_t port;
    {
        // Borrows a port and gives it up at the end of the block, so the program connects to a
        // port where nothing listens. WinHTTP reports that as 12029, cannot connect.
        ScriptedHttpServer gone([](const RecordedRequest&) { return HttpReply(200, ""); }, true);
        port = gone.port();
    }
    DesktopRun run = RunDesktop("https://127.0.0.1:" + std::to_string(port), kCloseScript);
    ExpectStartedAndClosed(run);
    EXPECT_EQ(UpdateLines(run.result.err),
              std::vector<std::string>{"Meruv desktop-update check: requesting the update "
                                       "response failed (WinHTTP error 12029)"});
}

TEST(DesktopProgram, SlowReplyWritesOneLineAndStarts) {
    // Headers at once, then one byte a second: every read within the receive limit, the whole
    // body past the 10-second deadline.
    ScriptedHttpServer site(
        [](const RecordedRequest&) {
            Reply reply{{{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{", 0}}};
            // 14 bytes at 1000 ms each take about 14 seconds, well past the 10-second deadline.
            // The reply has no Content-Length, so the body ends only when the connection closes
            // and the reader cannot finish early.
            for (int i = 0; i < 14; ++i)
                reply.steps.push_back({" ", 1000});
            return reply;
        },
        true);
    auto started = std::chrono::steady_clock::now();
    DesktopRun run = RunDesktop(Site(site), kCloseScript);
    ExpectStartedAndClosed(run);
    EXPECT_EQ(UpdateLines(run.result.err),
              std::vector<std::string>{
                  "Meruv desktop-update check: reading the update response exceeded 10 seconds"});
    // Shows that the program really waited for the deadline; the bound stays a second below 10 to
    // allow for timing differences.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

TEST(DesktopProgram, UnreadableVersionSkipsTheCheck) {
    ScriptedHttpServer site([](const RecordedRequest&) { return HttpReply(200, kRequiredReply); },
                            true);
    DesktopRun run = RunDesktop(Site(site), kCloseScript,
                                {{"PLATFORM_FAULTS", "GetFileVersionInfoSizeW:1:1813"}});
    ExpectStartedAndClosed(run);
    EXPECT_NE(run.result.err.find("Meruv required-update check skipped: the running executable "
                                  "has no version resource (Win32 error 1813)\n"),
              std::string::npos)
        << run.result.err;
    // The site would have demanded an update, but without its own version the program has nothing
    // to compare and never contacts the site.
    EXPECT_TRUE(site.Requests().empty());
}

}  // namespace
