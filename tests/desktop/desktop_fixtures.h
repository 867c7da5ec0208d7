// Shared pieces of the desktop host's tests: the stand-in's user-interface records, the program's
// windows in the test process, a program folder laid out as the desktop host's install (the
// program, and talmox in pask/), and the media source registered for the user so that the control
// server's software cameras start.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <platform/debug_output.h>
#include <platform/faults.h>
#include <platform/ui_test.h>
#include <simdjson.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_main.h"
#include "helpers.h"
#include "message_pump.h"
#include "output_window.h"
#include "raw_pipe_client.h"
#include "slot_pipe_protocol.h"
#include "slot_clsids.h"
#include "source_registration.h"
#include "test_support.h"
#include "ui_state.h"
#include "virtual_camera.h"

namespace desktop_test {

namespace fs = std::filesystem;

// One record line: its top-level members, strings as their text, everything else as JSON.
using UiRecord = std::map<std::string, std::string>;

inline std::vector<UiRecord> ParseRecords(const std::vector<std::string>& lines) {
    std::vector<UiRecord> out;
    simdjson::dom::parser parser;
    for (const auto& line : lines) {
        if (line.empty())
            continue;
        simdjson::dom::object object;
        if (parser.parse(line).get(object) != simdjson::SUCCESS) {
            ADD_FAILURE() << "unreadable record " << line;
            continue;
        }
        UiRecord record;
        for (auto field : object) {
            std::string_view text;
            if (field.value.get_string().get(text) == simdjson::SUCCESS)
                record[std::string(field.key)] = std::string(text);
            else
                record[std::string(field.key)] = simdjson::minify(field.value);
        }
        out.push_back(record);
    }
    return out;
}

inline std::vector<UiRecord> ReadRecords(const fs::path& file) {
    std::vector<std::string> lines;
    std::string text = test::ReadFile(file);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return ParseRecords(lines);
}

inline std::vector<UiRecord> OfKind(const std::vector<UiRecord>& records, const std::string& kind) {
    std::vector<UiRecord> out;
    for (const auto& r : records) {
        if (r.count("kind") && r.at("kind") == kind)
            out.push_back(r);
    }
    return out;
}

// The debugger lines written while it lives.
class DebugLines {
  public:
    DebugLines() {
        platform::SetDebugOutputHook([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~DebugLines() { platform::SetDebugOutputHook({}); }
    DebugLines(const DebugLines&) = delete;
    DebugLines& operator=(const DebugLines&) = delete;
    size_t Count(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

using test::Pump;
using test::PumpUntil;

inline RECT WindowRect(HWND window) {
    RECT rc{};
    GetWindowRect(window, &rc);
    return rc;
}

inline std::wstring WindowText(HWND window) {
    wchar_t text[128] = {};
    GetWindowTextW(window, text, 128);
    return text;
}

// The Output window and its strip as a new-window request without a web view opens them, shown
// as the Output page's completed navigation shows them.
inline void OpenShownOutput() {
    OpenOutputWindow(L"https://app.example/output.html", nullptr);
    ShowWindow(Ui().outputWindow, SW_SHOW);
    ShowWindow(Ui().controlsWindow, SW_SHOW);
}

// The program's windows in the test process: its two classes with the program's window
// procedure, a fresh user-interface state, and a script that answers every box with OK.
class DesktopWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        Ui() = UiState{};
        platform::ui::SetScript("");
        platform::ui::ClearRecords();
        for (const wchar_t* name : {L"MeruvDesktopWindow", L"MeruvOutputWindow"}) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = MainWndProc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
            wc.lpszClassName = name;
            if (!RegisterClassExW(&wc)) {
                ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
            }
        }
    }

    void TearDown() override {
        if (Ui().mainWindow && IsWindow(Ui().mainWindow))
            DestroyWindow(Ui().mainWindow);
        Pump();
        platform::ClearFaults();
    }

    // The main window as the entry makes it. Without a web view (the default here) its creation
    // fails to start the environment and shows the web-view box.
    HWND CreateMain(bool web_view = false) {
        if (!web_view)
            platform::InjectFault("CreateCoreWebView2EnvironmentWithOptions", 1,
                                  static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
        HWND main = CreateWindowExW(0, L"MeruvDesktopWindow", L"Meruv Desktop - Kalmbrin",
                                    WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 1280, 820,
                                    nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        Ui().mainWindow = main;
        ShowWindow(main, SW_SHOWDEFAULT);
        return main;
    }
};

// A program run in the background, its output in files.
class Spawned {
  public:
    Spawned(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        test::SpawnEnvironment envp(env);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.get()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Spawned() {
        if (pid_ > 0 && exit_code_ == -2) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit code, or -1 when it did not end in time.
    int Wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (exit_code_ == -2) {
            int status = 0;
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return exit_code_;
    }
    void Kill() { kill(pid_, SIGKILL); }
    std::string Out() const { return test::ReadFile(dir_ / "out"); }
    std::string Err() const { return test::ReadFile(dir_ / "err"); }
    // The last complete line of standard output that begins with the word; empty when there is
    // none yet.
    std::string Line(const std::string& word) const {
        std::string out = Out(), found;
        size_t start = 0, end;
        while ((end = out.find('\n', start)) != std::string::npos) {
            std::string line = out.substr(start, end - start);
            if (line.rfind(word + " ", 0) == 0)
                found = line;
            start = end + 1;
        }
        return found;
    }

  private:
    test::TempDir dir_;
    pid_t pid_ = -1;
    int exit_code_ = -2;
};

// Connects a raw client to the slot's pipe and syncs it, again while the camera restarts (its
// registration applies the size after creating it): true once the camera announces the size.
inline bool ConnectAtSize(test::RawPipeClient& client, int slot, uint32_t width, uint32_t height,
                          std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return test::WaitUntil(
        [&] {
            client.Close();
            ConfigPayload config{};
            return client.Connect(slot, std::chrono::seconds(5)) && client.Sync(slot, &config) &&
                   config.width == width && config.height == height;
        },
        timeout);
}

// A folder holding a program (under `name`) and, unless without_backend, a copy of talmox as
// pask/talmox.exe, as the desktop host's install has it.
class ProgramFolder {
  public:
    ProgramFolder(const std::string& program, const std::string& name, bool with_backend = true) {
        fs::copy_file(test::BuiltProgram(program), dir_ / name);
        program_ = dir_ / name;
        if (with_backend) {
            fs::create_directories(dir_ / "pask");
            fs::copy_file(test::BuiltProgram("talmox"), dir_ / "pask" / "talmox.exe");
        }
    }
    const fs::path& path() const { return dir_.path(); }
    std::string program() const { return program_.string(); }
    fs::path backend() const { return dir_ / "pask" / "talmox.exe"; }

  private:
    test::TempDir dir_;
    fs::path program_;
};

// The desktop data folder under this test's local application data folder.
inline fs::path DesktopDataFolder() {
    return test::IsolationRoot() / "local" / "Meruv" / "Pask";
}

// The built media source, registered for the user under every slot's class id.
inline void RegisterMediaSource() {
    const std::wstring library = test::BuiltSourceLibrary();
    for (int slot = 0; slot < SlotCount; ++slot)
        test::RegisterInprocServer(HKEY_CURRENT_USER, GuidToString(SlotClsids[slot]), library);
}

}  // namespace desktop_test
