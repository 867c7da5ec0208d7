#include "camera_manager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "helpers.h"
#include "slot_clsids.h"

namespace {

constexpr char kEmptyName[] = "name must not be empty";
constexpr char kBadResolution[] = "invalid resolution (even dimensions, max 4096)";
constexpr char kBadFps[] = "invalid fps (1..120)";
constexpr char kNoSlot[] = "no free camera slot (max 16)";
constexpr char kNoId[] = "failed to generate camera id";

bool ValidResolution(uint32_t width, uint32_t height) {
    auto ok = [](uint32_t v) { return v != 0 && v <= 4096 && v % 2 == 0; };
    return ok(width) && ok(height);
}

bool ValidFps(uint32_t fps) {
    return fps >= 1 && fps <= 120;
}

// Sets the error and returns false.
bool Fail(CameraError& error, CameraError::Code code, std::string text) {
    error.code = code;
    error.text = std::move(text);
    return false;
}

bool HasSlot(int32_t slot) {
    return static_cast<uint32_t>(slot) < static_cast<uint32_t>(SlotCount);
}

}  // namespace

void LogCameraError(const CameraManager::Instance& instance, const std::string& message) {
    spdlog::error("[{}] {}", instance.config.id, message);
}

// ------------------------------------------------------------------ instance

CameraManager::Instance::~Instance() {
    TearDown();
}

void CameraManager::Instance::TearDown() {
    RemoveVirtualCamera(vcam);
    vcamActive = false;
    engine.Shutdown();
    pipe.Stop();
}

// ------------------------------------------------------------------ lifecycle

CameraManager::CameraManager(std::wstring configPath, AppConfig config)
    : configPath(std::move(configPath)), config(std::move(config)) {}

CameraManager::~CameraManager() {
    std::lock_guard lock(mutex);
    for (auto& [id, instance] : instances)
        instance->TearDown();
    instances.clear();
}

void CameraManager::LoadFromConfig() {
    std::lock_guard lock(mutex);
    std::vector<CameraConfig> entries = config.cameras;
    for (CameraConfig& entry : entries) {
        bool identified = true;
        if (entry.id.empty()) {
            entry.id = RandomHexId();
            identified = !entry.id.empty();
        }
        if (SanitizeCameraConfig(entry))
            spdlog::warn("[{}] config values out of range, reset to defaults ({}x{}@{})", entry.id,
                         entry.width, entry.height, entry.fps);

        auto instance = std::make_unique<Instance>();
        instance->config = entry;
        if (identified) {
            BringUp(*instance);
        } else {
            // Kept, so that the next start tries again; nothing runs and no slot is held.
            instance->config.slot = -1;
            instance->lastError = kNoId;
            LogCameraError(*instance, instance->lastError);
        }

        auto it = instances.find(entry.id);
        if (it == instances.end()) {
            instances.emplace(entry.id, std::move(instance));
        } else {
            std::unique_ptr<Instance> earlier = std::exchange(it->second, std::move(instance));
            earlier->TearDown();
        }
    }
    Persist();
}

void CameraManager::StopAll() {
    std::lock_guard lock(mutex);
    for (auto& [id, instance] : instances)
        instance->TearDown();
    instances.clear();
}

int32_t CameraManager::AllocateSlot() const {
    for (int32_t slot = 0; slot < SlotCount; ++slot) {
        bool held = std::any_of(instances.begin(), instances.end(), [&](const auto& entry) {
            return entry.second->config.slot == slot;
        });
        if (!held)
            return slot;
    }
    return -1;
}

CameraManager::Instance* CameraManager::Find(const std::string& id) {
    auto it = instances.find(id);
    return it == instances.end() ? nullptr : it->second.get();
}

void CameraManager::BringUp(Instance& instance) {
    CameraConfig& config = instance.config;
    if (!HasSlot(config.slot)) {
        config.slot = AllocateSlot();
    } else {
        for (const auto& [id, other] : instances) {
            if (other.get() != &instance && other->config.slot == config.slot) {
                config.slot = AllocateSlot();
                break;
            }
        }
    }

    if (config.slot < 0) {
        instance.vcamActive = false;
        instance.lastError = kNoSlot;
        LogCameraError(instance, instance.lastError);
        return;
    }

    if (config.name.empty())
        config.name = "Olvar Cam " + config.id;

    PlaybackEngine* engine = &instance.engine;
    std::string pipe_error;
    const ConfigPayload payload{config.width, config.height, config.fps, 1};
    if (!instance.pipe.Start(
            config.slot, payload,
            [engine](bool active) {
                if (active)
                    engine->OnConsumerActive();
            },
            pipe_error)) {
        instance.vcamActive = false;
        instance.lastError = "pipe server failed: " + pipe_error;
        LogCameraError(instance, instance.lastError);
        return;
    }

    SlotPipeServer* pipe = &instance.pipe;
    instance.engine.Start(config, [pipe](const FrameImage& image, uint64_t timestamp) {
        pipe->PublishImage(image, timestamp);
    });

    instance.vcamActive = CreateVirtualCamera(instance.vcam, config.slot, Utf8ToWide(config.name),
                                              instance.lastError);
    if (instance.vcamActive)
        instance.lastError.clear();
    else
        LogCameraError(instance, instance.lastError);
}

