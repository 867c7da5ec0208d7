#include <gtest/gtest.h>

#include <platform/faults.h>
#include <windows.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "config.h"
#include "helpers.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const char kDefaultText[] = R"({"http_host":"127.0.0.1","http_port":8686,"log_level":"debug",)"
                            R"("auth":{"username":"","password":""},"cameras":[]})";

std::wstring W(const fs::path& path) {
    return Utf8ToWide(path.string());
}

// The message of the runtime error that `call` throws ("" when it throws nothing).
std::string ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

bool IsDefaultCamera(const CameraConfig& c) {
    AppConfig with_camera, with_default;
    with_camera.cameras = {c};
    with_default.cameras = {CameraConfig{}};
    return ConfigToJson(with_camera) == ConfigToJson(with_default);
}

AppConfig SampleConfig() {
    AppConfig config;
    config.http_host = "0.0.0.0";
    config.http_port = 9000;
    config.log_level = "info";
    CameraConfig camera;
    camera.id = "0a1b2c3d";
    camera.slot = 3;
    camera.name = "Desk \"cam\" \\ \x01\t\n\x1f\x7f Cam\xC3\xA9ra";
    camera.width = 1920;
    camera.height = 1080;
    camera.fps = 60;
    camera.playlist = {"C:\\media\\a.mp4", "/srv/b \"x\".mkv"};
    camera.loop = LoopMode::One;
    camera.audio_device = "default";
    camera.volume = 40;
    camera.muted = true;
    camera.autoplay = false;
    config.cameras.push_back(camera);
    config.cameras.push_back(CameraConfig{});
    return config;
}

}  // namespace

TEST(ConfigText, DefaultsAndFieldOrderByteForByte) {
    EXPECT_EQ(ConfigToJson(AppConfig{}), kDefaultText);

    AppConfig config = SampleConfig();
    config.cameras[1].loop = static_cast<LoopMode>(7);  // anything but 0 and 1 is written "all"
    EXPECT_EQ(ConfigToJson(config),
              R"({"http_host":"0.0.0.0","http_port":9000,"log_level":"info",)"
              R"("auth":{"username":"","password":""},"cameras":[)"
              R"({"id":"0a1b2c3d","slot":3,"name":"Desk \"cam\" \\ \u0001\t\n\u001f)"
              "\x7f Cam\xC3\xA9ra"
              R"(","width":1920,"height":1080,"fps":60,)"
              R"("playlist":["C:\\media\\a.mp4","/srv/b \"x\".mkv"],"loop":"one",)"
              R"("audio_device":"default","volume":40,"muted":true,"autoplay":false},)"
              R"({"id":"","slot":-1,"name":"","width":1280,"height":720,"fps":30,"playlist":[],)"
              R"("loop":"all","audio_device":"","volume":100,"muted":false,"autoplay":true}]})");
    config.cameras[1].loop = LoopMode::None;
    EXPECT_NE(ConfigToJson(config).find(R"("loop":"none")"), std::string::npos);
}

