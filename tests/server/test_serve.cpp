// `talmox serve` as a process: options, the single instance, start-up, the HTTP frame on
// loopback, the console's events and the orderly shutdown.
#include <gtest/gtest.h>

#include <drogon/utils/Utilities.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "helpers.h"
#include "http_api.h"
#include "http_routes_fixture.h"
#include "password.h"
#include "raw_pipe_client.h"
#include "serve_process.h"
#include "test_support.h"
#include "version.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FreeLoopbackPort;
using test::HttpReply;
using test::LogMessages;
using test::SendHttp;
using test::TalmoxProcess;

namespace {

fs::path UserDataFolder() {
    return test::IsolationRoot() / "local" / "talmox";
}

void WriteConfig(const fs::path& path, const AppConfig& config) {
    fs::create_directories(path.parent_path());
    test::WriteFile(path, ConfigToJson(config));
}

AppConfig ConfigOnPort(uint16_t port) {
    AppConfig config;
    config.http_port = port;
    return config;
}

bool Has(const std::vector<std::string>& messages, const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// The orderly shutdown ended the log: "shutting down cameras", then "bye", each once.
void ExpectOrderlyEnd(const std::vector<std::string>& messages, const std::string& what) {
    ASSERT_GE(messages.size(), 2u) << what;
    EXPECT_EQ(messages[messages.size() - 2], "shutting down cameras") << what;
    EXPECT_EQ(messages.back(), "bye") << what;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "bye"), 1) << what;
}

