// The status, audio-device and shutdown routes and the request log, through a real `talmox serve`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_devices.h"
#include "http_routes_fixture.h"
#include "json_writer.h"
#include "version.h"

using namespace routestest;
namespace fs = std::filesystem;

namespace {

class StatusRoutes : public RoutesTest {
  protected:
    // The server's daily log file; the logger writes one only when its folder exists.
    static fs::path LogFile() {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char name[64];
        std::snprintf(name, sizeof(name), "server_%04d-%02d-%02d.log", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday);
        return LogDir() / name;
    }
    static fs::path LogDir() { return test::IsolationRoot() / "machine" / "talmox" / "logs"; }
    static bool Has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
    // The local time of a log line ("[YYYY-MM-DD HH:MM:SS.mmm] ...") in milliseconds of its day.
    static long MillisecondOfDay(const std::string& line) {
        int hours = 0, minutes = 0, seconds = 0, ms = 0;
        if (std::sscanf(line.c_str(), "[%*d-%*d-%*d %d:%d:%d.%d]", &hours, &minutes, &seconds,
                        &ms) != 4)
            ADD_FAILURE() << "no time in " << line;
        return ((hours * 60L + minutes) * 60L + seconds) * 1000L + ms;
    }
    static constexpr long kDayMs = 24L * 3600 * 1000;
};

}  // namespace

TEST_F(StatusRoutes, StatusHoldsEveryCamera) {
    RegisterAllSources();
    Start();
    const std::string head =
        std::string(R"({"ok":true,"service":"talmox","version":")") + kVersionText + "\",";
    auto empty = Call("GET", "/api/v1/status", "{");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("content-type"), kJsonType);
    EXPECT_EQ(empty.body, head + R"("cameras":[]})");

    Create();
    Create(R"({"name":"second","width":64,"height":48})");
    auto list = Call("GET", "/api/v1/cameras");
    auto status = Call("GET", "/api/v1/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body, head + "\"cameras\":" + list.body + "}");
}

TEST_F(StatusRoutes, AudioDevicesListTheOutputs) {
    Start();
    JsonWriter expected;
    expected.BeginArray();
    for (const auto& device : ListAudioDevices()) {
        expected.BeginObject();
        expected.Key("id");
        expected.StringValue(device.id);
        expected.Key("name");
        expected.StringValue(device.name);
        expected.Key("default");
        expected.WriteBool(device.is_default);
        expected.EndObject();
    }
    expected.EndArray();
    auto reply = Call("GET", "/api/v1/audio-devices");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), kJsonType);
    EXPECT_EQ(reply.body, expected.out);
    if (!test::TestPulseServer().empty()) {
        EXPECT_TRUE(Has(reply.body, R"("default":true})")) << reply.body;
    }
}

TEST_F(StatusRoutes, NoAudioOutputGivesAnEmptyList) {
    Start({}, {{"PULSE_SERVER", "unix:" + (dir / "no-such-socket").string()}});
    auto reply = Call("GET", "/api/v1/audio-devices");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "[]");
}

// The reply first, the quit 0.2 seconds later, then the orderly shutdown.
TEST_F(StatusRoutes, ShutdownAnswersThenEndsTheProcessInOrder) {
    fs::create_directories(LogDir());
    RegisterSource(0);
    Start();  // log level "debug": the request line is in the file
    Create();
    auto reply = Call("POST", "/api/v1/shutdown", "{ not json");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kOk);
    EXPECT_EQ(reply.header("content-type"), kJsonType);
    EXPECT_EQ(serve->WaitExit(), 0) << serve->Output();

    std::vector<std::string> lines = test::TextLines(test::ReadFile(LogFile()));
    auto at = [&](const std::string& message) {
        auto it = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& line) { return Has(line, "] " + message); });
        EXPECT_NE(it, lines.end()) << message;
        return it == lines.end() ? -1 : MillisecondOfDay(*it);
    };
    long replied = at("http POST /api/v1/shutdown -> 200 (127.0.0.1)");
    long stopping = at("shutting down cameras");
    EXPECT_GE((stopping - replied + kDayMs) % kDayMs, 190) << test::ReadFile(LogFile());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(Has(lines[lines.size() - 2], "] shutting down cameras")) << lines[lines.size() - 2];
    EXPECT_TRUE(Has(lines.back(), "] bye")) << lines.back();
}

