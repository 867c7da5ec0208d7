// The HTTP API frame: request bodies, replies, the Host and Origin check and the route table.
#include "http_api.h"

#include <brotli/decode.h>
#include <drogon/HttpAppFramework.h>
#include <spdlog/spdlog.h>
#include <trantor/net/InetAddress.h>
#include <trantor/utils/ConcurrentTaskQueue.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "camera_manager.h"
#include "json_writer.h"
#include "jwt.h"

using drogon::HttpRequestPtr;
using drogon::HttpResponsePtr;

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// "host", "host:port", "[v6]" or "[v6]:port"; the host without brackets, the port 80 when none is
// given. False when malformed.
bool SplitHostPort(std::string_view text, std::string_view& host, bool& bracketed, uint32_t& port) {
    std::string_view rest;
    bracketed = !text.empty() && text[0] == '[';
    if (bracketed) {
        size_t close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    port = 80;
    if (rest.empty())
        return !host.empty();
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6)
        return false;
    port = 0;
    for (char c : rest.substr(1)) {
        if (c < '0' || c > '9')
            return false;
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    return !host.empty() && port <= 65535;
}

// The longest path handed to the framework's routing, whose pattern matching with an id takes
// stack in proportion to the path's length (a path of 30,000 bytes overflowed an I/O thread's
// 8 MiB stack); every path of the table is far shorter.
constexpr size_t kMaxRoutedPathBytes = 512;

// The path patterns of the registered routes, for the hook that answers every other path.
struct RouteTable {
    std::vector<std::vector<std::string>> patterns;  // segments; "{id}" matches any one segment

    static std::vector<std::string> Split(std::string_view path) {
        std::vector<std::string> segments;
        size_t start = 1;
        while (start <= path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string_view::npos)
                end = path.size();
            segments.emplace_back(path.substr(start, end - start));
            start = end + 1;
        }
        return segments;
    }

    // The framework routes without regard to case; so does this match.
    bool Matches(std::string_view path) const {
        if (path.empty() || path[0] != '/' || path.size() > kMaxRoutedPathBytes)
            return false;
        std::vector<std::string> segments = Split(path);
        for (const auto& pattern : patterns) {
            if (pattern.size() != segments.size())
                continue;
            bool same = true;
            for (size_t i = 0; i < pattern.size() && same; ++i)
                same = pattern[i] == "{id}" ? !segments[i].empty()
                                            : EqualsNoCase(pattern[i], segments[i]);
            if (same)
                return true;
        }
        return false;
    }
};

template <class Function>
void AddRoute(RouteTable& table, const std::string& path, Function&& function,
              const std::vector<drogon::internal::HttpConstraint>& methods) {
    drogon::app().registerHandler(path, std::forward<Function>(function), methods);
    table.patterns.push_back(RouteTable::Split(path));
}

}  // namespace

// ------------------------------------------------------------------ Host and Origin

LocalOrigins::LocalOrigins(const std::string& listen_host, uint16_t port) : port_(port) {
    trantor::InetAddress address(listen_host, port, listen_host.find(':') != std::string::npos);
    // A wildcard address names no host of its own.
    if (!address.isUnspecified() && address.toIp() != "0.0.0.0" && address.toIp() != "::")
        listen_ip_ = address.toIp();
}

bool LocalOrigins::AllowsHost(std::string_view text) const {
    std::string_view host;
    bool bracketed = false;
    uint32_t port = 0;
    if (!SplitHostPort(text, host, bracketed, port) || port != port_)
        return false;
    if (!bracketed && EqualsNoCase(host, "localhost"))
        return true;
    trantor::InetAddress address(std::string(host), 0, bracketed);
    return !address.isUnspecified() &&
           (address.isLoopbackIp() || (!listen_ip_.empty() && address.toIp() == listen_ip_));
}

bool LocalOrigins::AllowsOrigin(std::string_view origin) const {
    constexpr std::string_view kScheme = "http://";
    return origin.size() > kScheme.size() &&
           EqualsNoCase(origin.substr(0, kScheme.size()), kScheme) &&
           AllowsHost(origin.substr(kScheme.size()));
}

namespace {

constexpr size_t kMaxLoggedText = 200;

std::string Shortened(std::string_view text) {
    if (text.size() <= kMaxLoggedText)
        return std::string(text);
    return std::string(text.substr(0, kMaxLoggedText)) + "... (" + std::to_string(text.size()) +
           " bytes)";
}

}  // namespace