mode_t Mode(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// A working folder that nobody can write, root included (a read-only bind mount over it), as
// the program folder in which the desktop host starts `serve`.
class ReadOnlyFolder {
  public:
    ReadOnlyFolder() {
        fs::create_directories(path());
        chmod(path().c_str(), 0555);
        if (geteuid() == 0) {
            mounted_ = mount(path().c_str(), path().c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                       mount(nullptr, path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                             nullptr) == 0;
        }
    }
    ~ReadOnlyFolder() {
        if (mounted_)
            umount2(path().c_str(), MNT_DETACH);
        chmod(path().c_str(), 0755);
    }
    fs::path path() const { return dir_ / "program"; }
    bool writable() const { return access(path().c_str(), W_OK) == 0 && !mounted_; }

  private:
    test::TempDir dir_;
    bool mounted_ = false;
};

const char kAlreadyRunning[] =
    "another 'talmox serve' is already running in this session; stop it first (the cameras live "
    "in that instance).\n";
const char kJson[] = "application/json; charset=utf-8";

}  // namespace

TEST(Serve, BadOptionsExitWith2) {
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const Case cases[] = {
        {{"serve", "--verbose"}, "--verbose"},
        {{"serve", "--config"}, "--config"},
        {{"serve", "--port", "9000", "--host"}, "--host"},
        {{"serve", "--Config", "x.json"}, "--Config"},
        {{"serve", "-port", "9000"}, "-port"},
        {{"serve", "--config", "a.json", "extra"}, "extra"},
    };
    for (const auto& c : cases) {
        TalmoxProcess talmox(c.args);
        EXPECT_EQ(talmox.Wait(), 2) << c.named;
        EXPECT_EQ(talmox.Err(), "unknown argument: " + c.named + "\n");
        EXPECT_EQ(talmox.Out(), "");
    }
    // The default config path was asked for first, which makes the per-user data folder.
    EXPECT_TRUE(fs::is_directory(UserDataFolder()));
    EXPECT_FALSE(fs::exists(UserDataFolder() / "config.json"));
}

TEST(Serve, UnreadableConfigExitsWith1BeforeAnyLog) {
    fs::path logs = test::IsolationRoot() / "machine" / "talmox" / "logs";
    fs::create_directories(logs);
    test::TempDir dir;
    test::WriteFile(dir / "config.json", "{\"http_port\":");
    std::string expected;
    try {
        bool loaded = false;
        LoadConfig(Utf8ToWide((dir / "config.json").string()), loaded);
    } catch (const std::exception& error) {
        expected = error.what();
    }
    ASSERT_FALSE(expected.empty());

    TalmoxProcess talmox({"serve", "--config", (dir / "config.json").string(), "--port", "1"});
    EXPECT_EQ(talmox.Wait(), 1);
    EXPECT_EQ(talmox.Err(), expected + "\n");
    EXPECT_EQ(talmox.Out(), "");
    EXPECT_TRUE(fs::is_empty(logs));
}

// Ctrl+C and closing the console end the process in order. Windows ends a process as soon as
// the handler of the close event returns, and so does the stand-in: the handler holds it until
// the shutdown is done.
TEST(Serve, CtrlCAndCloseStopInOrder) {
    struct Case {
        const char* name;
        std::vector<int> signals;
    };
    const Case cases[] = {
        {"Ctrl+C", {SIGINT}},
        {"close", {SIGTERM}},
        {"hang-up (close)", {SIGHUP}},
        {"Ctrl+C twice", {SIGINT, SIGINT}},
        {"close, then Ctrl+C", {SIGTERM, SIGINT}},
        {"Ctrl+C, then close", {SIGINT, SIGTERM}},
    };
    test::TempDir dir;
    // A path under a folder with non-ASCII letters, as under a user profile.
    fs::path config = dir / "Zoë Ångström" / "config.json";
    for (const auto& c : cases) {
        uint16_t port = FreeLoopbackPort();
        AppConfig saved = ConfigOnPort(port);
        saved.cameras.resize(1);
        saved.cameras[0].id = "cam00001";
        WriteConfig(config, saved);
        TalmoxProcess serve({"serve", "--config", config.string(), "--host", "127.0.0.1"});
        ASSERT_TRUE(serve.WaitListening(port)) << c.name << "\n" << serve.Out() << serve.Err();

        TalmoxProcess second({"serve", "--port", std::to_string(FreeLoopbackPort())});
        EXPECT_EQ(second.Wait(), 1) << c.name;
        EXPECT_EQ(second.Err(), kAlreadyRunning);
        EXPECT_TRUE(test::AcceptsConnections(port));

        for (int s : c.signals)
            serve.Signal(s);
        EXPECT_EQ(serve.Wait(), 0) << c.name << "\n" << serve.Err();
        std::vector<std::string> messages = LogMessages(serve.Out());
        ASSERT_FALSE(messages.empty()) << serve.Out();
        EXPECT_EQ(messages.front(), std::string("talmox ") + kVersionText + " starting, config " +
                                        config.string() + " (loaded)");
        EXPECT_TRUE(Has(messages, "HTTP API on http://127.0.0.1:" + std::to_string(port)));
        ExpectOrderlyEnd(messages, c.name);
        EXPECT_FALSE(test::AcceptsConnections(port));
    }
}

// The port table: a --port value is taken when it reads as 1 to 65535, else ignored.
TEST(Serve, PortAndHostOverrides) {
    uint16_t configured = FreeLoopbackPort();
    test::TempDir dir;
    WriteConfig(dir / "config.json", ConfigOnPort(configured));
    struct Case {
        std::vector<std::string> options;  // PORT: a free port
        bool configured_port;
    };
    const Case cases[] = {
        {{"--port", "0"}, true},
        {{"--port", "-1"}, true},
        {{"--port", "65536"}, true},
        {{"--port", "70000"}, true},
        {{"--port", "abc"}, true},
        {{"--port", ""}, true},
        // Past 32 bits; atoi's wrap-around made this 47757.
        {{"--port", "4295015053"}, true},
        {{"--port", "99999999999999999999999"}, true},
        {{"--host", ""}, true},
        {{"--port", "PORT"}, false},
        {{"--port", "1", "--port", "PORT"}, false},
        {{"--port", " +PORT"}, false},
        {{"--port", "PORTabc"}, false},
    };
    for (const auto& c : cases) {
        uint16_t other = FreeLoopbackPort();
        std::vector<std::string> args{"serve", "--config", (dir / "config.json").string()};
        std::string shown;
        for (std::string option : c.options) {
            if (size_t at = option.find("PORT"); at != std::string::npos)
                option.replace(at, 4, std::to_string(other));
            shown += " " + option;
            args.push_back(option);
        }
        TalmoxProcess serve(args);
        uint16_t expected = c.configured_port ? configured : other;
        ASSERT_TRUE(serve.WaitListening(expected)) << shown << "\n" << serve.Out();
        serve.Signal(SIGINT);
        EXPECT_EQ(serve.Wait(), 0) << shown;
        std::vector<std::string> messages = LogMessages(serve.Out());
        ASSERT_FALSE(messages.empty()) << shown;
        EXPECT_NE(messages.front().find(" (loaded)"), std::string::npos) << messages.front();
        EXPECT_TRUE(Has(messages, "HTTP API on http://127.0.0.1:" + std::to_string(expected)))
            << shown << "\n"
            << serve.Out();
    }
}

// The listener takes IP addresses only: a host name is refused before anything starts, and is
// never saved, so the next start without it works.
TEST(Serve, HostThatIsNoAddressIsRefusedBeforeAnythingStarts) {
    fs::path logs = test::IsolationRoot() / "machine" / "talmox" / "logs";
    fs::create_directories(logs);
    test::TempDir dir;
    uint16_t port = FreeLoopbackPort();
    fs::path config = dir / "config.json";
    WriteConfig(config, ConfigOnPort(port));
    const std::string file = test::ReadFile(config);

    for (const char* host : {"localhost", "example.com", "127.0.0.1:80", "[::1]", "1.2.3"}) {
        TalmoxProcess serve({"serve", "--config", config.string(), "--host", host});
        EXPECT_EQ(serve.Wait(), 1) << host;
        EXPECT_EQ(serve.Err(), std::string("cannot listen on '") + host +
                                   "': not an IP address (for example 127.0.0.1)\n");
        EXPECT_EQ(serve.Out(), "") << host;
        EXPECT_EQ(test::ReadFile(config), file) << host;
        EXPECT_TRUE(fs::is_empty(logs)) << host;
    }

    TalmoxProcess later({"serve", "--config", config.string()});
    ASSERT_TRUE(later.WaitListening(port)) << later.Out() << later.Err();
    later.Signal(SIGINT);
    EXPECT_EQ(later.Wait(), 0);

    // A host name in the file itself is refused the same way.
    AppConfig named = ConfigOnPort(port);
    named.http_host = "localhost";
    WriteConfig(config, named);
    TalmoxProcess from_file({"serve", "--config", config.string()});
    EXPECT_EQ(from_file.Wait(), 1);
    EXPECT_EQ(from_file.Err(),
              "cannot listen on 'localhost': not an IP address (for example "
              "127.0.0.1)\n");
}

TEST(Serve, ListeningLineWritesAnIPv6HostInBrackets) {
    test::TempDir dir;
    uint16_t port = FreeLoopbackPort();
    TalmoxProcess serve({"serve", "--config", (dir / "config.json").string(), "--host", "::1",
                         "--port", std::to_string(port)});
    const std::string line = "HTTP API on http://[::1]:" + std::to_string(port);
    ASSERT_TRUE(test::WaitUntil([&] { return Has(LogMessages(serve.Out()), line); }, 30s))
        << serve.Out() << serve.Err();
    serve.Signal(SIGINT);
    EXPECT_EQ(serve.Wait(), 0) << serve.Err();
}

// The config file holds the password verifier: in the user data folder (and all that the stand-in
// makes below the local application data folder) it is the user's alone, as on Windows.
TEST(Serve, DefaultConfigIsInTheUserDataFolderAndPrivate) {
    uint16_t port = FreeLoopbackPort();
    fs::path config = UserDataFolder() / "config.json";
    ASSERT_FALSE(fs::exists(UserDataFolder()));
    TalmoxProcess first({"serve", "--port", std::to_string(port)});
    ASSERT_TRUE(first.WaitListening(port)) << first.Out() << first.Err();
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(Mode(UserDataFolder()), 0700u);
    EXPECT_EQ(Mode(config), 0600u);

    AppConfig saved = ConfigOnPort(port);
    saved.username = "admin";
    saved.password = "s3cret";
    WriteConfig(config, saved);
    TalmoxProcess serve({"serve"});
    ASSERT_TRUE(serve.WaitListening(port)) << serve.Out() << serve.Err();
    serve.Signal(SIGINT);
    EXPECT_EQ(serve.Wait(), 0);
    std::vector<std::string> messages = LogMessages(serve.Out());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), std::string("talmox ") + kVersionText + " starting, config " +
                                    config.string() + " (loaded)");
    // Saved again at start-up, with the verifier in place of the clear password.
    EXPECT_EQ(Mode(config), 0600u);
    EXPECT_EQ(test::ReadFile(config).find("s3cret"), std::string::npos);
}

