// From a web page to a camera: the built program in a folder laid out as its install (talmox in
// pask/), the media source registered for the user, the test website on loopback. The program
// starts the control server, registers "Meruv Camera" at the page's size, the Output page's
// frames reach the camera (its slot pipe, and a camera application through the camera frame
// server), a change of the page's aspect ratio resizes the camera, Esc in the Output window runs
// the stop handshake, and closing the main window stops the control server. The session's port
// 8686 is fixed, so the test runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <winrt/base.h>

#include <simdjson.h>

#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixtures.h"
#include "net_namespace.h"
#include "raw_pipe_client.h"
#include "scripted_http_server.h"
#include "slot_pipe_protocol.h"
#include "website_fixture.h"

namespace {

namespace fs = std::filesystem;
using desktop_test::ProgramFolder;
using desktop_test::Spawned;
using desktop_test::TestWebsite;

struct Camera {
    std::string id;
    int slot = -1;
    uint32_t width = 0, height = 0;
};

// A connection to the session's port 8686 on loopback; -1 when nothing accepts it.
int ConnectToSessionPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(8686);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The body of a GET of the camera list on 8686 when it answers 200; empty otherwise.
std::string CameraList() {
    int fd = ConnectToSessionPort();
    if (fd < 0)
        return {};
    const std::string request =
        "GET /api/v1/cameras HTTP/1.1\r\nHost: 127.0.0.1:8686\r\nConnection: close\r\n\r\n";
    std::string reply;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0)
            reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t body = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200 ", 0) != 0 || body == std::string::npos)
        return {};
    return reply.substr(body + 4);
}

// The camera named "Meruv Camera" of the control server on 8686, when it answers.
std::optional<Camera> MeruvCamera() {
    std::string list = CameraList();
    if (list.empty())
        return std::nullopt;
    simdjson::dom::parser parser;
    simdjson::dom::array cameras;
    if (parser.parse(list).get(cameras) != simdjson::SUCCESS)
        return std::nullopt;
    for (simdjson::dom::element c : cameras) {
        std::string_view name;
        if (c["name"].get(name) != simdjson::SUCCESS || name != "Meruv Camera")
            continue;
        Camera camera;
        camera.id = std::string(std::string_view(c["id"]));
        camera.slot = static_cast<int>(int64_t(c["slot"]));
        camera.width = static_cast<uint32_t>(uint64_t(c["width"]));
        camera.height = static_cast<uint32_t>(uint64_t(c["height"]));
        return camera;
    }
    return std::nullopt;
}

bool CameraHasSize(uint32_t width, uint32_t height, std::chrono::seconds timeout) {
    return test::WaitUntil(
        [&] {
            auto c = MeruvCamera();
            return c && c->width == width && c->height == height;
        },
        timeout);
}

// The colours of the Output page's background phases, BT.601 limited range.
struct Yuv {
    int y, u, v;
};
constexpr Yuv kPhases[] = {{81, 90, 240}, {41, 240, 110}, {97, 81, 69}};

// The phase a frame shows below the moving bar (uniform there), or -1: colour bars, a grey
// picture, another picture.
int PhaseOf(const std::vector<uint8_t>& nv12, uint32_t width, uint32_t height) {
    const uint8_t* luma = nv12.data();
    const uint8_t* chroma = luma + size_t(width) * height;
    int found = -1;
    for (uint32_t row : {height / 3, height / 2, height * 3 / 4, height - 8}) {
        for (uint32_t col : {8u, width / 4, width / 2, width * 3 / 4, width - 8}) {
            int y = luma[size_t(row) * width + col];
            size_t c = size_t(row / 2) * width + (col / 2) * 2;
            int u = chroma[c], v = chroma[c + 1];
            int phase = -1;
            for (int p = 0; p < 3; ++p) {
                if (std::abs(y - kPhases[p].y) <= 12 && std::abs(u - kPhases[p].u) <= 12 &&
                    std::abs(v - kPhases[p].v) <= 12)
                    phase = p;
            }
            if (phase < 0 || (found >= 0 && phase != found))
                return -1;
            found = phase;
        }
    }
    return found;
}

