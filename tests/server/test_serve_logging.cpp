// The default logger: level names, console and daily-file sinks, the line format and flushing.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "logging.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Calls SetupLogging with the log folder below the test isolation root in various states, logs
// through spdlog's global functions, and checks what reaches the console and the dated file.
// Whether that folder exists when SetupLogging runs decides if a file sink is expected, so tests
// that want one create it first. Console text is read back only after the StdoutToFile scope has
// closed, because its destructor flushes the rest. StdoutToFile and MidnightSoon change
// process-wide state, descriptor 1 and TZ, and put it back when they go out of scope.
fs::path LogDir() {
    return test::IsolationRoot() / "machine" / "talmox" / "logs";
}

// The file of the current local day, as the daily sink names it.
fs::path TodaysLog() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    // tm_year counts from 1900 and tm_mon from 0: the values 124, 2 and 5 give
    // server_2024-03-05.log.
    std::snprintf(name, sizeof(name), "server_%04d-%02d-%02d.log", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday);
    return LogDir() / name;
}

// The daily file name of the local day `days` after the time `at`.
std::string DailyName(std::time_t at, int days) {
    // Steps of 86400 seconds land on the neighbouring dates only because MidnightSoon's zone has
    // no summer time; a 23 or 25 hour day could skip or repeat a name.
    std::time_t then = at + days * 86400;
    std::tm local{};
    localtime_r(&then, &local);
    char name[64];
    std::snprintf(name, sizeof(name), "server_%04d-%02d-%02d.log", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday);
    return name;
}

// For its scope the local time zone is one without summer time in which local midnight is
// `seconds` away.
class MidnightSoon {
  public:
    explicit MidnightSoon(int seconds) : now_(std::time(nullptr)) {
        if (const char* tz = std::getenv("TZ"))
            saved_ = tz;
        // With 4 seconds at 10:00:00 UTC this is 36000 - 86396 = -50396. The next line wraps it to
        // 36004, which becomes XXX+10:00:04, and local time reads 23:59:56.
        long west = static_cast<long>(now_ % 86400) - (86400 - seconds);  // local = UTC - west
        west = (west % 86400 + 86400) % 86400;
        // Keeps the offset within twelve hours either way. At 20:00:00 UTC the wrapped 72004
        // becomes -14396, written as XXX-03:59:56.
        if (west > 43200)
            west -= 86400;
        long a = west < 0 ? -west : west;
        char tz[32];
        // In a POSIX TZ string a plus sign means west of Greenwich, so the sign follows west
        // directly.
        std::snprintf(tz, sizeof(tz), "XXX%c%02ld:%02ld:%02ld", west < 0 ? '-' : '+', a / 3600,
                      a / 60 % 60, a % 60);
        setenv("TZ", tz, 1);
        // localtime_r need not reread TZ by itself, so the change is applied here.
        tzset();
    }
    ~MidnightSoon() {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // The instant the offset was computed from. Local midnight is exactly `seconds` after it,
    // however much time has passed since.
    std::time_t now() const { return now_; }

  private:
    std::time_t now_;
    // Has no value when TZ was not set, so that the destructor removes the variable instead of
    // setting it.
    std::optional<std::string> saved_;
};

// Sends standard output to a file for its scope.
class StdoutToFile {
  public:
    explicit StdoutToFile(const fs::path& path) {
        // Text buffered before the switch still belongs to the old output and must leave first.
        std::fflush(stdout);
        saved_ = dup(1);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutToFile() {
        // Must come before descriptor 1 is restored, or buffered lines would go to the real output
        // instead of the file.
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

  private:
    int saved_;
};

}  // namespace

TEST(Logging, LevelNames) {
    struct Case {
        const char* name;
        spdlog::level::level_enum level;
    };
    // Names match exactly: other case, a trailing space, an unknown word or no name at all turns
    // logging off.
    const Case cases[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},   {"warning", spdlog::level::warn},
        {"warn", spdlog::level::warn},   {"error", spdlog::level::err},
        {"err", spdlog::level::err},     {"critical", spdlog::level::critical},
        {"off", spdlog::level::off},     {"", spdlog::level::off},
        {"Debug", spdlog::level::off},   {"INFO", spdlog::level::off},
        {"verbose", spdlog::level::off}, {"debug ", spdlog::level::off},
    };
    for (const auto& c : cases) {
        SetupLogging(c.name);
        EXPECT_EQ(spdlog::default_logger()->level(), c.level) << '"' << c.name << '"';
        EXPECT_EQ(spdlog::default_logger()->name(), "talmox");
    }
}

TEST(Logging, WithoutLogsFolderOnlyTheConsoleGetsInfoAndAbove) {
    test::TempDir out;
    {
        StdoutToFile redirect(out / "stdout");
        SetupLogging("debug");
        spdlog::debug("debug line");
        spdlog::info("info line {}", 1);
        spdlog::warn("warning line");
        spdlog::default_logger()->flush();
    }
    std::string console = test::ReadFile(out / "stdout");
    // regex_match must cover the whole text, so a debug line on the console would fail it too. The
    // 23 characters of the second pattern are the length of a date and time with milliseconds.
    const std::regex line(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[info\] \[tid [ \d]{5,}\] info line 1\r\n)"
        R"(\[[-\d :.]{23}\] \[warning\] \[tid [ \d]{5,}\] warning line\r\n)");
    EXPECT_TRUE(std::regex_match(console, line)) << console;
    EXPECT_FALSE(fs::exists(LogDir()));
    // Setup must not create even the parent folder.
    EXPECT_FALSE(fs::exists(LogDir().parent_path()));
}

