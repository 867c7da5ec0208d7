// The camera session against a real control server: a test program drives the session from a
// folder laid out as the desktop host's install, with talmox in its pask subfolder. The session
// uses the fixed port 8686 and the fixed gate name, so each test runs in a network namespace of
// its own (and, as every test, with its own runtime folder, the gate's namespace).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixtures.h"
#include "media_fixtures.h"
#include "net_namespace.h"
#include "raw_pipe_client.h"
#include "serve_process.h"
#include "slot_pipe_protocol.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using desktop_test::DesktopDataFolder;
using desktop_test::ProgramFolder;
using desktop_test::Spawned;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

bool IsCameraPath(const std::string& path) {
    const std::string prefix = "/api/v1/cameras/";
    if (path.rfind(prefix, 0) != 0 || path.size() != prefix.size() + 8)
        return false;
    return std::all_of(path.begin() + prefix.size(), path.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c);
    });
}

class CameraSessionProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsolateNetwork())
            GTEST_SKIP() << "the session's fixed port needs a network namespace (root)";
        desktop_test::RegisterMediaSource();
    }

    // A control server of the test's own on the session's port.
    std::unique_ptr<Spawned> StartServer(const std::string& config_text) {
        test::WriteFile(dir_ / "config.json", config_text);
        auto server = std::make_unique<Spawned>(
            test::BuiltProgram("talmox"),
            std::vector<std::string>{"serve", "--config", (dir_ / "config.json").string(), "--host",
                                     "127.0.0.1", "--port", "8686"});
        bool up = test::WaitUntil(
            [] { return test::SendHttp(8686, "GET", "/api/v1/status").status != 0; },
            std::chrono::seconds(20));
        EXPECT_TRUE(up) << server->Err();
        return server;
    }

    test::TempDir dir_;
};

