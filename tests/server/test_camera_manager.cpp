// The camera manager's restore at start-up, bring-up failures, callbacks and teardown, through
// real pipe servers, playback engines, software cameras and config files.
#include <platform/faults.h>
#include <platform/mf_test.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <map>
#include <set>

#include "camera_manager_fixture.h"

namespace {

using namespace managertest;
using namespace std::chrono_literals;
using test::RawMessage;
using test::RawPipeClient;

// Slots after a restore, by file order: the file's slots decide only while no earlier camera
// holds the slot, and a camera without a valid slot takes the lowest free one at its turn.
TEST_F(ManagerTest, RestoreAssignsSlotsInFileOrder) {
    struct Case {
        const char* what;
        std::vector<int32_t> file_slots;
        std::vector<int32_t> slots;
    };
    const Case cases[] = {
        {"two cameras with slot 3", {3, 3}, {3, 0}},
        {"slot out of range", {20}, {0}},
        {"free slot kept", {7}, {7}},
        {"no slot before slot 0", {-1, 0}, {0, 1}},
        {"mixed", {-1, 0, 3, 3, 20, 7, 2}, {0, 1, 3, 2, 4, 7, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CameraConfig> cameras;
        // Ids in descending order, so that file order and id order differ.
        for (size_t i = 0; i < c.file_slots.size(); ++i)
            cameras.push_back(Camera("c" + std::to_string(9 - i), c.file_slots[i]));
        std::filesystem::remove(configPath);
        Start(cameras);

        std::map<std::string, int32_t> expected;
        for (size_t i = 0; i < cameras.size(); ++i)
            expected[cameras[i].id] = c.slots[i];
        std::map<std::string, int32_t> listed, saved;
        for (const auto& info : manager->List())
            listed[info.config.id] = info.config.slot;
        for (const auto& camera : Saved().cameras)
            saved[camera.id] = camera.slot;
        EXPECT_EQ(listed, expected);
        EXPECT_EQ(saved, expected);
        manager->StopAll();
    }
}

TEST_F(ManagerTest, SeventeenthCameraGetsNoSlot) {
    RegisterAllSources();
    std::vector<CameraConfig> cameras;
    for (int i = 0; i < 17; ++i)
        cameras.push_back(Camera(fmt::format("c{:02}", i)));
    Start(cameras);

    auto list = manager->List();
    ASSERT_EQ(list.size(), 17u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(list[i].config.slot, i);
        EXPECT_TRUE(list[i].vcam_active) << list[i].vcam_error;
    }
    EXPECT_EQ(list[16].config.slot, -1);
    EXPECT_FALSE(list[16].vcam_active);
    EXPECT_EQ(list[16].vcam_error, kNoSlot);
    EXPECT_EQ(logs.Count(spdlog::level::err, std::string("[c16] ") + kNoSlot), 1u);
    // Nothing runs for it: its engine takes no frames.
    EXPECT_FALSE(manager->PushLiveFrame("c16", FramedBytes()));
    EXPECT_EQ(LiveCameras().size(), 16u);

    auto saved = Saved().cameras;
    ASSERT_EQ(saved.size(), 17u);
    EXPECT_EQ(saved[16].id, "c16");
    EXPECT_EQ(saved[16].slot, -1);
}

// Empty ids and names are filled in, out-of-range values reset, the overrides kept, and the file
// written in id order.
TEST_F(ManagerTest, RestoreFillsInValuesAndSavesThemInIdOrder) {
    CameraConfig odd = Camera("b2", -1, "odd");
    odd.width = 1281;
    odd.height = 720;
    odd.fps = 0;
    AppConfig base;
    base.http_host = "0.0.0.0";
    base.http_port = 9001;
    Start({Camera("", -1, "no id"), odd, Camera("a1", -1, "")}, base);

    EXPECT_EQ(logs.Count(spdlog::level::warn,
                         "[b2] config values out of range, reset to defaults (1280x720@30)"),
              1u);
    AppConfig saved = Saved();
    EXPECT_EQ(saved.http_host, "0.0.0.0");
    EXPECT_EQ(saved.http_port, 9001);
    ASSERT_EQ(saved.cameras.size(), 3u);
    std::vector<std::string> ids = SavedIds();
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

    std::map<std::string, CameraConfig> by_name;
    for (const auto& c : saved.cameras)
        by_name[c.name] = c;
    ASSERT_TRUE(by_name.count("no id"));
    EXPECT_TRUE(IsHexId(by_name["no id"].id)) << by_name["no id"].id;
    ASSERT_TRUE(by_name.count("Olvar Cam a1"));
    EXPECT_EQ(by_name["Olvar Cam a1"].id, "a1");
    ASSERT_TRUE(by_name.count("odd"));
    EXPECT_EQ(by_name["odd"].width, 1280u);
    EXPECT_EQ(by_name["odd"].height, 720u);
    EXPECT_EQ(by_name["odd"].fps, 30u);
    // The running camera took the reset values too.
    ConfigPayload announced{};
    RawPipeClient client;
    ASSERT_TRUE(client.Connect(by_name["odd"].slot));
    ASSERT_TRUE(client.Sync(by_name["odd"].slot, &announced));
    EXPECT_EQ(announced.width, 1280u);
    EXPECT_EQ(announced.fpsNumerator, 30u);
}

TEST_F(ManagerTest, RestoreWithoutRandomIdKeepsTheCameraForTheNextStart) {
    platform::InjectFault("BCryptGenRandom", 1, 0xC0000001);
    Start({Camera("", 2, "no id"), Camera("a1")});

    auto list = manager->List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].config.id, "");
    EXPECT_EQ(list[0].vcam_error, "failed to generate camera id");
    EXPECT_FALSE(list[0].vcam_active);
    EXPECT_FALSE(manager->PushLiveFrame("", FramedBytes()));
    // It holds no slot: the other camera takes slot 0.
    EXPECT_EQ(list[1].config.slot, 0);
    auto saved = Saved().cameras;
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].name, "no id");
    EXPECT_EQ(saved[0].id, "");
}

