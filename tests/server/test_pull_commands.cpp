// The pull commands as a user runs them: pull-dll, the built talmox loading the built
// talmox_source.dll next to it (or a fixture library whose slots fail in chosen ways), with and
// without a running talmox serve for the slot; and pull, which opens a served camera through the
// stand-in's frame server after install-user.
#include <gtest/gtest.h>

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <mfvirtualcamera.h>
#include <winreg.h>
#include <winrt/base.h>

#include <platform/frame_server.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "frame_server_end.h"
#include "helpers.h"
#include "media_fixtures.h"
#include "raw_pipe_client.h"
#include "raw_slot_server.h"
#include "one_camera_serve.h"
#include "serve_process.h"
#include "slot_clsids.h"
#include "source_registration.h"
#include "test_support.h"
#include "virtual_camera.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Talmox() {
    return test::BuiltProgram("talmox");
}
std::string SourceLibrary() {
    return test::BuiltProgram("talmox_source.dll");
}
// Slots 0 to 9 of this library each fail or stay silent in their own way; slot 10 is slow to end
// an event request.
std::string FixtureLibrary() {
    return test::BuiltProgram("pull_fixture_source.dll");
}

struct Summary {
    int frames = -1;
    std::string seconds;
    int errors = -1;
};

// The summary line at the end of standard output.
Summary SummaryOf(const std::string& out) {
    Summary summary;
    std::smatch match;
    static const std::regex line(
        "pulled (\\d+) frames in ([0-9.]+)s \\(([0-9.]+) fps\\), errors=(\\d+)\n$");
    if (std::regex_search(out, match, line)) {
        summary.frames = std::stoi(match[1]);
        summary.seconds = match[2];
        summary.errors = std::stoi(match[4]);
    }
    return summary;
}

// Milliseconds since midnight of the source log line holding the text, or -1.
long LoggedAt(const std::string& err, const std::string& text) {
    std::smatch match;
    static const std::regex stamp("\\d{4}-\\d\\d-\\d\\d (\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{3}) \\[");
    size_t at = err.find(text);
    if (at == std::string::npos)
        return -1;
    const size_t start = err.rfind('\n', at);
    const std::string line = err.substr(start == std::string::npos ? 0 : start + 1, at);
    if (!std::regex_search(line, match, stamp))
        return -1;
    return ((std::stol(match[1]) * 60 + std::stol(match[2])) * 60 + std::stol(match[3])) * 1000 +
           std::stol(match[4]);
}

TEST(PullDll, SlotsOutsideZeroToFifteenAreRefusedBeforeAnythingStarts) {
    // Media Foundation is made to fail: a slot in range reaches it, the others never do.
    const std::map<std::string, std::string> env{{"PLATFORM_FAULTS", "MFStartup:1:0x80004005"}};
    for (const char* slot : {"16", "-1", "99"}) {
        const test::ProcessResult r =
            test::RunProcess(Talmox(), {"pull-dll", SourceLibrary(), slot}, env);
        EXPECT_EQ(r.exit_code, 1) << slot;
        EXPECT_EQ(r.out, "") << slot;
        EXPECT_EQ(r.err, "slot must be 0..15\n") << slot;
    }
    const test::ProcessResult r =
        test::RunProcess(Talmox(), {"pull-dll", SourceLibrary(), "15"}, env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "MFStartup: " + HResultToString(0x80004005) + "\n");
}

