// The control server's cameras: one instance per configured camera, each with its slot pipe
// server, playback engine and software camera, and the configuration saved after every change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <winrt/base.h>

#include "config.h"
#include "playback_engine.h"
#include "slot_pipe_server.h"
#include "virtual_camera.h"

// The failure text of every operation on an id that no camera has.
inline constexpr char kUnknownCameraId[] = "unknown camera id";

// Why Update, Remove or Rename failed: the text to report, and a code that tells an unknown id
// from every other failure.
struct CameraError {
    enum class Code { None, UnknownId, Failed };
    Code code = Code::None;
    std::string text;
};

// What Get and List report of one camera.
struct CameraInfo {
    CameraConfig config;
    PlaybackStatus playback;
    bool vcam_active = false;
    std::string vcam_error;
    int32_t pipe_clients = 0;
    int32_t streaming_clients = 0;
};

// The fields an update changes; an absent field keeps the camera's value.
struct CameraPatch {
    std::optional<std::string> name = std::nullopt;
    std::optional<int32_t> width = std::nullopt;
    std::optional<int32_t> height = std::nullopt;
    std::optional<int32_t> fps = std::nullopt;
    std::optional<bool> autoplay = std::nullopt;
};

// The new camera's id (empty when no camera was kept) and an error text (empty when the camera is
// fully up). An id with an error: the camera is kept and saved, but its pipe server or software
// camera failed.
struct CameraCreateResult {
    std::string id;
    std::string error;
};

class CameraManager {
  public:
    // One camera. Never copied or moved: the engine's and the pipe server's callbacks point at the
    // instance's own members.
    struct Instance {
        Instance() = default;
        // Tears the camera down before any member is freed.
        ~Instance();
        Instance(const Instance&) = delete;
        Instance& operator=(const Instance&) = delete;

        // Software camera removed, engine shut down (worker joined), pipe server stopped (its
        // threads joined); each step does nothing when already done or never started.
        void TearDown();

        CameraConfig config;
        SlotPipeServer pipe;
        PlaybackEngine engine;
        winrt::com_ptr<IMFVirtualCamera> vcam;
        bool vcamActive = false;
        std::string lastError;
    };

    CameraManager(std::wstring configPath, AppConfig config);
    ~CameraManager();
    CameraManager(const CameraManager&) = delete;
    CameraManager& operator=(const CameraManager&) = delete;

    // Brings up every configured camera in file order, then saves the configuration.
    void LoadFromConfig();
    // Tears every camera down and forgets them; the configuration is not saved.
    void StopAll();

    CameraCreateResult Create(CameraConfig camera);
    std::optional<CameraInfo> Get(const std::string& id);
    // In ascending byte order of the ids.
    std::vector<CameraInfo> List();
    bool Update(const std::string& id, const CameraPatch& patch, CameraError& error);
    bool Remove(const std::string& id, CameraError& error);
    bool Rename(const std::string& id, const std::string& name, CameraError& error);

    // The following return false only for an unknown id.
    bool SetAudio(const std::string& id, const std::string& device, std::optional<int32_t> volume,
                  std::optional<bool> muted);
    bool SetLoop(const std::string& id, LoopMode mode);
    bool SetPlaylist(const std::string& id, std::vector<std::string> items,
                     std::optional<uint64_t> start);
    bool Play(const std::string& id, std::optional<uint64_t> index);
    bool Pause(const std::string& id);
    bool Stop(const std::string& id);
    bool Next(const std::string& id);
    bool Prev(const std::string& id);
    bool Seek(const std::string& id, double seconds);

    // False also when the engine does not run or the bytes are not a framed JPEG.
    bool PushLiveFrame(const std::string& id, std::vector<uint8_t> bytes);

  private:
    // Slot, default name, pipe server, engine, software camera; the outcome is in the instance.
    void BringUp(Instance& instance);
    // The lowest slot no camera in the map holds; -1 when all are held.
    int32_t AllocateSlot() const;
    Instance* Find(const std::string& id);
    // Queues a playback command on the camera's engine under the manager's mutex; false for an
    // unknown id.
    bool ForwardToEngine(const std::string& id, const std::function<void(PlaybackEngine&)>& post);
    // Saves the configuration with the instances' configs; a failure is only logged.
    void Persist();
    // Re-creates the software camera under the camera's current name; a camera without a slot or
    // whose pipe server did not start gets none.
    void RecreateVirtualCamera(Instance& instance);
    CameraInfo InfoOf(const Instance& instance) const;

    std::wstring configPath;
    AppConfig config;
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Instance>> instances;
};

// "[id] message" at error level.
void LogCameraError(const CameraManager::Instance& instance, const std::string& message);
