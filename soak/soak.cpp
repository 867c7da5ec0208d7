// The soak run of `tools/dev soak [MINUTES]`: a sanitizer build of `talmox serve` with 16 live
// cameras, a client pushing JPEG frames to each, and pipe consumers per camera that come and go
// (now and then one that stops reading). Reports frames delivered per camera, errors, the
// server's resident memory at the start and the end, and sanitizer findings; exits with 1 when
// there were errors or findings.
#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_routes_fixture.h"
#include "media_fixtures.h"
#include "raw_pipe_client.h"
#include "serve_process.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCameras = 16;
constexpr uint32_t kWidth = 320, kHeight = 240, kFps = 30;
constexpr int kPushFps = 10;
constexpr int kConsumersPerCamera = 2;

// Every camera gets its own grey, so that a frame shows whose picture it is.
uint8_t LevelOf(int camera) {
    return static_cast<uint8_t>(30 + 12 * camera);
}

// The luma of a decoded grey level (BT.601 studio range).
int LumaOf(uint8_t level) {
    return ((66 + 129 + 25) * level + 128) / 256 + 16;
}

struct Camera {
    std::string id;
    int slot = -1;
    std::string jpeg;
    std::atomic<uint64_t> frames{0};    // Frame messages consumers read
    std::atomic<uint64_t> pushed{0};    // live frames the server accepted
    std::atomic<uint64_t> sessions{0};  // consumer connections
};

struct Errors {
    std::mutex mutex;
    uint64_t count = 0;
    std::vector<std::string> first;
    void Add(const std::string& what) {
        std::lock_guard lock(mutex);
        if (++count <= 10)
            first.push_back(what);
    }
};

// One consumer loop of a camera: connect, say hello, read frames for a while (or, now and then,
// stop reading), go, come back.
void Consume(Camera& camera, const std::atomic<bool>& stop, Errors& errors, unsigned seed) {
    std::mt19937 random(seed);
    const size_t frame_bytes = 16 + size_t(kWidth) * kHeight * 3 / 2;
    while (!stop) {
        test::RawPipeClient client;
        if (!client.Connect(camera.slot, 10s) || !client.Sync(camera.slot)) {
            if (!stop)
                errors.Add("camera " + camera.id + ": no connection or no Config");
            std::this_thread::sleep_for(1s);
            continue;
        }
        ++camera.sessions;
        const auto until =
            Clock::now() +
            std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 8000)(random));
        const bool stall = std::uniform_int_distribution<int>(0, 9)(random) == 0;
        if (stall) {
            while (!stop && Clock::now() < until)
                std::this_thread::sleep_for(50ms);
        }
        test::RawMessage message;
        while (!stall && !stop && Clock::now() < until) {
            auto result = client.ReadMessage(message, 5s);
            if (result != test::RawPipeClient::Result::Ok) {
                errors.Add(
                    "camera " + camera.id + ": frame read " +
                    (result == test::RawPipeClient::Result::Timeout ? "timed out" : "broke"));
                break;
            }
            if (message.header.type != 3)
                continue;
            FrameHeader header;
            std::memcpy(&header, message.payload.data(), sizeof(header));
            if (message.payload.size() != frame_bytes || header.width != kWidth ||
                header.height != kHeight) {
                errors.Add("camera " + camera.id + ": frame of the wrong size");
                continue;
            }
            ++camera.frames;
        }
        client.Close();
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
    }
}

// The centre pixel of a camera's frames, once its JPEG decodes, is its own grey.
bool ShowsItsPicture(Camera& camera, int index, Errors& errors) {
    test::RawPipeClient client;
    if (!client.Connect(camera.slot, 10s) || !client.Sync(camera.slot))
        return false;
    test::RawMessage message;
    const int want = LumaOf(LevelOf(index));
    for (int i = 0; i < 10; ++i) {
        if (client.ReadMessage(message, 5s) != test::RawPipeClient::Result::Ok)
            return false;
        if (message.header.type != 3 || message.payload.size() < 16 + size_t(kWidth) * kHeight)
            continue;
        const int y = message.payload[16 + (kHeight / 2) * kWidth + kWidth / 2];
        if (std::abs(y - want) <= 3)
            return true;
    }
    errors.Add("camera " + camera.id + " does not show its own picture");
    return false;
}

std::string Mebibytes(size_t bytes) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f MiB", bytes / 1048576.0);
    return text;
}