TEST(Serve, PortInUseEndsTheProcessWith1) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    test::TempDir dir;
    TalmoxProcess serve({"serve", "--config", (dir / "config.json").string(), "--port",
                         std::to_string(ntohs(addr.sin_port))});
    EXPECT_EQ(serve.Wait(), 1);
    close(listener);
}

TEST(Serve, WritesTheConfigWithTheOverridesAtStart) {
    test::TempDir dir;
    uint16_t port = FreeLoopbackPort();
    TalmoxProcess serve({"serve", "--config", (dir / "config.json").string(), "--host", "127.0.0.1",
                         "--port", std::to_string(port)});
    ASSERT_TRUE(serve.WaitListening(port)) << serve.Out() << serve.Err();
    serve.Signal(SIGINT);
    EXPECT_EQ(serve.Wait(), 0);
    bool loaded = false;
    AppConfig written = LoadConfig(Utf8ToWide((dir / "config.json").string()), loaded);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(written.http_host, "127.0.0.1");
    EXPECT_EQ(written.http_port, port);
}

// A read-only config file is the user's to keep: every save fails and is logged, the file stays as
// it was, byte for byte and read-only, and the cameras still come up and change in memory.
TEST(Serve, ReadOnlyConfigIsKeptAsItIs) {
    test::TempDir dir;
    const fs::path config = dir / "config.json";
    const std::string text = R"({ "cameras": [ {"id": "cam00001", "name": "kept"} ] })";
    test::WriteFile(config, text);
    ASSERT_EQ(chmod(config.c_str(), 0444), 0);
    uint16_t port = FreeLoopbackPort();
    TalmoxProcess serve({"serve", "--config", config.string(), "--port", std::to_string(port)});
    ASSERT_TRUE(serve.WaitListening(port)) << serve.Out() << serve.Err();
    EXPECT_EQ(SendHttp(port, "POST", "/api/v1/cameras", R"({"name":"new"})").status, 201);
    HttpReply list = SendHttp(port, "GET", "/api/v1/cameras");
    EXPECT_NE(list.body.find(R"("id":"cam00001","name":"kept")"), std::string::npos) << list.body;
    EXPECT_NE(list.body.find(R"("name":"new")"), std::string::npos) << list.body;
    serve.Signal(SIGINT);
    EXPECT_EQ(serve.Wait(), 0);

    std::vector<std::string> messages = LogMessages(serve.Out());
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "config save failed: config: atomic replace failed"),
              2)
        << serve.Out();
    EXPECT_EQ(test::ReadFile(config), text);
    EXPECT_EQ(Mode(config), 0444u);
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
}

TEST(Serve, MediaFoundationFailureExitsWith1AndComFailureDoesNot) {
    test::TempDir dir;
    uint16_t port = FreeLoopbackPort();
    std::vector<std::string> args{"serve", "--config", (dir / "config.json").string(), "--port",
                                  std::to_string(port)};
    TalmoxProcess no_mf(args, {{"PLATFORM_FAULTS", "MFStartup:1:0x80004005"}});
    EXPECT_EQ(no_mf.Wait(), 1);
    std::vector<std::string> messages = LogMessages(no_mf.Out());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "MFStartup failed: " + HResultToString(0x80004005));
    EXPECT_NE(no_mf.Out().find("[critical]"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "config.json"));  // no manager was built

    TalmoxProcess no_com(args, {{"PLATFORM_FAULTS", "CoInitializeEx:1:0x80004005"}});
    ASSERT_TRUE(no_com.WaitListening(port)) << no_com.Out() << no_com.Err();
    no_com.Signal(SIGINT);
    EXPECT_EQ(no_com.Wait(), 0);
    EXPECT_EQ(LogMessages(no_com.Out()).back(), "bye");
}

