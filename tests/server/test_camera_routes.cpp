// The camera routes through a real `talmox serve`: list, create, read, change and remove.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "http_routes_fixture.h"

using namespace routestest;

namespace {

class CameraRoutes : public RoutesTest {};

}  // namespace

TEST_F(CameraRoutes, CreateListReadAndRemove) {
    RegisterAllSources();
    Start();
    auto empty = Call("GET", "/api/v1/cameras");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("content-type"), kJsonType);
    EXPECT_EQ(empty.body, "[]");

    // An empty body creates a camera with the defaults, the default name and the lowest slot.
    auto created = Call("POST", "/api/v1/cameras");
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.header("content-type"), kJsonType);
    Json first(created.body);
    std::string id = Text(first["id"]);
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(created.body.rfind("{\"id\":\"" + id + "\",\"name\":", 0), 0u) << created.body;
    EXPECT_EQ(int64_t(first["slot"]), 0);
    for (const char* part :
         {R"("width":1280,"height":720,"fps":30,"playlist":[],"loop":"all","audio_device":"",)"
          R"("volume":100,"muted":false,"autoplay":true,"vcam_active":true,"vcam_error":"",)"}) {
        EXPECT_NE(created.body.find(part), std::string::npos) << created.body;
    }
    EXPECT_EQ(Text(first["name"]), "Olvar Cam " + id);

    std::string second = Create(R"({"name":"B","width":64,"height":48,"autoplay":false})");
    EXPECT_EQ(Camera(id), created.body);

    // The list holds both objects, in id order, as GET of each writes them.
    std::vector<std::string> ids = {id, second};
    std::sort(ids.begin(), ids.end());
    auto list = Call("GET", "/api/v1/cameras");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body, "[" + Camera(ids[0]) + "," + Camera(ids[1]) + "]");

    auto removed = Call("DELETE", "/api/v1/cameras/" + id);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, kOk);
    auto again = Call("DELETE", "/api/v1/cameras/" + id);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, kUnknown);
    auto gone = Call("GET", "/api/v1/cameras/" + id);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, kUnknown);
    EXPECT_EQ(Call("GET", "/api/v1/cameras").body, "[" + Camera(second) + "]");
}