TEST_F(ManagerTest, RepeatedIdKeepsTheLaterEntryOnly) {
    RegisterAllSources();
    CameraConfig later = Camera("dup", 0, "second");
    later.fps = 15;
    Start({Camera("dup", 0, "first"), later});

    auto list = manager->List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].config.name, "second");
    EXPECT_EQ(list[0].config.fps, 15u);
    EXPECT_EQ(list[0].config.slot, 1);  // slot 0 was held by the earlier entry at its bring-up
    EXPECT_EQ(SavedIds(), std::vector<std::string>{"dup"});

    auto live = LiveCameras();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].friendly_name, L"second");
    EXPECT_EQ(live[0].source_id, GuidToString(SlotClsids[1]));
    // The earlier camera's pipe is gone; the later one's announces its rate.
    RawPipeClient gone;
    EXPECT_FALSE(gone.Connect(0, 300ms));
    RawPipeClient client;
    ConfigPayload announced{};
    ASSERT_TRUE(client.Connect(1));
    ASSERT_TRUE(client.Sync(1, &announced));
    EXPECT_EQ(announced.fpsNumerator, 15u);
}

TEST_F(ManagerTest, FailedSaveAtStartIsLoggedAndCamerasComeUp) {
    RegisterSource(0);
    configPath = dir / "missing" / "config.json";
    Start({Camera("a1")});

    const std::string temp = WideToUtf8(Utf8ToWide(configPath.string()) + L".tmp");
    EXPECT_EQ(logs.Count(spdlog::level::info, "persisting config: 1 camera(s)"), 1u);
    EXPECT_EQ(logs.Count(spdlog::level::err, "config save failed: config: cannot write " + temp),
              1u);
    CameraInfo info = Info("a1");
    EXPECT_TRUE(info.vcam_active) << info.vcam_error;
    EXPECT_EQ(info.vcam_error, "");
    RawPipeClient client;
    ASSERT_TRUE(client.Connect(0));
    EXPECT_TRUE(client.Sync(0));
}

