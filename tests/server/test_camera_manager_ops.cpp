// The camera manager's operations: create, update, rename, remove, the stored settings and the
// playback forwards, through real pipe servers, engines, software cameras and config files.
#include <platform/faults.h>

#include <functional>
#include <thread>

#include "camera_manager_fixture.h"

namespace {

using namespace managertest;
using namespace std::chrono_literals;
using test::RawMessage;
using test::RawPipeClient;

const char kBadResolution[] = "invalid resolution (even dimensions, max 4096)";
const char kBadFps[] = "invalid fps (1..120)";
const char kUnknown[] = "unknown camera id";
const char kEmptyName[] = "name must not be empty";

std::string StartFailedText() {
    return "virtual camera Start failed: " + HResultToString(0x80040154) + kDllHint;
}

// Reads until the server ends the connection; false when it keeps it open.
bool ConnectionEnds(RawPipeClient& client) {
    RawMessage message;
    RawPipeClient::Result result;
    do {
        result = client.ReadMessage(message, 5s);
    } while (result == RawPipeClient::Result::Ok);
    return result == RawPipeClient::Result::Broken;
}

class OpsTest : public ManagerTest {
  protected:
    // A manager with the given cameras restored, every slot's source registered.
    void StartRegistered(std::vector<CameraConfig> cameras) {
        RegisterAllSources();
        Start(std::move(cameras));
    }
    size_t Starts() const { return CountPrefix("virtual camera started: "); }
};

TEST_F(OpsTest, CreateIgnoresIdAndSlotAndFillsInTheName) {
    StartRegistered({Camera("a1", 0)});
    CameraConfig wanted = Camera("mine", 9, "");
    auto result = manager->Create(wanted);

    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(IsHexId(result.id)) << result.id;
    CameraInfo info = Info(result.id);
    EXPECT_EQ(info.config.slot, 1);
    EXPECT_EQ(info.config.name, "Olvar Cam " + result.id);
    EXPECT_TRUE(info.vcam_active);
    EXPECT_FALSE(manager->Get("mine"));
    EXPECT_EQ(SavedIds().size(), 2u);
    EXPECT_EQ(logs.Count(spdlog::level::info,
                         "virtual camera started: slot 1, name 'Olvar Cam " + result.id + "'"),
              1u);
    RawPipeClient client;
    ASSERT_TRUE(client.Connect(1));
    EXPECT_TRUE(client.Sync(1));
}

TEST_F(OpsTest, CreateChecksRefuseWithoutTakingASlot) {
    StartRegistered({});
    struct Case {
        uint32_t width, height, fps;
        const char* error;
    };
    const Case cases[] = {
        {1279, 720, 0, kBadResolution},  // resolution first
        {1280, 720, 121, kBadFps},
        {1280, 720, 0, kBadFps},
        {static_cast<uint32_t>(-2), 720, 30, kBadResolution},
        {0, 720, 30, kBadResolution},
        {1280, 4098, 30, kBadResolution},
        {1280, 721, 30, kBadResolution},
    };
    const size_t saves = Saves();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "@" << c.fps);
        CameraConfig config = Camera("", -1);
        config.width = c.width;
        config.height = c.height;
        config.fps = c.fps;
        auto result = manager->Create(config);
        EXPECT_EQ(result.id, "");
        EXPECT_EQ(result.error, c.error);
    }
    EXPECT_TRUE(manager->List().empty());
    EXPECT_EQ(Saves(), saves);

    // The largest valid values pass, and slot 0 is still free.
    CameraConfig largest = Camera("", -1);
    largest.width = 4096;
    largest.height = 2;
    largest.fps = 120;
    auto result = manager->Create(largest);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(Info(result.id).config.slot, 0);
}

TEST_F(OpsTest, CreateWithAllSlotsHeldKeepsNothing) {
    StartRegistered({});
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(manager->Create(Camera("")).error, "");
    const size_t saves = Saves();
    const std::string file = test::ReadFile(configPath);

    auto result = manager->Create(Camera(""));
    EXPECT_EQ(result.id, "");
    EXPECT_EQ(result.error, kNoSlot);
    EXPECT_EQ(manager->List().size(), 16u);
    EXPECT_EQ(Saves(), saves);
    EXPECT_EQ(test::ReadFile(configPath), file);
}