TEST_F(CameraRoutes, CreateBodies) {
    RegisterAllSources();
    Start();
    struct Case {
        std::string body;
        int status;
        std::vector<std::string> parts;  // in the reply
    };
    const Case cases[] = {
        {R"({"name":"Caf\u00e9","width":640,"height":360,"fps":15,"playlist":["a.mp4","b"],)"
         R"("loop":"none","audio_device":"","muted":true,"autoplay":false})",
         201,
         {"\"name\":\"Caf\xC3\xA9\",",
          R"("width":640,"height":360,"fps":15,"playlist":["a.mp4","b"],"loop":"none",)",
          R"("muted":true,"autoplay":false,)"}},
        {R"({"loop":1,"volume":250,"width":64,"height":48})",
         201,
         {R"("loop":"all")", R"("volume":100,)"}},
        {R"({"volume":-5,"width":64,"height":48})", 201, {R"("volume":0,)"}},
        {R"({"volume":50.5,"muted":"yes","width":64,"height":48})",
         201,
         {R"("volume":100,"muted":false,)"}},
        {R"({"playlist":["a",1],"width":64,"height":48})", 201, {R"("playlist":[],)"}},
        // The manager draws the id and picks the slot.
        {R"({"id":"deadbeef","slot":9,"width":64,"height":48})", 201, {R"("slot":5,)"}},
        // Integers beyond 32 bits are refused, not cut to a valid value by their low bits.
        {R"({"width":4294967360,"height":48})",
         400,
         {Error("invalid resolution (even dimensions, max 4096)")}},
        {R"({"width":64,"height":-4294967248})",
         400,
         {Error("invalid resolution (even dimensions, max 4096)")}},
        {R"({"fps":4294967297,"width":64,"height":48})", 400, {Error("invalid fps (1..120)")}},
        {R"({"Name":"upper","name":7,"width":64,"height":48})", 201, {R"("name":"Olvar Cam )"}},
        {R"({"loop":"All"})", 400, {Error("loop must be none|one|all")}},
        {R"({"width":641})", 400, {Error("invalid resolution (even dimensions, max 4096)")}},
        {R"({"fps":0})", 400, {Error("invalid fps (1..120)")}},
        {"{", 400, {Error("invalid JSON body")}},
    };
    size_t created = 0;
    for (const auto& c : cases) {
        auto reply = Call("POST", "/api/v1/cameras", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body << " -> " << reply.body;
        created += reply.status == 201;
        for (const auto& part : c.parts)
            EXPECT_NE(reply.body.find(part), std::string::npos) << c.body << " -> " << reply.body;
        if (c.status == 201) {
            Json json(reply.body);
            EXPECT_NE(Text(json["id"]), "deadbeef");
        } else {
            EXPECT_EQ(reply.body, c.parts[0]);
        }
    }
    Json list(Call("GET", "/api/v1/cameras").body);
    EXPECT_EQ(simdjson::dom::array(list.root).size(), created);
}

TEST_F(CameraRoutes, SeventeenthCameraIsRefused) {
    RegisterAllSources();
    Start();
    for (int i = 0; i < 16; ++i)
        Create(R"({"width":16,"height":16,"autoplay":false})");
    auto reply = Call("POST", "/api/v1/cameras", R"({"width":16,"height":16})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, Error("no free camera slot (max 16)"));
}

TEST_F(CameraRoutes, SoftwareCameraFailureStillCreates) {
    Start();  // no library registered for any slot
    auto reply = Call("POST", "/api/v1/cameras", R"({"width":64,"height":48})");
    ASSERT_EQ(reply.status, 201) << reply.body;
    Json json(reply.body);
    EXPECT_FALSE(bool(json["vcam_active"]));
    EXPECT_NE(Text(json["vcam_error"]).find("install-user"), std::string::npos) << reply.body;
    EXPECT_EQ(Camera(Text(json["id"])), reply.body);
}

TEST_F(CameraRoutes, UpdateChangesOnlyItsMembers) {
    RegisterAllSources();
    Start();
    std::string id = Create(R"({"name":"A","width":64,"height":48,"playlist":["x.mp4"],)"
                            R"("loop":"one","volume":40,"autoplay":false})");
    std::string path = "/api/v1/cameras/" + id;

    auto updated = Call("PUT", path,
                        R"({"name":"B","width":320,"height":240,"fps":25,"autoplay":true,)"
                        R"("playlist":["y.mp4"],"loop":"none","volume":7,"muted":true,)"
                        R"("id":"00000000","slot":3})");
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(updated.header("content-type"), kJsonType);
    EXPECT_EQ(updated.body, Camera(id));
    for (const char* part :
         {R"("name":"B","slot":0,"width":320,"height":240,"fps":25,"playlist":["x.mp4"],)"
          R"("loop":"one","audio_device":"","volume":40,"muted":false,"autoplay":true,)"
          R"("vcam_active":true,)"}) {
        EXPECT_NE(updated.body.find(part), std::string::npos) << updated.body;
    }
    EXPECT_EQ(updated.body.rfind("{\"id\":\"" + id + "\",", 0), 0u);

    struct Case {
        std::string path;
        std::string body;
        int status;
        std::string reply;  // empty: the camera object
    };
    const Case cases[] = {
        {path, "", 200, ""},
        {path, "[]", 200, ""},
        {path, R"({"name":""})", 400, Error("name must not be empty")},
        {path, R"({"width":641})", 400, Error("invalid resolution (even dimensions, max 4096)")},
        {path, R"({"fps":121})", 400, Error("invalid fps (1..120)")},
        {path, R"({"fps":4294967326})", 400, Error("invalid fps (1..120)")},
        {path, "{", 400, Error("invalid JSON body")},
        {"/api/v1/cameras/nope", R"({"name":"x"})", 404, kUnknown},
        {"/api/v1/cameras/nope", "{", 400, Error("invalid JSON body")},
    };
    for (const auto& c : cases) {
        auto reply = Call("PUT", c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body << " -> " << reply.body;
        EXPECT_EQ(reply.body, c.reply.empty() ? Camera(id) : c.reply) << c.body;
    }
    // Refused updates left the camera as it was.
    EXPECT_EQ(Camera(id), updated.body);
}

TEST_F(CameraRoutes, FailedSoftwareCameraRecreationAnswers400) {
    RegisterSource(0);
    Start();
    std::string id = Create();
    UnregisterSource(0);
    // A new name re-creates the software camera, which no longer finds its library.
    auto reply = Call("PUT", "/api/v1/cameras/" + id, R"({"name":"again"})");
    EXPECT_EQ(reply.status, 400) << reply.body;
    Json json(reply.body);
    EXPECT_FALSE(bool(json["ok"]));
    EXPECT_NE(Text(json["error"]).find("install-user"), std::string::npos) << reply.body;
}