TEST(PullDll, ALibraryThatDoesNotLoadOrHasNoClassObjectFails) {
    test::TempDir dir;
    const std::string missing = (dir / "absent.dll").string();
    test::ProcessResult r = test::RunProcess(Talmox(), {"pull-dll", missing, "0", "1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "LoadLibrary '" + missing + "' failed (error 126)\n");

    // A bare name without an extension is the name with ".dll", found next to the program.
    const std::string fixture = fs::path(FixtureLibrary()).stem().string();
    r = test::RunProcess(Talmox(), {"pull-dll", fixture, "3", "1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "DllGetClassObject: " + HResultToString(CLASS_E_CLASSNOTAVAILABLE) + "\n");

    // A shared library that loads but is no media source.
    r = test::RunProcess(Talmox(), {"pull-dll", test::BuiltProgram("libplatform.so"), "0", "1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "DllGetClassObject not exported\n");
}

// No control server: the source waits about 500 ms for a Config, then serves 1280x720 at 30
// frames a second. The library's path may hold any characters.
TEST(PullDll, WithoutAServerTheSourceTakesTheDefaultsAndDeliversItsFrames) {
    test::TempDir dir;
    fs::create_directories(dir / "Kämera ünd Bild");
    const fs::path library = dir / "Kämera ünd Bild" / "talmox_source.dll";
    fs::copy_file(SourceLibrary(), library);

    const test::ProcessResult r =
        test::RunProcess(Talmox(), {"pull-dll", library.string(), "0", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("activated slot 0 from '" + library.string() + "'\n", 0), 0u) << r.out;
    const Summary summary = SummaryOf(r.out);
    EXPECT_EQ(summary.seconds, "1.0") << r.out;
    EXPECT_GE(summary.frames, 10) << r.out;
    EXPECT_LE(summary.frames, 32) << r.out;
    EXPECT_EQ(summary.errors, 0) << r.out;

    const long asked = LoggedAt(r.err, "[DllGetClassObject] slot 0, host '");
    const long defaults =
        LoggedAt(r.err, "[Initialize] no control server on slot 0, using defaults");
    ASSERT_GE(asked, 0) << r.err;
    ASSERT_GE(defaults, 0) << r.err;
    EXPECT_GE((defaults - asked + 86400000) % 86400000, 450) << r.err;
    EXPECT_LT((defaults - asked + 86400000) % 86400000, 5000) << r.err;
    EXPECT_NE(r.err.find("[Initialize] media source initialized, slot 0, 1280x720\r\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("[Shutdown] media source shut down, slot 0\r\n"), std::string::npos);
}

// The whole frame path of a camera: during the pull the camera sees one pipe client that streams.
TEST(PullDll, FromARunningServerTheCameraHasOneStreamingClientDuringThePull) {
    test::TempDir dir;
    auto serve = test::ServeOneCamera(dir, "cafe0001", 0, 64, 48);
    ASSERT_TRUE(serve->started());
    const auto clients = [&](int pipe, int streaming) {
        const std::string body = serve->Request("GET", "/api/v1/cameras/cafe0001").body;
        return body.find("\"pipe_clients\":" + std::to_string(pipe) + ",\"streaming_clients\":" +
                         std::to_string(streaming)) != std::string::npos;
    };
    ASSERT_TRUE(clients(0, 0)) << serve->Request("GET", "/api/v1/cameras/cafe0001").body;

    test::ProcessResult r;
    std::thread pull(
        [&] { r = test::RunProcess(Talmox(), {"pull-dll", SourceLibrary(), "0", "2"}); });
    const bool streaming = test::WaitUntil([&] { return clients(1, 1); }, 10s);
    pull.join();
    EXPECT_TRUE(streaming);

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("activated slot 0 from '" + SourceLibrary() + "'\n", 0), 0u) << r.out;
    const Summary summary = SummaryOf(r.out);
    EXPECT_EQ(summary.seconds, "2.0") << r.out;
    EXPECT_GE(summary.frames, 30) << r.out;
    EXPECT_LE(summary.frames, 62) << r.out;
    EXPECT_EQ(summary.errors, 0);
    EXPECT_NE(r.err.find("[ThreadLoop] config 64x48 @30/1\r\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[Initialize] media source initialized, slot 0, 64x48\r\n"),
              std::string::npos);
    // The ended connection counts as a pipe client until the server next reaps; it no longer
    // streams at once.
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            return serve->Request("GET", "/api/v1/cameras/cafe0001")
                       .body.find("\"streaming_clients\":0") != std::string::npos;
        },
        10s));
    EXPECT_EQ(serve->Stop(), 0);
}

// A request still pending when the time is up is answered by the source's shutdown, and that
// answer is complete before the process ends.
TEST(PullDll, ARequestLeftPendingIsAnsweredBeforeTheProcessEnds) {
    const test::ProcessResult r =
        test::RunProcess(Talmox(), {"pull-dll", FixtureLibrary(), "10", "1"}, {}, 30s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.rfind("activated slot 10 from '" + FixtureLibrary() + "'\n", 0), 0u) << r.out;
    EXPECT_EQ(SummaryOf(r.out).frames, 0) << r.out;
    EXPECT_EQ(SummaryOf(r.out).errors, 0) << r.out;
    char answer[64];
    std::snprintf(answer, sizeof(answer), "EndGetEvent: %08X\n",
                  static_cast<unsigned>(MF_E_SHUTDOWN));
    EXPECT_EQ(r.err, answer);
}

// A camera at the highest rate is counted at its rate.
TEST(PullDll, ACameraAt120FpsIsCountedAtItsRate) {
    test::TempDir dir;
    auto serve = test::ServeOneCamera(dir, "cafe0120", 0, 64, 48, 120);
    ASSERT_TRUE(serve->started());
    const test::ProcessResult r =
        test::RunProcess(Talmox(), {"pull-dll", SourceLibrary(), "0", "3"}, {}, 30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[ThreadLoop] config 64x48 @120/1\r\n"), std::string::npos) << r.err;
    const Summary summary = SummaryOf(r.out);
    ASSERT_FALSE(summary.seconds.empty()) << r.out;
    EXPECT_LT(std::stod(summary.seconds), 3.5) << r.out;
    EXPECT_GE(summary.frames, 270) << r.out;
    EXPECT_LE(summary.frames, 362) << r.out;
    EXPECT_EQ(summary.errors, 0) << r.out;
    EXPECT_EQ(serve->Stop(), 0);
}

// Every failing step has its text, and no wait outlasts the duration: a silent source or stream
// ends the command once the time is up.
TEST(PullDll, EachFailingOrSilentStepEndsTheCommandWithItsText) {
    const std::string activated = "activated slot %d from '" + FixtureLibrary() + "'\n";
    struct Case {
        int slot;
        bool activates;
        std::string summary;
        std::string err;
    };
    const Case cases[] = {
        {0, true, "pulled 0 frames in 1.0s (0.0 fps), errors=0\n", ""},
        {1, true, "",
         "source GetEvent: " + HResultToString(HRESULT_FROM_WIN32(ERROR_TIMEOUT)) + "\n"},
        {2, true, "", "no MENewStream from source\n"},
        {3, false, "", "DllGetClassObject: " + HResultToString(CLASS_E_CLASSNOTAVAILABLE) + "\n"},
        {4, false, "", "CreateInstance: " + HResultToString(E_OUTOFMEMORY) + "\n"},
        {5, false, "", "ActivateObject: " + HResultToString(MF_E_SHUTDOWN) + "\n"},
        {6, true, "", "CreatePresentationDescriptor: " + HResultToString(E_NOTIMPL) + "\n"},
        {7, true, "", "IMFMediaSource::Start: " + HResultToString(MF_E_INVALIDREQUEST) + "\n"},
        {8, true, "pulled 0 frames in 0.0s (0.0 fps), errors=1\n",
         "RequestSample: " + HResultToString(MF_E_INVALIDREQUEST) + "\n"},
        {9, true, "pulled 0 frames in 0.0s (0.0 fps), errors=1\n",
         "stream GetEvent: " + HResultToString(E_UNEXPECTED) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        const auto start = std::chrono::steady_clock::now();
        const test::ProcessResult r = test::RunProcess(
            Talmox(), {"pull-dll", FixtureLibrary(), std::to_string(c.slot), "1"}, {}, 30s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_EQ(r.exit_code, 1);
        char line[512];
        std::snprintf(line, sizeof(line), activated.c_str(), c.slot);
        EXPECT_EQ(r.out, (c.activates ? std::string(line) : std::string()) + c.summary);
        EXPECT_EQ(r.err, c.err);
    }
}

// The slot and the seconds are read as signed decimals: leading blanks, a sign, the digits up to
// the first other character; a value beyond 32 bits stays beyond the slots. Slots 3 to 5 of the
// fixture library each fail with their own text, which shows the slot that was read.
TEST(PullDll, TheSlotArgumentIsReadAsASignedDecimal) {
    const std::string slot3 = "DllGetClassObject: " + HResultToString(CLASS_E_CLASSNOTAVAILABLE);
    const std::string slot4 = "CreateInstance: " + HResultToString(E_OUTOFMEMORY);
    const std::string slot5 = "ActivateObject: " + HResultToString(MF_E_SHUTDOWN);
    const std::string refused = "slot must be 0..15";
    const struct {
        const char* slot;
        std::string err;
    } cases[] = {
        {"3", slot3},
        {" +4x", slot4},
        {"5.9", slot5},
        {"\t4", slot4},
        {"4294967299", refused},
        {"-4294967292", refused},
        {"2147483648", refused},
        {"99999999999999999999", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        const test::ProcessResult r =
            test::RunProcess(Talmox(), {"pull-dll", FixtureLibrary(), c.slot, "1x"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err + "\n");
    }
}

// pull without a name looks for the default camera name.
TEST(Pull, WithoutANameLooksForTheDefaultCamera) {
    const test::ProcessResult r = test::RunProcess(Talmox(), {"pull"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "no capture device matching 'Windows Virtual Camera' (0 devices total)\n");
}

// The pipeline: `talmox install-user`, then a served camera "Desk cam" whose software camera the
// frame server activates at Start; `pull` and the test itself open it as any application does.
class PullPipeline : public ::testing::Test {
  protected:
    void SetUp() override {
        const test::ProcessResult installed = test::RunProcess(Talmox(), {"install-user"});
        ASSERT_EQ(installed.exit_code, 0) << installed.err;
        AppConfig config;
        CameraConfig camera;
        camera.id = "cafe0001";
        camera.slot = 0;
        camera.name = "Desk cam";
        config.cameras.push_back(camera);
        test::WriteFile(dir / "config.json", ConfigToJson(config));
        serve = std::make_unique<test::ServeProcess>(dir / "config.json");
        ASSERT_TRUE(serve->started());
        // The frame server's source is the camera's one pipe client before any application
        // opens the camera.
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                const std::string body = Camera();
                return body.find("\"vcam_active\":true") != std::string::npos &&
                       body.find("\"pipe_clients\":1,") != std::string::npos;
            },
            20s))
            << Camera();
    }
    void TearDown() override {
        if (serve) {
            EXPECT_EQ(serve->Stop(), 0);
        }
        test::EndFrameServer();
        const test::ProcessResult removed = test::RunProcess(Talmox(), {"uninstall-user"});
        EXPECT_EQ(removed.exit_code, 0) << removed.err;
        EXPECT_EQ(removed.out, "current-user uninstall done\n");
        EXPECT_FALSE(fs::exists(test::IsolationRoot() / "local" / "Meruv" / "Pask" / "bin"));
        for (const GUID& clsid : SlotClsids) {
            HKEY key = nullptr;
            EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER,
                                    (L"Software\\Classes\\CLSID\\" + GuidToString(clsid)).c_str(),
                                    0, KEY_READ, &key),
                      ERROR_FILE_NOT_FOUND);
        }
    }
    std::string Camera() const { return serve->Request("GET", "/api/v1/cameras/cafe0001").body; }
    test::ProcessResult Pull(const std::string& name, const std::string& seconds) const {
        return test::RunProcess(Talmox(), {"pull", name, seconds});
    }

    test::TempDir dir;
    std::unique_ptr<test::ServeProcess> serve;
};

const std::string kOk = HResultToString(S_OK);

TEST_F(PullPipeline, PullFindsTheCameraByNameAndReadsItsFrames) {
    const test::ProcessResult r = Pull("Desk", "2");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = test::TextLines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "activate 'Desk cam (Windows Virtual Camera)': " + kOk);
    EXPECT_EQ(lines[1], "source reader: " + kOk);
    EXPECT_EQ(lines[2],
              "negotiated 1280x720 subtype " + WideToUtf8(GuidToString(MFVideoFormat_NV12)));
    const Summary summary = SummaryOf(r.out);
    EXPECT_EQ(summary.seconds, "2.0") << r.out;
    EXPECT_GE(summary.frames, 30) << r.out;
    EXPECT_LE(summary.frames, 62) << r.out;
    EXPECT_EQ(summary.errors, 0);

    // The name is a case-sensitive part of the friendly name.
    const test::ProcessResult none = Pull("desk cam", "1");
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "no capture device matching 'desk cam' (1 devices total)\n");

    // Windows marks the name of every software camera, so pull's default name finds one.
    const test::ProcessResult marked = Pull("Windows Virtual Camera", "1");
    EXPECT_EQ(marked.exit_code, 0) << marked.err;
    EXPECT_EQ(test::TextLines(marked.out).at(0),
              "activate 'Desk cam (Windows Virtual Camera)': " + kOk);
}

// The camera is shared: two applications at once each get its frames, through the one pipe
// client of the frame server.
TEST_F(PullPipeline, TwoPullsAtOnceBothGetFrames) {
    test::ProcessResult a, b;
    std::thread first([&] { a = Pull("Desk cam", "3"); });
    std::thread second([&] { b = Pull("Desk cam", "3"); });
    const bool one_client = test::WaitUntil(
        [&] {
            return Camera().find("\"pipe_clients\":1,\"streaming_clients\":1") != std::string::npos;
        },
        10s);
    first.join();
    second.join();
    EXPECT_TRUE(one_client) << Camera();
    for (const test::ProcessResult* r : {&a, &b}) {
        EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
        const Summary summary = SummaryOf(r->out);
        EXPECT_GE(summary.frames, 45) << r->out;
        EXPECT_LE(summary.frames, 93) << r->out;
        EXPECT_EQ(summary.errors, 0);
    }
}

// The luma of a row of points across an NV12 frame, and one chroma pair of its middle.
struct Pixels {
    std::vector<int> luma;
    int u = 0, v = 0;
};
Pixels Sample(IMFSample* sample, UINT32 width, UINT32 height) {
    Pixels pixels;
    winrt::com_ptr<IMFMediaBuffer> buffer;
    EXPECT_EQ(sample->ConvertToContiguousBuffer(buffer.put()), S_OK);
    BYTE* data = nullptr;
    DWORD length = 0;
    EXPECT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
    EXPECT_EQ(length, width * height * 3 / 2);
    if (length == width * height * 3 / 2) {
        for (UINT32 x = width / 16; x < width; x += width / 8)
            pixels.luma.push_back(data[(height / 2) * width + x]);
        const BYTE* chroma = data + width * height + (height / 4) * width + width / 2;
        pixels.u = chroma[0];
        pixels.v = chroma[1];
    }
    buffer->Unlock();
    return pixels;
}

// A JPEG pushed to the camera's live route during the reading shows in the frames an application
// reads: the colour bars give way to a uniform grey.
TEST_F(PullPipeline, ALiveJpegShowsInThePulledPixels) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    {
        winrt::com_ptr<IMFAttributes> attributes;
        ASSERT_EQ(MFCreateAttributes(attributes.put(), 1), S_OK);
        attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                            MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
        IMFActivate** devices = nullptr;
        UINT32 count = 0;
        ASSERT_EQ(MFEnumDeviceSources(attributes.get(), &devices, &count), S_OK);
        ASSERT_EQ(count, 1u);
        winrt::com_ptr<IMFActivate> device;
        device.attach(devices[0]);
        CoTaskMemFree(devices);
        winrt::com_ptr<IMFMediaSource> source;
        ASSERT_EQ(device->ActivateObject(IID_PPV_ARGS(source.put())), S_OK);
        winrt::com_ptr<IMFSourceReader> reader;
        ASSERT_EQ(MFCreateSourceReaderFromMediaSource(source.get(), nullptr, reader.put()), S_OK);
        auto read = [&] {
            DWORD stream = 0, flags = 0;
            LONGLONG time = 0;
            winrt::com_ptr<IMFSample> sample;
            EXPECT_EQ(reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &stream, &flags,
                                         &time, sample.put()),
                      S_OK);
            return sample ? Sample(sample.get(), 1280, 720) : Pixels{};
        };
        auto uniform_grey = [](const Pixels& p) {
            if (p.luma.empty())
                return false;
            for (int y : p.luma) {
                if (std::abs(y - p.luma[0]) > 3 || y < 150 || y > 215)
                    return false;
            }
            return std::abs(p.u - 128) <= 3 && std::abs(p.v - 128) <= 3;
        };
        EXPECT_FALSE(uniform_grey(read()));

        const test::HttpReply pushed =
            serve->Request("POST", "/api/v1/cameras/cafe0001/live-frame",
                           test::GreyJpeg(1280, 720, 200), {{"Content-Type", "image/jpeg"}});
        EXPECT_EQ(pushed.status, 200) << pushed.body;
        bool grey = false;
        for (int i = 0; i < 150 && !grey; ++i)
            grey = uniform_grey(read());
        EXPECT_TRUE(grey);
        source->Shutdown();
    }
    MFShutdown();
    CoUninitialize();
}

// The frame server dies while a pull reads: the pull ends with the device's loss, and the served
// camera sees its client go.
TEST_F(PullPipeline, KillingTheFrameServerEndsThePullWithAnError) {
    test::ProcessResult r;
    const auto start = std::chrono::steady_clock::now();
    std::thread pull([&] { r = Pull("Desk cam", "20"); });
    const bool streaming = test::WaitUntil(
        [&] { return Camera().find("\"streaming_clients\":1") != std::string::npos; }, 10s);
    std::this_thread::sleep_for(500ms);
    const uint32_t server = platform::FrameServerProcess();
    ASSERT_NE(server, 0u);
    ::kill(static_cast<pid_t>(server), SIGKILL);
    pull.join();
    EXPECT_TRUE(streaming);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("ReadSample: " + HResultToString(MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED) +
                         "\npulled "),
              std::string::npos)
        << r.out;
    const Summary summary = SummaryOf(r.out);
    EXPECT_GT(summary.frames, 0) << r.out;
    EXPECT_EQ(summary.errors, 1) << r.out;
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            return serve->Output().find("frame-server client disconnected") != std::string::npos;
        },
        10s))
        << serve->Output();
    EXPECT_EQ(test::WaitUntil([] { return platform::FrameServerProcess() == 0; }, 10s), true);
}

