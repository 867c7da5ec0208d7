// The per-camera action routes below "/api/v1/cameras/{id}/": playback, playlist, loop mode,
// live JPEG frames, audio output and name.
#include "http_api.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "camera_manager.h"
#include "config.h"

using drogon::HttpRequestPtr;

namespace {

constexpr size_t kMinFrameBytes = 4;

void Reply(bool known, HttpCallback& callback) {
    callback(known ? OkResponse() : UnknownCameraResponse());
}

}  // namespace

void HandlePlay(CameraManager& manager, const HttpRequestPtr& request, HttpCallback&& callback,
                const std::string& id) {
    JsonBody body(request);
    if (body.RejectIfInvalid(callback))
        return;
    std::optional<uint64_t> index;
    if (auto value = body.GetInt("index")) {
        if (*value < 0) {
            callback(ErrorResponse(400, "index must be >= 0"));
            return;
        }
        index = static_cast<uint64_t>(*value);
    }
    Reply(manager.Play(id, index), callback);
}

void HandlePause(CameraManager& manager, const HttpRequestPtr&, HttpCallback&& callback,
                 const std::string& id) {
    Reply(manager.Pause(id), callback);
}

void HandleStop(CameraManager& manager, const HttpRequestPtr&, HttpCallback&& callback,
                const std::string& id) {
    Reply(manager.Stop(id), callback);
}

void HandleNext(CameraManager& manager, const HttpRequestPtr&, HttpCallback&& callback,
                const std::string& id) {
    Reply(manager.Next(id), callback);
}

void HandlePrev(CameraManager& manager, const HttpRequestPtr&, HttpCallback&& callback,
                const std::string& id) {
    Reply(manager.Prev(id), callback);
}

void HandleSeek(CameraManager& manager, const HttpRequestPtr& request, HttpCallback&& callback,
                const std::string& id) {
    JsonBody body(request);
    if (body.RejectIfInvalid(callback))
        return;
    auto seconds = body.GetNumber("position_sec");
    if (!seconds) {
        callback(ErrorResponse(400, "body needs position_sec"));
        return;
    }
    Reply(manager.Seek(id, *seconds), callback);
}

void HandlePlaylist(CameraManager& manager, const HttpRequestPtr& request, HttpCallback&& callback,
                    const std::string& id) {
    JsonBody body(request);
    if (body.RejectIfInvalid(callback))
        return;
    auto items = body.GetStringArray("items");
    if (!items) {
        callback(ErrorResponse(400, "body needs items: string[]"));
        return;
    }
    std::optional<uint64_t> start;
    if (auto value = body.GetInt("start_index")) {
        if (*value < 0 || static_cast<uint64_t>(*value) >= items->size()) {
            callback(ErrorResponse(400, "start_index out of range"));
            return;
        }
        start = static_cast<uint64_t>(*value);
    }
    Reply(manager.SetPlaylist(id, std::move(*items), start), callback);
}

void HandleLiveFrame(CameraManager& manager, const HttpRequestPtr& request, HttpCallback&& callback,
                     const std::string& id) {
    std::string_view body = request->body();
    if (body.size() < kMinFrameBytes || body.size() > kMaxBodyBytes) {
        callback(ErrorResponse(400, "JPEG frame size must be 4 bytes to 4 MiB"));
        return;
    }
    const std::string& type = request->getHeader("content-type");
    const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
    size_t n = body.size();
    if (type.size() < 10 || type.compare(0, 10, "image/jpeg") != 0 || bytes[0] != 0xFF ||
        bytes[1] != 0xD8 || bytes[n - 2] != 0xFF || bytes[n - 1] != 0xD9) {
        callback(ErrorResponse(400, "body must be a complete JPEG image"));
        return;
    }
    std::vector<uint8_t> frame(bytes, bytes + n);
    Reply(manager.PushLiveFrame(id, std::move(frame)), callback);
}

void HandleLoop(CameraManager& manager, const HttpRequestPtr& request, HttpCallback&& callback,
                const std::string& id) {
    JsonBody body(request);
    if (body.RejectIfInvalid(callback))
        return;
    std::optional<LoopMode> mode;
    if (auto text = body.GetString("mode"))
        mode = ParseLoopMode(*text);
    if (!mode) {
        callback(ErrorResponse(400, "body needs mode: none|one|all"));
        return;
    }
    Reply(manager.SetLoop(id, *mode), callback);
}

void HandleAudioDevice(CameraManager& manager, const HttpRequestPtr& request,
                       HttpCallback&& callback, const std::string& id) {
    JsonBody body(request);
    if (body.RejectIfInvalid(callback))
        return;
    auto info = manager.Get(id);
    if (!info) {
        callback(UnknownCameraResponse());
        return;
    }
    std::string device = std::move(info->config.audio_device);
    if (auto text = body.GetString("id"))
        device = std::move(*text);
    std::optional<int32_t> volume;
    if (auto value = body.GetInt("volume"))
        volume = static_cast<int32_t>(*value > 100 ? 100 : *value < 0 ? 0 : *value);
    Reply(manager.SetAudio(id, device, volume, body.GetBool("muted")), callback);
}

void HandleName(CameraManager& manager, const HttpRequestPtr& request, HttpCallback&& callback,
                const std::string& id) {
    JsonBody body(request);
    if (body.RejectIfInvalid(callback))
        return;
    auto name = body.GetString("name");
    if (!name || name->empty()) {
        callback(ErrorResponse(400, "body needs non-empty name"));
        return;
    }
    CameraError error;
    if (!manager.Rename(id, *name, error)) {
        callback(ErrorResponse(error.code == CameraError::Code::UnknownId ? 404 : 500, error.text));
        return;
    }
    callback(OkResponse());
}