TEST(Serve, CamerasComeUpAndAreStoppedAtShutdown) {
    test::TempDir dir;
    uint16_t port = FreeLoopbackPort();
    AppConfig config = ConfigOnPort(port);
    config.cameras.resize(2);
    config.cameras[0].id = "cam00002";
    config.cameras[1].id = "cam00001";
    config.cameras[1].slot = 5;
    WriteConfig(dir / "config.json", config);
    TalmoxProcess serve({"serve", "--config", (dir / "config.json").string()});
    ASSERT_TRUE(serve.WaitListening(port)) << serve.Out() << serve.Err();
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.Err();
    ExpectOrderlyEnd(LogMessages(serve.Out()), "close");

    // Restored and saved at start-up, in id order, with their slots; not saved at shutdown.
    bool loaded = false;
    AppConfig saved = LoadConfig(Utf8ToWide((dir / "config.json").string()), loaded);
    ASSERT_EQ(saved.cameras.size(), 2u);
    EXPECT_EQ(saved.cameras[0].id, "cam00001");
    EXPECT_EQ(saved.cameras[0].slot, 5);
    EXPECT_EQ(saved.cameras[1].id, "cam00002");
    EXPECT_EQ(saved.cameras[1].slot, 0);
}

// A playlist item that is no file (a FIFO that no one writes) fails to open at once: the play ends
// in the error state, and the shutdown does not wait for a writer.
TEST(Serve, PlaylistItemThatIsNoFileNeverHoldsTheShutdown) {
    test::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
    uint16_t port = FreeLoopbackPort();
    AppConfig config = ConfigOnPort(port);
    config.cameras.resize(1);
    config.cameras[0].id = "cam00001";
    config.cameras[0].playlist = {(dir / "pipe.mp4").string()};
    WriteConfig(dir / "config.json", config);
    TalmoxProcess serve({"serve", "--config", (dir / "config.json").string()});
    ASSERT_TRUE(serve.WaitListening(port)) << serve.Out() << serve.Err();
    EXPECT_EQ(SendHttp(port, "POST", "/api/v1/cameras/cam00001/play").status, 200);
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            return SendHttp(port, "GET", "/api/v1/cameras/cam00001")
                       .body.find(R"("state":"error")") != std::string::npos;
        },
        15s))
        << SendHttp(port, "GET", "/api/v1/cameras/cam00001").body;
    serve.Signal(SIGINT);
    EXPECT_EQ(serve.Wait(15s), 0);
    ExpectOrderlyEnd(LogMessages(serve.Out()), "Ctrl+C");
}

// An exception out of the cameras' restore or out of the framework's run ends `serve` with the
// orderly shutdown and exit code 1. A preloaded library makes the main thread's next thread fail
// to start (as when the system runs out of threads) once the named step has returned: the
// restore follows MFStartup, the framework's run follows the console handler's installation.
TEST(Serve, ExceptionsEndWithTheOrderlyShutdown) {
    const std::string library = test::BuiltProgram("libtest_fail_thread.so");
    ASSERT_TRUE(fs::exists(library)) << library;
    for (const char* after : {"MFStartup", "SetConsoleCtrlHandler"}) {
        test::TempDir dir;
        uint16_t port = FreeLoopbackPort();
        AppConfig config = ConfigOnPort(port);
        config.cameras.resize(1);
        config.cameras[0].id = "cam00001";
        WriteConfig(dir / "config.json", config);
        TalmoxProcess serve({"serve", "--config", (dir / "config.json").string()},
                            {{"LD_PRELOAD", library},
                             {"TALMOX_TEST_FAIL_THREAD_AFTER", after},
                             {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}});
        EXPECT_EQ(serve.Wait(), 1) << after << "\n" << serve.Out() << serve.Err();
        std::vector<std::string> messages = LogMessages(serve.Out());
        ExpectOrderlyEnd(messages, after);
        EXPECT_NE(serve.Out().find("[critical]"), std::string::npos) << after << serve.Out();
        EXPECT_FALSE(test::AcceptsConnections(port));
    }
}