void CameraManager::RecreateVirtualCamera(Instance& instance) {
    RemoveVirtualCamera(instance.vcam);
    if (!HasSlot(instance.config.slot)) {
        // A camera restored without a slot has no class id to create a software camera with.
        instance.vcamActive = false;
        instance.lastError = kNoSlot;
    } else if (!instance.pipe.Running()) {
        // Its bring-up failed at the pipe server: a software camera would report the camera as up
        // while nothing serves its frames. The bring-up's failure stays its error.
        instance.vcamActive = false;
    } else {
        instance.vcamActive =
            CreateVirtualCamera(instance.vcam, instance.config.slot,
                                Utf8ToWide(instance.config.name), instance.lastError);
    }
    if (instance.vcamActive)
        instance.lastError.clear();
    else
        LogCameraError(instance, instance.lastError);
}

void CameraManager::Persist() {
    config.cameras.clear();
    config.cameras.reserve(instances.size());
    for (const auto& [id, instance] : instances)
        config.cameras.push_back(instance->config);
    spdlog::info("persisting config: {} camera(s)", config.cameras.size());
    try {
        SaveConfig(configPath, config);
    } catch (const std::exception& e) {
        spdlog::error("config save failed: {}", e.what());
    }
}

CameraInfo CameraManager::InfoOf(const Instance& instance) const {
    CameraInfo info;
    info.config = instance.config;
    info.playback = instance.engine.GetStatus();
    info.vcam_active = instance.vcamActive;
    info.vcam_error = instance.lastError;
    info.pipe_clients = instance.pipe.ClientCount();
    info.streaming_clients = instance.pipe.StreamingCount();
    return info;
}

// ------------------------------------------------------------------ operations

CameraCreateResult CameraManager::Create(CameraConfig camera) {
    EnsureComInitialized();
    std::lock_guard lock(mutex);

    std::string id;
    do {
        id = RandomHexId();
        if (id.empty())
            return {"", kNoId};
    } while (instances.count(id) != 0);
    camera.id = id;
    camera.slot = -1;

    if (!ValidResolution(camera.width, camera.height))
        return {"", kBadResolution};
    if (!ValidFps(camera.fps))
        return {"", kBadFps};

    auto instance = std::make_unique<Instance>();
    instance->config = std::move(camera);
    BringUp(*instance);
    if (instance->config.slot < 0)
        return {"", instance->lastError};

    Instance& kept = *instance;
    instances.emplace(id, std::move(instance));
    Persist();
    return {id, kept.vcamActive ? std::string() : kept.lastError};
}

std::optional<CameraInfo> CameraManager::Get(const std::string& id) {
    std::lock_guard lock(mutex);
    const Instance* instance = Find(id);
    if (!instance)
        return std::nullopt;
    return InfoOf(*instance);
}

std::vector<CameraInfo> CameraManager::List() {
    std::lock_guard lock(mutex);
    std::vector<CameraInfo> list;
    list.reserve(instances.size());
    for (const auto& [id, instance] : instances)
        list.push_back(InfoOf(*instance));
    return list;
}

bool CameraManager::Update(const std::string& id, const CameraPatch& patch, CameraError& error) {
    EnsureComInitialized();
    std::lock_guard lock(mutex);
    Instance* instance = Find(id);
    if (!instance)
        return Fail(error, CameraError::Code::UnknownId, kUnknownCameraId);

    CameraConfig patched = instance->config;
    if (patch.name)
        patched.name = *patch.name;
    if (patch.width)
        patched.width = static_cast<uint32_t>(*patch.width);
    if (patch.height)
        patched.height = static_cast<uint32_t>(*patch.height);
    if (patch.fps)
        patched.fps = static_cast<uint32_t>(*patch.fps);
    if (patch.autoplay)
        patched.autoplay = *patch.autoplay;

    if (patched.name.empty())
        return Fail(error, CameraError::Code::Failed, kEmptyName);
    if (!ValidResolution(patched.width, patched.height))
        return Fail(error, CameraError::Code::Failed, kBadResolution);
    if (!ValidFps(patched.fps))
        return Fail(error, CameraError::Code::Failed, kBadFps);

    CameraConfig& current = instance->config;
    if (patched.width == current.width && patched.height == current.height &&
        patched.fps == current.fps) {
        const bool name_changed = patched.name != current.name;
        const bool autoplay_changed = patched.autoplay != current.autoplay;
        current = std::move(patched);
        if (autoplay_changed)
            instance->engine.SetAutoplay(current.autoplay);
        if (name_changed) {
            RecreateVirtualCamera(*instance);
            Persist();
            if (!instance->vcamActive)
                return Fail(error, CameraError::Code::Failed, instance->lastError);
            return true;
        }
        Persist();
        return true;
    }

    instance->TearDown();
    instance->config = std::move(patched);
    BringUp(*instance);
    Persist();
    if (!instance->vcamActive)
        return Fail(error, CameraError::Code::Failed, instance->lastError);
    return true;
}

