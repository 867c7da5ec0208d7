// The pull-dll command as a user runs it: the built talmox loading the built talmox_source.dll
// next to it (or a fixture library whose slots fail in chosen ways), with and without a running
// talmox serve for the slot.
#include <gtest/gtest.h>

#include <windows.h>
#include <mferror.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "helpers.h"
#include "raw_pipe_client.h"
#include "one_camera_serve.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Talmox() {
    return test::BuiltProgram("talmox");
}
std::string SourceLibrary() {
    return test::BuiltProgram("talmox_source.dll");
}
// Slots 0 to 9 of this library each fail or stay silent in their own way.
std::string FixtureLibrary() {
    return test::BuiltProgram("pull_fixture_source.dll");
}

struct Summary {
    int frames = -1;
    std::string seconds;
    int errors = -1;
};

// The summary line at the end of standard output.
Summary SummaryOf(const std::string& out) {
    Summary summary;
    std::smatch match;
    static const std::regex line(
        "pulled (\\d+) frames in ([0-9.]+)s \\(([0-9.]+) fps\\), errors=(\\d+)\n$");
    if (std::regex_search(out, match, line)) {
        summary.frames = std::stoi(match[1]);
        summary.seconds = match[2];
        summary.errors = std::stoi(match[4]);
    }
    return summary;
}

// Milliseconds since midnight of the source log line holding the text, or -1.
long LoggedAt(const std::string& err, const std::string& text) {
    std::smatch match;
    static const std::regex stamp("\\d{4}-\\d\\d-\\d\\d (\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{3}) \\[");
    size_t at = err.find(text);
    if (at == std::string::npos)
        return -1;
    const size_t start = err.rfind('\n', at);
    const std::string line = err.substr(start == std::string::npos ? 0 : start + 1, at);
    if (!std::regex_search(line, match, stamp))
        return -1;
    return ((std::stol(match[1]) * 60 + std::stol(match[2])) * 60 + std::stol(match[3])) * 1000 +
           std::stol(match[4]);
}

TEST(PullDll, SlotsOutsideZeroToFifteenAreRefusedBeforeAnythingStarts) {
    // Media Foundation is made to fail: a slot in range reaches it, the others never do.
    const std::map<std::string, std::string> env{{"PLATFORM_FAULTS", "MFStartup:1:0x80004005"}};
    for (const char* slot : {"16", "-1", "99"}) {
        const test::ProcessResult r =
            test::RunProcess(Talmox(), {"pull-dll", SourceLibrary(), slot}, env);
        EXPECT_EQ(r.exit_code, 1) << slot;
        EXPECT_EQ(r.out, "") << slot;
        EXPECT_EQ(r.err, "slot must be 0..15\n") << slot;
    }
    const test::ProcessResult r =
        test::RunProcess(Talmox(), {"pull-dll", SourceLibrary(), "15"}, env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "MFStartup: " + HResultToString(0x80004005) + "\n");
}