// Two capture devices match: pull activates the first it can and reads that one alone.
TEST(PullDevices, PullTakesTheFirstMatchingDeviceThatActivates) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    {
        std::vector<winrt::com_ptr<IMFVirtualCamera>> cameras;
        for (const wchar_t* name : {L"Desk cam one", L"Desk cam two"}) {
            const std::wstring clsid = GuidToString(SlotClsids[cameras.size()]);
            test::RegisterInprocServer(HKEY_CURRENT_USER, clsid,
                                       Utf8ToWide(test::TestSourceLibrary()));
            winrt::com_ptr<IMFVirtualCamera> camera;
            ASSERT_EQ(MFCreateVirtualCamera(MFVirtualCameraType_SoftwareCameraSource,
                                            MFVirtualCameraLifetime_Session,
                                            MFVirtualCameraAccess_CurrentUser, name, clsid.c_str(),
                                            nullptr, 0, camera.put()),
                      S_OK);
            ASSERT_EQ(camera->Start(nullptr), S_OK);
            cameras.push_back(camera);
        }
        const std::regex activated(
            "activate '(Desk cam (one|two)) \\(Windows Virtual Camera\\)': (.*)");
        struct Case {
            const char* faults;
            std::vector<std::string> results;  // of the activate lines, in order
        } cases[] = {
            {"", {kOk}},
            {"DeviceActivateObject:1:0x80070005", {HResultToString(E_ACCESSDENIED), kOk}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.faults);
            const test::ProcessResult r = test::RunProcess(Talmox(), {"pull", "Desk cam", "1"},
                                                           {{"PLATFORM_FAULTS", c.faults}});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            const std::vector<std::string> lines = test::TextLines(r.out);
            ASSERT_EQ(lines.size(), c.results.size() + 3) << r.out;
            std::vector<std::string> names;
            for (size_t i = 0; i < c.results.size(); ++i) {
                std::smatch match;
                ASSERT_TRUE(std::regex_match(lines[i], match, activated)) << lines[i];
                EXPECT_EQ(match[3], c.results[i]);
                names.push_back(match[1]);
            }
            if (names.size() == 2)
                EXPECT_NE(names[0], names[1]);
            EXPECT_EQ(lines[c.results.size() + 1],
                      "negotiated 64x48 subtype " + WideToUtf8(GuidToString(MFVideoFormat_NV12)));
            EXPECT_GT(SummaryOf(r.out).frames, 0) << r.out;
        }
        for (auto& camera : cameras)
            camera->Remove();
    }
    MFShutdown();
    CoUninitialize();
    test::EndFrameServer();
}

}  // namespace