// Without a registered media source the camera still serves its pipe and runs its engine.
TEST_F(ManagerTest, UnregisteredSourceLeavesPipeAndEngineRunning) {
    Start({Camera("a1")});

    const std::string text =
        "virtual camera Start failed: " + HResultToString(0x80040154) + kDllHint;
    CameraInfo info = Info("a1");
    EXPECT_FALSE(info.vcam_active);
    EXPECT_EQ(info.vcam_error, text);
    EXPECT_EQ(logs.Count(spdlog::level::err, "[a1] " + text), 1u);
    EXPECT_TRUE(LiveCameras().empty());

    RawPipeClient client;
    ConfigPayload announced{};
    ASSERT_TRUE(client.Connect(0));
    ASSERT_TRUE(client.Sync(0, &announced));
    EXPECT_EQ(announced.width, 64u);
    EXPECT_EQ(announced.height, 48u);
    EXPECT_TRUE(manager->PushLiveFrame("a1", FramedBytes()));
    RawMessage message;
    ASSERT_EQ(client.ReadMessage(message), RawPipeClient::Result::Ok);
    EXPECT_EQ(message.header.type, static_cast<uint32_t>(PipeMessageType::Frame));
}

// A camera whose pipe server cannot start runs nothing; the next camera is not affected.
TEST_F(ManagerTest, PipeServerFailureStopsOnlyThatCamera) {
    RegisterAllSources();
    platform::InjectFault("ConvertSidToStringSidW", 1, ERROR_NOT_ENOUGH_MEMORY);
    Start({Camera("a1"), Camera("b2")});

    const std::string text = "pipe server failed: failed to build pipe security descriptor";
    CameraInfo failed = Info("a1");
    EXPECT_FALSE(failed.vcam_active);
    EXPECT_EQ(failed.vcam_error, text);
    EXPECT_EQ(failed.config.slot, 0);
    EXPECT_EQ(logs.Count(spdlog::level::err, "[a1] " + text), 1u);
    EXPECT_FALSE(manager->PushLiveFrame("a1", FramedBytes()));

    CameraInfo up = Info("b2");
    EXPECT_TRUE(up.vcam_active) << up.vcam_error;
    auto live = LiveCameras();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].source_id, GuidToString(SlotClsids[1]));
    EXPECT_EQ(Saved().cameras.size(), 2u);
}

// The engine's frames reach the camera's pipe clients, and a client's streaming report reaches
// the engine.
TEST_F(ManagerTest, CallbacksJoinEngineAndPipe) {
    RegisterSource(0);
    Start({Camera("a1", 0)});
    RawPipeClient client;
    ASSERT_TRUE(client.Connect(0));
    ASSERT_TRUE(client.Sync(0));

    ASSERT_TRUE(manager->PushLiveFrame("a1", FramedBytes()));
    RawMessage message;
    ASSERT_EQ(client.ReadMessage(message), RawPipeClient::Result::Ok);
    ASSERT_EQ(message.header.type, static_cast<uint32_t>(PipeMessageType::Frame));
    ASSERT_EQ(message.payload.size(), sizeof(FrameHeader) + 64 * 48 * 3 / 2);
    FrameHeader header;
    std::memcpy(&header, message.payload.data(), sizeof(header));
    EXPECT_EQ(header.width, 64u);
    EXPECT_EQ(header.height, 48u);

    ASSERT_TRUE(client.SendStreaming(1));
    EXPECT_TRUE(WaitForPrefix("[a1] cmd consumer-active"));
    EXPECT_TRUE(test::WaitUntil([&] { return Info("a1").streaming_clients == 1; }));
    EXPECT_EQ(Info("a1").pipe_clients, 1);
}