// COM and Media Foundation on this thread, as a camera application has them.
struct ComInitialized {
    ComInitialized() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        MFStartup(MF_VERSION);
    }
    ~ComInitialized() {
        MFShutdown();
        CoUninitialize();
    }
};

// One NV12 sample of the capture device "Meruv Camera", read as a camera application reads it;
// empty (and the step in error) when a step fails.
std::vector<uint8_t> ReadCameraSample(uint32_t* width, uint32_t* height, std::string* error) {
    winrt::com_ptr<IMFAttributes> attributes;
    MFCreateAttributes(attributes.put(), 1);
    attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                        MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    IMFActivate** devices = nullptr;
    UINT32 count = 0;
    winrt::com_ptr<IMFMediaSource> source;
    if (SUCCEEDED(MFEnumDeviceSources(attributes.get(), &devices, &count))) {
        for (UINT32 i = 0; i < count; ++i) {
            wchar_t* name = nullptr;
            UINT32 length = 0;
            if (!source && SUCCEEDED(devices[i]->GetAllocatedString(
                               MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, &name, &length))) {
                if (std::wstring(name, length) == L"Meruv Camera (Windows Virtual Camera)")
                    devices[i]->ActivateObject(IID_PPV_ARGS(source.put()));
                CoTaskMemFree(name);
            }
            devices[i]->Release();
        }
        CoTaskMemFree(devices);
    }
    if (!source) {
        *error = "no capture device \"Meruv Camera\" among " + std::to_string(count);
        return {};
    }
    winrt::com_ptr<IMFSourceReader> reader;
    if (FAILED(MFCreateSourceReaderFromMediaSource(source.get(), nullptr, reader.put()))) {
        *error = "no source reader";
        return {};
    }
    winrt::com_ptr<IMFMediaType> type;
    GUID subtype{};
    if (FAILED(reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, type.put())) ||
        FAILED(MFGetAttributeSize(type.get(), MF_MT_FRAME_SIZE, width, height)) ||
        FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != MFVideoFormat_NV12) {
        *error = "no NV12 media type";
        return {};
    }
    std::vector<uint8_t> out;
    for (int tries = 0; tries < 100 && out.empty(); ++tries) {
        DWORD stream = 0, flags = 0;
        LONGLONG time = 0;
        winrt::com_ptr<IMFSample> sample;
        if (FAILED(reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &stream, &flags,
                                      &time, sample.put()))) {
            *error = "ReadSample failed";
            break;
        }
        winrt::com_ptr<IMFMediaBuffer> buffer;
        BYTE* data = nullptr;
        DWORD length = 0;
        if (sample && SUCCEEDED(sample->ConvertToContiguousBuffer(buffer.put())) &&
            SUCCEEDED(buffer->Lock(&data, nullptr, &length))) {
            if (length == size_t(*width) * *height * 3 / 2)
                out.assign(data, data + length);
            buffer->Unlock();
        }
    }
    source->Shutdown();
    return out;
}

class DesktopEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::IsolateNetwork())
            GTEST_SKIP() << "the session's fixed port needs a network namespace (root)";
        desktop_test::RegisterMediaSource();
    }
};

