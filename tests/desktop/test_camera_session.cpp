// The camera session in one process: the reply scanners, the size rules, the HTTP exchange and
// its limits, the registration against a scripted control server, the web messages and the JPEG
// check, and the poster thread.
#include <gtest/gtest.h>

#include <windows.h>
#include <winhttp.h>

#include <platform/debug_output.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "camera_session.h"
#include "desktop_fixtures.h"
#include "media_fixtures.h"
#include "live_frames.h"
#include "raw_pipe_client.h"
#include "scripted_http_server.h"

namespace {

using desktop_test::DebugLines;
using test::HttpReply;
using test::RecordedRequest;
using test::Reply;
using test::ScriptedHttpServer;

// Captures the debugger lines for its scope.
// A session whose connection leads to a test server on its own port.
void Connect(CameraSession& session, uint16_t port) {
    session.httpSession.reset(
        WinHttpOpen(L"MeruvDesktop/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
    ASSERT_TRUE(session.httpSession);
    ASSERT_TRUE(WinHttpSetTimeouts(session.httpSession.get(), 3000, 3000, 3000, 15000));
    session.httpConnection.reset(WinHttpConnect(session.httpSession.get(), L"127.0.0.1", port, 0));
    ASSERT_TRUE(session.httpConnection);
}

std::string CameraObject(const std::string& id, const std::string& width, const std::string& height,
                         bool active = true) {
    return "{\"id\":\"" + id + "\",\"name\":\"Meruv Camera\",\"slot\":0,\"width\":" + width +
           ",\"height\":" + height +
           ",\"fps\":24,\"playlist\":[],\"vcam_active\":" + (active ? "true" : "false") +
           ",\"vcam_error\":\"\"}";
}

std::wstring DataUrl(const std::vector<uint8_t>& jpeg) {
    std::string text = "data:image/jpeg;base64," + test::Base64(jpeg);
    return std::wstring(text.begin(), text.end());
}

TEST(CameraSessionScanners, FindCameraId) {
    struct Case {
        std::string reply;
        std::string id;
    } cases[] = {
        {"[" + CameraObject("0a1b2c3d", "1280", "720") + "]", "0a1b2c3d"},
        {"[" + CameraObject("11111111", "1", "1") + "," + CameraObject("22222222", "1", "1") + "]",
         "11111111"},
        {"[{\"id\":\"11111111\",\"name\":\"Meruv Camera 2\"}]", ""},
        {"[{\"id\":\"0A1B2C3D\",\"name\":\"Meruv Camera\"}]", ""},
        {"[{\"id\":\"cam-one\",\"name\":\"Meruv Camera\"}]", ""},
        {"[{\"id\":\"0a1b2c3d0\",\"name\":\"Meruv Camera\"}]", ""},
        {"[{\"name\":\"Meruv Camera\",\"id\":\"0a1b2c3d\"}]", ""},
        {"[{\"id\":\"11111111\",\"name\":\"x\"},{\"name\":\"Meruv Camera\"}]", ""},
        {"\"name\":\"Meruv Camera\"", ""},
        {"[]", ""},
        {"{\"id\":\"0a1b2c3d", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindCameraId(c.reply), c.id) << c.reply;
}

TEST(CameraSessionScanners, ReplyHasNumber) {
    struct Case {
        std::string reply;
        uint32_t expected;
        bool holds;
    } cases[] = {
        {"{\"width\":1920,\"height\":1080}", 1920, true},
        {"{\"width\" : \r\n 1920 \t,\"x\":1}", 1920, true},
        {"{\"width\":1920}", 1920, true},
        {"\"width\":1920", 1920, true},
        {"{\"width\":1921}", 1920, false},
        {"{\"width\":-1920}", 1920, false},
        {"{\"width\":1920.0}", 1920, false},
        {"{\"width\":1920e0}", 1920, false},
        {"{\"width\":1920 x}", 1920, false},
        {"{\"width\":\"1920\"}", 1920, false},
        {"{\"width\":}", 0, false},
        {"{\"width\":4294967295}", 4294967295u, true},
        {"{\"width\":4294967296}", 0, false},
        {"{\"widths\":1920}", 1920, false},
        {"{\"width\"", 1920, false},
        // The first quoted token equal to the key counts, value strings included.
        {"{\"name\":\"width\",\"width\":7}", 7, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplyHasNumber(c.reply, "width", c.expected), c.holds) << c.reply;
    EXPECT_TRUE(ReplyHasSize(CameraObject("0a1b2c3d", "640", "480"), 640, 480));
    EXPECT_FALSE(ReplyHasSize(CameraObject("0a1b2c3d", "640", "480"), 640, 482));
}

TEST(CameraSessionScanners, RegistrationBody) {
    EXPECT_EQ(BuildRegistrationBody(1920, 1080),
              "{\"name\":\"Meruv Camera\",\"width\":1920,\"height\":1080,\"fps\":24,"
              "\"autoplay\":true}");
    EXPECT_EQ(BuildRegistrationBody(240, 3840),
              "{\"name\":\"Meruv Camera\",\"width\":240,\"height\":3840,\"fps\":24,"
              "\"autoplay\":true}");
}

TEST(CameraSessionSize, RulesBeforeTheSessionStarts) {
    CameraSession session;
    struct Case {
        uint32_t w, h;
        HRESULT hr;
    } cases[] = {
        {1921, 1080, E_INVALIDARG}, {238, 240, E_INVALIDARG}, {3842, 240, E_INVALIDARG},
        {240, 3842, E_INVALIDARG},  {0, 0, E_INVALIDARG},     {1920, 1080, S_OK},
        {240, 240, S_OK},           {3840, 3840, S_OK},       {3840, 3840, S_OK},
    };
    for (const auto& c : cases) {
        uint32_t w = session.width, h = session.height;
        EXPECT_EQ(session.SetResolution(c.w, c.h), c.hr) << c.w << "x" << c.h;
        if (c.hr == S_OK) {
            EXPECT_EQ(session.width, c.w);
            EXPECT_EQ(session.height, c.h);
        } else {
            EXPECT_EQ(session.width, w);
            EXPECT_EQ(session.height, h);
        }
    }
}

TEST(CameraSessionHttp, ReplyLimitAndHeaders) {
    std::string body;
    ScriptedHttpServer server([&](const RecordedRequest&) { return HttpReply(200, body); });
    CameraSession session;
    DWORD status = 7;
    std::string reply = "stale";
    EXPECT_EQ(session.SendRequest(L"GET", L"/api/v1/cameras", nullptr, 0, nullptr, &status, &reply),
              HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(reply, "");

    Connect(session, server.port());
    body = std::string(1048576, 'x');
    EXPECT_EQ(session.SendRequest(L"GET", L"/api/v1/cameras", nullptr, 0, nullptr, &status, &reply),
              S_OK);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(reply.size(), 1048576u);
    body += "x";
    EXPECT_EQ(session.SendRequest(L"GET", L"/api/v1/cameras", nullptr, 0, nullptr, &status, &reply),
              HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));

    body = "{\"ok\":true}";
    std::string frame(5000, 'j');
    EXPECT_EQ(session.SendRequest(L"POST", L"/api/v1/cameras/0a1b2c3d/live-frame", frame.data(),
                                  static_cast<DWORD>(frame.size()), L"image/jpeg", &status, &reply),
              S_OK);
    EXPECT_EQ(
        session.SendRequest(L"POST", L"/api/v1/shutdown", nullptr, 0, nullptr, &status, &reply),
        S_OK);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    const RecordedRequest& post = requests[2];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.body, frame);
    // Only what WinHTTP sends and the session's content type; never credentials.
    EXPECT_EQ(post.header_names(), (std::vector<std::string>{"host", "user-agent", "connection",
                                                             "content-type", "content-length"}));
    EXPECT_EQ(post.header("content-type"), "image/jpeg");
    EXPECT_EQ(post.header("user-agent"), "MeruvDesktop/1.0");
    EXPECT_EQ(requests[3].header("content-length"), "0");
    EXPECT_EQ(requests[3].header("content-type"), "");
    EXPECT_EQ(requests[0].header_names(),
              (std::vector<std::string>{"host", "user-agent", "connection"}));
}

TEST(CameraSessionHttp, RefusedConnection) {
    uint16_t port;
    {
        ScriptedHttpServer closed([](const RecordedRequest&) { return HttpReply(200, ""); });
        port = closed.port();
    }
    CameraSession session;
    Connect(session, port);
    DWORD status = 0;
    std::string reply;
    EXPECT_EQ(session.SendRequest(L"GET", L"/api/v1/cameras", nullptr, 0, nullptr, &status, &reply),
              HRESULT_FROM_WIN32(ERROR_WINHTTP_CANNOT_CONNECT));
}

// A control server whose answers a case shapes.
struct FakeServer {
    std::string list = "[]";
    int list_status = 200;
    int create_status = 201;
    std::string created_id = "0a1b2c3d";
    bool active = true;
    std::string echoed_width;  // empty: the width asked for
    ScriptedHttpServer server{[this](const RecordedRequest& r) { return Answer(r); }};

    Reply Answer(const RecordedRequest& r) {
        auto number = [&](const char* key) {
            std::string k = std::string("\"") + key + "\":";
            size_t at = r.body.find(k) + k.size();
            return r.body.substr(at, r.body.find_first_of(",}", at) - at);
        };
        if (r.method == "GET")
            return HttpReply(list_status, list);
        if (r.method == "POST")
            return HttpReply(create_status,
                             CameraObject(created_id, number("width"), number("height")));
        std::string width = echoed_width.empty() ? number("width") : echoed_width;
        return HttpReply(200, CameraObject(r.target.substr(16), width, number("height"), active));
    }
};

TEST(CameraSessionRegistration, Outcomes) {
    struct Case {
        const char* name;
        std::function<void(FakeServer&)> shape;
        HRESULT hr;
        std::vector<std::string> methods;
    } cases[] = {
        {"new camera", [](FakeServer&) {}, S_OK, {"GET", "POST", "PUT"}},
        {"existing camera",
         [](FakeServer& f) { f.list = "[" + CameraObject("99999999", "1280", "720") + "]"; },
         S_OK,
         {"GET", "PUT"}},
        {"hand-written id",
         [](FakeServer& f) { f.list = "[" + CameraObject("cam1", "1280", "720") + "]"; },
         S_OK,
         {"GET", "POST", "PUT"}},
        {"authentication on", [](FakeServer& f) { f.list_status = 401; }, E_ACCESSDENIED, {"GET"}},
        {"list refused",
         [](FakeServer& f) { f.list_status = 500; },
         HRESULT_FROM_WIN32(ERROR_BAD_COMMAND),
         {"GET"}},
        {"create not 201",
         [](FakeServer& f) { f.create_status = 200; },
         HRESULT_FROM_WIN32(ERROR_BAD_COMMAND),
         {"GET", "POST"}},
        {"create without a usable id",
         [](FakeServer& f) { f.created_id = "XYZ"; },
         HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
         {"GET", "POST"}},
        {"software camera not running",
         [](FakeServer& f) { f.active = false; },
         E_ACCESSDENIED,
         {"GET", "POST", "PUT"}},
        {"size not echoed",
         [](FakeServer& f) { f.echoed_width = "-1920"; },
         HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
         {"GET", "POST", "PUT"}},
    };
    for (const auto& c : cases) {
        FakeServer fake;
        c.shape(fake);
        CameraSession session;
        Connect(session, fake.server.port());
        session.width = 1920;
        session.height = 1080;
        DebugLines lines;
        EXPECT_EQ(session.RegisterCamera(), c.hr) << c.name;
        std::vector<std::string> methods;
        for (const auto& r : fake.server.Requests())
            methods.push_back(r.method);
        EXPECT_EQ(methods, c.methods) << c.name;
        if (c.hr == S_OK) {
            std::string id = methods.size() == 2 ? "99999999" : "0a1b2c3d";
            EXPECT_EQ(session.cameraPath, L"/api/v1/cameras/" + std::wstring(id.begin(), id.end()));
            EXPECT_EQ(session.liveFramePath, session.cameraPath + L"/live-frame");
            EXPECT_EQ(fake.server.Requests().back().body, BuildRegistrationBody(1920, 1080));
        } else {
            EXPECT_EQ(session.cameraPath, L"") << c.name;
        }
        EXPECT_EQ(lines.Count("Meruv: Pask did not confirm the requested camera resolution.\n"),
                  c.hr == HRESULT_FROM_WIN32(ERROR_INVALID_DATA) && methods.size() == 3 ? 1u : 0u)
            << c.name;
    }
}

TEST(CameraSessionRegistration, ResizeWhileActive) {
    FakeServer fake;
    CameraSession session;
    Connect(session, fake.server.port());
    session.width = 1280;
    session.height = 720;
    ASSERT_EQ(session.RegisterCamera(), S_OK);
    session.active = 1;
    EXPECT_EQ(session.SetResolution(1080, 1920), S_OK);
    EXPECT_EQ(session.width, 1080u);
    EXPECT_EQ(fake.server.Requests().back().body, BuildRegistrationBody(1080, 1920));

    // A reply that does not show the new size keeps the old one.
    fake.echoed_width = "1000";
    DebugLines lines;
    EXPECT_EQ(session.SetResolution(640, 480), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_EQ(session.width, 1080u);
    EXPECT_EQ(session.height, 1920u);
    EXPECT_EQ(lines.Count("Meruv: Pask did not apply the requested camera resolution.\n"), 1u);
    // The same size again sends nothing.
    size_t sent = fake.server.Requests().size();
    EXPECT_EQ(session.SetResolution(1080, 1920), S_OK);
    EXPECT_EQ(fake.server.Requests().size(), sent);
    session.active = 0;
}

// ---------------------------------------------------------------- the JPEG check

std::vector<uint8_t> Segment(uint8_t marker, std::vector<uint8_t> payload) {
    size_t length = payload.size() + 2;
    std::vector<uint8_t> out{0xFF, marker, static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> Frame(uint8_t marker, uint16_t width, uint16_t height) {
    return Segment(marker,
                   {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                    static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 1, 1, 0x11, 0});
}

std::vector<uint8_t> Jpeg(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out{0xFF, 0xD8};
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

TEST(LiveFrames, JpegCheck) {
    const auto app0 = Segment(0xE0, {'J', 'F', 'I', 'F', 0});
    const auto dht = Segment(0xC4, {0, 1, 2, 3, 4, 5, 6, 7, 8});
    const auto sos = Segment(0xDA, {1, 1, 0, 0, 0x3F, 0});
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool ok;
    } cases[] = {
        {"baseline frame", Jpeg({app0, Frame(0xC0, 640, 480), sos}), true},
        {"progressive frame", Jpeg({Frame(0xC2, 640, 480)}), true},
        {"huffman table before the frame", Jpeg({dht, Frame(0xC0, 640, 480)}), true},
        {"fill bytes before a marker", Jpeg({{0xFF, 0xFF, 0xFF}, Frame(0xC1, 640, 480)}), true},
        {"restart marker", Jpeg({{0xFF, 0xD3}, Frame(0xC0, 640, 480)}), true},
        {"scan before the frame", Jpeg({sos, Frame(0xC0, 640, 480)}), false},
        {"end before the frame", Jpeg({{0xFF, 0xD9}, Frame(0xC0, 640, 480)}), false},
        {"C8 is no frame", Jpeg({Frame(0xC8, 640, 480)}), false},
        {"CC is no frame", Jpeg({Segment(0xCC, {1, 2}), sos}), false},
        {"one pixel wider", Jpeg({Frame(0xC0, 641, 480)}), false},
        {"one pixel lower", Jpeg({Frame(0xC0, 640, 479)}), false},
        {"zero width", Jpeg({Frame(0xC0, 0, 480)}), false},
        {"short frame header", Jpeg({Segment(0xC0, {8, 1, 0xE0, 2})}), false},
        {"length below 2", Jpeg({{0xFF, 0xE1, 0x00, 0x01}}), false},
        {"length past the end", Jpeg({{0xFF, 0xE1, 0x7F, 0xFF}}), false},
        {"no marker", Jpeg({{0x12, 0x34}, Frame(0xC0, 640, 480)}), false},
        {"no end of image",
         [] {
             auto j = Jpeg({Frame(0xC0, 640, 480)});
             j.pop_back();
             return j;
         }(),
         false},
        {"start of image only", {0xFF, 0xD8, 0xFF, 0xD9}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsLiveJpeg(c.data.data(), c.data.size(), 640, 480), c.ok) << c.name;
    // The session's own size must be a valid one.
    auto odd = Jpeg({Frame(0xC0, 641, 481)});
    EXPECT_FALSE(IsLiveJpeg(odd.data(), odd.size(), 641, 481));
    auto real = test::SolidJpeg(640, 480, 200, 10, 10);
    EXPECT_TRUE(IsLiveJpeg(real.data(), real.size(), 640, 480));
}

TEST(LiveFrames, StrictUtf8) {
    EXPECT_EQ(ToUtf8Strict(L""), "");
    EXPECT_EQ(ToUtf8Strict(L"Meruv Camera"), "Meruv Camera");
    // UTF-16 text: a surrogate pair is one character.
    std::wstring pair = L"\u00E9";
    pair += static_cast<wchar_t>(0xD83D);
    pair += static_cast<wchar_t>(0xDE00);
    EXPECT_EQ(ToUtf8Strict(pair), "\xC3\xA9\xF0\x9F\x98\x80");
    std::wstring lone = L"abc";
    lone += static_cast<wchar_t>(0xD800);
    lone += L"def";
    EXPECT_EQ(ToUtf8Strict(lone), "");
    std::wstring low_first;
    low_first += static_cast<wchar_t>(0xDC00);
    EXPECT_EQ(ToUtf8Strict(low_first), "");
}

TEST(LiveFrames, WebMessages) {
    CameraSession session;
    ASSERT_EQ(session.SetResolution(640, 480), S_OK);
    const auto jpeg = test::SolidJpeg(640, 480, 10, 200, 10);
    const std::wstring url = DataUrl(jpeg);

    // Before the session is active every frame is dropped.
    session.HandleWebMessage(url.c_str());
    EXPECT_TRUE(session.pendingFrame.empty());

    session.active = 1;
    session.HandleWebMessage(nullptr);
    session.HandleWebMessage(url.c_str());
    EXPECT_EQ(session.pendingFrame, jpeg);
    session.HandleWebMessage(L"meruv-stop");
    EXPECT_TRUE(session.pendingFrame.empty());
    session.HandleWebMessage(url.c_str());
    EXPECT_EQ(session.pendingFrame, jpeg);
    session.ClearPendingFrame();

    struct Dropped {
        const char* name;
        std::wstring text;
    } dropped[] = {
        {"prefix in other case", L"data:image/JPEG;base64," + url.substr(23)},
        {"three bytes", L"data:image/jpeg;base64,/9j/"},
        {"not Base64", L"data:image/jpeg;base64,@@@@"},
        {"empty", L"data:image/jpeg;base64,"},
        {"lone surrogate", url + static_cast<wchar_t>(0xD800)},
        {"one pixel off", DataUrl(test::SolidJpeg(642, 480, 1, 2, 3))},
        {"not a JPEG", DataUrl(std::vector<uint8_t>(64, 0x41))},
    };
    for (const auto& d : dropped) {
        session.HandleWebMessage(d.text.c_str());
        EXPECT_TRUE(session.pendingFrame.empty()) << d.name;
    }
    // The same frame is taken once the session's size matches it.
    ASSERT_EQ(session.SetResolution(642, 480), S_OK);
    session.HandleWebMessage(DataUrl(test::SolidJpeg(642, 480, 1, 2, 3)).c_str());
    EXPECT_FALSE(session.pendingFrame.empty());

    DebugLines lines;
    session.HandleWebMessage(L"meruv-resolution:");
    session.HandleWebMessage(L"meruv-resolution:640,480,2");
    session.HandleWebMessage(L"meruv-resolution:640, 480");
    EXPECT_EQ(lines.Count("Meruv: invalid Pask camera resolution message.\n"), 3u);
    EXPECT_EQ(session.width, 642u);
    session.HandleWebMessage(L"meruv-resolution:0640,0480");
    EXPECT_EQ(session.width, 640u);
    EXPECT_EQ(session.height, 480u);
    session.HandleWebMessage(L"MERUV-RESOLUTION:1920,1080");
    EXPECT_EQ(session.width, 640u);
    session.active = 0;
}

TEST(LiveFrames, PosterSendsOnlyTheNewest) {
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::atomic<int> answered{0};
    std::atomic<int> failures{2};
    ScriptedHttpServer server([&](const RecordedRequest& r) {
        {
            std::lock_guard lock(mutex);
            bodies.push_back(r.body);
        }
        Reply reply = HttpReply(failures-- > 0 ? 500 : 200, "{\"ok\":true}");
        reply.steps[0].pause_ms_before = answered++ == 3 ? 600 : 0;
        return reply;
    });
    CameraSession session;
    Connect(session, server.port());
    ASSERT_EQ(session.SetResolution(320, 240), S_OK);
    session.liveFramePath = L"/api/v1/cameras/0a1b2c3d/live-frame";
    session.active = 1;
    session.poster = std::thread([&] { session.PostLiveFrames(); });
    DebugLines lines;

    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 13; ++i)
        frames.push_back(test::SolidJpeg(320, 240, static_cast<uint8_t>(i * 19), 0, 0));
    auto post = [&](int i) { session.HandleWebMessage(DataUrl(frames[i]).c_str()); };
    // Two failures, then a success: one failure line and one recovery line.
    for (int i = 0; i < 3; ++i) {
        post(i);
        ASSERT_TRUE(test::WaitUntil([&] { return answered.load() == i + 1; }));
    }
    // The next post is held by the server; ten frames meanwhile: only the newest follows it.
    post(3);
    ASSERT_TRUE(test::WaitUntil([&] { return answered.load() == 4; }));
    for (int i = 3; i < 13; ++i)
        post(i);
    ASSERT_TRUE(test::WaitUntil([&] { return answered.load() == 5; }));
    Sleep(300);
    session.Stop();
    std::lock_guard lock(mutex);
    ASSERT_EQ(bodies.size(), 5u);
    EXPECT_EQ(bodies[3], std::string(frames[3].begin(), frames[3].end()));
    EXPECT_EQ(bodies[4], std::string(frames[12].begin(), frames[12].end()));
    EXPECT_EQ(lines.Count("Meruv: Pask live-frame request failed.\n"), 1u);
    EXPECT_EQ(lines.Count("Meruv: Pask live-frame requests recovered.\n"), 1u);
    EXPECT_FALSE(session.poster.joinable());
}

}  // namespace
