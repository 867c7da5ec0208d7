// The per-camera action routes through a real `talmox serve`: their checks, their replies and
// what reaches the camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "http_routes_fixture.h"
#include "media_fixtures.h"
#include "raw_pipe_client.h"

using namespace routestest;

namespace {

class ActionRoutes : public RoutesTest {
  protected:
    // The camera's object, parsed, once `predicate` holds for it (or at the time-out).
    template <class Predicate>
    bool WaitForCamera(const std::string& id, Predicate predicate) {
        return test::WaitUntil([&] {
            Json json(Camera(id));
            return predicate(json);
        });
    }
    static std::string State(const Json& json) { return Text(json["playback"]["state"]); }

    struct Case {
        std::string method;
        std::string route;  // below /api/v1/cameras/{id}/
        std::string body;
        int status;
        std::string reply;
    };
    // Runs the cases against the camera `id`.
    void Run(const std::string& id, const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            auto reply = Call(c.method, "/api/v1/cameras/" + id + "/" + c.route, c.body);
            EXPECT_EQ(reply.status, c.status) << c.route << " " << c.body << " -> " << reply.body;
            EXPECT_EQ(reply.body, c.reply) << c.route << " " << c.body;
            EXPECT_EQ(reply.header("content-type"), kJsonType) << c.route << " " << c.body;
        }
    }
};

}  // namespace

TEST_F(ActionRoutes, ChecksRunBeforeTheCameraIsLookedUp) {
    Start();
    const std::string framed("\xFF\xD8\xFF\xD9", 4);
    Run("nope",
        {
            {"POST", "play", "", 404, kUnknown},
            {"POST", "play", R"({"index":-1})", 400, Error("index must be >= 0")},
            {"POST", "play", "{", 400, Error("invalid JSON body")},
            {"POST", "pause", "", 404, kUnknown},
            {"POST", "stop", "", 404, kUnknown},
            {"POST", "next", "", 404, kUnknown},
            {"POST", "prev", "", 404, kUnknown},
            {"POST", "seek", R"({"position_sec":1})", 404, kUnknown},
            {"POST", "seek", "{}", 400, Error("body needs position_sec")},
            {"POST", "seek", "{", 400, Error("invalid JSON body")},
            {"PUT", "playlist", "{", 400, Error("invalid JSON body")},
            {"PUT", "loop", "{", 400, Error("invalid JSON body")},
            {"PUT", "name", "{", 400, Error("invalid JSON body")},
            {"PUT", "playlist", R"({"items":[]})", 404, kUnknown},
            {"PUT", "playlist", R"({"items":[],"start_index":0})", 400,
             Error("start_index out of range")},
            {"PUT", "loop", R"({"mode":"one"})", 404, kUnknown},
            {"PUT", "loop", R"({"mode":"ONE"})", 400, Error("body needs mode: none|one|all")},
            {"PUT", "audio-device", "{}", 404, kUnknown},
            {"PUT", "audio-device", "{", 400, Error("invalid JSON body")},
            {"PUT", "name", R"({"name":"x"})", 404, kUnknown},
            {"PUT", "name", R"({"name":""})", 400, Error("body needs non-empty name")},
        });
    auto frame = Call("POST", "/api/v1/cameras/nope/live-frame", test::GreyJpeg(16, 16, 100),
                      {{"Content-Type", "image/jpeg"}});
    EXPECT_EQ(frame.status, 404);
    EXPECT_EQ(frame.body, kUnknown);
    auto small = Call("POST", "/api/v1/cameras/nope/live-frame", "\xFF\xD8\xD9",
                      {{"Content-Type", "image/jpeg"}});
    EXPECT_EQ(small.status, 400);
    EXPECT_EQ(small.body, Error("JPEG frame size must be 4 bytes to 4 MiB"));
}