TEST_F(DesktopEndToEnd, FromTheWebPageToTheCamera) {
    TestWebsite site(false);
    ProgramFolder folder("meruv_desktop", "Meruv Desktop");
    test::TempDir dir;
    const fs::path esc = dir / "esc", close = dir / "close";
    test::WriteFile(dir / "script", "do wait-file " + esc.string() +
                                        "\ndo key MeruvOutputWindow Escape\ndo wait-file " +
                                        close.string() + "\ndo close MeruvDesktopWindow\n");
    Spawned desktop(folder.program(), {},
                    {{"MERUV_TEST_WEBSITE", site.Base()},
                     {"PLATFORM_WINHTTP_TEST_CA", test::MakeTestCertificates().ca.string()},
                     {"PLATFORM_UI_SCRIPT", (dir / "script").string()},
                     {"PLATFORM_UI_RECORD", (dir / "record").string()},
                     {"PLATFORM_SCREEN", "1920x1080"},
                     {"PLATFORM_WORK_AREA", "0,0,1920,1040"}});

    // The program started the bundled server and registered the camera at the page's 9:16.
    ASSERT_TRUE(CameraHasSize(1080, 1920, std::chrono::seconds(90)))
        << desktop.Err() << "\nreports:\n"
        << ::testing::PrintToString(site.Reports());
    auto camera = MeruvCamera();
    ASSERT_TRUE(camera);
    // It is the server the program started, with its configuration in the desktop data folder.
    EXPECT_NE(test::ReadFile(desktop_test::DesktopDataFolder() / "config.json").find(camera->id),
              std::string::npos);
    // The Output page shows in a 9:16 Output window.
    EXPECT_EQ(site.WaitForReport("output-loaded "),
              "output-loaded 405x720 MeruvDesktop/0.1;windows");

    // The page's frames reach the camera: its background phases, one after another.
    auto phases_seen = [&](uint32_t width, uint32_t height) {
        test::RawPipeClient client;
        std::vector<int> seen;
        if (!desktop_test::ConnectAtSize(client, camera->slot, width, height) ||
            !client.SendStreaming(1))
            return seen;
        test::WaitUntil(
            [&] {
                test::RawMessage m;
                if (client.ReadMessage(m, std::chrono::seconds(5)) !=
                        test::RawPipeClient::Result::Ok ||
                    m.header.type != static_cast<uint32_t>(PipeMessageType::Frame) ||
                    m.payload.size() != sizeof(FrameHeader) + size_t(width) * height * 3 / 2)
                    return false;
                std::vector<uint8_t> nv12(m.payload.begin() + sizeof(FrameHeader), m.payload.end());
                int phase = PhaseOf(nv12, width, height);
                if (phase >= 0 && std::find(seen.begin(), seen.end(), phase) == seen.end())
                    seen.push_back(phase);
                return seen.size() >= 2;
            },
            std::chrono::seconds(30));
        return seen;
    };
    EXPECT_GE(phases_seen(1080, 1920).size(), 2u) << desktop.Err();

    // A camera application reads the same picture through the camera frame server and the
    // registered media source.
    ComInitialized com;
    uint32_t width = 0, height = 0;
    std::string error;
    std::vector<uint8_t> sample = ReadCameraSample(&width, &height, &error);
    ASSERT_FALSE(sample.empty()) << error;
    EXPECT_EQ(width, 1080u);
    EXPECT_EQ(height, 1920u);
    EXPECT_GE(PhaseOf(sample, width, height), 0);

    // Another aspect ratio chosen in the page resizes the camera; frames follow at the new size.
    site.SetControl("4:3");
    ASSERT_TRUE(CameraHasSize(1440, 1080, std::chrono::seconds(30))) << desktop.Err();
    EXPECT_GE(phases_seen(1440, 1080).size(), 2u) << desktop.Err();

    // Esc in the Output window: the main page's stop and the Output page's escape function run.
    test::WriteFile(esc, "");
    EXPECT_FALSE(site.WaitForReport("output-escape", std::chrono::seconds(30)).empty());
    EXPECT_FALSE(site.WaitForReport("main-stop-realtime", std::chrono::seconds(30)).empty());

    // Closing the main window ends the program with 0 and shuts the bundled server down.
    test::WriteFile(close, "");
    EXPECT_EQ(desktop.Wait(std::chrono::seconds(60)), 0) << desktop.Err();
    EXPECT_TRUE(test::WaitUntil(
        [] {
            int fd = ConnectToSessionPort();
            if (fd >= 0)
                ::close(fd);
            return fd < 0;
        },
        std::chrono::seconds(15)));
    auto records = desktop_test::ReadRecords(dir / "record");
    EXPECT_TRUE(desktop_test::OfKind(records, "MessageBoxW").empty());
}

}  // namespace
