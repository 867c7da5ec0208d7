// The login route and the bearer-token gate: through `talmox serve` on loopback, and the gate
// in-process for tokens that only a chosen clock can make.
#include <gtest/gtest.h>

#include <drogon/HttpRequest.h>
#include <drogon/HttpResponse.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <thread>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http_api.h"
#include "http_routes_fixture.h"
#include "jwt.h"

namespace rt = routestest;

namespace {

const char kUnauthorized[] = R"({"ok":false,"error":"unauthorized"})";
const char kInvalidCredentials[] = R"({"ok":false,"error":"invalid credentials"})";

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// How many log lines of the output carry exactly this message.
size_t Lines(const std::string& out, const std::string& message) {
    auto messages = test::LogMessages(out);
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

class AuthGate : public rt::RoutesTest {
  protected:
    // Authentication on; the clear password in the file becomes a verifier at load.
    void StartWithAuth() {
        AppConfig config;
        config.username = "admin";
        config.password = "s3cret pw";
        Start(config);
    }

    // A token from the login route ("" when the login failed).
    std::string Login() {
        auto reply =
            Call("POST", "/api/v1/auth/login", R"({"username":"admin","password":"s3cret pw"})");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return rt::Text(rt::Json(reply.body)["token"]);
    }

    test::HttpReply Bearer(const std::string& method, const std::string& path,
                           const std::string& token) {
        return Call(method, path, "", {{"Authorization", "Bearer " + token}});
    }

    void ExpectUnauthorized(const test::HttpReply& reply, const std::string& what) {
        EXPECT_EQ(reply.status, 401) << what;
        EXPECT_EQ(reply.body, kUnauthorized) << what;
        EXPECT_EQ(reply.header("www-authenticate"), "Bearer") << what;
        EXPECT_EQ(reply.header("content-type"), rt::kJsonType) << what;
    }
};

}  // namespace

TEST_F(AuthGate, LoginIssuesATokenThatOpensEveryRoute) {
    StartWithAuth();
    auto before = static_cast<uint64_t>(std::time(nullptr));
    auto reply =
        Call("POST", "/api/v1/auth/login", R"({"password":"s3cret pw","x":1,"username":"admin"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), rt::kJsonType);
    std::string token = rt::Text(rt::Json(reply.body)["token"]);
    EXPECT_EQ(reply.body, R"({"ok":true,"token":")" + token + R"(","expires_in":86400})");

    // The token names the configured user and lives 24 hours from now.
    size_t dot = token.find('.');
    auto payload = Base64UrlDecode(token.substr(dot + 1, token.rfind('.') - dot - 1));
    ASSERT_TRUE(payload.has_value()) << token;
    rt::Json claims(*payload);
    EXPECT_EQ(rt::Text(claims["sub"]), "admin");
    uint64_t iat = 0, exp = 0;
    ASSERT_EQ(claims["iat"].get(iat), simdjson::SUCCESS) << *payload;
    ASSERT_EQ(claims["exp"].get(exp), simdjson::SUCCESS) << *payload;
    EXPECT_GE(iat, before);
    EXPECT_LE(iat, static_cast<uint64_t>(std::time(nullptr)));
    EXPECT_EQ(exp - iat, 86400u);

    // Any number of requests with it, the header name in any case.
    EXPECT_EQ(Bearer("GET", "/api/v1/cameras", token).status, 200);
    EXPECT_EQ(Bearer("GET", "/api/v1/status", token).status, 200);
    EXPECT_EQ(Call("GET", "/api/v1/status", "", {{"AUTHORIZATION", "Bearer " + token}}).status,
              200);
    std::string id =
        rt::Text(rt::Json(Call("POST", "/api/v1/cameras", R"({"width":64,"height":48})",
                               {{"authorization", "Bearer " + token}})
                              .body)["id"]);
    EXPECT_EQ(id.size(), 8u);
    // Past the gate, the routing is the framework's.
    EXPECT_EQ(Bearer("GET", "/api/v1/nothing", token).status, 404);
    EXPECT_EQ(Bearer("POST", "/api/v1/status", token).status, 405);

    ASSERT_EQ(serve->Stop(), 0);
    std::string out = serve->Output();
    EXPECT_EQ(Lines(out, "auth: 'admin' logged in from 127.0.0.1"), 1u) << out;
    EXPECT_EQ(Count(out, "s3cret"), 0u) << out;
    EXPECT_EQ(Count(out, token.substr(token.rfind('.') + 1)), 0u) << out;
}

TEST_F(AuthGate, FailedLoginsSayOnlyInvalidCredentials) {
    StartWithAuth();
    const char* refused[] = {
        R"({"username":"admin","password":"s3cret"})",
        R"({"username":"admin","password":"s3cret pw "})",
        R"({"username":"Admin","password":"s3cret pw"})",
        R"({"username":"admin "," password":"s3cret pw"})",
        R"({"username":"admin"})",
        R"({"username":"admin","password":12})",
        R"({"password":"s3cret pw"})",
        R"({"username":["admin"],"password":"s3cret pw"})",
        R"({"Username":"admin","Password":"s3cret pw"})",
        R"({"username":"admin","password":""})",
        // The verifier itself is not a password.
        R"({"username":"admin","password":"pbkdf2-sha256$"})",
        R"([{"username":"admin","password":"s3cret pw"}])",
        "null",
        "",
    };
    for (const char* body : refused) {
        auto reply = Call("POST", "/api/v1/auth/login", body);
        EXPECT_EQ(reply.status, 401) << body;
        EXPECT_EQ(reply.body, kInvalidCredentials) << body;
        EXPECT_EQ(reply.header("content-type"), rt::kJsonType) << body;
        EXPECT_EQ(reply.header("www-authenticate"), "") << body;
    }
    for (const char* body : {"{", R"({"username":"admin","password":"s3cret pw")"}) {
        auto reply = Call("POST", "/api/v1/auth/login", body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(reply.body, rt::Error("invalid JSON body")) << body;
    }
    // The verifier from the file, as posted, does not log in either.
    bool loaded = false;
    std::string verifier = LoadConfig(Utf8ToWide(configPath.string()), loaded).password;
    ASSERT_TRUE(loaded);
    auto with_verifier = Call("POST", "/api/v1/auth/login",
                              R"({"username":"admin","password":")" + verifier + "\"}");
    EXPECT_EQ(with_verifier.status, 401);

    ASSERT_EQ(serve->Stop(), 0);
    std::string out = serve->Output();
    EXPECT_EQ(Count(out, "[warning] "), std::size(refused) + 1) << out;
    EXPECT_EQ(Lines(out, "auth: failed login from 127.0.0.1"), std::size(refused) + 1) << out;
    EXPECT_EQ(Count(out, "logged in"), 0u) << out;
    EXPECT_EQ(Count(out, "s3cret"), 0u) << out;
}

// The password hashing of a login runs on a worker, not on an I/O thread: while six clients post
// wrong logins without pause, other routes answer in less than half a login's time. A wrong user
// name costs the same hashing as a wrong password.
TEST_F(AuthGate, LoginsDoNotHoldUpOtherRoutes) {
    StartWithAuth();
    std::string token = Login();
    ASSERT_FALSE(token.empty());
    using Clock = std::chrono::steady_clock;
    auto timed = [](const std::function<void()>& call) {
        auto start = Clock::now();
        call();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    auto median_login = [&](const char* body) {
        std::vector<double> ms;
        for (int i = 0; i < 3; ++i)
            ms.push_back(timed([&] { Call("POST", "/api/v1/auth/login", body); }));
        std::sort(ms.begin(), ms.end());
        return ms[1];
    };
    const double wrong_password = median_login(R"({"username":"admin","password":"wrong"})");
    const double wrong_user = median_login(R"({"username":"nobody","password":"wrong"})");
    EXPECT_GT(wrong_user, wrong_password / 2) << wrong_user << " ms against " << wrong_password;

    std::atomic<bool> stop{false};
    std::atomic<int> logins{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i) {
        clients.emplace_back([&] {
            while (!stop) {
                auto reply = Call("POST", "/api/v1/auth/login",
                                  R"({"username":"admin","password":"wrong"})");
                EXPECT_EQ(reply.body, kInvalidCredentials);
                ++logins;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(wrong_password)));
    std::vector<double> status_ms;
    for (int i = 0; i < 11; ++i) {
        status_ms.push_back(
            timed([&] { EXPECT_EQ(Bearer("GET", "/api/v1/status", token).status, 200); }));
    }
    stop = true;
    for (auto& client : clients)
        client.join();
    std::sort(status_ms.begin(), status_ms.end());
    EXPECT_GE(logins.load(), 6);
    EXPECT_LT(status_ms[5], wrong_password / 2)
        << "median status " << status_ms[5] << " ms, one login " << wrong_password << " ms";
}

namespace {

// The CPU time, in clock ticks, that the login workers of a process have used.
long LoginWorkersTicks(pid_t pid) {
    long ticks = 0;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string comm = test::ReadFile(task.path() / "comm");
        if (comm.rfind("login", 0) != 0)
            continue;
        // The fields after the name in parentheses: state is the 3rd, utime and stime the 14th
        // and 15th.
        std::string stat = test::ReadFile(task.path() / "stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i >= 14)
                ticks += std::stol(field);
        }
    }
    return ticks;
}

}  // namespace

// A login still being checked when the server stops is finished before the orderly end, and
// nothing of it runs after: the workers once outlived the shutdown, and their log line after
// "bye" used the logger while the process ended (a crash with exit code 139). The verifier of
// the most iterations a file may give makes the check outlast the stop.
TEST_F(AuthGate, ALoginBeingCheckedEndsBeforeTheServer) {
    AppConfig config;
    config.username = "admin";
    config.password = "pbkdf2-sha256$10000000$" + std::string(32, 'a') + "$" + std::string(64, 'b');
    Start(config);
    std::thread client([&] {
        // Answered, or cut off by the end of the server.
        auto reply =
            Call("POST", "/api/v1/auth/login", R"({"username":"admin","password":"wrong"})");
        EXPECT_TRUE(reply.status == 0 || reply.body == kInvalidCredentials) << reply.body;
    });
    // Stopped once a worker is hashing.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (LoginWorkersTicks(serve->pid()) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(LoginWorkersTicks(serve->pid()), 2);
    EXPECT_EQ(serve->Stop(std::chrono::seconds(60)), 0) << serve->Output();
    client.join();
    auto messages = test::LogMessages(serve->Output());
    auto failed = std::find(messages.begin(), messages.end(), "auth: failed login from 127.0.0.1");
    auto bye = std::find(messages.begin(), messages.end(), "bye");
    ASSERT_NE(bye, messages.end()) << serve->Output();
    EXPECT_LT(failed, bye) << serve->Output();
    EXPECT_EQ(std::next(bye), messages.end()) << serve->Output();
}

TEST_F(AuthGate, EveryOtherRequestNeedsAValidBearerToken) {
    StartWithAuth();
    std::string token = Login();
    ASSERT_FALSE(token.empty());
    std::string other_signature = token.substr(0, token.rfind('.') + 1) + std::string(43, 'A');

    struct Case {
        const char* what;
        test::HttpHeaders headers;
    };
    const Case cases[] = {
        {"no header", {}},
        {"empty header", {{"Authorization", ""}}},
        {"scheme in lower case", {{"Authorization", "bearer " + token}}},
        {"scheme in capitals", {{"Authorization", "BEARER " + token}}},
        {"two blanks", {{"Authorization", "Bearer  " + token}}},
        {"no blank", {{"Authorization", "Bearer" + token}}},
        {"scheme alone", {{"Authorization", "Bearer"}}},
        {"empty token", {{"Authorization", "Bearer "}}},
        {"another scheme", {{"Authorization", "Basic YWRtaW46czNjcmV0IHB3"}}},
        {"token as the header", {{"Authorization", token}}},
        {"damaged token", {{"Authorization", "Bearer " + token + "A"}}},
        {"other signature", {{"Authorization", "Bearer " + other_signature}}},
        {"padded token", {{"Authorization", "Bearer " + token + "="}}},
        {"token in another header", {{"X-Token", token}}},
    };
    const std::pair<const char*, const char*> requests[] = {
        {"GET", "/api/v1/cameras"},      {"POST", "/api/v1/shutdown"},
        {"GET", "/api/v1/nothing"},      {"OPTIONS", "/api/v1/cameras"},
        {"POST", "/api/v1/auth/login/"}, {"POST", "/API/V1/AUTH/LOGIN"},
        {"POST", "/api/v1//auth/login"},
    };
    for (const auto& c : cases) {
        for (const auto& [method, path] : requests) {
            ExpectUnauthorized(Call(method, path, "", c.headers),
                               std::string(c.what) + ": " + method + " " + path);
        }
    }
    // The gate let no shutdown through.
    EXPECT_EQ(Bearer("GET", "/api/v1/cameras", token).status, 200);

    // The login path passes the gate whatever the method; routing answers the rest.
    EXPECT_EQ(Call("GET", "/api/v1/auth/login").status, 405);
    EXPECT_EQ(Call("GET", "/api/v1/auth/login?x=1").status, 405);
    EXPECT_EQ(Call("POST", "/api/v1/auth/login?x=1", "{}").body, kInvalidCredentials);
}

TEST_F(AuthGate, TokensEndWithTheServerThatIssuedThem) {
    StartWithAuth();
    std::string token = Login();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(Bearer("GET", "/api/v1/cameras", token).status, 200);
    ASSERT_EQ(serve->Stop(), 0);
    serve.reset();

    serve = std::make_unique<test::ServeProcess>(configPath);
    ASSERT_TRUE(serve->started());
    ExpectUnauthorized(Bearer("GET", "/api/v1/cameras", token), "token of the last start");
    std::string fresh = Login();
    EXPECT_NE(fresh, token);
    EXPECT_EQ(Bearer("GET", "/api/v1/cameras", fresh).status, 200);
}

TEST_F(AuthGate, WithoutUserOrPasswordEverythingIsOpenAndThereIsNoLogin) {
    struct Case {
        const char* username;
        const char* password;
    };
    for (const Case& c : {Case{"admin", ""}, Case{"", "s3cret pw"}}) {
        AppConfig config;
        config.username = c.username;
        config.password = c.password;
        Start(config);
        auto cameras = Call("GET", "/api/v1/cameras");
        EXPECT_EQ(cameras.status, 200) << c.username;
        EXPECT_EQ(cameras.header("www-authenticate"), "");
        // A header of any kind is neither needed nor looked at.
        EXPECT_EQ(Call("GET", "/api/v1/status", "", {{"Authorization", "Bearer x"}}).status, 200);
        auto login =
            Call("POST", "/api/v1/auth/login", R"({"username":"admin","password":"s3cret pw"})");
        EXPECT_EQ(login.status, 404) << c.username;
        EXPECT_NE(login.header("content-type"), rt::kJsonType);
        ASSERT_EQ(serve->Stop(), 0);
        EXPECT_EQ(Count(serve->Output(), "HTTP auth enabled"), 0u) << serve->Output();
        serve.reset();
    }
}

TEST_F(AuthGate, ATokenThatCannotBeSignedIsNotIssued) {
    AppConfig config;
    config.username = "admin";
    config.password = "s3cret pw";
    // The first HMAC of the process is the token's signature.
    Start(config, {{"PLATFORM_FAULTS", "BCryptCreateHash:1:0xC0000017"}});
    auto reply =
        Call("POST", "/api/v1/auth/login", R"({"username":"admin","password":"s3cret pw"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, rt::Error("cannot issue a token"));
    // The next login signs again.
    EXPECT_FALSE(Login().empty());
    ASSERT_EQ(serve->Stop(), 0);
    EXPECT_EQ(Lines(serve->Output(), "auth: cannot sign a token for 'admin'"), 1u)
        << serve->Output();
}

// Tokens of a chosen clock, against the gate itself.
TEST(BearerAuthAdvice, RefusesExpiredTokensAndPassesOnlyTheLoginPath) {
    auto tokens = std::make_shared<JwtHs256>();
    auto now = static_cast<uint64_t>(std::time(nullptr));
    auto request = [](const std::string& path, const std::string& authorization) {
        auto r = drogon::HttpRequest::newHttpRequest();
        r->setPath(path);
        if (!authorization.empty())
            r->addHeader("authorization", authorization);
        return r;
    };
    struct Case {
        const char* what;
        std::string token;
        bool passes;
    };
    const Case cases[] = {
        {"expired a day ago", tokens->Issue("admin", 86400, now - 2 * 86400), false},
        {"expired a second ago", tokens->Issue("admin", 86400, now - 86401), false},
        {"valid for an hour more", tokens->Issue("admin", 86400, now - 86400 + 3600), true},
        {"from another key", JwtHs256().Issue("admin", 86400, now), false},
    };
    for (const auto& c : cases) {
        auto refused = BearerAuthAdvice(tokens, request("/api/v1/cameras", "Bearer " + c.token));
        EXPECT_EQ(refused == nullptr, c.passes) << c.what;
        if (refused) {
            EXPECT_EQ(refused->statusCode(), drogon::k401Unauthorized) << c.what;
            EXPECT_EQ(std::string(refused->body()), kUnauthorized) << c.what;
            EXPECT_EQ(refused->getHeader("www-authenticate"), "Bearer") << c.what;
        }
        // The login path passes with any header, or none.
        EXPECT_EQ(BearerAuthAdvice(tokens, request("/api/v1/auth/login", "Bearer " + c.token)),
                  nullptr);
    }
    EXPECT_EQ(BearerAuthAdvice(tokens, request("/api/v1/auth/login", "")), nullptr);
    EXPECT_NE(BearerAuthAdvice(tokens, request("/api/v1/auth/logi", "")), nullptr);
}