TEST(PullDll, ALibraryThatDoesNotLoadOrHasNoClassObjectFails) {
    test::TempDir dir;
    const std::string missing = (dir / "absent.dll").string();
    test::ProcessResult r = test::RunProcess(Talmox(), {"pull-dll", missing, "0", "1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "LoadLibrary '" + missing + "' failed (error 126)\n");

    // A shared library that loads but is no media source.
    r = test::RunProcess(Talmox(), {"pull-dll", test::BuiltProgram("libplatform.so"), "0", "1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "DllGetClassObject not exported\n");
}

// No control server: the source waits about 500 ms for a Config, then serves 1280x720 at 30
// frames a second. The library's path may hold any characters.
TEST(PullDll, WithoutAServerTheSourceTakesTheDefaultsAndDeliversItsFrames) {
    test::TempDir dir;
    fs::create_directories(dir / "Kämera ünd Bild");
    const fs::path library = dir / "Kämera ünd Bild" / "talmox_source.dll";
    fs::copy_file(SourceLibrary(), library);

    const test::ProcessResult r =
        test::RunProcess(Talmox(), {"pull-dll", library.string(), "0", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("activated slot 0 from '" + library.string() + "'\n", 0), 0u) << r.out;
    const Summary summary = SummaryOf(r.out);
    EXPECT_EQ(summary.seconds, "1.0") << r.out;
    EXPECT_GE(summary.frames, 10) << r.out;
    EXPECT_LE(summary.frames, 32) << r.out;
    EXPECT_EQ(summary.errors, 0) << r.out;

    const long asked = LoggedAt(r.err, "[DllGetClassObject] slot 0, host '");
    const long defaults =
        LoggedAt(r.err, "[Initialize] no control server on slot 0, using defaults");
    ASSERT_GE(asked, 0) << r.err;
    ASSERT_GE(defaults, 0) << r.err;
    EXPECT_GE((defaults - asked + 86400000) % 86400000, 450) << r.err;
    EXPECT_LT((defaults - asked + 86400000) % 86400000, 5000) << r.err;
    EXPECT_NE(r.err.find("[Initialize] media source initialized, slot 0, 1280x720\r\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("[Shutdown] media source shut down, slot 0\r\n"), std::string::npos);
}

// The whole frame path of a camera: during the pull the camera sees one pipe client that streams.
TEST(PullDll, FromARunningServerTheCameraHasOneStreamingClientDuringThePull) {
    test::TempDir dir;
    auto serve = test::ServeOneCamera(dir, "cafe0001", 0, 64, 48);
    ASSERT_TRUE(serve->started());
    const auto clients = [&](int pipe, int streaming) {
        const std::string body = serve->Request("GET", "/api/v1/cameras/cafe0001").body;
        return body.find("\"pipe_clients\":" + std::to_string(pipe) + ",\"streaming_clients\":" +
                         std::to_string(streaming)) != std::string::npos;
    };
    ASSERT_TRUE(clients(0, 0)) << serve->Request("GET", "/api/v1/cameras/cafe0001").body;

    test::ProcessResult r;
    std::thread pull(
        [&] { r = test::RunProcess(Talmox(), {"pull-dll", SourceLibrary(), "0", "2"}); });
    const bool streaming = test::WaitUntil([&] { return clients(1, 1); }, 10s);
    pull.join();
    EXPECT_TRUE(streaming);

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("activated slot 0 from '" + SourceLibrary() + "'\n", 0), 0u) << r.out;
    const Summary summary = SummaryOf(r.out);
    EXPECT_EQ(summary.seconds, "2.0") << r.out;
    EXPECT_GE(summary.frames, 30) << r.out;
    EXPECT_LE(summary.frames, 62) << r.out;
    EXPECT_EQ(summary.errors, 0);
    EXPECT_NE(r.err.find("[ThreadLoop] config 64x48 @30/1\r\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[Initialize] media source initialized, slot 0, 64x48\r\n"),
              std::string::npos);
    // The ended connection counts as a pipe client until the server next reaps; it no longer
    // streams at once.
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            return serve->Request("GET", "/api/v1/cameras/cafe0001")
                       .body.find("\"streaming_clients\":0") != std::string::npos;
        },
        10s));
    EXPECT_EQ(serve->Stop(), 0);
}

// Every failing step has its text, and no wait outlasts the duration: a silent source or stream
// ends the command once the time is up.
TEST(PullDll, EachFailingOrSilentStepEndsTheCommandWithItsText) {
    const std::string activated = "activated slot %d from '" + FixtureLibrary() + "'\n";
    struct Case {
        int slot;
        bool activates;
        std::string summary;
        std::string err;
    };
    const Case cases[] = {
        {0, true, "pulled 0 frames in 1.0s (0.0 fps), errors=0\n", ""},
        {1, true, "",
         "source GetEvent: " + HResultToString(HRESULT_FROM_WIN32(ERROR_TIMEOUT)) + "\n"},
        {2, true, "", "no MENewStream from source\n"},
        {3, false, "", "DllGetClassObject: " + HResultToString(CLASS_E_CLASSNOTAVAILABLE) + "\n"},
        {4, false, "", "CreateInstance: " + HResultToString(E_OUTOFMEMORY) + "\n"},
        {5, false, "", "ActivateObject: " + HResultToString(MF_E_SHUTDOWN) + "\n"},
        {6, true, "", "CreatePresentationDescriptor: " + HResultToString(E_NOTIMPL) + "\n"},
        {7, true, "", "IMFMediaSource::Start: " + HResultToString(MF_E_INVALIDREQUEST) + "\n"},
        {8, true, "pulled 0 frames in 0.0s (0.0 fps), errors=1\n",
         "RequestSample: " + HResultToString(MF_E_INVALIDREQUEST) + "\n"},
        {9, true, "pulled 0 frames in 0.0s (0.0 fps), errors=1\n",
         "stream GetEvent: " + HResultToString(E_UNEXPECTED) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        const auto start = std::chrono::steady_clock::now();
        const test::ProcessResult r = test::RunProcess(
            Talmox(), {"pull-dll", FixtureLibrary(), std::to_string(c.slot), "1"}, {}, 30s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_EQ(r.exit_code, 1);
        char line[512];
        std::snprintf(line, sizeof(line), activated.c_str(), c.slot);
        EXPECT_EQ(r.out, (c.activates ? std::string(line) : std::string()) + c.summary);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