TEST_F(OpsTest, CreateWithoutRegisteredSourceKeepsAndSavesTheCamera) {
    Start({});
    auto result = manager->Create(Camera("", -1, "Desk"));
    EXPECT_TRUE(IsHexId(result.id));
    EXPECT_EQ(result.error, StartFailedText());
    CameraInfo info = Info(result.id);
    EXPECT_FALSE(info.vcam_active);
    EXPECT_EQ(info.vcam_error, StartFailedText());
    EXPECT_EQ(SavedIds(), std::vector<std::string>{result.id});
}

TEST_F(OpsTest, CreateWithoutRandomIdKeepsNothing) {
    StartRegistered({});
    const size_t saves = Saves();
    platform::InjectFault("BCryptGenRandom", 1, 0xC0000001);
    auto result = manager->Create(Camera(""));
    EXPECT_EQ(result.id, "");
    EXPECT_EQ(result.error, "failed to generate camera id");
    EXPECT_TRUE(manager->List().empty());
    EXPECT_EQ(Saves(), saves);
}

// Refused updates change nothing and save nothing; the name is checked first.
TEST_F(OpsTest, UpdateChecksRefuseInOrder) {
    StartRegistered({Camera("a1", 0, "Desk")});
    struct Case {
        CameraPatch patch;
        const char* error;
    };
    const Case cases[] = {
        {{.name = "", .width = 1281}, kEmptyName},
        {{.width = 1279, .fps = 0}, kBadResolution},
        {{.width = -2}, kBadResolution},
        {{.height = 0}, kBadResolution},
        {{.fps = 0}, kBadFps},
        {{.fps = 121}, kBadFps},
        {{.fps = -1}, kBadFps},
    };
    const size_t saves = Saves();
    CameraError error;
    EXPECT_FALSE(manager->Update("zz", {}, error));
    EXPECT_EQ(error.text, kUnknown);
    EXPECT_EQ(error.code, CameraError::Code::UnknownId);
    for (const Case& c : cases) {
        error = {};
        EXPECT_FALSE(manager->Update("a1", c.patch, error));
        EXPECT_EQ(error.text, c.error);
        EXPECT_EQ(error.code, CameraError::Code::Failed);
    }
    CameraInfo info = Info("a1");
    EXPECT_EQ(info.config.name, "Desk");
    EXPECT_EQ(info.config.width, 64u);
    EXPECT_EQ(info.config.fps, 30u);
    EXPECT_EQ(Saves(), saves);
}

// Without a change of size or rate nothing restarts: the pipe client stays connected, and only
// a changed name re-creates the software camera.
TEST_F(OpsTest, UpdateWithoutSizeChangeRestartsNothing) {
    StartRegistered({Camera("a1", 0, "Desk")});
    RawPipeClient client;
    ASSERT_TRUE(client.Connect(0));
    ASSERT_TRUE(client.Sync(0));
    CameraError error;

    size_t saves = Saves();
    EXPECT_TRUE(manager->Update("a1", {}, error)) << error.text;
    EXPECT_EQ(Saves(), saves + 1);

    EXPECT_TRUE(manager->Update("a1", {.autoplay = true}, error)) << error.text;
    EXPECT_TRUE(WaitForPrefix("[a1] cmd set-autoplay"));
    EXPECT_TRUE(Saved().cameras[0].autoplay);
    EXPECT_EQ(Starts(), 1u);

    EXPECT_TRUE(manager->Update("a1", {.name = "Studio", .width = 64, .fps = 30}, error))
        << error.text;
    EXPECT_EQ(Starts(), 2u);
    EXPECT_EQ(logs.Count("virtual camera started: slot 0, name 'Studio'"), 1u);
    auto live = LiveCameras();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].friendly_name, L"Studio");
    EXPECT_EQ(Saved().cameras[0].name, "Studio");
    EXPECT_EQ(CountPrefix("[a1] cmd set-autoplay"), 1u);

    // Still the same connection.
    ConfigPayload announced{};
    ASSERT_TRUE(client.Sync(0, &announced));
    EXPECT_EQ(Info("a1").pipe_clients, 1);
}

