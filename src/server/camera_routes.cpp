// "/api/v1/cameras" (list, create) and "/api/v1/cameras/{id}" (read, change, remove).
#include "http_api.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "camera_json.h"
#include "camera_manager.h"
#include "config.h"
#include "json_writer.h"

using drogon::HttpRequestPtr;

namespace {

// Width, height and fps as 32-bit values for the manager's checks. An integer beyond that range
// is held at its end, so that the check refuses it: its low 32 bits could make a valid value
// (4294967297 fps would be 1).
std::optional<int32_t> Get32(const JsonBody& body, std::string_view key) {
    auto value = body.GetInt(key);
    if (!value)
        return std::nullopt;
    return static_cast<int32_t>(std::clamp<int64_t>(*value, INT32_MIN, INT32_MAX));
}

void ListCameras(CameraManager& manager, HttpCallback& callback) {
    JsonWriter writer;
    writer.BeginArray();
    for (const auto& info : manager.List())
        WriteCameraJson(writer, info);
    writer.EndArray();
    callback(JsonResponse(200, std::move(writer.out)));
}

void CreateCamera(CameraManager& manager, const HttpRequestPtr& request, HttpCallback& callback) {
    JsonBody body(request);
    if (body.RejectIfInvalid(callback))
        return;

    CameraConfig config;
    config.id.clear();
    config.slot = -1;
    if (auto name = body.GetString("name"))
        config.name = std::move(*name);
    if (auto width = Get32(body, "width"))
        config.width = static_cast<uint32_t>(*width);
    if (auto height = Get32(body, "height"))
        config.height = static_cast<uint32_t>(*height);
    if (auto fps = Get32(body, "fps"))
        config.fps = static_cast<uint32_t>(*fps);
    if (auto playlist = body.GetStringArray("playlist"))
        config.playlist = std::move(*playlist);
    if (auto loop = body.GetString("loop")) {
        auto mode = ParseLoopMode(*loop);
        if (!mode) {
            callback(ErrorResponse(400, "loop must be none|one|all"));
            return;
        }
        config.loop = *mode;
    }
    if (auto device = body.GetString("audio_device"))
        config.audio_device = std::move(*device);
    if (auto volume = body.GetInt("volume"))
        config.volume = static_cast<uint32_t>(*volume > 100 ? 100 : *volume < 0 ? 0 : *volume);
    if (auto muted = body.GetBool("muted"))
        config.muted = *muted;
    if (auto autoplay = body.GetBool("autoplay"))
        config.autoplay = *autoplay;

    CameraCreateResult result = manager.Create(std::move(config));
    if (result.id.empty()) {
        callback(ErrorResponse(400, result.error));
        return;
    }
    auto info = manager.Get(result.id);
    if (!info) {
        callback(ErrorResponse(500, "camera vanished after create"));
        return;
    }
    callback(JsonResponse(201, CameraJson(*info)));
}

void ReadCamera(CameraManager& manager, HttpCallback& callback, const std::string& id) {
    auto info = manager.Get(id);
    if (!info) {
        callback(UnknownCameraResponse());
        return;
    }
    callback(JsonResponse(200, CameraJson(*info)));
}

void UpdateCamera(CameraManager& manager, const HttpRequestPtr& request, HttpCallback& callback,
                  const std::string& id) {
    JsonBody body(request);
    if (body.RejectIfInvalid(callback))
        return;

    CameraPatch patch;
    patch.name = body.GetString("name");
    patch.width = Get32(body, "width");
    patch.height = Get32(body, "height");
    patch.fps = Get32(body, "fps");
    patch.autoplay = body.GetBool("autoplay");

    CameraError error;
    if (!manager.Update(id, patch, error)) {
        callback(ErrorResponse(error.code == CameraError::Code::UnknownId ? 404 : 400, error.text));
        return;
    }
    auto info = manager.Get(id);
    if (!info) {
        callback(ErrorResponse(500, "camera vanished after update"));
        return;
    }
    callback(JsonResponse(200, CameraJson(*info)));
}

void RemoveCamera(CameraManager& manager, HttpCallback& callback, const std::string& id) {
    CameraError error;
    if (!manager.Remove(id, error)) {
        callback(ErrorResponse(404, error.text));
        return;
    }
    callback(OkResponse());
}

}  // namespace

void HandleCameras(CameraManager& manager, const HttpRequestPtr& request, HttpCallback&& callback) {
    if (request->method() == drogon::Get) {
        ListCameras(manager, callback);
    } else {
        CreateCamera(manager, request, callback);
    }
}

void HandleCamera(CameraManager& manager, const HttpRequestPtr& request, HttpCallback&& callback,
                  const std::string& id) {
    if (request->method() == drogon::Get) {
        ReadCamera(manager, callback, id);
    } else if (request->method() == drogon::Put) {
        UpdateCamera(manager, request, callback, id);
    } else {
        RemoveCamera(manager, callback, id);
    }
}