TEST(HttpApi, OnlyTheRouteTableAnswers) {
    test::TempDir dir;
    uint16_t port = FreeLoopbackPort();
    test::TempDir cwd;
    // Files in the working folder that a file server would hand out, one of them where a route
    // pattern with a method it lacks would find it.
    test::WriteFile(cwd / "index.html", "secret page");
    test::WriteFile(cwd / "notes.txt", "secret notes");
    test::WriteFile(cwd / "stdout.json", "secret json");
    for (const char* route : {"play", "pause", "stop", "next", "prev", "seek", "playlist",
                              "live-frame", "loop", "audio-device", "name"}) {
        fs::create_directories(cwd / "api/v1/cameras/x" / route);
        test::WriteFile(cwd / "api/v1/cameras/x" / route / "index.html", "secret page");
    }
    fs::create_directories(cwd / "api/v1/cameras/x");
    test::WriteFile(cwd / "api/v1/cameras/x/index.html", "secret page");
    TalmoxProcess serve(
        {"serve", "--config", (dir / "config.json").string(), "--port", std::to_string(port)}, {},
        cwd.path());
    ASSERT_TRUE(serve.WaitListening(port)) << serve.Out() << serve.Err();

    for (const char* path :
         {"/", "/index.html", "/notes.txt", "/stdout", "/stdout.json", "/uploads", "/api/v1",
          "/api/v1/", "/api/v1/status/", "/api/v1/nothing", "/api/v1/auth/login",
          "/api/v1/cameras//play", "/api/v1/cameras/a/b/play", "/api/v1/cameras/x/index.html"}) {
        HttpReply reply = SendHttp(port, "GET", path);
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply.body.find("secret"), std::string::npos) << path;
        EXPECT_NE(reply.header("content-type"), kJson) << path;
    }
    // A method that a path does not allow: the framework's own reply, never a file.
    const std::pair<const char*, const char*> wrong[] = {
        {"POST", "/api/v1/status"},
        {"DELETE", "/api/v1/cameras"},
        {"POST", "/api/v1/cameras/x"},
        {"PATCH", "/api/v1/cameras/x"},
        {"GET", "/api/v1/cameras/x/play"},
        {"GET", "/api/v1/cameras/x/pause"},
        {"HEAD", "/api/v1/cameras/x/stop"},
        {"GET", "/api/v1/cameras/x/next"},
        {"GET", "/api/v1/cameras/x/prev"},
        {"GET", "/api/v1/cameras/x/seek"},
        {"GET", "/api/v1/cameras/x/playlist"},
        {"POST", "/api/v1/cameras/x/playlist"},
        {"GET", "/api/v1/cameras/x/live-frame"},
        {"GET", "/api/v1/cameras/x/loop"},
        {"GET", "/api/v1/cameras/x/audio-device"},
        {"DELETE", "/api/v1/cameras/x/name"},
        {"OPTIONS", "/api/v1/cameras/x/play"},
        {"OPTIONS", "/api/v1/status"},
    };
    for (const auto& [method, path] : wrong) {
        HttpReply reply = SendHttp(port, method, path);
        const int expected = std::string(method) == "OPTIONS" ? 403 : 405;
        EXPECT_EQ(reply.status, expected) << method << " " << path;
        EXPECT_EQ(reply.body.find("secret"), std::string::npos) << method << " " << path;
        EXPECT_NE(reply.header("content-type"), kJson) << method << " " << path;
    }

    // Every route with each of its methods reaches its handler, which answers JSON.
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/api/v1/status"},
        {"GET", "/api/v1/audio-devices"},
        {"GET", "/api/v1/cameras"},
        {"POST", "/api/v1/cameras"},
        {"GET", "/api/v1/cameras/abc"},
        {"PUT", "/api/v1/cameras/abc"},
        {"DELETE", "/api/v1/cameras/abc"},
        {"POST", "/api/v1/cameras/abc/play"},
        {"POST", "/api/v1/cameras/abc/pause"},
        {"POST", "/api/v1/cameras/abc/stop"},
        {"POST", "/api/v1/cameras/abc/next"},
        {"POST", "/api/v1/cameras/abc/prev"},
        {"POST", "/api/v1/cameras/abc/seek"},
        {"PUT", "/api/v1/cameras/abc/playlist"},
        {"POST", "/api/v1/cameras/abc/live-frame"},
        {"PUT", "/api/v1/cameras/abc/loop"},
        {"PUT", "/api/v1/cameras/abc/audio-device"},
        {"PUT", "/api/v1/cameras/abc/name"},
        {"GET", "/API/V1/STATUS"},  // the framework routes without regard to case
    };
    for (const auto& [method, path] : routes) {
        HttpReply reply = SendHttp(port, method, path, "{");
        EXPECT_NE(reply.status, 0) << method << " " << path;
        EXPECT_EQ(reply.header("content-type"), kJson) << method << " " << path;
    }

    // The body limit: 4 MiB reach the handler, one byte more is refused.
    HttpReply limit =
        SendHttp(port, "POST", "/api/v1/cameras/abc/live-frame", std::string(4194304, 'x'));
    EXPECT_EQ(limit.header("content-type"), kJson);
    EXPECT_NE(limit.status, 413);
    HttpReply over =
        SendHttp(port, "POST", "/api/v1/cameras/abc/live-frame", std::string(4194305, 'x'));
    EXPECT_EQ(over.status, 413);

    serve.Signal(SIGINT);
    EXPECT_EQ(serve.Wait(), 0);
}

// A web page of another site must not steer the API: its requests carry a foreign Origin (every
// cross-site POST does, a text/plain one included), or, after DNS rebinding, a foreign Host.
// Clients without an Origin (curl, the desktop host) are served as before.
// Any web page can send a GET without Origin (an image's source), so with any path: one of many
// kilobytes whose id the framework's routing would match overflowed the I/O thread's stack and
// ended the server. Such paths get the framework's not-found reply; a long id still reaches the
// camera routes.
TEST(HttpApi, LongPathsEndInNotFoundBeforeRouting) {
    test::TempDir dir;
    uint16_t port = FreeLoopbackPort();
    TalmoxProcess serve(
        {"serve", "--config", (dir / "config.json").string(), "--port", std::to_string(port)});
    ASSERT_TRUE(serve.WaitListening(port)) << serve.Out() << serve.Err();
    const std::string unknown = R"({"ok":false,"error":"unknown camera id"})";
    const std::string prefix = "/api/v1/cameras/";
    const std::string longest_id(512 - prefix.size(), 'a');
    struct Case {
        const char* method;
        std::string path;
        bool handled;  // by the camera routes, else the framework's not-found reply
    };
    const Case cases[] = {
        {"GET", prefix + longest_id, true},
        {"GET", prefix + longest_id + "a", false},
        {"GET", prefix + std::string(60000, 'a'), false},
        {"GET", prefix + std::string(60000, 'a') + "/play", false},
        {"PUT", prefix + std::string(60000, 'a') + "/name", false},
        {"DELETE", prefix + std::string(60000, 'a'), false},
    };
    for (const Case& c : cases) {
        HttpReply reply = SendHttp(port, c.method, c.path, "", {});
        EXPECT_EQ(reply.status, 404) << c.method << " " << c.path.size();
        EXPECT_EQ(reply.body == unknown, c.handled) << c.method << " " << c.path.size();
        ASSERT_EQ(SendHttp(port, "GET", "/api/v1/status").status, 200)
            << c.method << " " << c.path.size() << "\n"
            << serve.Err();
    }
    serve.Signal(SIGINT);
    EXPECT_EQ(serve.Wait(), 0);
}