TEST_F(OpsTest, UpdateOfRateRestartsTheCameraAndClientsReconnect) {
    StartRegistered({Camera("a1", 0, "Desk")});
    RawPipeClient client;
    ASSERT_TRUE(client.Connect(0));
    ASSERT_TRUE(client.Sync(0));
    CameraError error;

    EXPECT_TRUE(manager->Update("a1", {.fps = 60}, error)) << error.text;
    EXPECT_TRUE(ConnectionEnds(client));
    client.Close();
    ConfigPayload announced{};
    ASSERT_TRUE(client.Connect(0));
    ASSERT_TRUE(client.Sync(0, &announced));
    EXPECT_EQ(announced.fpsNumerator, 60u);
    EXPECT_EQ(announced.width, 64u);

    CameraInfo info = Info("a1");
    EXPECT_EQ(info.config.fps, 60u);
    EXPECT_EQ(info.config.slot, 0);
    EXPECT_TRUE(info.vcam_active);
    EXPECT_EQ(LiveCameras().size(), 1u);
    EXPECT_EQ(Saved().cameras[0].fps, 60u);
    // The restarted engine runs: it takes live frames again.
    EXPECT_TRUE(manager->PushLiveFrame("a1", FramedBytes()));
}

TEST_F(OpsTest, UpdateFailuresKeepAndSaveTheNewValues) {
    Start({Camera("a1", 0, "Desk")});
    CameraError error;
    EXPECT_FALSE(manager->Update("a1", {.name = "Studio"}, error));
    EXPECT_EQ(error.text, StartFailedText());
    EXPECT_EQ(Saved().cameras[0].name, "Studio");

    // A restart whose pipe server fails.
    platform::InjectFault("ConvertSidToStringSidW", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(manager->Update("a1", {.width = 320, .height = 240}, error));
    EXPECT_EQ(error.text, "pipe server failed: failed to build pipe security descriptor");
    CameraInfo info = Info("a1");
    EXPECT_FALSE(info.vcam_active);
    EXPECT_EQ(info.vcam_error, error.text);
    EXPECT_EQ(info.config.width, 320u);
    EXPECT_EQ(Saved().cameras[0].width, 320u);
    EXPECT_FALSE(manager->PushLiveFrame("a1", FramedBytes()));
}

TEST_F(OpsTest, RenameRecreatesTheSoftwareCamera) {
    StartRegistered({Camera("a1", 2, "Desk")});
    CameraError error;
    EXPECT_FALSE(manager->Rename("zz", "x", error));
    EXPECT_EQ(error.text, kUnknown);
    EXPECT_EQ(error.code, CameraError::Code::UnknownId);
    EXPECT_FALSE(manager->Rename("a1", "", error));
    EXPECT_EQ(error.text, kEmptyName);
    const size_t saves = Saves();

    EXPECT_TRUE(manager->Rename("a1", "Desk", error)) << error.text;
    EXPECT_EQ(Starts(), 2u);
    EXPECT_TRUE(manager->Rename("a1", "Kitchen", error)) << error.text;
    EXPECT_EQ(logs.Count("virtual camera started: slot 2, name 'Kitchen'"), 1u);
    EXPECT_EQ(Saves(), saves + 2);
    auto live = LiveCameras();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].friendly_name, L"Kitchen");
    EXPECT_EQ(Saved().cameras[0].name, "Kitchen");
}

TEST_F(OpsTest, RenameWithoutRegisteredSourceSavesTheName) {
    Start({Camera("a1", 0, "Desk")});
    CameraError error;
    EXPECT_FALSE(manager->Rename("a1", "Kitchen", error));
    EXPECT_EQ(error.text, StartFailedText());
    EXPECT_EQ(Info("a1").vcam_error, StartFailedText());
    EXPECT_EQ(Saved().cameras[0].name, "Kitchen");
}

// A camera restored without a slot has no software camera to re-create.
TEST_F(OpsTest, RenameOfACameraWithoutSlot) {
    std::vector<CameraConfig> cameras;
    for (int i = 0; i < 17; ++i)
        cameras.push_back(Camera(fmt::format("c{:02}", i)));
    StartRegistered(cameras);
    CameraError error;
    EXPECT_FALSE(manager->Rename("c16", "Spare", error));
    EXPECT_EQ(error.text, kNoSlot);
    EXPECT_FALSE(manager->Update("c16", {.name = "Spare 2"}, error));
    EXPECT_EQ(error.text, kNoSlot);
    EXPECT_EQ(Saved().cameras[16].name, "Spare 2");
    EXPECT_EQ(LiveCameras().size(), 16u);
}