void RefusalLog::Write(const HttpRequestPtr& request, std::string_view host,
                       std::string_view origin) {
    uint64_t left_out = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
        // One line a second comes back, up to the burst.
        lines_ = std::min(kBurst, lines_ + static_cast<double>(now - refilled_ms_) / 1000.0);
        refilled_ms_ = now;
        if (lines_ < 1) {
            ++left_out_;
            return;
        }
        lines_ -= 1;
        left_out = std::exchange(left_out_, 0);
    }
    spdlog::warn("http: refused {} {} from {}: Host '{}', Origin '{}'{}", request->methodString(),
                 Shortened(request->path()), request->peerAddr().toIp(), Shortened(host),
                 Shortened(origin),
                 left_out == 0 ? std::string()
                               : " (" + std::to_string(left_out) + " earlier refusals not logged)");
}

HttpResponsePtr LocalOriginAdvice(const LocalOrigins& origins, RefusalLog& log,
                                  const HttpRequestPtr& request) {
    const auto& headers = request->headers();  // names in lower case
    auto host = headers.find("host");
    auto origin = headers.find("origin");
    if ((host == headers.end() || origins.AllowsHost(host->second)) &&
        (origin == headers.end() || origins.AllowsOrigin(origin->second)))
        return nullptr;
    log.Write(request, host == headers.end() ? "" : host->second,
              origin == headers.end() ? "" : origin->second);
    return ErrorResponse(403, "foreign Host or Origin");
}

// ------------------------------------------------------------------ brotli bodies

HttpResponsePtr BrotliBodyAdvice(const HttpRequestPtr& request) {
    if (request->getHeader("content-encoding") != "br")
        return nullptr;
    std::string_view in = request->body();
    size_t available_in = in.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    std::string out;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_ERROR;
    while (decoder && out.size() <= kMaxBodyBytes) {
        uint8_t chunk[16384];
        size_t available_out = sizeof(chunk);
        uint8_t* next_out = chunk;
        result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                               &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk), sizeof(chunk) - available_out);
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            break;
    }
    // The framework's replies to a gzip body that is too large or does not decode.
    if (out.size() > kMaxBodyBytes || result != BROTLI_DECODER_RESULT_SUCCESS) {
        auto response = drogon::HttpResponse::newHttpResponse();
        response->setStatusCode(out.size() > kMaxBodyBytes ? drogon::k413RequestEntityTooLarge
                                                           : drogon::k422UnprocessableEntity);
        return response;
    }
    request->setBody(std::move(out));
    request->removeHeader("content-encoding");
    return nullptr;
}

// ------------------------------------------------------------------ JsonBody

JsonBody::JsonBody(const HttpRequestPtr& request) {
    std::string_view body = request->body();
    if (body.empty())
        return;
    try {
        if (ParseJsonDocument(parser, body, root)) {
            hasDocument = true;
            return;
        }
    } catch (...) {
        // An allocation failure counts as an invalid body.
    }
    invalid = true;
}

bool JsonBody::RejectIfInvalid(const HttpCallback& callback) const {
    if (!invalid)
        return false;
    callback(ErrorResponse(400, "invalid JSON body"));
    return true;
}

std::optional<simdjson::dom::element> JsonBody::Member(std::string_view key) const {
    if (!hasDocument)
        return std::nullopt;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS)
        return std::nullopt;
    simdjson::dom::element value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS)
        return std::nullopt;
    return value;
}

std::optional<bool> JsonBody::GetBool(std::string_view key) const {
    auto value = Member(key);
    bool out;
    if (!value || value->get_bool().get(out) != simdjson::SUCCESS)
        return std::nullopt;
    return out;
}

std::optional<int64_t> JsonBody::GetInt(std::string_view key) const {
    auto value = Member(key);
    int64_t out;
    if (!value || value->type() != simdjson::dom::element_type::INT64 ||
        value->get_int64().get(out) != simdjson::SUCCESS)
        return std::nullopt;
    return out;
}

