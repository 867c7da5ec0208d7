// The login route and the bearer-token gate of the HTTP API (present while authentication is on).
#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http_api.h"
#include "json_writer.h"
#include "jwt.h"
#include "password.h"

using drogon::HttpRequestPtr;
using drogon::HttpResponsePtr;

namespace {

constexpr std::string_view kLoginPath = "/api/v1/auth/login";
constexpr std::string_view kBearerPrefix = "Bearer ";

}  // namespace

void HandleLogin(LoginWorkers& workers, const std::shared_ptr<JwtHs256>& tokens,
                 const std::string& username, const std::string& verifier,
                 const HttpRequestPtr& request, HttpCallback&& callback) {
    JsonBody body(request);
    if (body.RejectIfInvalid(callback))
        return;
    // The password hashing takes a good part of a second: not on an I/O thread, whose other
    // connections would wait for it.
    workers.Run([tokens, username, verifier, peer = request->peerAddr().toIp(),
                 posted_user = body.GetString("username"),
                 posted_password = body.GetString("password"), callback = std::move(callback)] {
        // Both checks always run, so the reply time does not tell which of the two was wrong.
        bool user_ok = posted_user.has_value() && ConstantTimeEquals(*posted_user, username);
        bool pass_ok = posted_password.has_value() && VerifyPassword(verifier, *posted_password);
        if (!(user_ok && pass_ok)) {
            spdlog::warn("auth: failed login from {}", peer);
            callback(ErrorResponse(401, "invalid credentials"));
            return;
        }

        spdlog::info("auth: '{}' logged in from {}", username, peer);
        std::string token = tokens->Issue(username, kTokenLifetimeSeconds, 0);
        if (token.empty()) {
            // An empty token would be a success that no request can use.
            spdlog::error("auth: cannot sign a token for '{}'", username);
            callback(ErrorResponse(500, "cannot issue a token"));
            return;
        }
        JsonWriter writer;
        writer.BeginObject();
        writer.Key("ok");
        writer.WriteBool(true);
        writer.Key("token");
        writer.StringValue(token);
        writer.Key("expires_in");
        writer.WriteUint(kTokenLifetimeSeconds);
        writer.EndObject();
        callback(JsonResponse(200, std::move(writer.out)));
    });
}

HttpResponsePtr BearerAuthAdvice(const std::shared_ptr<JwtHs256>& tokens,
                                 const HttpRequestPtr& request) {
    if (request->path() == kLoginPath)
        return nullptr;
    const std::string& value = request->getHeader("authorization");
    if (value.size() >= kBearerPrefix.size() &&
        std::string_view(value).substr(0, kBearerPrefix.size()) == kBearerPrefix &&
        tokens->Verify(std::string_view(value).substr(kBearerPrefix.size()), 0))
        return nullptr;
    auto response = ErrorResponse(401, "unauthorized");
    response->addHeader("WWW-Authenticate", "Bearer");
    return response;
}