TEST_F(OpsTest, RemoveFreesTheSlot) {
    StartRegistered({Camera("a1", 0), Camera("b2", 1)});
    CameraError error;
    EXPECT_FALSE(manager->Remove("zz", error));
    EXPECT_EQ(error.text, kUnknown);
    EXPECT_EQ(error.code, CameraError::Code::UnknownId);

    EXPECT_TRUE(manager->Remove("a1", error)) << error.text;
    EXPECT_EQ(SavedIds(), std::vector<std::string>{"b2"});
    auto live = LiveCameras();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].source_id, GuidToString(SlotClsids[1]));
    RawPipeClient gone;
    EXPECT_FALSE(gone.Connect(0, 300ms));

    auto result = manager->Create(Camera(""));
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(Info(result.id).config.slot, 0);
}

// The operations that create or remove software cameras may be the first COM call of an HTTP I/O
// thread: each prepares COM on its thread itself.
TEST_F(OpsTest, SoftwareCameraOperationsOnThreadsWithoutCom) {
    StartRegistered({});
    std::string id;
    auto on_new_thread = [](const std::function<void()>& call) { std::thread(call).join(); };
    on_new_thread([&] {
        auto created = manager->Create(Camera(""));
        EXPECT_EQ(created.error, "");
        id = created.id;
    });
    ASSERT_EQ(LiveCameras().size(), 1u);
    CameraError error;
    on_new_thread([&] { EXPECT_TRUE(manager->Rename(id, "Kitchen", error)) << error.text; });
    on_new_thread([&] { EXPECT_TRUE(manager->Update(id, {.name = "Hall"}, error)) << error.text; });
    ASSERT_EQ(LiveCameras().size(), 1u);
    EXPECT_EQ(LiveCameras()[0].friendly_name, L"Hall");
    on_new_thread([&] { EXPECT_TRUE(manager->Remove(id, error)) << error.text; });
    EXPECT_TRUE(LiveCameras().empty());
    EXPECT_EQ(CountPrefix("virtual camera Remove failed"), 0u);
}

// A camera whose pipe server did not start gets no software camera from a rename or a new name
// either: it would show the camera as up while nothing serves its frames. A new size brings it
// up again.
TEST_F(OpsTest, RenameOfACameraWhosePipeServerFailed) {
    RegisterAllSources();
    platform::InjectFault("ConvertSidToStringSidW", 1, ERROR_NOT_ENOUGH_MEMORY);
    Start({Camera("a1", 0, "Desk")});
    const std::string text = "pipe server failed: failed to build pipe security descriptor";
    CameraError error;
    EXPECT_FALSE(manager->Rename("a1", "Kitchen", error));
    EXPECT_EQ(error.text, text);
    EXPECT_EQ(error.code, CameraError::Code::Failed);
    EXPECT_FALSE(manager->Update("a1", {.name = "Studio"}, error));
    EXPECT_EQ(error.text, text);
    CameraInfo info = Info("a1");
    EXPECT_FALSE(info.vcam_active);
    EXPECT_EQ(info.vcam_error, text);
    EXPECT_TRUE(LiveCameras().empty());
    EXPECT_EQ(Saved().cameras[0].name, "Studio");

    EXPECT_TRUE(manager->Update("a1", {.width = 320, .height = 240}, error)) << error.text;
    EXPECT_TRUE(Info("a1").vcam_active);
    ASSERT_EQ(LiveCameras().size(), 1u);
    EXPECT_EQ(LiveCameras()[0].friendly_name, L"Studio");
}