TEST(HttpApi, ForeignHostOrOriginIsRefused) {
    test::TempDir dir;
    uint16_t port = FreeLoopbackPort();
    TalmoxProcess serve(
        {"serve", "--config", (dir / "config.json").string(), "--port", std::to_string(port)});
    ASSERT_TRUE(serve.WaitListening(port)) << serve.Out() << serve.Err();
    const std::string p = std::to_string(port);
    const std::string foreign = R"({"ok":false,"error":"foreign Host or Origin"})";
    struct Case {
        const char* what;
        const char* method;
        const char* path;
        std::string body;
        test::HttpHeaders headers;
        int status;
    };
    const Case cases[] = {
        {"no Origin",
         "POST",
         "/api/v1/cameras",
         R"({"name":"plain","width":64,"height":48})",
         {},
         201},
        {"loopback Origin",
         "POST",
         "/api/v1/cameras",
         R"({"name":"loopback","width":64,"height":48})",
         {{"Origin", "http://127.0.0.1:" + p}},
         201},
        {"localhost Host and Origin",
         "POST",
         "/api/v1/cameras",
         R"({"name":"localhost","width":64,"height":48})",
         {{"Host", "localhost:" + p}, {"Origin", "http://localhost:" + p}},
         201},
        {"[::1] Host", "GET", "/api/v1/status", "", {{"Host", "[::1]:" + p}}, 200},
        {"[::1] Origin", "GET", "/api/v1/status", "", {{"Origin", "http://[::1]:" + p}}, 200},
        {"localhost in capitals", "GET", "/api/v1/status", "", {{"Host", "LOCALHOST:" + p}}, 200},
        {"text/plain from a foreign page",
         "POST",
         "/api/v1/cameras",
         R"({"name":"evil","width":64,"height":48})",
         {{"Content-Type", "text/plain"}, {"Origin", "https://evil.example"}},
         403},
        {"form post to shutdown",
         "POST",
         "/api/v1/shutdown",
         "stop=1",
         {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", "http://evil.example"}},
         403},
        {"DNS rebinding: foreign Host",
         "GET",
         "/api/v1/cameras",
         "",
         {{"Host", "evil.example:" + p}},
         403},
        {"DNS rebinding: same-origin POST",
         "POST",
         "/api/v1/cameras",
         R"({"name":"rebound","width":64,"height":48})",
         {{"Host", "evil.example:" + p}, {"Origin", "http://evil.example:" + p}},
         403},
        {"loopback Host of another port",
         "GET",
         "/api/v1/status",
         "",
         {{"Host", "127.0.0.1:1"}},
         403},
        {"loopback Host without the port",
         "GET",
         "/api/v1/status",
         "",
         {{"Host", "127.0.0.1"}},
         403},
        {"another local server's page",
         "POST",
         "/api/v1/cameras",
         "",
         {{"Origin", "http://127.0.0.1:1"}},
         403},
        {"sandboxed page", "POST", "/api/v1/cameras", "", {{"Origin", "null"}}, 403},
        {"https on loopback",
         "POST",
         "/api/v1/cameras",
         "",
         {{"Origin", "https://127.0.0.1:" + p}},
         403},
        {"preflight from a foreign page",
         "OPTIONS",
         "/api/v1/cameras",
         "",
         {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "DELETE"}},
         403},
    };
    int refused = 0;
    for (const auto& c : cases) {
        HttpReply reply = SendHttp(port, c.method, c.path, c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.body;
        if (c.status == 403) {
            ++refused;
            EXPECT_EQ(reply.body, foreign) << c.what;
            EXPECT_EQ(reply.header("content-type"), kJson) << c.what;
            EXPECT_EQ(reply.header("access-control-allow-origin"), "") << c.what;
        }
        // Nothing changed by a refused one: the server runs, with the accepted cameras only.
        HttpReply list = SendHttp(port, "GET", "/api/v1/cameras");
        ASSERT_EQ(list.status, 200) << c.what;
        EXPECT_EQ(list.body.find("evil"), std::string::npos) << c.what;
        EXPECT_EQ(list.body.find("rebound"), std::string::npos) << c.what;
    }
    HttpReply list = SendHttp(port, "GET", "/api/v1/cameras");
    for (const char* name : {"plain", "loopback", "localhost"})
        EXPECT_NE(list.body.find(std::string("\"name\":\"") + name + "\""), std::string::npos)
            << name << "\n"
            << list.body;

    serve.Signal(SIGINT);
    EXPECT_EQ(serve.Wait(), 0);
    std::vector<std::string> messages = LogMessages(serve.Out());
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("http: refused ", 0) == 0; }),
              refused)
        << serve.Out();
    EXPECT_TRUE(
        Has(messages, "http: refused POST /api/v1/shutdown from 127.0.0.1: Host '127.0.0.1:" + p +
                          "', Origin 'http://evil.example'"))
        << serve.Out();
}