bool CameraManager::Remove(const std::string& id, CameraError& error) {
    EnsureComInitialized();
    std::lock_guard lock(mutex);
    auto it = instances.find(id);
    if (it == instances.end())
        return Fail(error, CameraError::Code::UnknownId, kUnknownCameraId);
    it->second->TearDown();
    instances.erase(it);
    Persist();
    return true;
}

bool CameraManager::Rename(const std::string& id, const std::string& name, CameraError& error) {
    EnsureComInitialized();
    std::lock_guard lock(mutex);
    Instance* instance = Find(id);
    if (!instance)
        return Fail(error, CameraError::Code::UnknownId, kUnknownCameraId);
    if (name.empty())
        return Fail(error, CameraError::Code::Failed, kEmptyName);
    instance->config.name = name;
    RecreateVirtualCamera(*instance);
    Persist();
    if (!instance->vcamActive)
        return Fail(error, CameraError::Code::Failed, instance->lastError);
    return true;
}

bool CameraManager::SetAudio(const std::string& id, const std::string& device,
                             std::optional<int32_t> volume, std::optional<bool> muted) {
    std::lock_guard lock(mutex);
    Instance* instance = Find(id);
    if (!instance)
        return false;
    CameraConfig& config = instance->config;
    if (device != config.audio_device) {
        config.audio_device = device;
        instance->engine.SetAudioDevice(device);
    }
    if (volume) {
        config.volume = std::min<uint32_t>(static_cast<uint32_t>(*volume), 100);
        instance->engine.SetVolume(static_cast<int32_t>(config.volume));
    }
    if (muted) {
        config.muted = *muted;
        instance->engine.SetMuted(*muted);
    }
    Persist();
    return true;
}

bool CameraManager::SetLoop(const std::string& id, LoopMode mode) {
    std::lock_guard lock(mutex);
    Instance* instance = Find(id);
    if (!instance)
        return false;
    instance->config.loop = mode;
    instance->engine.SetLoop(mode);
    Persist();
    return true;
}

bool CameraManager::SetPlaylist(const std::string& id, std::vector<std::string> items,
                                std::optional<uint64_t> start) {
    std::lock_guard lock(mutex);
    Instance* instance = Find(id);
    if (!instance)
        return false;
    instance->config.playlist = items;
    instance->engine.SetPlaylist(std::move(items), start);
    Persist();
    return true;
}

bool CameraManager::PushLiveFrame(const std::string& id, std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex);
    Instance* instance = Find(id);
    if (!instance)
        return false;
    return instance->engine.PushLiveFrame(std::move(bytes));
}

bool CameraManager::ForwardToEngine(const std::string& id,
                                    const std::function<void(PlaybackEngine&)>& post) {
    std::lock_guard lock(mutex);
    Instance* instance = Find(id);
    if (!instance)
        return false;
    post(instance->engine);
    return true;
}

bool CameraManager::Play(const std::string& id, std::optional<uint64_t> index) {
    return ForwardToEngine(id, [&](PlaybackEngine& e) { e.Play(index); });
}

bool CameraManager::Pause(const std::string& id) {
    return ForwardToEngine(id, [](PlaybackEngine& e) { e.Pause(); });
}

bool CameraManager::Stop(const std::string& id) {
    return ForwardToEngine(id, [](PlaybackEngine& e) { e.Stop(); });
}

bool CameraManager::Next(const std::string& id) {
    return ForwardToEngine(id, [](PlaybackEngine& e) { e.Next(); });
}

bool CameraManager::Prev(const std::string& id) {
    return ForwardToEngine(id, [](PlaybackEngine& e) { e.Prev(); });
}

bool CameraManager::Seek(const std::string& id, double seconds) {
    return ForwardToEngine(id, [&](PlaybackEngine& e) { e.Seek(seconds); });
}
