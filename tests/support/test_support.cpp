#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes its allocator holds for the program.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <windows.h>
#include <platform/frame_server.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "talmox-test.XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str()))
        old_ = old;
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

SpawnEnvironment::SpawnEnvironment(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos)
            all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : overrides)
        all[k] = v;
    for (const auto& [k, v] : all)
        strings_.push_back(k + "=" + v);
    for (auto& s : strings_)
        pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    SpawnEnvironment envp(env);

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.get());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }

    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    bool killed = false;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        int n = poll(fds, 2, killed ? 1000 : static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (killed)
                break;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof(buf));
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0)
            close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!killed && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

std::string BuiltProgram(const std::string& name) {
    return std::string(TALMOX_BINARY_DIR) + "/" + name;
}

std::string TestSourceLibrary() {
    return BuiltProgram("frame_test_source.dll");
}

namespace {

fs::path g_root;

// Runs before main: every test process gets its own data, machine and runtime folders.
struct Isolation {
    Isolation() {
        std::string tmpl = (fs::temp_directory_path() / "talmox-iso.XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            std::abort();
        g_root = tmpl;
        for (const char* sub : {"local", "machine", "runtime"})
            fs::create_directories(g_root / sub);
        fs::permissions(g_root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        setenv("LOCALAPPDATA", (g_root / "local").c_str(), 1);
        setenv("PROGRAMDATA", (g_root / "machine").c_str(), 1);
        setenv("PLATFORM_RUNTIME_DIR", (g_root / "runtime").c_str(), 1);
        const char* pulse = std::getenv("TALMOX_TEST_PULSE_SERVER");
        setenv("PULSE_SERVER", pulse && *pulse ? pulse : (g_root / "no-pulse").c_str(), 1);
    }
    ~Isolation() {
        // A frame server that the test or its children started ends with the test.
        if (platform::FrameServerProcess() != 0 && platform::RequestFrameServerStop()) {
            for (int i = 0; i < 1000 && platform::FrameServerProcess() != 0; ++i)
                usleep(10000);
        }
        std::error_code ec;
        fs::remove_all(g_root, ec);
    }
} g_isolation;

}  // namespace

const fs::path& IsolationRoot() {
    return g_root;
}

std::string TestPulseServer() {
    const char* pulse = std::getenv("TALMOX_TEST_PULSE_SERVER");
    return pulse ? pulse : "";
}

size_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

double TwentySleepsMs() {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        Sleep(1);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

size_t ResidentBytes(int pid) {
    std::ifstream status(pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;  // "VmRSS:   1234 kB"
    }
    return 0;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace test