// Any web page can send refused requests at will, with paths of many kilobytes: each logged
// text is cut short, and past a burst the lines come at most once a second, the next line
// counting those left out, so that every refusal is logged or counted.
TEST(HttpApi, RefusalsCannotFloodTheLog) {
    test::TempDir dir;
    uint16_t port = FreeLoopbackPort();
    TalmoxProcess serve(
        {"serve", "--config", (dir / "config.json").string(), "--port", std::to_string(port)});
    ASSERT_TRUE(serve.WaitListening(port)) << serve.Out() << serve.Err();
    const std::string long_path = "/api/v1/" + std::string(20000, 'a');
    const test::HttpHeaders page = {{"Origin", "https://evil.example"}};
    constexpr int kFlood = 300;
    for (int i = 0; i < kFlood; ++i)
        ASSERT_EQ(SendHttp(port, "GET", long_path, "", page).status, 403) << i;
    // After a quiet second a line may be written again; it counts the refusals left out.
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(SendHttp(port, "POST", "/api/v1/shutdown", "", page).status, 403);
    serve.Signal(SIGINT);
    EXPECT_EQ(serve.Wait(), 0);

    std::vector<std::string> lines;
    for (const std::string& m : LogMessages(serve.Out()))
        if (m.rfind("http: refused ", 0) == 0)
            lines.push_back(m);
    ASSERT_FALSE(lines.empty()) << serve.Out().substr(0, 2000);
    EXPECT_LT(lines.size(), size_t(kFlood / 2));
    const std::string counting = " earlier refusals not logged)";
    uint64_t counted = 0;
    size_t longest = 0;
    for (const std::string& line : lines) {
        longest = std::max(longest, line.size());
        if (line.size() > counting.size() &&
            line.compare(line.size() - counting.size(), counting.size(), counting) == 0)
            counted += std::stoull(line.substr(line.rfind(" (") + 2));
    }
    EXPECT_LT(longest, 600u);
    EXPECT_EQ(lines.size() + counted, size_t(kFlood + 1)) << lines.back();
    EXPECT_EQ(lines.front(), "http: refused GET /api/v1/" + std::string(192, 'a') +
                                 "... (20008 bytes) from 127.0.0.1: Host '127.0.0.1:" +
                                 std::to_string(port) + "', Origin 'https://evil.example'");
    EXPECT_EQ(lines.back().rfind("http: refused POST /api/v1/shutdown from 127.0.0.1: ", 0), 0u)
        << lines.back();
    EXPECT_NE(lines.back().find(counting), std::string::npos) << lines.back();
}

// Bodies up to the 4 MiB limit stay in memory and nothing is written below the working folder,
// which may be read-only (the desktop host starts `serve` in its program folder).
TEST(HttpApi, LargeBodiesNeedNoWritableWorkingFolder) {
    routestest::RegisterSource(0);
    test::TempDir dir;
    SaveConfig(Utf8ToWide((dir / "config.json").string()), AppConfig{});

    // The framework's upload folder is below the user data folder, not the working folder.
    {
        test::TempDir cwd;
        test::ServeProcess serve(dir / "config.json", {}, cwd.path());
        ASSERT_TRUE(serve.started());
        EXPECT_EQ(serve.Stop(), 0) << serve.Output();
        EXPECT_TRUE(fs::is_empty(cwd.path()));
        EXPECT_TRUE(fs::is_directory(UserDataFolder() / "uploads"));
    }

    // No body goes to a file: in a read-only working folder, with no upload folder to be had,
    // large bodies still arrive.
    ReadOnlyFolder program;
    if (program.writable())
        GTEST_SKIP() << "cannot make a read-only folder here";
    fs::remove_all(UserDataFolder() / "uploads");
    test::WriteFile(UserDataFolder() / "uploads", "not a folder");
    test::ServeProcess serve(dir / "config.json", {}, program.path());
    ASSERT_TRUE(serve.started());
    auto created = serve.Request("POST", "/api/v1/cameras", R"({"width":64,"height":48})");
    ASSERT_EQ(created.status, 201) << created.body;
    std::string id = routestest::Text(routestest::Json(created.body)["id"]);

    std::string frame(3 * 1024 * 1024, '\x55');
    frame[0] = '\xFF';
    frame[1] = '\xD8';
    frame[frame.size() - 2] = '\xFF';
    frame[frame.size() - 1] = '\xD9';
    auto pushed = serve.Request("POST", "/api/v1/cameras/" + id + "/live-frame", frame,
                                {{"Content-Type", "image/jpeg"}});
    EXPECT_EQ(pushed.status, 200) << pushed.body;

    // A playlist of about 96 KB: a JSON body over 64 KiB parses like any other.
    std::string items;
    std::vector<std::string> expected;
    while (items.size() < 96 * 1024) {
        expected.push_back("/media/clip-" + std::to_string(expected.size()) + ".mp4");
        items += (items.empty() ? "\"" : ",\"") + expected.back() + "\"";
    }
    auto playlist =
        serve.Request("PUT", "/api/v1/cameras/" + id + "/playlist", "{\"items\":[" + items + "]}");
    EXPECT_EQ(playlist.status, 200) << playlist.body;
    bool loaded = false;
    AppConfig saved = LoadConfig(Utf8ToWide((dir / "config.json").string()), loaded);
    ASSERT_EQ(saved.cameras.size(), 1u);
    EXPECT_EQ(saved.cameras[0].playlist, expected);

    EXPECT_EQ(serve.Stop(), 0) << serve.Output();
    EXPECT_TRUE(fs::is_empty(program.path()));
}