TEST(ParseConfigJson, FieldRules) {
    struct Case {
        const char* name;
        std::string json;
        std::function<void(const AppConfig&)> check;
    };
    auto port = [](uint16_t expected) {
        return [expected](const AppConfig& c) { EXPECT_EQ(c.http_port, expected); };
    };
    auto camera = [](std::function<void(const CameraConfig&)> check) {
        return [check](const AppConfig& c) {
            ASSERT_EQ(c.cameras.size(), 1u);
            check(c.cameras[0]);
        };
    };
    const Case cases[] = {
        {"port 0", R"({"http_port":0})", port(8686)},
        {"port 70000", R"({"http_port":70000})", port(8686)},
        {"port -1", R"({"http_port":-1})", port(8686)},
        {"port as string", R"({"http_port":"8686"})", port(8686)},
        {"port 8686.0", R"({"http_port":8686.0})", port(8686)},
        {"port 1", R"({"http_port":1})", port(1)},
        {"port 65535", R"({"http_port":65535})", port(65535)},
        {"port 2^63", R"({"http_port":9223372036854775808})", port(8686)},
        {"port 2^64", R"({"http_port":18446744073709551616})", port(8686)},
        {"port below -2^63", R"({"http_port":-9223372036854775809})", port(8686)},
        {"huge integer beside a long fraction",
         R"({"a":0.12345678901234567890123,"b":123456789012345678901234567890,"http_port":5,)"
         R"("s":"99999999999999999999999"})",
         [](const AppConfig& c) { EXPECT_EQ(c.http_port, 5); }},
        {"byte-order mark", "\xEF\xBB\xBF{\"http_port\":1234}", port(1234)},
        {"first of duplicate keys", R"({"http_port":1111,"http_port":2222})", port(1111)},
        {"whitespace, order, unknown and differently cased keys",
         " {\n\t\"cameras\" : [ ] , \"HTTP_PORT\" : 1, \"x\": {\"http_port\": 2},\r\n"
         " \"http_host\" : \"\" }\n",
         [](const AppConfig& c) {
             EXPECT_EQ(c.http_port, 8686);
             EXPECT_EQ(c.http_host, "");
         }},
        {"strings and wrong types",
         R"({"http_host":5,"log_level":"warn","auth":{"username":"ann","password":7}})",
         [](const AppConfig& c) {
             EXPECT_EQ(c.http_host, "127.0.0.1");
             EXPECT_EQ(c.log_level, "warn");
             EXPECT_EQ(c.username, "ann");
             EXPECT_EQ(c.password, "");
         }},
        {"auth not an object", R"({"auth":["ann","pw"]})",
         [](const AppConfig& c) { EXPECT_EQ(c.username, ""); }},
        {"root array", "[1,2]",
         [](const AppConfig& c) { EXPECT_EQ(ConfigToJson(c), kDefaultText); }},
        {"root string", R"("x")",
         [](const AppConfig& c) { EXPECT_EQ(ConfigToJson(c), kDefaultText); }},
        {"root number", "42", [](const AppConfig& c) { EXPECT_EQ(ConfigToJson(c), kDefaultText); }},
        {"cameras not an array", R"({"cameras":{"id":"a"}})",
         [](const AppConfig& c) { EXPECT_TRUE(c.cameras.empty()); }},
        {"camera element 7", R"({"cameras":[7]})",
         camera([](const CameraConfig& c) { EXPECT_TRUE(IsDefaultCamera(c)); })},
        {"every camera field",
         R"({"cameras":[{"id":"Custom Id","slot":4,"name":"N\u0000\u00e9","width":640,)"
         R"("height":480,"fps":15,"playlist":["a"],"loop":"none","audio_device":"{x}",)"
         R"("volume":0,"muted":true,"autoplay":false}]})",
         camera([](const CameraConfig& c) {
             EXPECT_EQ(c.id, "Custom Id");
             EXPECT_EQ(c.slot, 4);
             EXPECT_EQ(c.name, std::string("N\0\xC3\xA9", 4));
             EXPECT_EQ(c.width, 640u);
             EXPECT_EQ(c.height, 480u);
             EXPECT_EQ(c.fps, 15u);
             EXPECT_EQ(c.playlist, std::vector<std::string>{"a"});
             EXPECT_EQ(c.loop, LoopMode::None);
             EXPECT_EQ(c.audio_device, "{x}");
             EXPECT_EQ(c.volume, 0u);
             EXPECT_TRUE(c.muted);
             EXPECT_FALSE(c.autoplay);
         })},
        {"numbers that are no integers",
         R"({"cameras":[{"fps":30.0,"width":3e1,"height":-2,"volume":-5,"slot":1.0}]})",
         camera([](const CameraConfig& c) { EXPECT_TRUE(IsDefaultCamera(c)); })},
        {"out-of-range values keep the defaults",
         R"({"cameras":[{"volume":101,"width":0,"fps":-30,"slot":9223372036854775808}]})",
         camera([](const CameraConfig& c) { EXPECT_TRUE(IsDefaultCamera(c)); })},
        {"values left for the start-up check",
         R"({"cameras":[{"width":5000,"height":721,"fps":500,"slot":99}]})",
         camera([](const CameraConfig& c) {
             EXPECT_EQ(c.width, 5000u);
             EXPECT_EQ(c.height, 721u);
             EXPECT_EQ(c.fps, 500u);
             EXPECT_EQ(c.slot, 99);
         })},
        {"low 32 bits of large integers",
         R"({"cameras":[{"width":4294967936,"slot":4294967297,"height":-4294966656}]})",
         camera([](const CameraConfig& c) {
             EXPECT_EQ(c.width, 640u);
             EXPECT_EQ(c.slot, 1);
             EXPECT_EQ(c.height, 720u);  // negative: not taken
         })},
        {"slot -1 and -0", R"({"cameras":[{"slot":-1},{"slot":-0}]})",
         [](const AppConfig& c) {
             ASSERT_EQ(c.cameras.size(), 2u);
             EXPECT_EQ(c.cameras[0].slot, -1);
             EXPECT_EQ(c.cameras[1].slot, 0);
         }},
        {"loop texts", R"({"cameras":[{"loop":"ALL"},{"loop":"None"},{"loop":"one"},{"loop":1}]})",
         [](const AppConfig& c) {
             ASSERT_EQ(c.cameras.size(), 4u);
             EXPECT_EQ(c.cameras[0].loop, LoopMode::All);
             EXPECT_EQ(c.cameras[1].loop, LoopMode::All);
             EXPECT_EQ(c.cameras[2].loop, LoopMode::One);
             EXPECT_EQ(c.cameras[3].loop, LoopMode::All);
         }},
        {"mixed playlist", R"({"cameras":[{"playlist":["a.mp4",1,null,"b.mp4",["c"]]}]})",
         camera([](const CameraConfig& c) {
             EXPECT_EQ(c.playlist, (std::vector<std::string>{"a.mp4", "b.mp4"}));
         })},
        {"playlist not an array", R"({"cameras":[{"playlist":"a.mp4"}]})",
         camera([](const CameraConfig& c) { EXPECT_TRUE(c.playlist.empty()); })},
        {"booleans only as booleans", R"({"cameras":[{"muted":"true","autoplay":0}]})",
         camera([](const CameraConfig& c) { EXPECT_TRUE(IsDefaultCamera(c)); })},
        {"first of duplicate camera keys", R"({"cameras":[{"name":"one","name":"two"}]})",
         camera([](const CameraConfig& c) { EXPECT_EQ(c.name, "one"); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig config;
        try {
            config = ParseConfigJson(c.json);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "threw " << e.what();
            continue;
        }
        c.check(config);
    }
}

TEST(ParseConfigJson, InvalidJsonThrows) {
    const std::string cases[] = {
        "",
        " \n\t ",
        R"({"http_port":1,})",
        R"({"cameras":[1,]})",
        R"({"http_port":)",
        "{\"name\":\"\xFF\"}",
        "\xEF\xBB\xBF\xEF\xBB\xBF{}",
        R"({"http_port":01})",
        R"({"a":123456789012345678901234567890,})",  // a huge integer does not hide a syntax error
        std::string(5000, '[') + std::string(5000, ']'),
    };
    for (const auto& text : cases)
        EXPECT_EQ(ErrorOf([&] { ParseConfigJson(text); }), "config: invalid JSON")
            << text.substr(0, 40);
}

TEST(ParseLoopMode, ExactTextsOnly) {
    EXPECT_EQ(ParseLoopMode("none"), LoopMode::None);
    EXPECT_EQ(ParseLoopMode("one"), LoopMode::One);
    EXPECT_EQ(ParseLoopMode("all"), LoopMode::All);
    for (const char* text : {"", "ALL", "None", " one", "all ", "2", "al"})
        EXPECT_FALSE(ParseLoopMode(text).has_value()) << text;
}

TEST(SanitizeCameraConfig, ResetsEachOutOfRangeField) {
    struct Case {
        uint32_t width, height, fps, volume;
        uint32_t want_width, want_height, want_fps, want_volume;
        bool reset;
    };
    const Case cases[] = {
        {1281, 720, 0, 100, 1280, 720, 30, 100, true},
        {4096, 2160, 120, 100, 4096, 2160, 120, 100, false},
        {2, 2, 1, 0, 2, 2, 1, 0, false},
        {0, 4098, 121, 101, 1280, 720, 30, 100, true},
        {4294967294u, 0, 4294967295u, 4294967295u, 1280, 720, 30, 100, true},
        {640, 481, 30, 100, 640, 720, 30, 100, true},
        {640, 480, 30, 101, 640, 480, 30, 100, true},
    };
    for (const auto& c : cases) {
        CameraConfig camera;
        camera.id = "keep";
        camera.slot = 99;
        camera.width = c.width;
        camera.height = c.height;
        camera.fps = c.fps;
        camera.volume = c.volume;
        EXPECT_EQ(SanitizeCameraConfig(camera), c.reset) << c.width << "x" << c.height;
        EXPECT_EQ(camera.width, c.want_width);
        EXPECT_EQ(camera.height, c.want_height);
        EXPECT_EQ(camera.fps, c.want_fps);
        EXPECT_EQ(camera.volume, c.want_volume);
        EXPECT_EQ(camera.slot, 99);  // no other field is looked at
        EXPECT_EQ(camera.id, "keep");
    }
}

TEST(PasswordVerifier, VerifiesOnlyTheRightPassword) {
    const std::string verifier = MakePasswordVerifier("s3cret pass");
    EXPECT_EQ(verifier.rfind("pbkdf2-sha256$", 0), 0u);
    EXPECT_EQ(verifier.find("s3cret"), std::string::npos);
    EXPECT_NE(MakePasswordVerifier("s3cret pass"), verifier);  // fresh salt each time

    EXPECT_TRUE(VerifyPassword(verifier, "s3cret pass"));
    for (const char* wrong : {"", "s3cret pas", "s3cret pass ", "S3cret pass"})
        EXPECT_FALSE(VerifyPassword(verifier, wrong)) << wrong;

    std::string empty = MakePasswordVerifier("");
    EXPECT_TRUE(VerifyPassword(empty, ""));
    EXPECT_FALSE(VerifyPassword(empty, "x"));
}

TEST(PasswordVerifier, TextsNotInVerifierFormNeverVerify) {
    const std::string good = MakePasswordVerifier("pw");
    ASSERT_TRUE(VerifyPassword(good, "pw"));
    // good = prefix + iterations + "$" + 32 salt digits + "$" + 64 hash digits
    size_t d1 = good.find('$', 14), d2 = good.find('$', d1 + 1);
    ASSERT_EQ(good.size() - d2 - 1, 64u);
    auto flip = [](std::string s, size_t i) {
        s[i] = s[i] == '0' ? '1' : '0';
        return s;
    };
    std::string upper = good;
    for (char& ch : upper)
        ch = static_cast<char>(ch >= 'a' && ch <= 'f' ? ch - 32 : ch);
    const std::string cases[] = {
        "",
        "pw",
        "pbkdf2-sha256$",
        good.substr(0, good.size() - 2),                  // short hash
        good + "00",                                      // long hash
        good.substr(0, d1 + 1) + good.substr(d1 + 3),     // salt of 15 bytes
        "pbkdf2-sha256$0" + good.substr(d1),              // no iterations
        "pbkdf2-sha256$0150000" + good.substr(d1),        // leading zero
        "pbkdf2-sha256$999999999" + good.substr(d1),      // beyond the accepted count
        "pbkdf2-sha512" + good.substr(13),                // other prefix
        good.substr(0, 14) + "x" + good.substr(14),       // non-digit count
        flip(good, good.size() - 1),                      // other hash
        flip(good, d1 + 1),                               // other salt
        good.substr(0, 14) + "150001" + good.substr(d1),  // other iteration count
        good.substr(0, d2 + 1) + upper.substr(d2 + 1),    // upper-case hex
    };
    for (const auto& text : cases)
        EXPECT_FALSE(VerifyPassword(text, "pw")) << text;
}

TEST(PasswordVerifier, CryptoFailureIsNoEmptyVerifier) {
    // An empty password would switch authentication off: failing must throw instead.
    platform::InjectFault("BCryptDeriveKeyPBKDF2", 1, static_cast<uint32_t>(STATUS_NO_MEMORY));
    EXPECT_EQ(ErrorOf([] { ParseConfigJson(R"({"auth":{"username":"a","password":"clear"}})"); }),
              "config: cannot make the password verifier");
    platform::InjectFault("BCryptGenRandom", 1, static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(ErrorOf([] { MakePasswordVerifier("x"); }),
              "config: cannot make the password verifier");

    const std::string verifier = MakePasswordVerifier("x");
    platform::InjectFault("BCryptOpenAlgorithmProvider", 1,
                          static_cast<uint32_t>(STATUS_NO_MEMORY));
    EXPECT_FALSE(VerifyPassword(verifier, "x"));
    EXPECT_TRUE(VerifyPassword(verifier, "x"));
}

TEST(ConfigFile, ClearPasswordBecomesAStableVerifier) {
    test::TempDir dir;
    const fs::path path = dir / "config.json";
    test::WriteFile(path, R"({"auth":{"username":"admin","password":"hunter2"}})");

    bool loaded = false;
    AppConfig config = LoadConfig(W(path), loaded);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(config.username, "admin");
    EXPECT_EQ(config.password.rfind("pbkdf2-sha256$", 0), 0u);
    EXPECT_TRUE(VerifyPassword(config.password, "hunter2"));
    EXPECT_FALSE(VerifyPassword(config.password, "hunter3"));

    SaveConfig(W(path), config);
    EXPECT_EQ(test::ReadFile(path).find("hunter2"), std::string::npos);
    AppConfig again = LoadConfig(W(path), loaded);
    EXPECT_EQ(again.password, config.password);  // a verifier is kept as it is
    EXPECT_EQ(test::ReadFile(path), ConfigToJson(again));

    // An empty password stays empty: authentication is off.
    test::WriteFile(path, R"({"auth":{"username":"admin","password":""}})");
    EXPECT_EQ(LoadConfig(W(path), loaded).password, "");
}

TEST(ConfigFile, LoadMissingFolderAndAccessErrors) {
    test::TempDir dir;
    bool loaded = true;
    for (const fs::path& missing : {dir / "config.json", dir / "no" / "such" / "config.json"}) {
        loaded = true;
        AppConfig config = LoadConfig(W(missing), loaded);
        EXPECT_FALSE(loaded);
        EXPECT_EQ(ConfigToJson(config), kDefaultText);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing created

    fs::create_directory(dir / "folder.json");
    EXPECT_EQ(ErrorOf([&] { LoadConfig(W(dir / "folder.json"), loaded); }),
              "config: cannot open " + (dir / "folder.json").string());

    const fs::path path = dir / "config.json";
    test::WriteFile(path, "{}");
    platform::InjectFault("GetFileAttributesW", 1, ERROR_ACCESS_DENIED);
    loaded = true;
    EXPECT_EQ(ErrorOf([&] { LoadConfig(W(path), loaded); }),
              "config: cannot access " + path.string() + " (error 5)");
    EXPECT_FALSE(loaded);
    platform::InjectFault("GetFileAttributesW", 1, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ErrorOf([&] { LoadConfig(W(path), loaded); }),
              "config: cannot access " + path.string() + " (error 32)");

    platform::InjectFault("CreateFileW", 1, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ErrorOf([&] { LoadConfig(W(path), loaded); }),
              "config: cannot open " + path.string());
    platform::InjectFault("ReadFile", 1, ERROR_GEN_FAILURE);
    EXPECT_EQ(ErrorOf([&] { LoadConfig(W(path), loaded); }),
              "config: cannot open " + path.string());

    // A FIFO is no file: refused at once, also as the temporary file of a save.
    const fs::path fifo = dir / "fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ErrorOf([&] { LoadConfig(W(fifo), loaded); }),
              "config: cannot open " + fifo.string());
    ASSERT_EQ(mkfifo((path.string() + ".tmp").c_str(), 0600), 0);
    EXPECT_EQ(ErrorOf([&] { SaveConfig(W(path), AppConfig{}); }),
              "config: cannot write " + path.string() + ".tmp");
    EXPECT_EQ(test::ReadFile(path), "{}");

    test::WriteFile(path, "{\"http_port\":1,}");
    loaded = false;
    EXPECT_EQ(ErrorOf([&] { LoadConfig(W(path), loaded); }), "config: invalid JSON");
    EXPECT_TRUE(loaded);

    test::WriteFile(path, "\xEF\xBB\xBF{\"http_port\":4321}");
    EXPECT_EQ(LoadConfig(W(path), loaded).http_port, 4321);
    EXPECT_TRUE(loaded);
}

TEST(ConfigFile, SaveAndLoadRoundTrip) {
    test::TempDir dir;
    const fs::path path = dir / "config.json";
    test::WriteFile(path, "old");
    const AppConfig config = SampleConfig();
    SaveConfig(W(path), config);
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
    EXPECT_EQ(test::ReadFile(path), ConfigToJson(config));

    bool loaded = false;
    AppConfig back = LoadConfig(W(path), loaded);
    EXPECT_TRUE(loaded);
    ASSERT_EQ(back.cameras.size(), 2u);
    EXPECT_EQ(back.cameras[0].name, config.cameras[0].name);
    EXPECT_EQ(back.cameras[0].playlist, config.cameras[0].playlist);
    EXPECT_EQ(ConfigToJson(back), ConfigToJson(config));
}

TEST(ConfigFile, FailedSavesLeaveTheOldFile) {
    test::TempDir dir;
    const fs::path path = dir / "config.json";
    const fs::path temp = dir / "config.json.tmp";
    const std::string old_text = ConfigToJson(AppConfig{});
    AppConfig changed;
    changed.http_port = 1234;

    // A missing folder is not created.
    const fs::path nowhere = dir / "missing" / "config.json";
    EXPECT_EQ(ErrorOf([&] { SaveConfig(W(nowhere), changed); }),
              "config: cannot write " + nowhere.string() + ".tmp");
    EXPECT_FALSE(fs::exists(dir / "missing"));

    struct Case {
        const char* function;
        uint32_t code;
        std::string message;
        bool temp_stays;
    };
    const Case cases[] = {
        {"CreateFileW", ERROR_ACCESS_DENIED, "config: cannot write " + temp.string(), false},
        {"WriteFile", ERROR_DISK_FULL, "config: write failed", true},
        // The data is flushed to disk before the move; a failed flush replaces nothing.
        {"FlushFileBuffers", ERROR_GEN_FAILURE, "config: write failed", true},
        {"MoveFileExW", ERROR_GEN_FAILURE, "config: atomic replace failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        test::WriteFile(path, old_text);
        fs::remove(temp);
        platform::InjectFault(c.function, 1, c.code);
        EXPECT_EQ(ErrorOf([&] { SaveConfig(W(path), changed); }), c.message);
        EXPECT_EQ(test::ReadFile(path), old_text);
        EXPECT_EQ(fs::exists(temp), c.temp_stays);
        platform::ClearFaults();
    }

    // A temporary file left behind is truncated by the next save.
    test::WriteFile(temp, std::string(4096, 'x'));
    SaveConfig(W(path), changed);
    EXPECT_EQ(test::ReadFile(path), ConfigToJson(changed));
    EXPECT_FALSE(fs::exists(temp));

    // A target that cannot be replaced: the temporary file is removed.
    fs::create_directories(dir / "taken.json" / "inside");
    EXPECT_EQ(ErrorOf([&] { SaveConfig(W(dir / "taken.json"), changed); }),
              "config: atomic replace failed");
    EXPECT_FALSE(fs::exists(dir / "taken.json.tmp"));
    EXPECT_TRUE(fs::is_directory(dir / "taken.json" / "inside"));
}

TEST(ConfigFile, ReadersNeverSeeAPartialFile) {
    test::TempDir dir;
    const fs::path path = dir / "config.json";
    AppConfig small;
    AppConfig large = SampleConfig();
    large.cameras.resize(16, large.cameras[0]);
    const std::string small_text = ConfigToJson(small), large_text = ConfigToJson(large);
    SaveConfig(W(path), small);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i)
            SaveConfig(W(path), i % 2 ? small : large);
        done = true;
    });
    int reads = 0;
    while (!done || reads == 0) {
        bool loaded = false;
        std::string text;
        try {
            text = ConfigToJson(LoadConfig(W(path), loaded));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            break;
        }
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(text == small_text || text == large_text);
        ++reads;
    }
    writer.join();
}

// Another process holds the config file open, as an editor (sharing reading and writing) or a
// backup tool (sharing deletion too) does on Windows: the file cannot be replaced while it is
// open. A short hold delays the save until it ends; a hold that outlasts the retries fails it
// with the old file intact and no temporary file left.
TEST(ConfigFile, SaveWhileAnotherProcessHoldsTheFile) {
    test::TempDir dir;
    const fs::path path = dir / "config.json";
    const std::string old_text = ConfigToJson(AppConfig{});
    AppConfig changed;
    changed.http_port = 1234;
    for (DWORD share : {DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE),
                        DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)}) {
        SCOPED_TRACE(share);
        for (bool brief : {false, true}) {
            test::WriteFile(path, old_text);
            int ready[2], release[2];
            ASSERT_EQ(pipe(ready), 0);
            ASSERT_EQ(pipe(release), 0);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(release[1]);
                HANDLE file = CreateFileW(W(path).c_str(), GENERIC_READ, share, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                char c = file == INVALID_HANDLE_VALUE ? 'x' : 'r';
                if (write(ready[1], &c, 1) != 1)
                    _exit(2);
                while (read(release[0], &c, 1) > 0) {
                }
                _exit(0);  // the open goes with the process
            }
            close(ready[1]);
            close(release[0]);
            char c = 0;
            ASSERT_EQ(read(ready[0], &c, 1), 1);
            close(ready[0]);
            ASSERT_EQ(c, 'r');
            std::thread releaser;
            if (brief) {
                releaser = std::thread([&] {
                    Sleep(200);
                    close(release[1]);
                });
                EXPECT_EQ(ErrorOf([&] { SaveConfig(W(path), changed); }), "");
                EXPECT_EQ(test::ReadFile(path), ConfigToJson(changed));
                releaser.join();
            } else {
                EXPECT_EQ(ErrorOf([&] { SaveConfig(W(path), changed); }),
                          "config: atomic replace failed");
                EXPECT_EQ(test::ReadFile(path), old_text);
                close(release[1]);
            }
            EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
    }
    // Once nobody holds it, the save replaces it.
    SaveConfig(W(path), changed);
    EXPECT_EQ(test::ReadFile(path), ConfigToJson(changed));
}