// The built source against a server that misbehaves: it skips a Frame before its Config and
// messages of unknown types, drops the connection at a wrong magic, connects again at once and
// tells the new connection that its stream runs.
TEST(PullDll, AgainstAServerThatMisbehavesTheSourceSkipsOddMessagesAndReconnects) {
    std::vector<std::string> seen;  // the source's messages, per connection
    std::thread server([&] {
        const ConfigPayload config{64, 48, 30, 1};
        std::vector<uint8_t> frame(16 + 64 * 48 * 3 / 2, 0x55);
        const FrameHeader frame_header{1, 64, 48};
        std::memcpy(frame.data(), &frame_header, sizeof(frame_header));
        const uint8_t unknown[100] = {};
        PipeMessageHeader header;
        std::vector<uint8_t> payload;
        auto note = [&](int connection) {
            std::string text = std::to_string(connection) + ": type " +
                               std::to_string(header.type) + ", " + std::to_string(header.length) +
                               " bytes";
            if (payload.size() >= 8) {
                uint32_t first[2];
                std::memcpy(first, payload.data(), sizeof(first));
                text += ", " + std::to_string(first[0]) + " " + std::to_string(first[1]);
            }
            seen.push_back(text);
        };

        test::RawSlotServer one(7);
        if (!one.Accept(20000))
            return;
        one.Message(3, frame.data(), frame.size());
        one.Message(9, unknown, sizeof(unknown));
        one.Message(0, nullptr, 0);
        while (one.Read(header, payload)) {
            note(1);
            if (header.type == 1)
                one.Message(2, &config, sizeof(config));
            if (header.type == 4)
                break;
        }
        for (int i = 0; i < 5; ++i)
            one.Message(3, frame.data(), frame.size());
        test::RawSlotServer two(7);
        const PipeMessageHeader bad{0x12345678, 3, 12};
        one.Write(&bad, sizeof(bad));
        if (!two.Accept(20000))
            return;
        while (two.Read(header, payload)) {
            note(2);
            if (header.type == 1)
                two.Message(2, &config, sizeof(config));
        }
    });
    const test::ProcessResult r =
        test::RunProcess(Talmox(), {"pull-dll", SourceLibrary(), "7", "2"});
    server.join();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(SummaryOf(r.out).errors, 0) << r.out;
    EXPECT_EQ(seen,
              std::vector<std::string>({"1: type 1, 16 bytes, 1 7", "1: type 4, 8 bytes, 1 0",
                                        "2: type 1, 16 bytes, 1 7", "2: type 4, 8 bytes, 1 0"}))
        << r.err;
    EXPECT_NE(r.err.find("[Initialize] media source initialized, slot 7, 64x48\r\n"),
              std::string::npos)
        << r.err;
    const std::string dropped =
        "[ThreadLoop] bad message (magic=12345678 size=12), dropping connection\r\n";
    ASSERT_NE(r.err.find(dropped), std::string::npos) << r.err;
    const long at = LoggedAt(r.err, dropped);
    const long again = LoggedAt(r.err.substr(r.err.find(dropped)), "[ThreadLoop] connected to");
    ASSERT_GE(again, 0) << r.err;
    EXPECT_LT((again - at + 86400000) % 86400000, 500) << r.err;
}