TEST_F(ManagerTest, StopAllLeavesNothingRunningAndKeepsTheFile) {
    RegisterAllSources();
    StartPipeIoThread();
    const size_t threads_before = ThreadCount();
    Start({Camera("a1"), Camera("b2"), Camera("c3")});
    RawPipeClient client;
    ASSERT_TRUE(client.Connect(1));
    ASSERT_TRUE(client.Sync(1));
    ASSERT_TRUE(manager->PushLiveFrame("b2", FramedBytes()));
    ASSERT_EQ(LiveCameras().size(), 3u);
    const std::string file = test::ReadFile(configPath);

    manager->StopAll();

    EXPECT_TRUE(manager->List().empty());
    EXPECT_TRUE(LiveCameras().empty());
    // None of the cameras' threads is left (a thread of the process's own may have ended).
    EXPECT_TRUE(NoMoreThreadsThan(threads_before));
    RawMessage message;
    RawPipeClient::Result result;
    do {
        result = client.ReadMessage(message, 5s);
    } while (result == RawPipeClient::Result::Ok);
    EXPECT_EQ(result, RawPipeClient::Result::Broken);
    RawPipeClient late;
    EXPECT_FALSE(late.Connect(0, 300ms));
    EXPECT_EQ(test::ReadFile(configPath), file);
    EXPECT_EQ(Saves(), 1u);
}

// The opening of a media file waits here until the test releases it.
std::atomic<bool> g_open_held{false};
std::atomic<bool> g_open_released{false};
void HoldOpen(const char*) {
    g_open_held = true;
    while (!g_open_released)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A camera is torn down software camera first, then engine, then pipe server: its pipe clients
// keep their connection until the engine has stopped. Here the engine's worker is held in the
// opening of a playlist item (until the test releases it), so that its shutdown waits.
TEST_F(ManagerTest, TeardownStopsTheEngineBeforeThePipeServer) {
    RegisterSource(0);
    platform::SetMfOpenHook(HoldOpen);
    CameraConfig camera = Camera("a1", 0);
    camera.playlist = {(dir / "held.mp4").string()};
    camera.autoplay = true;
    Start({camera});
    RawPipeClient client;
    ASSERT_TRUE(client.Connect(0));
    ASSERT_TRUE(client.Sync(0));
    ASSERT_TRUE(client.SendStreaming(1));  // autoplay starts with the first consumer
    ASSERT_TRUE(test::WaitUntil([&] { return g_open_held.load(); }));

    std::atomic<bool> removed{false};
    std::thread remove([&] {
        CameraError error;
        EXPECT_TRUE(manager->Remove("a1", error)) << error.text;
        removed = true;
    });
    EXPECT_TRUE(test::WaitUntil([&] { return LiveCameras().empty(); }));
    RawMessage message;
    RawPipeClient::Result result;
    do {
        result = client.ReadMessage(message, 500ms);
    } while (result == RawPipeClient::Result::Ok);
    EXPECT_EQ(result, RawPipeClient::Result::Timeout) << "the pipe ended before the engine";
    EXPECT_FALSE(removed);

    g_open_released = true;  // the worker's open ends, and so does its shutdown
    remove.join();
    platform::SetMfOpenHook(nullptr);
    do {
        result = client.ReadMessage(message, 5s);
    } while (result == RawPipeClient::Result::Ok);
    EXPECT_EQ(result, RawPipeClient::Result::Broken);
}

// Destroying the manager without StopAll tears the cameras down all the same.
TEST_F(ManagerTest, DestructorTearsCamerasDown) {
    RegisterAllSources();
    StartPipeIoThread();
    const size_t threads_before = ThreadCount();
    Start({Camera("a1"), Camera("b2")});
    ASSERT_TRUE(manager->PushLiveFrame("a1", FramedBytes()));
    manager.reset();
    EXPECT_TRUE(LiveCameras().empty());
    EXPECT_TRUE(NoMoreThreadsThan(threads_before));
}

}  // namespace
