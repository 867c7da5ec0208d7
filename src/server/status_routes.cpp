// "/api/v1/status", "/api/v1/audio-devices", "/api/v1/shutdown" and the request log.
#include "http_api.h"

#include <drogon/HttpAppFramework.h>
#include <spdlog/spdlog.h>

#include <string>
#include <utility>

#include "audio_devices.h"
#include "camera_json.h"
#include "camera_manager.h"
#include "json_writer.h"
#include "serve.h"
#include "version.h"

using drogon::HttpRequestPtr;
using drogon::HttpResponsePtr;

namespace {

// The delay between the shutdown reply and the quit of the main loop.
constexpr double kShutdownDelaySeconds = 0.2;

}  // namespace

void HandleStatus(CameraManager& manager, const HttpRequestPtr&, HttpCallback&& callback) {
    JsonWriter writer;
    writer.BeginObject();
    writer.Key("ok");
    writer.WriteBool(true);
    writer.Key("service");
    writer.StringValue("talmox");
    writer.Key("version");
    writer.StringValue(kVersionText);
    writer.Key("cameras");
    writer.BeginArray();
    for (const auto& info : manager.List())
        WriteCameraJson(writer, info);
    writer.EndArray();
    writer.EndObject();
    callback(JsonResponse(200, std::move(writer.out)));
}

void HandleAudioDevices(const HttpRequestPtr&, HttpCallback&& callback) {
    JsonWriter writer;
    writer.BeginArray();
    for (const auto& device : ListAudioDevices()) {
        writer.BeginObject();
        writer.Key("id");
        writer.StringValue(device.id);
        writer.Key("name");
        writer.StringValue(device.name);
        writer.Key("default");
        writer.WriteBool(device.is_default);
        writer.EndObject();
    }
    writer.EndArray();
    callback(JsonResponse(200, std::move(writer.out)));
}

void HandleShutdown(const HttpRequestPtr&, HttpCallback&& callback) {
    callback(OkResponse());
    drogon::app().getLoop()->runAfter(kShutdownDelaySeconds, QuitMainLoop);
}

void RequestLogAdvice(const HttpRequestPtr& request, const HttpResponsePtr& response) {
    int status = static_cast<int>(response->statusCode());
    auto level = request->method() == drogon::Get && status < 400 ? spdlog::level::trace
                                                                  : spdlog::level::debug;
    if (!spdlog::should_log(level))
        return;  // the peer's address is formatted only for a line that is written
    spdlog::log(level, "http {} {} -> {} ({})", request->methodString(), request->path(), status,
                request->peerAddr().toIp());
}
