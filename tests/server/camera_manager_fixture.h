// Shared pieces of the camera manager tests: a manager on a config file in a temporary folder,
// the media source registered (or not) for the slots, the saved file read back, and log counts.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <mfapi.h>
#include <platform/virtual_cameras.h>
#include <winreg.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "camera_manager.h"
#include "config.h"
#include "helpers.h"
#include "log_capture.h"
#include "raw_pipe_client.h"
#include "slot_clsids.h"
#include "source_registration.h"
#include "test_support.h"
#include "virtual_camera.h"

namespace managertest {

inline const char kDllHint[] = " (media source DLL missing or stale: run 'talmox install-user')";
inline const char kNoSlot[] = "no free camera slot (max 16)";

// A small camera, so that many of them stay cheap.
inline CameraConfig Camera(std::string id, int32_t slot = -1, std::string name = "cam") {
    CameraConfig c;
    c.id = std::move(id);
    c.slot = slot;
    c.name = std::move(name);
    c.width = 64;
    c.height = 48;
    c.fps = 30;
    c.autoplay = false;
    return c;
}

// A JPEG start and end marker around nothing: accepted as a live frame, never decoded, so the
// engine keeps publishing its colour bars.
inline std::vector<uint8_t> FramedBytes() {
    return {0xFF, 0xD8, 0x00, 0x00, 0xFF, 0xD9};
}

inline bool IsHexId(const std::string& id) {
    return id.size() == 8 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Threads of this process.
inline size_t ThreadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Whether the process is back to at most `count` threads. A thread that has been joined can stay
// listed for a moment: join returns when the thread has let go of its memory, before the system
// takes it out of the process.
inline bool NoMoreThreadsThan(size_t count) {
    return test::WaitUntil([&] { return ThreadCount() <= count; }, std::chrono::seconds(2));
}

// The stand-in's pipes run one I/O thread per process from the first transfer on; starts it, so
// that thread counts taken afterwards see only the cameras' threads.
inline void StartPipeIoThread() {
    SlotPipeServer server;
    std::string error;
    ASSERT_TRUE(server.Start(15, {64, 48, 30, 1}, {}, error)) << error;
    test::RawPipeClient client;
    ASSERT_TRUE(client.Connect(15));
    ASSERT_TRUE(client.Sync(15));
    client.Close();
    server.Stop();
}

class ManagerTest : public testing::Test {
  protected:
    ManagerTest() {
        EnsureComInitialized();
        MFStartup(MF_VERSION, MFSTARTUP_FULL);
    }
    ~ManagerTest() override {
        manager.reset();
        MFShutdown();
    }

    // Registers a library for the slot's class id under the current user, as install-user does:
    // the test media source, which reads no slot pipe, so the test's clients are the pipe's only.
    static void RegisterSource(int slot) {
        test::RegisterInprocServer(HKEY_CURRENT_USER, GuidToString(SlotClsids[slot]),
                                   Utf8ToWide(test::TestSourceLibrary()));
    }
    static void RegisterAllSources() {
        for (int slot = 0; slot < SlotCount; ++slot)
            RegisterSource(slot);
    }

    // Builds the manager on configPath and restores the cameras.
    void Start(std::vector<CameraConfig> cameras, AppConfig base = {}) {
        base.cameras = std::move(cameras);
        manager = std::make_unique<CameraManager>(Utf8ToWide(configPath.string()), std::move(base));
        manager->LoadFromConfig();
    }

    AppConfig Saved() const {
        bool loaded = false;
        AppConfig saved = LoadConfig(Utf8ToWide(configPath.string()), loaded);
        EXPECT_TRUE(loaded) << "no config file at " << configPath;
        return saved;
    }
    std::vector<std::string> SavedIds() const {
        std::vector<std::string> ids;
        for (const auto& c : Saved().cameras)
            ids.push_back(c.id);
        return ids;
    }

    // Saves so far, counted by their log line.
    size_t Saves() const { return CountPrefix("persisting config: "); }
    size_t CountPrefix(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& line : logs.Lines())
            n += line.text.rfind(prefix, 0) == 0;
        return n;
    }
    // Waits until a line begins with the prefix.
    bool WaitForPrefix(const std::string& prefix, size_t count = 1) const {
        return test::WaitUntil([&] { return CountPrefix(prefix) >= count; });
    }

    // The software cameras this process keeps.
    static std::vector<platform::LiveVirtualCamera> LiveCameras() {
        std::vector<platform::LiveVirtualCamera> mine;
        for (auto& c : platform::ListLiveVirtualCameras()) {
            if (c.process_id == GetCurrentProcessId())
                mine.push_back(std::move(c));
        }
        return mine;
    }

    CameraInfo Info(const std::string& id) {
        auto info = manager->Get(id);
        EXPECT_TRUE(info.has_value()) << id;
        return info.value_or(CameraInfo{});
    }

    test::TempDir dir;
    std::filesystem::path configPath = dir / "config.json";
    test::LogCapture logs;
    std::unique_ptr<CameraManager> manager;
};

}  // namespace managertest