// Names and paths come from clients: control characters in them are written escaped, so that a
// client can neither start a log line of its own nor break one.
TEST_F(StatusRoutes, ClientTextCannotForgeLogLines) {
    fs::create_directories(LogDir());
    RegisterSource(0);
    AppConfig config;
    config.log_level = "trace";
    Start(config);
    Create(R"({"name":"Desk\n[2030-01-01 00:00:00.000] [critical] [tid 1] forged",)"
           R"("width":64,"height":48})");
    Call("POST", "/api/v1/cameras/x%0D%0A%5B2030-01-01%5D%20forged%01/pause");
    ASSERT_EQ(serve->Stop(), 0) << serve->Output();

    std::string log = test::ReadFile(LogFile());
    for (const std::string& line : test::TextLines(log))
        EXPECT_EQ(line.rfind("[2030", 0), std::string::npos) << line;
    EXPECT_TRUE(Has(log, "name 'Desk\\x0a[2030-01-01 00:00:00.000] [critical] [tid 1] forged'"))
        << log;
    EXPECT_TRUE(Has(log,
                    "http POST /api/v1/cameras/x\\x0d\\x0a[2030-01-01] forged\\x01/pause -> "
                    "404 (127.0.0.1)"))
        << log;
    EXPECT_TRUE(Has(serve->Output(), "forged'")) << serve->Output();
    EXPECT_FALSE(Has(serve->Output(), "\n[2030")) << serve->Output();
}

TEST_F(StatusRoutes, RequestLogLinesAndLevels) {
    fs::create_directories(LogDir());
    RegisterSource(0);
    AppConfig config;
    config.log_level = "trace";
    Start(config);
    std::string id = Create();
    Call("GET", "/api/v1/status?verbose=1");
    Call("GET", "/api/v1/cameras/nope");
    Call("POST", "/api/v1/cameras/" + id + "/pause");
    Call("PUT", "/api/v1/cameras/" + id + "/loop", R"({"mode":"x"})");
    Call("GET", "/api/v1/no-such-route");
    ASSERT_EQ(serve->Stop(), 0) << serve->Output();

    std::string log = test::ReadFile(LogFile());
    for (const std::string& line : std::vector<std::string>{
             "[debug] [tid *] http POST /api/v1/cameras -> 201 (127.0.0.1)",
             "[trace] [tid *] http GET /api/v1/status -> 200 (127.0.0.1)",
             "[debug] [tid *] http GET /api/v1/cameras/nope -> 404 (127.0.0.1)",
             "[debug] [tid *] http POST /api/v1/cameras/" + id + "/pause -> 200 (127.0.0.1)",
             "[debug] [tid *] http PUT /api/v1/cameras/" + id + "/loop -> 400 (127.0.0.1)",
         }) {
        // The thread id between the level and the message varies.
        size_t star = line.find('*');
        std::string level = line.substr(0, star);
        std::string message = line.substr(star + 1);
        size_t at = log.find(message);
        ASSERT_NE(at, std::string::npos) << message << "\n" << log;
        size_t start = log.rfind('\n', at);
        std::string whole = log.substr(start == std::string::npos ? 0 : start + 1,
                                       at - (start == std::string::npos ? 0 : start + 1));
        EXPECT_TRUE(Has(whole, level)) << whole << message;
    }
    EXPECT_FALSE(Has(log, "no-such-route")) << log;
}

TEST_F(StatusRoutes, DebugLevelSkipsSuccessfulGets) {
    fs::create_directories(LogDir());
    Start();  // log level "debug"
    Call("GET", "/api/v1/status");
    Call("GET", "/api/v1/cameras/nope");
    ASSERT_EQ(serve->Close(), 0) << serve->Output();
    std::string log = test::ReadFile(LogFile());
    EXPECT_FALSE(Has(log, "http GET /api/v1/status")) << log;
    EXPECT_TRUE(Has(log, "http GET /api/v1/cameras/nope -> 404 (127.0.0.1)")) << log;
}

TEST_F(StatusRoutes, RequestsRefusedByTheTokenGateAreNotLogged) {
    fs::create_directories(LogDir());
    AppConfig config;
    config.username = "admin";
    config.password = "secret";
    Start(config);
    auto reply = Call("GET", "/api/v1/status");
    EXPECT_EQ(reply.status, 401);
    ASSERT_EQ(serve->Stop(), 0) << serve->Output();
    EXPECT_FALSE(Has(test::ReadFile(LogFile()), "http GET")) << test::ReadFile(LogFile());
}
