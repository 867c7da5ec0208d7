// The HTTP control API: its frame (request bodies, replies, the route table) and its handlers.
#pragma once

#include <drogon/HttpRequest.h>
#include <drogon/HttpResponse.h>
#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"

class CameraManager;
class JwtHs256;
namespace trantor {
class ConcurrentTaskQueue;
}

using HttpCallback = std::function<void(const drogon::HttpResponsePtr&)>;

// The largest request body: a live JPEG frame of 4 MiB.
inline constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;
// How long a token from the login route is valid.
inline constexpr uint64_t kTokenLifetimeSeconds = 86400;

// Installs the request hooks and every route on the framework; called once, before it runs.
// Reads the user name and password of `config`, and its host and port, which the requests' Host
// and Origin must name. Throws std::runtime_error when authentication is on and the token key
// cannot be drawn.
void RegisterHttpApi(CameraManager& manager, const AppConfig& config);

// The hosts a request may name in its Host and Origin: loopback addresses and "localhost", and
// the listening address, each with the listening port.
class LocalOrigins {
  public:
    LocalOrigins(const std::string& listen_host, uint16_t port);
    // A Host header value: host, optionally ":" and port; an IPv6 address in brackets.
    bool AllowsHost(std::string_view host) const;
    // An Origin header value: "http://" and a host as AllowsHost takes it.
    bool AllowsOrigin(std::string_view origin) const;

  private:
    std::string listen_ip_;  // the listening address as text, empty for a wildcard address
    uint16_t port_;
};

// The log lines of refused requests, which any web page can cause at will: the client's texts are
// cut short, and after a burst of lines there is one a second at most; the next line written
// counts the refusals left out before it.
class RefusalLog {
  public:
    // The line for one refused request, or nothing when it is left out.
    void Write(const drogon::HttpRequestPtr& request, std::string_view host,
               std::string_view origin);

    static constexpr double kBurst = 20;

  private:
    std::mutex mutex_;
    double lines_ = kBurst;    // lines that may be written now
    int64_t refilled_ms_ = 0;  // steady clock of the last refill
    uint64_t left_out_ = 0;
};

// The parsed JSON body of one request. Getters give copies; a value of the wrong type is absent.
struct JsonBody {
    explicit JsonBody(const drogon::HttpRequestPtr& request);
    JsonBody(const JsonBody&) = delete;
    JsonBody& operator=(const JsonBody&) = delete;

    // Answers 400 "invalid JSON body" and returns true when a non-empty body did not parse.
    bool RejectIfInvalid(const HttpCallback& callback) const;
    std::optional<bool> GetBool(std::string_view key) const;
    std::optional<int64_t> GetInt(std::string_view key) const;
    // Any JSON number (integer, fraction or exponent) as a double.
    std::optional<double> GetNumber(std::string_view key) const;
    std::optional<std::string> GetString(std::string_view key) const;
    std::optional<std::vector<std::string>> GetStringArray(std::string_view key) const;

    simdjson::dom::parser parser;
    simdjson::dom::element root;  // valid only while hasDocument
    bool hasDocument = false;
    bool invalid = false;

  private:
    // The member of the top-level object, or nothing.
    std::optional<simdjson::dom::element> Member(std::string_view key) const;
};

// Replies of this API: content type "application/json; charset=utf-8", compact JSON bodies.
drogon::HttpResponsePtr JsonResponse(int status, std::string text);
drogon::HttpResponsePtr ErrorResponse(int status, std::string_view message);
drogon::HttpResponsePtr OkResponse();
drogon::HttpResponsePtr UnknownCameraResponse();

// The two threads that check logins, so that the password hashing never holds up an I/O thread.
class LoginWorkers {
  public:
    LoginWorkers();
    ~LoginWorkers();
    // Runs the task on a worker; a task given after Stop is dropped.
    void Run(std::function<void()>&& task);
    // Waits for the tasks being run and drops those not begun; the threads end.
    void Stop();

  private:
    std::mutex mutex_;
    std::unique_ptr<trantor::ConcurrentTaskQueue> queue_;
};

// Stops the login workers of RegisterHttpApi; called once the framework's run has returned, so
// that no login is checked, answered or logged while the process ends.
void StopHttpApi();

// Route handlers and request hooks.
// Refuses (403) a request whose Host or Origin names another site.
drogon::HttpResponsePtr LocalOriginAdvice(const LocalOrigins& origins, RefusalLog& log,
                                          const drogon::HttpRequestPtr& request);
// Decodes a brotli-encoded body in place of the framework, which hands the handlers an empty body
// when it does not decode or decodes to more than kMaxBodyBytes: those answer 422 and 413, as the
// framework answers such gzip bodies.
drogon::HttpResponsePtr BrotliBodyAdvice(const drogon::HttpRequestPtr& request);
// Checks the credentials on one of the workers and answers from there.
void HandleLogin(LoginWorkers& workers, const std::shared_ptr<JwtHs256>& tokens,
                 const std::string& username, const std::string& verifier,
                 const drogon::HttpRequestPtr& request, HttpCallback&& callback);
drogon::HttpResponsePtr BearerAuthAdvice(const std::shared_ptr<JwtHs256>& tokens,
                                         const drogon::HttpRequestPtr& request);
void RequestLogAdvice(const drogon::HttpRequestPtr& request,
                      const drogon::HttpResponsePtr& response);
void HandleStatus(CameraManager& manager, const drogon::HttpRequestPtr& request,
                  HttpCallback&& callback);
void HandleAudioDevices(const drogon::HttpRequestPtr& request, HttpCallback&& callback);
void HandleCameras(CameraManager& manager, const drogon::HttpRequestPtr& request,
                   HttpCallback&& callback);
void HandleCamera(CameraManager& manager, const drogon::HttpRequestPtr& request,
                  HttpCallback&& callback, const std::string& id);
void HandleShutdown(const drogon::HttpRequestPtr& request, HttpCallback&& callback);
void HandlePlay(CameraManager& manager, const drogon::HttpRequestPtr& request,
                HttpCallback&& callback, const std::string& id);
void HandlePause(CameraManager& manager, const drogon::HttpRequestPtr& request,
                 HttpCallback&& callback, const std::string& id);
void HandleStop(CameraManager& manager, const drogon::HttpRequestPtr& request,
                HttpCallback&& callback, const std::string& id);
void HandleNext(CameraManager& manager, const drogon::HttpRequestPtr& request,
                HttpCallback&& callback, const std::string& id);
void HandlePrev(CameraManager& manager, const drogon::HttpRequestPtr& request,
                HttpCallback&& callback, const std::string& id);
void HandleSeek(CameraManager& manager, const drogon::HttpRequestPtr& request,
                HttpCallback&& callback, const std::string& id);
void HandlePlaylist(CameraManager& manager, const drogon::HttpRequestPtr& request,
                    HttpCallback&& callback, const std::string& id);
void HandleLiveFrame(CameraManager& manager, const drogon::HttpRequestPtr& request,
                     HttpCallback&& callback, const std::string& id);
void HandleLoop(CameraManager& manager, const drogon::HttpRequestPtr& request,
                HttpCallback&& callback, const std::string& id);
void HandleAudioDevice(CameraManager& manager, const drogon::HttpRequestPtr& request,
                       HttpCallback&& callback, const std::string& id);
void HandleName(CameraManager& manager, const drogon::HttpRequestPtr& request,
                HttpCallback&& callback, const std::string& id);
