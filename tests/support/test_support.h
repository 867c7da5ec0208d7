// Shared test helpers: temporary folders, environment overrides and running built programs.
//
// Every test process starts isolated: LOCALAPPDATA, PROGRAMDATA and PLATFORM_RUNTIME_DIR point
// into a fresh temporary folder, and PULSE_SERVER at the suite's PulseAudio server (or at nothing).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test {

// A fresh folder, removed with everything in it at the end of its scope.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Sets (or with nullopt, unsets) an environment variable for its scope.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// This process's environment with overrides, as the envp of posix_spawn.
class SpawnEnvironment {
  public:
    explicit SpawnEnvironment(const std::map<std::string, std::string>& overrides);
    SpawnEnvironment(const SpawnEnvironment&) = delete;
    SpawnEnvironment& operator=(const SpawnEnvironment&) = delete;
    char** get() { return pointers_.data(); }

  private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

struct ProcessResult {
    int exit_code = -1;  // -1 when it did not exit by itself within the time-out
    std::string out;
    std::string err;
};

// Runs a program with arguments (argv[0] excluded) and extra environment, standard input closed.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The path of a program built in this build tree (talmox, meruv_desktop, ...).
std::string BuiltProgram(const std::string& name);

// A media source library that the frame server loads for any class id (frame_test_source.dll,
// tests/platform): what tests register when their software cameras need a loadable source.
std::string TestSourceLibrary();

// The per-process isolation root (holds local, machine and runtime folders).
const std::filesystem::path& IsolationRoot();

// The suite's PulseAudio server ("" when the suite runs without one).
std::string TestPulseServer();

// The resident memory of a process (0: this one) in bytes, from /proc; 0 when it is gone.
size_t ResidentBytes(int pid = 0);
// Bytes of the process's heap in use (freed blocks that the sanitizer holds back excluded).
size_t HeapBytesInUse();

// Milliseconds that 20 calls of Sleep(1) take: at least 19 ticks of the system timer (15.6 ms by
// default, 1 ms while the process has asked for that).
double TwentySleepsMs();
// What TwentySleepsMs stays at or above at the default tick, and below when 1 ms ticks are asked.
constexpr double kTwentySleepsAtDefaultTickMs = 19 * 15.6;
constexpr double kTwentySleepsAtFineTicksMs = 250.0;

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

}  // namespace test