int CountLines(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10;
    if (minutes <= 0) {
        std::fprintf(stderr, "usage: soak [MINUTES]\n");
        return 2;
    }
    routestest::RegisterAllSources();
    test::TempDir dir;
    test::ServeProcess server(dir / "config.json");
    if (!server.started())
        return 1;
    std::printf(
        "soak: talmox serve (pid %d, sanitizer build) on port %u for %.1f minutes: %d "
        "cameras %ux%u at %u fps, JPEG pushes at %d fps, %d consumers per camera\n",
        int(server.pid()), server.port(), minutes, kCameras, kWidth, kHeight, kFps, kPushFps,
        kConsumersPerCamera);

    Errors errors;
    std::vector<Camera> cameras(kCameras);
    for (int i = 0; i < kCameras; ++i) {
        const std::string body =
            R"({"name":"soak )" + std::to_string(i) + R"(","width":)" + std::to_string(kWidth) +
            R"(,"height":)" + std::to_string(kHeight) + R"(,"fps":)" + std::to_string(kFps) + "}";
        test::HttpReply reply = server.Request("POST", "/api/v1/cameras", body);
        simdjson::dom::parser parser;
        std::string_view id;
        int64_t slot = -1;
        auto json = parser.parse(reply.body);
        if (reply.status != 201 || json["id"].get(id) || json["slot"].get(slot)) {
            std::fprintf(stderr, "soak: camera %d not created: %d %s\n", i, reply.status,
                         reply.body.c_str());
            return 1;
        }
        cameras[i].id = std::string(id);
        cameras[i].slot = int(slot);
        cameras[i].jpeg = test::GreyJpeg(kWidth, kHeight, LevelOf(i));
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCameras; ++i) {
        threads.emplace_back([&, i] {
            Camera& camera = cameras[i];
            const std::string path = "/api/v1/cameras/" + camera.id + "/live-frame";
            auto next = Clock::now();
            while (!stop) {
                test::HttpReply reply =
                    server.Request("POST", path, camera.jpeg, {{"Content-Type", "image/jpeg"}});
                if (reply.status == 200)
                    ++camera.pushed;
                else if (!stop)
                    errors.Add("camera " + camera.id + ": live-frame answered " +
                               std::to_string(reply.status) + " " + reply.body);
                next += std::chrono::milliseconds(1000 / kPushFps);
                std::this_thread::sleep_until(next);
            }
        });
        for (int c = 0; c < kConsumersPerCamera; ++c) {
            threads.emplace_back(
                [&, i, c] { Consume(cameras[i], stop, errors, unsigned(i * 7919 + c)); });
        }
    }

    // The start: frames flow. The resident memory is taken after a minute, when the sanitizer's
    // quarantine of freed memory has filled.
    std::this_thread::sleep_for(15s);
    for (int i = 0; i < kCameras; ++i)
        ShowsItsPicture(cameras[i], i, errors);
    const auto begin = Clock::now() - 15s;
    const auto end = begin + std::chrono::duration<double, std::ratio<60>>(minutes);
    std::this_thread::sleep_until(std::min<Clock::time_point>(
        std::chrono::time_point_cast<Clock::duration>(end), begin + 60s));
    const size_t rss_start = test::ResidentBytes(server.pid());
    size_t rss_peak = rss_start;
    std::printf("soak: resident at the start %s\n", Mebibytes(rss_start).c_str());
    std::fflush(stdout);

    auto report = Clock::now();
    while (Clock::now() < end) {
        std::this_thread::sleep_for(1s);
        const size_t rss = test::ResidentBytes(server.pid());
        if (rss == 0) {
            errors.Add("talmox ended during the run");
            break;
        }
        rss_peak = std::max(rss_peak, rss);
        if (Clock::now() - report >= 60s) {
            report = Clock::now();
            uint64_t frames = 0;
            for (const Camera& camera : cameras)
                frames += camera.frames;
            std::printf("soak: %.0f s, %llu frames delivered, %llu errors, resident %s\n",
                        std::chrono::duration<double>(Clock::now() - begin).count(),
                        static_cast<unsigned long long>(frames),
                        static_cast<unsigned long long>(errors.count), Mebibytes(rss).c_str());
            std::fflush(stdout);
        }
    }
    for (int i = 0; i < kCameras; ++i)
        ShowsItsPicture(cameras[i], i, errors);
    const size_t rss_end = test::ResidentBytes(server.pid());
    rss_peak = std::max(rss_peak, rss_end);
    stop = true;
    for (std::thread& thread : threads)
        thread.join();

    // Every camera is still there.
    test::HttpReply list = server.Request("GET", "/api/v1/cameras");
    simdjson::dom::parser parser;
    simdjson::dom::array array;
    if (list.status != 200 || parser.parse(list.body).get_array().get(array) ||
        array.size() != size_t(kCameras))
        errors.Add("the camera list at the end: " + std::to_string(list.status));
    const int exit_code = server.Stop(60s);
    if (exit_code != 0)
        errors.Add("talmox serve ended with " + std::to_string(exit_code));

    const std::string output = server.Output();
    const int findings = CountLines(output, "ERROR: AddressSanitizer") +
                         CountLines(output, "ERROR: LeakSanitizer") +
                         CountLines(output, "runtime error:");

    std::printf("\nsoak: %.1f minutes, %d cameras\n", minutes, kCameras);
    std::printf("%-10s %5s %12s %12s %10s\n", "camera", "slot", "delivered", "pushed", "sessions");
    uint64_t delivered = 0;
    for (const Camera& camera : cameras) {
        delivered += camera.frames;
        std::printf("%-10s %5d %12llu %12llu %10llu\n", camera.id.c_str(), camera.slot,
                    static_cast<unsigned long long>(camera.frames.load()),
                    static_cast<unsigned long long>(camera.pushed.load()),
                    static_cast<unsigned long long>(camera.sessions.load()));
    }
    std::printf("frames delivered %llu; errors %llu\n", static_cast<unsigned long long>(delivered),
                static_cast<unsigned long long>(errors.count));
    for (const std::string& what : errors.first)
        std::printf("  error: %s\n", what.c_str());
    std::printf("talmox resident: start %s, end %s, peak %s\n", Mebibytes(rss_start).c_str(),
                Mebibytes(rss_end).c_str(), Mebibytes(rss_peak).c_str());
    std::printf("sanitizer findings: %d\n", findings);
    if (findings) {
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("Sanitizer") != std::string::npos ||
                line.find("runtime error:") != std::string::npos)
                std::printf("  %s\n", line.c_str());
        }
    }
    return errors.count || findings ? 1 : 0;
}