std::optional<double> JsonBody::GetNumber(std::string_view key) const {
    auto value = Member(key);
    if (!value)
        return std::nullopt;
    // Integers of either 64-bit range, too: the parser's getter of doubles takes only the signed.
    int64_t signed_value = 0;
    uint64_t unsigned_value = 0;
    double out = 0;
    if (value->get_int64().get(signed_value) == simdjson::SUCCESS)
        return static_cast<double>(signed_value);
    if (value->get_uint64().get(unsigned_value) == simdjson::SUCCESS)
        return static_cast<double>(unsigned_value);
    if (value->is_double() && value->get_double().get(out) == simdjson::SUCCESS)
        return out;
    return std::nullopt;
}

std::optional<std::string> JsonBody::GetString(std::string_view key) const {
    auto value = Member(key);
    std::string_view out;
    if (!value || value->get_string().get(out) != simdjson::SUCCESS)
        return std::nullopt;
    return std::string(out);
}

std::optional<std::vector<std::string>> JsonBody::GetStringArray(std::string_view key) const {
    auto value = Member(key);
    simdjson::dom::array array;
    if (!value || value->get_array().get(array) != simdjson::SUCCESS)
        return std::nullopt;
    std::vector<std::string> out;
    for (simdjson::dom::element element : array) {
        std::string_view text;
        if (element.get_string().get(text) != simdjson::SUCCESS)
            return std::nullopt;
        out.emplace_back(text);
    }
    return out;
}

// ------------------------------------------------------------------ replies

HttpResponsePtr JsonResponse(int status, std::string text) {
    auto response = drogon::HttpResponse::newHttpResponse();
    response->setStatusCode(static_cast<drogon::HttpStatusCode>(status));
    response->setContentTypeCode(drogon::CT_APPLICATION_JSON);
    response->setBody(std::move(text));
    return response;
}

HttpResponsePtr ErrorResponse(int status, std::string_view message) {
    JsonWriter writer;
    writer.BeginObject();
    writer.Key("ok");
    writer.WriteBool(false);
    writer.Key("error");
    writer.StringValue(message);
    writer.EndObject();
    return JsonResponse(status, std::move(writer.out));
}

HttpResponsePtr OkResponse() {
    return JsonResponse(200, "{\"ok\":true}");
}

HttpResponsePtr UnknownCameraResponse() {
    return ErrorResponse(404, kUnknownCameraId);
}

// ------------------------------------------------------------------ login workers

LoginWorkers::LoginWorkers() : queue_(std::make_unique<trantor::ConcurrentTaskQueue>(2, "login")) {}

LoginWorkers::~LoginWorkers() = default;

void LoginWorkers::Run(std::function<void()>&& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_)
        queue_->runTaskInQueue(std::move(task));
}

void LoginWorkers::Stop() {
    std::unique_ptr<trantor::ConcurrentTaskQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue = std::move(queue_);
    }
    if (queue)
        queue->stop();  // joins the threads; the tasks not begun go with the queue
}

namespace {

// The login workers of the process, while authentication is on.
std::shared_ptr<LoginWorkers> g_login_workers;

}  // namespace

void StopHttpApi() {
    if (g_login_workers)
        g_login_workers->Stop();
}

// ------------------------------------------------------------------ registration