TEST_F(ActionRoutes, PlaybackCommandsReachTheEngine) {
    RegisterSource(0);
    Start();
    const std::string clip = test::StandardClip().string();
    std::string id = Create(R"({"width":64,"height":48,"autoplay":false,"loop":"none"})");
    Run(id, {{"PUT", "playlist", R"({"items":[")" + clip + R"(",")" + clip + R"("]})", 200, kOk}});

    Run(id, {{"POST", "play", R"({"index":"1"})", 200, kOk}});  // a string index is no index
    EXPECT_TRUE(WaitForCamera(id, [](const Json& j) { return State(j) == "playing"; }));
    Json playing(Camera(id));
    EXPECT_EQ(int64_t(playing["playback"]["index"]), 0);

    Run(id, {
                {"POST", "pause", "not json", 200, kOk},
                {"POST", "seek", R"({"position_sec":1.5e0})", 200, kOk},
            });
    EXPECT_TRUE(WaitForCamera(id, [](const Json& j) {
        double position = j["playback"]["position_sec"];
        return State(j) == "paused" && position >= 1.4 && position <= 1.6;
    })) << Camera(id);

    Run(id, {{"POST", "next", "", 200, kOk}});
    EXPECT_TRUE(WaitForCamera(id, [](const Json& j) {
        return int64_t(j["playback"]["index"]) == 1;
    })) << Camera(id);
    Run(id, {{"POST", "prev", "{", 200, kOk}});
    EXPECT_TRUE(WaitForCamera(id, [](const Json& j) {
        return int64_t(j["playback"]["index"]) == 0;
    })) << Camera(id);

    Run(id, {{"POST", "play", R"({"index":1})", 200, kOk}});
    EXPECT_TRUE(WaitForCamera(id, [](const Json& j) {
        return State(j) == "playing" && int64_t(j["playback"]["index"]) == 1;
    })) << Camera(id);
    Run(id, {{"POST", "stop", "", 200, kOk}});
    EXPECT_TRUE(WaitForCamera(id, [](const Json& j) { return State(j) == "idle"; })) << Camera(id);

    Run(id, {
                {"POST", "seek", R"({"position_sec":"10"})", 400, Error("body needs position_sec")},
                {"POST", "seek", R"({"position_sec":-3.5})", 200, kOk},
                {"POST", "seek", R"({"position_sec":99999999999999999999999})", 200, kOk},
                {"POST", "play", R"({"index":-1})", 400, Error("index must be >= 0")},
                {"POST", "play", R"({"index":1.0})", 200, kOk},
            });
}

TEST_F(ActionRoutes, PlaylistLoopAudioAndNameAreStored) {
    RegisterSource(0);
    Start();
    std::string id = Create(R"({"width":64,"height":48,"autoplay":false})");
    auto has = [&](const std::string& part) {
        std::string object = Camera(id);
        return object.find(part) != std::string::npos ? testing::AssertionSuccess()
                                                      : testing::AssertionFailure() << object;
    };

    Run(id,
        {
            {"PUT", "playlist", R"({"items":["a","b"],"start_index":1})", 200, kOk},
            {"PUT", "playlist", R"({"items":["c"],"start_index":1})", 400,
             Error("start_index out of range")},
            {"PUT", "playlist", R"({"items":["c"],"start_index":-1})", 400,
             Error("start_index out of range")},
            {"PUT", "playlist", R"({"items":"a"})", 400, Error("body needs items: string[]")},
            {"PUT", "playlist", R"({"items":["a",1]})", 400, Error("body needs items: string[]")},
            {"PUT", "playlist", "", 400, Error("body needs items: string[]")},
        });
    EXPECT_TRUE(has(R"("playlist":["a","b"],)"));
    Run(id, {{"PUT", "playlist", R"({"items":["c"],"start_index":"1"})", 200, kOk}});
    EXPECT_TRUE(has(R"("playlist":["c"],)"));
    Run(id, {{"PUT", "playlist", R"({"items":[]})", 200, kOk}});
    EXPECT_TRUE(has(R"("playlist":[],)"));

    Run(id, {
                {"PUT", "loop", R"({"mode":"one","mode":"all"})", 200, kOk},
                {"PUT", "loop", R"({"mode":"ALL"})", 400, Error("body needs mode: none|one|all")},
                {"PUT", "loop", R"({"mode":"none "})", 400, Error("body needs mode: none|one|all")},
                {"PUT", "loop", R"({"mode":0})", 400, Error("body needs mode: none|one|all")},
                {"PUT", "loop", "{}", 400, Error("body needs mode: none|one|all")},
            });
    EXPECT_TRUE(has(R"("loop":"one",)"));
    Run(id, {{"PUT", "loop", R"({"mode":"none"})", 200, kOk}});
    EXPECT_TRUE(has(R"("loop":"none",)"));

    struct AudioCase {
        std::string body;
        std::string part;  // of the camera object afterwards
    };
    const AudioCase audio[] = {
        {"{}", R"("audio_device":"","volume":100,"muted":false,)"},
        {R"({"volume":150})", R"("audio_device":"","volume":100,"muted":false,)"},
        {R"({"volume":-4,"muted":true})", R"("audio_device":"","volume":0,"muted":true,)"},
        {R"({"id":"default","volume":30})",
         R"("audio_device":"default","volume":30,"muted":true,)"},
        {R"({"muted":"yes","volume":7.5,"audio_device":""})",
         R"("audio_device":"default","volume":30,"muted":true,)"},
        {R"({"id":"","muted":false})", R"("audio_device":"","volume":30,"muted":false,)"},
    };
    for (const auto& c : audio) {
        Run(id, {{"PUT", "audio-device", c.body, 200, kOk}});
        EXPECT_TRUE(has(c.part)) << c.body;
    }

    Run(id, {
                {"PUT", "name", R"({"name":5})", 400, Error("body needs non-empty name")},
                {"PUT", "name", R"({"Name":"x"})", 400, Error("body needs non-empty name")},
                {"PUT", "name", "{", 400, Error("invalid JSON body")},
                {"PUT", "name", R"({"name":"B\u00fcro"})", 200, kOk},
            });
    EXPECT_TRUE(has("\"name\":\"B\xC3\xBCro\",\"slot\":0,"));
    EXPECT_TRUE(has(R"("vcam_active":true,)"));
}