TEST_F(CameraSessionProcess, StartsTheBundledServerRegistersAndStops) {
    ProgramFolder folder("desktop_session_driver", "Meruv Desktop");
    auto r = test::RunProcess(folder.program(), {"resolution", "1920", "1080", "start", "backend",
                                                 "cwd", "status", "stop"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out << r.err;
    EXPECT_EQ(lines[0], "start 0x00000000 -");
    EXPECT_NE(lines[1], "backend none");
    // The control server works in the desktop data folder, not in the program folder.
    EXPECT_EQ(lines[2], "cwd " + DesktopDataFolder().string());
    ASSERT_EQ(lines[3].rfind("status 1 1920 1080 ", 0), 0u) << lines[3];
    EXPECT_TRUE(IsCameraPath(lines[3].substr(19))) << lines[3];
    // Stop asks the server to shut down: it ends by itself with 0.
    EXPECT_EQ(lines[4], "stop 0");

    // The server kept its configuration in the desktop data folder.
    std::string config = test::ReadFile(DesktopDataFolder() / "config.json");
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(config).get(root), simdjson::SUCCESS) << config;
    EXPECT_EQ(std::string_view(root["auth"]["username"]), "");
    EXPECT_EQ(int64_t(root["http_port"]), 8686);
    simdjson::dom::array cameras = root["cameras"];
    ASSERT_EQ(cameras.size(), 1u);
    simdjson::dom::element camera = cameras.at(0);
    EXPECT_EQ(std::string_view(camera["name"]), "Meruv Camera");
    EXPECT_EQ(int64_t(camera["width"]), 1920);
    EXPECT_EQ(int64_t(camera["height"]), 1080);
    EXPECT_EQ(int64_t(camera["fps"]), 24);
    EXPECT_EQ("/api/v1/cameras/" + std::string(std::string_view(camera["id"])),
              lines[3].substr(19));
    EXPECT_FALSE(fs::exists(folder.path() / "uploads"));
}

TEST_F(CameraSessionProcess, FramesReachTheCamera) {
    ProgramFolder folder("desktop_session_driver", "Meruv Desktop");
    test::TempDir images;
    test::WriteFile(images / "red.jpg", [] {
        auto j = test::SolidJpeg(320, 240, 255, 0, 0);
        return std::string(j.begin(), j.end());
    }());
    test::WriteFile(images / "blue.jpg", [] {
        auto j = test::SolidJpeg(320, 240, 0, 0, 255);
        return std::string(j.begin(), j.end());
    }());
    Spawned driver(folder.program(),
                   {"resolution", "320", "240", "start", "frame", (images / "red.jpg").string(),
                    "150", "40", "frame", (images / "blue.jpg").string(), "150", "40", "stop"});
    test::RawPipeClient client;
    ASSERT_TRUE(desktop_test::ConnectAtSize(client, 0, 320, 240)) << driver.Err();
    ASSERT_TRUE(client.SendStreaming(1));

    // Solid red, then solid blue (BT.601 limited range), never colour bars.
    struct Colour {
        int y, u, v;
    };
    auto reads_as = [&](Colour c) {
        return test::WaitUntil(
            [&] {
                test::RawMessage m;
                if (client.ReadMessage(m, std::chrono::seconds(5)) !=
                        test::RawPipeClient::Result::Ok ||
                    m.header.type != static_cast<uint32_t>(PipeMessageType::Frame) ||
                    m.payload.size() != sizeof(FrameHeader) + 320 * 240 * 3 / 2)
                    return false;
                const uint8_t* luma = m.payload.data() + sizeof(FrameHeader);
                const uint8_t* chroma = luma + 320 * 240;
                auto [low, high] = std::minmax_element(luma, luma + 320 * 240);
                int u = chroma[2 * (120 / 2 * 160 + 80)], v = chroma[2 * (120 / 2 * 160 + 80) + 1];
                return *high - *low <= 6 && std::abs(luma[120 * 320 + 160] - c.y) <= 6 &&
                       std::abs(u - c.u) <= 8 && std::abs(v - c.v) <= 8;
            },
            std::chrono::seconds(20));
    };
    EXPECT_TRUE(reads_as({81, 90, 240})) << driver.Err();
    EXPECT_TRUE(reads_as({41, 240, 110})) << driver.Err();
    EXPECT_EQ(driver.Wait(), 0) << driver.Out() << driver.Err();
    EXPECT_NE(driver.Out().find("start 0x00000000 -"), std::string::npos) << driver.Out();
}

TEST_F(CameraSessionProcess, LeavesARunningServerAlone) {
    auto server = StartServer("{}");
    ProgramFolder folder("desktop_session_driver", "Meruv Desktop", false);
    auto r = test::RunProcess(folder.program(),
                              {"resolution", "640", "480", "start", "backend", "status", "stop"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "start 0x00000000 -");
    EXPECT_EQ(lines[1], "backend none");
    EXPECT_EQ(lines[2].rfind("status 1 640 480 /api/v1/cameras/", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "stop none");
    // No shutdown was asked for: the server still runs.
    EXPECT_EQ(server->Wait(std::chrono::seconds(1)), -1);
}

TEST_F(CameraSessionProcess, ServerWithCredentialsIsRefused) {
    auto server = StartServer(R"({"auth":{"username":"admin","password":"secret"}})");
    ProgramFolder folder("desktop_session_driver", "Meruv Desktop");
    auto r = test::RunProcess(folder.program(), {"resolution", "640", "480", "start", "status"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "start 0x80070005 connecting to the Pask camera backend");
    EXPECT_EQ(lines[1], "status 0 640 480 -");
    EXPECT_EQ(server->Wait(std::chrono::seconds(1)), -1);
}

TEST_F(CameraSessionProcess, GateHeldByAnotherProgram) {
    ProgramFolder folder("desktop_session_driver", "Meruv Desktop");
    Spawned other(folder.program(), {"hold-gate", "wait", "60000"});
    ASSERT_TRUE(test::WaitUntil([&] { return !other.Line("gate").empty(); }));
    ASSERT_EQ(other.Line("gate"), "gate 0x00000000");
    auto r = test::RunProcess(folder.program(), {"resolution", "640", "480", "start", "backend"});
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
    EXPECT_EQ(lines[0], "start 0x800700AA checking for another active Meruv camera session");
    EXPECT_EQ(lines[1], "backend none");
    // The other program's end frees the gate.
    other.Kill();
    other.Wait();
    r = test::RunProcess(folder.program(), {"hold-gate"});
    EXPECT_EQ(r.out, "gate 0x00000000\n");
}

TEST_F(CameraSessionProcess, BackendLeavesNoDescriptorHoldingTheGate) {
    // The started server outlives a desktop that is killed: it must not hold the gate then.
    ProgramFolder folder("desktop_session_driver", "Meruv Desktop");
    Spawned desktop(folder.program(),
                    {"resolution", "640", "480", "start", "backend", "wait", "60000"});
    ASSERT_TRUE(
        test::WaitUntil([&] { return !desktop.Line("backend").empty(); }, std::chrono::seconds(30)))
        << desktop.Err();
    ASSERT_EQ(desktop.Out().rfind("start 0x00000000 -", 0), 0u) << desktop.Out();
    pid_t backend = std::stoi(desktop.Line("backend").substr(8));
    desktop.Kill();
    desktop.Wait();
    auto r = test::RunProcess(folder.program(), {"hold-gate"});
    EXPECT_EQ(r.out, "gate 0x00000000\n");
    EXPECT_EQ(kill(backend, 0), 0);  // the server still runs
    kill(backend, SIGKILL);
}

// A user who has not installed the media source: the server the session started cannot run the
// software camera, so the registration is refused, and the failed start shuts that server down.
class CameraSessionWithoutMediaSource : public CameraSessionProcess {
  protected:
    void SetUp() override {
        if (!test::IsolateNetwork())
            GTEST_SKIP() << "the session's fixed port needs a network namespace (root)";
        // Another test of this process may have registered it.
        for (int slot = 0; slot < SlotCount; ++slot) {
            std::wstring key = L"Software\\Classes\\CLSID\\" + GuidToString(SlotClsids[slot]);
            RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        }
    }
};

TEST_F(CameraSessionWithoutMediaSource, RegistrationIsRefusedAndTheStartedServerStops) {
    ProgramFolder folder("desktop_session_driver", "Meruv Desktop");
    Spawned driver(folder.program(),
                   {"resolution", "640", "480", "start", "status", "wait", "60000"});
    ASSERT_TRUE(
        test::WaitUntil([&] { return !driver.Line("status").empty(); }, std::chrono::seconds(30)))
        << driver.Out() << driver.Err();
    EXPECT_EQ(driver.Line("start"), "start 0x80070005 registering Meruv Camera with Pask");
    EXPECT_EQ(driver.Line("status"), "status 0 640 480 -");
    // Gone while the desktop still runs.
    EXPECT_EQ(test::SendHttp(8686, "GET", "/api/v1/status").status, 0);
    driver.Kill();
    driver.Wait();
}

TEST_F(CameraSessionProcess, MissingBackend) {
    ProgramFolder folder("desktop_session_driver", "Meruv Desktop", false);
    auto r = test::RunProcess(folder.program(), {"resolution", "640", "480", "start", "status"});
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
    EXPECT_EQ(lines[0], "start 0x80070002 starting the bundled Pask camera backend");
    EXPECT_EQ(lines[1], "status 0 640 480 -");
}

TEST_F(CameraSessionProcess, BackendThatIgnoresShutdownIsTerminated) {
    ProgramFolder folder("desktop_session_driver", "Meruv Desktop", false);
    fs::create_directories(folder.path() / "pask");
    fs::copy_file(folder.program(), folder.backend());
    auto started = std::chrono::steady_clock::now();
    auto r = test::RunProcess(folder.program(), {"resolution", "640", "480", "start", "stop"},
                              {{"DESKTOP_FAKE_BACKEND", "ignore-shutdown"}});
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
    EXPECT_EQ(lines[0], "start 0x00000000 -");
    // Asked to shut down, it answered and stayed: after 5 seconds it is terminated with 1067.
    EXPECT_EQ(lines[1], "stop 1067");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(CameraSessionProcess, BackendThatNeverAnswers) {
    ProgramFolder folder("desktop_session_driver", "Meruv Desktop", false);
    fs::create_directories(folder.path() / "pask");
    test::WriteFile(folder.backend(),
                    "#!/bin/sh\necho $$ > \"$LOCALAPPDATA/fake.pid\"\nexec sleep 60\n");
    fs::permissions(folder.backend(), fs::perms::owner_all);
    auto r = test::RunProcess(folder.program(), {"resolution", "640", "480", "start"});
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
    EXPECT_EQ(lines[0], "start 0x800705B4 starting the bundled Pask camera backend");
    // The failed start terminated the server it had started.
    pid_t pid = std::stoi(test::ReadFile(test::IsolationRoot() / "local" / "fake.pid"));
    EXPECT_TRUE(test::WaitUntil([&] { return kill(pid, 0) != 0; }));
}

TEST_F(CameraSessionProcess, ClosingTheMainWindowStopsTheSession) {
    ProgramFolder folder("desktop_session_driver", "Meruv Desktop");
    test::TempDir dir;
    test::WriteFile(dir / "script", "MessageBoxW IDOK\ndo close MeruvDesktopWindow\n");
    uint16_t closed = test::FreeLoopbackPort();
    auto r =
        test::RunProcess(folder.program(), {"resolution", "640", "480", "start", "winmain", "stop"},
                         {{"PLATFORM_UI_SCRIPT", (dir / "script").string()},
                          {"PLATFORM_UI_RECORD", (dir / "record").string()},
                          {"MERUV_TEST_WEBSITE", "https://127.0.0.1:" + std::to_string(closed)},
                          // no web view runtime: its one box, on the main window
                          {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", dir.str()}});
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out << r.err;
    EXPECT_EQ(lines[0], "start 0x00000000 -");
    EXPECT_EQ(lines[1], "winmain 0");
    // The entry stopped the session after its message loop: the server it started has ended
    // by itself.
    EXPECT_EQ(lines[2], "stop 0");
    auto records = desktop_test::ReadRecords(dir / "record");
    EXPECT_EQ(desktop_test::OfKind(records, "MessageBoxW").size(), 1u);
}

}  // namespace