void RegisterHttpApi(CameraManager& manager, const AppConfig& config) {
    using drogon::Delete;
    using drogon::Get;
    using drogon::Patch;
    using drogon::Post;
    using drogon::Put;
    auto& app = drogon::app();
    app.setClientMaxBodySize(kMaxBodyBytes);
    // Every body stays in memory: none is spooled to a file (of the working folder, by default).
    app.setClientMaxMemoryBodySize(kMaxBodyBytes);
    app.enableCompressedRequest(true);
    app.registerPostHandlingAdvice(RequestLogAdvice);

    // Before the token gate: a page of another site learns nothing, not even that a login exists.
    app.registerSyncAdvice([origins = LocalOrigins(config.http_host, config.http_port),
                            log = std::make_shared<RefusalLog>()](const HttpRequestPtr& request) {
        return LocalOriginAdvice(origins, *log, request);
    });

    auto table = std::make_shared<RouteTable>();
    if (!config.username.empty() && !config.password.empty()) {
        auto tokens = std::make_shared<JwtHs256>();  // throws when the key cannot be drawn
        auto workers = std::make_shared<LoginWorkers>();
        g_login_workers = workers;
        AddRoute(*table, "/api/v1/auth/login",
                 [workers, tokens, username = config.username, verifier = config.password](
                     const HttpRequestPtr& request, HttpCallback&& callback) {
                     HandleLogin(*workers, tokens, username, verifier, request,
                                 std::move(callback));
                 },
                 {Post});
        app.registerSyncAdvice(
            [tokens](const HttpRequestPtr& request) { return BearerAuthAdvice(tokens, request); });
        spdlog::info("HTTP auth enabled (user '{}', token ttl {}h)", config.username,
                     kTokenLifetimeSeconds / 3600);
    }
    // After the gate, so that no body is decoded for a request without a token.
    app.registerSyncAdvice(BrotliBodyAdvice);

    CameraManager* m = &manager;
    auto plain = [m](void (*handler)(CameraManager&, const HttpRequestPtr&, HttpCallback&&)) {
        return [m, handler](const HttpRequestPtr& request, HttpCallback&& callback) {
            handler(*m, request, std::move(callback));
        };
    };
    auto with_id = [m](void (*handler)(CameraManager&, const HttpRequestPtr&, HttpCallback&&,
                                       const std::string&)) {
        return
            [m, handler](const HttpRequestPtr& request, HttpCallback&& callback,
                         const std::string& id) { handler(*m, request, std::move(callback), id); };
    };
    AddRoute(*table, "/api/v1/status", plain(HandleStatus), {Get});
    AddRoute(*table, "/api/v1/audio-devices",
             [](const HttpRequestPtr& request, HttpCallback&& callback) {
                 HandleAudioDevices(request, std::move(callback));
             },
             {Get});
    AddRoute(*table, "/api/v1/cameras", plain(HandleCameras), {Get, Post});
    AddRoute(*table, "/api/v1/cameras/{id}", with_id(HandleCamera), {Get, Put, Delete});
    AddRoute(*table, "/api/v1/shutdown",
             [](const HttpRequestPtr& request, HttpCallback&& callback) {
                 HandleShutdown(request, std::move(callback));
             },
             {Post});
    AddRoute(*table, "/api/v1/cameras/{id}/play", with_id(HandlePlay), {Post});
    AddRoute(*table, "/api/v1/cameras/{id}/pause", with_id(HandlePause), {Post});
    AddRoute(*table, "/api/v1/cameras/{id}/stop", with_id(HandleStop), {Post});
    AddRoute(*table, "/api/v1/cameras/{id}/next", with_id(HandleNext), {Post});
    AddRoute(*table, "/api/v1/cameras/{id}/prev", with_id(HandlePrev), {Post});
    AddRoute(*table, "/api/v1/cameras/{id}/seek", with_id(HandleSeek), {Post});
    AddRoute(*table, "/api/v1/cameras/{id}/playlist", with_id(HandlePlaylist), {Put});
    AddRoute(*table, "/api/v1/cameras/{id}/live-frame", with_id(HandleLiveFrame), {Post});
    AddRoute(*table, "/api/v1/cameras/{id}/loop", with_id(HandleLoop), {Put});
    AddRoute(*table, "/api/v1/cameras/{id}/audio-device", with_id(HandleAudioDevice), {Put});
    AddRoute(*table, "/api/v1/cameras/{id}/name", with_id(HandleName), {Put});

    // The server serves no files. The framework hands every request that no route takes to its
    // file server; this route takes them all (a path of the table with a method it does not
    // allow), so nothing ever gets there.
    app.registerHandlerViaRegex(
        ".*",
        [](const HttpRequestPtr&, HttpCallback&& callback) {
            callback(drogon::app().getCustomErrorHandler()(drogon::k405MethodNotAllowed));
        },
        {Get, Post, Put, Delete, Patch});
    // A path outside the table (or too long for the framework's routing) gets the framework's
    // not-found reply, and OPTIONS (which would reach the file server too, and which no route
    // allows) its forbidden reply, before any handler or the request log. Runs after the gate.
    app.registerPreRoutingAdvice([table](const HttpRequestPtr& request,
                                         drogon::AdviceCallback&& answer,
                                         drogon::AdviceChainCallback&& pass) {
        if (!table->Matches(request->path())) {
            answer(drogon::HttpResponse::newNotFoundResponse());
        } else if (request->method() == drogon::Options) {
            answer(drogon::app().getCustomErrorHandler()(drogon::k403Forbidden));
        } else {
            pass();
        }
    });
}
