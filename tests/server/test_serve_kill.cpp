// `talmox serve` killed while it saves: after a SIGKILL at a random moment of a camera change the
// config file parses and holds the cameras from before or after the change, the server starts
// again from it with those cameras, and a leftover config.json.tmp never stops a start.
#include <gtest/gtest.h>

#include <simdjson.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "http_routes_fixture.h"
#include "serve_process.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What the test compares of a camera: the fields the requests change.
struct Camera {
    std::string id, name;
    uint32_t width = 0, height = 0, fps = 0;
    bool operator==(const Camera&) const = default;
};
using Cameras = std::vector<Camera>;  // in id order, as the server lists them

Cameras Sorted(Cameras cameras) {
    std::sort(cameras.begin(), cameras.end(),
              [](const Camera& a, const Camera& b) { return a.id < b.id; });
    return cameras;
}

std::optional<Cameras> FromFile(const fs::path& path) {
    try {
        Cameras out;
        for (const CameraConfig& c : ParseConfigJson(test::ReadFile(path)).cameras)
            out.push_back({c.id, c.name, c.width, c.height, c.fps});
        return Sorted(out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Cameras> FromServer(const test::ServeProcess& server) {
    test::HttpReply reply = server.Request("GET", "/api/v1/cameras");
    simdjson::dom::parser parser;
    simdjson::dom::array list;
    if (reply.status != 200 ||
        parser.parse(reply.body).get_array().get(list) != simdjson::SUCCESS) {
        ADD_FAILURE() << "GET /api/v1/cameras: " << reply.status << " " << reply.body << "\n"
                      << server.Output();
        return std::nullopt;
    }
    Cameras out;
    for (simdjson::dom::element camera : list) {
        std::string_view id, name;
        uint64_t width = 0, height = 0, fps = 0;
        if (camera["id"].get(id) || camera["name"].get(name) || camera["width"].get(width) ||
            camera["height"].get(height) || camera["fps"].get(fps))
            return std::nullopt;
        out.push_back(
            {std::string(id), std::string(name), uint32_t(width), uint32_t(height), uint32_t(fps)});
    }
    return Sorted(out);
}

std::string IdOf(const std::string& body) {
    simdjson::dom::parser parser;
    std::string_view id;
    if (parser.parse(body)["id"].get(id) != simdjson::SUCCESS)
        return {};
    return std::string(id);
}

// One camera change and the cameras it leads to. A camera created without a reply has an id that
// the test does not know: `after` then holds it with an empty id.
struct Change {
    std::string method, path, body;
    Cameras after;
};

Change Draw(const Cameras& before, std::mt19937& random, int serial) {
    const std::string name = "cam " + std::to_string(serial);
    const int kind = before.empty()       ? 0
                     : before.size() >= 5 ? 3
                                          : std::uniform_int_distribution<int>(0, 3)(random);
    Change change;
    change.after = before;
    if (kind == 0) {
        const uint32_t width = 64 * std::uniform_int_distribution<uint32_t>(1, 20)(random);
        change = {"POST", "/api/v1/cameras",
                  R"({"name":")" + name + R"(","width":)" + std::to_string(width) +
                      R"(,"height":240,"fps":15})",
                  before};
        change.after.push_back({"", name, width, 240, 15});
        return change;
    }
    Camera& target =
        change.after[std::uniform_int_distribution<size_t>(0, before.size() - 1)(random)];
    const std::string path = "/api/v1/cameras/" + target.id;
    if (kind == 1) {  // an update that also restarts the camera's pipe server and engine
        const uint32_t fps = target.fps == 15 ? 24 : 15;
        change.method = "PUT";
        change.path = path;
        change.body = R"({"name":")" + name + R"(","fps":)" + std::to_string(fps) + "}";
        target.name = name;
        target.fps = fps;
    } else if (kind == 2) {
        change.method = "PUT";
        change.path = path + "/name";
        change.body = R"({"name":")" + name + R"("})";
        target.name = name;
    } else {
        change.method = "DELETE";
        change.path = path;
        change.after.erase(change.after.begin() + (&target - change.after.data()));
    }
    return change;
}

// Whether the file holds the cameras after the change; a created camera may have any new id.
bool Matches(const Cameras& file, const Cameras& after, const Cameras& before) {
    auto created = std::find_if(after.begin(), after.end(), [](auto& c) { return c.id.empty(); });
    if (created == after.end())
        return file == after;
    if (file.size() != after.size())
        return false;
    size_t kept = 0;
    for (const Camera& camera : file) {
        Camera unnamed = camera;
        unnamed.id.clear();
        if (std::find(before.begin(), before.end(), camera) != before.end())
            ++kept;
        else if (!(unnamed == *created))
            return false;
    }
    return kept == before.size();
}

}  // namespace

// Each run of the server gets one change after the other until it is killed at a random moment;
// the file must then hold the cameras from before or after the change in flight.
TEST(ServeKill, ConfigHoldsTheStateBeforeOrAfterTheChangeInFlight) {
    routestest::RegisterAllSources();
    // On disk, as a user's config file is: there a save flushes for real and takes long enough
    // for kills to land inside it.
    test::ScopedEnv on_disk("TMPDIR", TALMOX_BINARY_DIR);
    test::TempDir dir;
    const fs::path config = dir / "config.json";
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    Cameras committed;  // after the last answered change
    int kills = 0, before_states = 0, after_states = 0, answered = 0, leftovers = 0, serial = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (kills < 36 && std::chrono::steady_clock::now() < deadline) {
        test::ServeProcess server(config);
        ASSERT_TRUE(server.started());
        // It starts from the file with its cameras.
        ASSERT_EQ(FromServer(server), committed) << "start after kill " << kills;

        std::mutex mutex;
        Change in_flight;
        Cameras before = committed;
        std::string failure;
        std::atomic<bool> killed{false};
        std::mt19937 draws(random());
        std::thread changes([&] {
            while (!killed) {
                Change change = Draw(before, draws, serial++);
                {
                    std::lock_guard lock(mutex);
                    in_flight = change;
                }
                test::HttpReply reply = server.Request(change.method, change.path, change.body);
                if (reply.status == 0)
                    return;  // killed
                std::lock_guard lock(mutex);
                if (reply.status != 200 && reply.status != 201) {
                    failure = change.method + " " + change.path + ": " + reply.body;
                    return;
                }
                for (Camera& camera : change.after) {
                    if (camera.id.empty())
                        camera.id = IdOf(reply.body);
                }
                before = Sorted(change.after);
                in_flight = {};
                ++answered;
            }
        });
        const int delay_ms = std::uniform_int_distribution<int>(5, 300)(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        killed = true;
        server.Kill();
        changes.join();
        ++kills;
        ASSERT_EQ(failure, "");

        const std::optional<Cameras> file = FromFile(config);
        ASSERT_TRUE(file) << "the config file does not parse after kill " << kills << ":\n"
                          << test::ReadFile(config);
        if (!in_flight.method.empty() && Matches(*file, in_flight.after, before)) {
            ++after_states;
        } else {
            ASSERT_EQ(*file, before) << "in flight: " << in_flight.method << " " << in_flight.path
                                     << " " << in_flight.body;
            ++before_states;
        }
        committed = *file;
        leftovers += fs::exists(dir / "config.json.tmp");
    }
    std::printf(
        "kills %d: changes answered %d; the file held the state before the change in "
        "flight %d times, after it %d times; config.json.tmp left %d times\n",
        kills, answered, before_states, after_states, leftovers);
    EXPECT_GE(kills, 12);
    test::ServeProcess last(config);
    EXPECT_EQ(FromServer(last), committed);
    EXPECT_EQ(last.Stop(), 0);
}

TEST(ServeKill, LeftoverTemporaryFileNeverStopsAStart) {
    struct Case {
        const char* name;
        void (*make)(const fs::path& tmp);
    };
    const Case cases[] = {
        {"half-written text", [](const fs::path& tmp) { test::WriteFile(tmp, R"({"http_po)"); }},
        {"empty file", [](const fs::path& tmp) { test::WriteFile(tmp, ""); }},
        {"a folder", [](const fs::path& tmp) { fs::create_directory(tmp); }},
        {"a FIFO", [](const fs::path& tmp) { ASSERT_EQ(mkfifo(tmp.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path config = dir / "config.json";
        test::WriteFile(config, R"({"cameras":[{"id":"c0ffee00","name":"kept","width":320,)"
                                R"("height":240,"fps":15}]})");
        c.make(dir / "config.json.tmp");
        test::ServeProcess server(config);
        ASSERT_TRUE(server.started()) << server.Output();
        EXPECT_EQ(FromServer(server), (Cameras{{"c0ffee00", "kept", 320, 240, 15}}));
        EXPECT_EQ(server.Stop(), 0);
    }
}