// gzip- and brotli-encoded bodies are decoded before the handlers read them; a body that
// decodes to more than the limit is refused with 413, one that does not decode with 422.
TEST(HttpApi, CompressedBodiesAreDecoded) {
    test::TempDir dir;
    SaveConfig(Utf8ToWide((dir / "config.json").string()), AppConfig{});
    test::ServeProcess serve(dir / "config.json");
    ASSERT_TRUE(serve.started());
    const std::string body = R"({"name":"packed","width":64,"height":48})";
    struct Case {
        const char* encoding;
        std::string bytes;
    };
    const Case cases[] = {
        {"gzip", drogon::utils::gzipCompress(body.data(), body.size())},
        {"br", drogon::utils::brotliCompress(body.data(), body.size())},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.encoding;
        auto reply =
            serve.Request("POST", "/api/v1/cameras", c.bytes,
                          {{"Content-Encoding", c.encoding}, {"Content-Type", "application/json"}});
        EXPECT_EQ(reply.status, 201) << c.encoding << ": " << reply.body;
        EXPECT_EQ(routestest::Text(routestest::Json(reply.body)["name"]), "packed") << c.encoding;
    }
    // Bodies that decode to more than the limit or do not decode never reach a handler as an
    // empty body (which would create a camera with the defaults).
    const std::string zeros(kMaxBodyBytes + 1, '0');
    struct Refused {
        const char* encoding;
        std::string bytes;
        int status;
    };
    const Refused refused[] = {
        {"gzip", drogon::utils::gzipCompress(zeros.data(), zeros.size()), 413},
        {"br", drogon::utils::brotliCompress(zeros.data(), zeros.size()), 413},
        {"gzip", body, 422},
        {"br", body, 422},
        {"br", cases[1].bytes.substr(0, cases[1].bytes.size() - 1), 422},
    };
    for (const auto& c : refused) {
        auto reply =
            serve.Request("POST", "/api/v1/cameras", c.bytes, {{"Content-Encoding", c.encoding}});
        EXPECT_EQ(reply.status, c.status)
            << c.encoding << " of " << c.bytes.size() << " bytes: " << reply.body;
    }
    // A frame of exactly the limit passes the live-frame route's size check.
    std::string frame(kMaxBodyBytes, '\0');
    frame[0] = '\xFF';
    frame[1] = '\xD8';
    frame[frame.size() - 2] = '\xFF';
    frame[frame.size() - 1] = '\xD9';
    auto pushed = serve.Request("POST", "/api/v1/cameras/none/live-frame",
                                drogon::utils::brotliCompress(frame.data(), frame.size()),
                                {{"Content-Encoding", "br"}, {"Content-Type", "image/jpeg"}});
    EXPECT_EQ(pushed.status, 404) << pushed.body;
    auto list = serve.Request("GET", "/api/v1/cameras");
    EXPECT_EQ(routestest::Json(list.body).root.get_array().size(), 2u) << list.body;
}

TEST(HttpApi, AuthenticationGatesEveryPathButLogin) {
    test::TempDir dir;
    uint16_t port = FreeLoopbackPort();
    AppConfig config = ConfigOnPort(port);
    config.username = "admin";
    config.password = "s3cret";
    WriteConfig(dir / "config.json", config);
    TalmoxProcess serve({"serve", "--config", (dir / "config.json").string()});
    ASSERT_TRUE(serve.WaitListening(port)) << serve.Out() << serve.Err();

    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/cameras"},
                                                          {"GET", "/api/v1/status"},
                                                          {"POST", "/api/v1/shutdown"},
                                                          {"GET", "/nothing/here"},
                                                          {"GET", "/api/v1/auth/login/"},
                                                          {"OPTIONS", "/api/v1/cameras"}}) {
        HttpReply reply = SendHttp(port, method, path, {}, {{"Authorization", "bearer x"}});
        EXPECT_EQ(reply.status, 401) << method << " " << path;
        EXPECT_EQ(reply.body, R"({"ok":false,"error":"unauthorized"})");
        EXPECT_EQ(reply.header("www-authenticate"), "Bearer");
        EXPECT_EQ(reply.header("content-type"), kJson);
    }
    // The login route exists and needs no token.
    HttpReply login = SendHttp(port, "POST", "/api/v1/auth/login", "{}");
    EXPECT_EQ(login.status, 401);
    EXPECT_EQ(login.body, R"({"ok":false,"error":"invalid credentials"})");
    EXPECT_EQ(login.header("content-type"), kJson);

    serve.Signal(SIGINT);
    EXPECT_EQ(serve.Wait(), 0);
    EXPECT_TRUE(Has(LogMessages(serve.Out()), "HTTP auth enabled (user 'admin', token ttl 24h)"))
        << serve.Out();
}

TEST(HttpApi, NoTokenKeyMeansNoServer) {
    test::TempDir dir;
    uint16_t port = FreeLoopbackPort();
    AppConfig config = ConfigOnPort(port);
    config.username = "admin";
    config.password = MakePasswordVerifier("s3cret");  // no random salt drawn at load
    WriteConfig(dir / "config.json", config);
    TalmoxProcess serve({"serve", "--config", (dir / "config.json").string()},
                        {{"PLATFORM_FAULTS", "BCryptGenRandom:1:0xC0000001"}});
    EXPECT_EQ(serve.Wait(), 1);
    EXPECT_FALSE(test::AcceptsConnections(port));
    std::vector<std::string> messages = LogMessages(serve.Out());
    ExpectOrderlyEnd(messages, "no token key");
    ASSERT_GE(messages.size(), 3u);
    EXPECT_NE(messages[messages.size() - 3].find("token key"), std::string::npos) << serve.Out();
    EXPECT_NE(serve.Out().find("[critical]"), std::string::npos);
}