TEST(Logging, DailyFileGetsEveryLevelAndAppends) {
    fs::create_directories(LogDir());
    test::WriteFile(TodaysLog(), "earlier line\r\n");
    test::TempDir out;
    {
        StdoutToFile redirect(out / "stdout");
        SetupLogging("trace");
        spdlog::trace("trace line");
        spdlog::debug("debug line");
        // A warning flushes at once, with the lines before it.
        spdlog::warn("warning line");
        // Read without a flush call and while the logger is still in use, which shows that the
        // warning alone wrote out all three lines.
        std::string text = test::ReadFile(TodaysLog());
        const std::regex file(R"(earlier line\r\n)"
                              R"(\[[-\d :.]{23}\] \[trace\] \[tid [ \d]{5,}\] trace line\r\n)"
                              R"(\[[-\d :.]{23}\] \[debug\] \[tid [ \d]{5,}\] debug line\r\n)"
                              R"(\[[-\d :.]{23}\] \[warning\] \[tid [ \d]{5,}\] warning line\r\n)");
        EXPECT_TRUE(std::regex_match(text, file)) << text;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(LogDir()), fs::directory_iterator()), 1);
    std::string console = test::ReadFile(out / "stdout");
    EXPECT_EQ(console.find("debug line"), std::string::npos) << console;
    EXPECT_NE(console.find("warning line"), std::string::npos) << console;
}

TEST(Logging, InfoLinesReachTheFileWithinSeconds) {
    fs::create_directories(LogDir());
    SetupLogging("info");
    spdlog::debug("filtered line");
    spdlog::info("periodic line");
    // An info line is not flushed at once and the test never asks for it, so the loop waits for
    // the periodic flush with a generous limit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        text = test::ReadFile(TodaysLog());
        if (text.find("periodic line") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(text.find("periodic line"), std::string::npos);
    EXPECT_EQ(text.find("filtered line"), std::string::npos);
}

TEST(Logging, UnopenableLogFileLeavesTheConsole) {
    fs::create_directories(LogDir());
    // A folder where the day's file would be: the sink cannot open it.
    fs::create_directories(TodaysLog());
    test::TempDir out;
    {
        StdoutToFile redirect(out / "stdout");
        SetupLogging("debug");
        spdlog::error("still logged");
        spdlog::default_logger()->flush();
    }
    EXPECT_EQ(spdlog::default_logger()->sinks().size(), 1u);
    EXPECT_NE(test::ReadFile(out / "stdout").find("[error] [tid"), std::string::npos);
}

// At midnight the next day's file starts, and the newest 7 daily files stay, also when days
// without a file lie between them; other files in the folder are not touched.
TEST(Logging, RotationAtMidnightKeepsTheNewestSevenDailyFiles) {
    // Must precede DailyName and SetupLogging, so that file names and rotation use the same
    // shifted zone.
    MidnightSoon zone(4);
    const std::time_t now = zone.now();
    fs::create_directories(LogDir());
    for (int days : {-1, -2, -4, -5, -9, -10, -20, -40})
        test::WriteFile(LogDir() / DailyName(now, days), "old\r\n");
    // Near misses of the daily name; the dated .bak would be the oldest of all if it were counted.
    for (const char* other : {"server_notes.log", "other.log", "server_2001-01-01.log.bak"})
        test::WriteFile(LogDir() / other, "");
    SetupLogging("info");
    spdlog::warn("before midnight");
    // Midnight is at now + 4, so this wakes one second into the new day.
    std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(now + 5));
    spdlog::warn("after midnight");

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(LogDir()))
        names.insert(entry.path().filename().string());
    std::set<std::string> expected{"server_notes.log", "other.log", "server_2001-01-01.log.bak"};
    // With the new day's file there are ten daily files: the seven listed stay, and days -10, -20
    // and -40 go. Counting by age instead would also have dropped day -9.
    for (int days : {1, 0, -1, -2, -4, -5, -9})
        expected.insert(DailyName(now, days));
    EXPECT_EQ(names, expected);
    const std::string today = test::ReadFile(LogDir() / DailyName(now, 0));
    const std::string tomorrow = test::ReadFile(LogDir() / DailyName(now, 1));
    EXPECT_NE(today.find("before midnight"), std::string::npos) << today;
    EXPECT_EQ(today.find("after midnight"), std::string::npos) << today;
    EXPECT_NE(tomorrow.find("after midnight"), std::string::npos) << tomorrow;
}