TEST_F(OpsTest, StoredSettingsAreSavedAndPosted) {
    StartRegistered({Camera("a1", 0)});
    size_t saves = Saves();

    // The current device and nothing else: nothing posted, still saved.
    EXPECT_TRUE(manager->SetAudio("a1", "", std::nullopt, std::nullopt));
    EXPECT_EQ(Saves(), ++saves);
    EXPECT_TRUE(manager->SetAudio("a1", "", 150, true));
    EXPECT_TRUE(WaitForPrefix("[a1] cmd set-muted"));
    EXPECT_EQ(CountPrefix("[a1] cmd set-audio-device"), 0u);
    EXPECT_EQ(CountPrefix("[a1] cmd set-volume"), 1u);
    EXPECT_TRUE(manager->SetAudio("a1", "endpoint-x", 40, std::nullopt));
    EXPECT_TRUE(WaitForPrefix("[a1] cmd set-audio-device"));
    EXPECT_TRUE(manager->SetLoop("a1", LoopMode::One));
    EXPECT_TRUE(manager->SetPlaylist("a1", {"/media/one.mp4", "/media/two.mp4"}, 1));
    EXPECT_TRUE(WaitForPrefix("[a1] cmd set-playlist"));
    EXPECT_EQ(Saves(), saves + 4);

    CameraConfig saved = Saved().cameras[0];
    EXPECT_EQ(saved.audio_device, "endpoint-x");
    EXPECT_EQ(saved.volume, 40u);
    EXPECT_TRUE(saved.muted);
    EXPECT_EQ(saved.loop, LoopMode::One);
    EXPECT_EQ(saved.playlist, (std::vector<std::string>{"/media/one.mp4", "/media/two.mp4"}));
    // Exactly these values, and no start index.
    AppConfig expected;
    expected.cameras = {Camera("a1", 0)};
    CameraConfig& camera = expected.cameras[0];
    camera.audio_device = "endpoint-x";
    camera.volume = 40;
    camera.muted = true;
    camera.loop = LoopMode::One;
    camera.playlist = {"/media/one.mp4", "/media/two.mp4"};
    EXPECT_EQ(test::ReadFile(configPath), ConfigToJson(expected));
    EXPECT_EQ(Info("a1").playback.items, 2u);

    EXPECT_TRUE(manager->SetAudio("a1", "endpoint-x", 150, std::nullopt));
    EXPECT_EQ(Saved().cameras[0].volume, 100u);
}

TEST_F(OpsTest, SettingsOfUnknownIdAreRefusedUnsaved) {
    StartRegistered({Camera("a1", 0)});
    const size_t saves = Saves();
    EXPECT_FALSE(manager->SetAudio("zz", "default", 10, true));
    EXPECT_FALSE(manager->SetLoop("zz", LoopMode::None));
    EXPECT_FALSE(manager->SetPlaylist("zz", {"/media/one.mp4"}, std::nullopt));
    EXPECT_EQ(Saves(), saves);
}

// Playback commands are queued on the camera's engine; none of them saves.
TEST_F(OpsTest, PlaybackForwardsQueueAndNeverSave) {
    StartRegistered({Camera("a1", 0)});
    struct Case {
        const char* command;  // as the engine logs it
        std::function<bool(CameraManager&, const std::string&)> call;
    };
    const Case cases[] = {
        {"play", [](CameraManager& m, const std::string& id) { return m.Play(id, 1); }},
        {"pause", [](CameraManager& m, const std::string& id) { return m.Pause(id); }},
        {"stop", [](CameraManager& m, const std::string& id) { return m.Stop(id); }},
        {"next", [](CameraManager& m, const std::string& id) { return m.Next(id); }},
        {"prev", [](CameraManager& m, const std::string& id) { return m.Prev(id); }},
        {"seek", [](CameraManager& m, const std::string& id) { return m.Seek(id, 2.5); }},
    };
    const size_t saves = Saves();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_FALSE(c.call(*manager, "zz"));
        EXPECT_TRUE(c.call(*manager, "a1"));
        EXPECT_TRUE(WaitForPrefix(std::string("[a1] cmd ") + c.command));
    }
    EXPECT_FALSE(manager->PushLiveFrame("zz", FramedBytes()));
    EXPECT_FALSE(manager->PushLiveFrame("a1", {0x00, 0x01, 0x02, 0x03}));
    EXPECT_TRUE(manager->PushLiveFrame("a1", FramedBytes()));
    EXPECT_TRUE(logs.WaitFor("[a1] live frame input started"));
    EXPECT_EQ(Saves(), saves);
}

// Operations from several threads at once, while the engines publish to connected clients.
TEST_F(OpsTest, ConcurrentOperationsOnDifferentCameras) {
    StartRegistered({});
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                auto created = manager->Create(Camera(""));
                if (!created.error.empty()) {
                    ++failures;
                    continue;
                }
                CameraError error;
                CameraInfo info = manager->Get(created.id).value_or(CameraInfo{});
                RawPipeClient client;
                bool ok = client.Connect(info.config.slot) && client.Sync(info.config.slot) &&
                          client.SendStreaming(1) &&
                          manager->PushLiveFrame(created.id, FramedBytes()) &&
                          manager->Update(created.id, {.fps = 15}, error) &&
                          manager->Rename(created.id, "renamed", error) &&
                          manager->List().size() >= 1 && manager->Remove(created.id, error);
                if (!ok)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(manager->List().empty());
    EXPECT_TRUE(Saved().cameras.empty());
    EXPECT_TRUE(LiveCameras().empty());
}

}  // namespace