TEST_F(ActionRoutes, FailedRenameAnswers500) {
    RegisterSource(0);
    Start();
    std::string id = Create();
    UnregisterSource(0);
    auto reply = Call("PUT", "/api/v1/cameras/" + id + "/name", R"({"name":"again"})");
    EXPECT_EQ(reply.status, 500) << reply.body;
    Json json(reply.body);
    EXPECT_FALSE(bool(json["ok"]));
    EXPECT_NE(Text(json["error"]).find("install-user"), std::string::npos) << reply.body;
    EXPECT_NE(Camera(id).find(R"("name":"again",)"), std::string::npos);
}

TEST_F(ActionRoutes, LiveFrameChecks) {
    RegisterSource(0);
    Start();
    std::string id = Create(R"({"width":64,"height":48,"autoplay":false})");
    const std::string path = "/api/v1/cameras/" + id + "/live-frame";
    const std::string framed("\xFF\xD8\xFF\xD9", 4);
    const std::string size_error = Error("JPEG frame size must be 4 bytes to 4 MiB");
    const std::string jpeg_error = Error("body must be a complete JPEG image");
    // Framed, 4 MiB exactly: held in a temporary file by the framework on its way.
    std::string largest(4 * 1024 * 1024, '\x55');
    largest[0] = '\xFF';
    largest[1] = '\xD8';
    largest[largest.size() - 2] = '\xFF';
    largest[largest.size() - 1] = '\xD9';
    std::string unended = largest;
    unended.back() = '\xD8';

    struct Case {
        std::string body;
        std::string type;  // empty: no Content-Type header
        int status;
        std::string reply;
    };
    const Case cases[] = {
        {framed, "image/jpeg", 200, kOk},
        {framed, "image/jpeg; charset=binary", 200, kOk},
        {framed, "image/jpegx", 200, kOk},
        {largest, "image/jpeg", 200, kOk},
        {test::GreyJpeg(64, 48, 200), "image/jpeg", 200, kOk},
        {"\xFF\xD8\xD9", "image/jpeg", 400, size_error},
        {"", "image/jpeg", 400, size_error},
        {"abc", "image/png", 400, size_error},
        {framed, "image/png", 400, jpeg_error},
        {framed, "", 400, jpeg_error},
        {framed, "IMAGE/JPEG", 400, jpeg_error},
        {framed, "image/jpe", 400, jpeg_error},
        {std::string("\xFF\xD9\xFF\xD8", 4), "image/jpeg", 400, jpeg_error},
        {unended, "image/jpeg", 400, jpeg_error},
    };
    for (const auto& c : cases) {
        test::HttpHeaders headers;
        if (!c.type.empty())
            headers.emplace_back("Content-Type", c.type);
        auto reply = Call("POST", path, c.body, headers);
        EXPECT_EQ(reply.status, c.status) << c.type << " " << c.body.size() << " bytes";
        EXPECT_EQ(reply.body, c.reply) << c.type << " " << c.body.size() << " bytes";
    }
}

TEST_F(ActionRoutes, LiveFrameReachesTheSlotPipe) {
    RegisterSource(0);
    Start();
    std::string id = Create(R"({"width":64,"height":48,"fps":30,"autoplay":false})");
    test::RawPipeClient client;
    ASSERT_TRUE(client.Connect(0));
    ASSERT_TRUE(client.Sync(0));
    ASSERT_TRUE(client.SendStreaming(1));
    EXPECT_TRUE(WaitForCamera(id, [](const Json& j) {
        return int64_t(j["pipe_clients"]) == 1 && int64_t(j["streaming_clients"]) == 1;
    })) << Camera(id);

    auto reply = Call("POST", "/api/v1/cameras/" + id + "/live-frame", test::GreyJpeg(64, 48, 200),
                      {{"Content-Type", "image/jpeg"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Frames of the grey image follow the colour bars: a uniform, light luma plane.
    bool grey = test::WaitUntil([&] {
        test::RawMessage message;
        if (client.ReadMessage(message, std::chrono::seconds(2)) !=
                test::RawPipeClient::Result::Ok ||
            message.header.type != static_cast<uint32_t>(PipeMessageType::Frame) ||
            message.payload.size() < sizeof(FrameHeader) + 64 * 48)
            return false;
        const uint8_t* luma = message.payload.data() + sizeof(FrameHeader);
        auto [low, high] = std::minmax_element(luma, luma + 64 * 48);
        return *high - *low <= 4 && *low >= 150 && *high <= 235;
    });
    EXPECT_TRUE(grey);
}
