// Processes (posix_spawn with Windows command-line splitting; a process handle waits on a pidfd),
// and the environment. No descriptor but the standard three reaches a child, whatever the parent
// holds open, as no handle is inherited on Windows unless asked for.
#include "kobject.h"

#include <platform/faults.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {
namespace {

class ProcessObject final : public KernelObject {
  public:
    ProcessObject(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~ProcessObject() override {
        std::lock_guard lock(mutex_);
        if (!reaped_) {
            // The process outlives its last handle: reap it when it ends.
            int fd = pidfd_;
            std::thread([fd] {
                siginfo_t info{};
                while (waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED) != 0 &&
                       errno == EINTR) {
                }
                ::close(fd);
            }).detach();
        } else {
            ::close(pidfd_);
        }
    }

    int WaitFd() const override { return pidfd_; }

    pid_t pid() const { return pid_; }

    // The exit code once the process has ended (reaping it), else nullopt.
    std::optional<DWORD> ExitCode() {
        std::lock_guard lock(mutex_);
        if (reaped_)
            return exit_code_;
        siginfo_t info{};
        int rc;
        do {
            rc = waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0 || info.si_pid == 0)
            return std::nullopt;
        reaped_ = true;
        if (terminated_with_) {
            exit_code_ = *terminated_with_;
        } else if (info.si_code == CLD_EXITED) {
            exit_code_ = static_cast<DWORD>(info.si_status);
        } else {
            exit_code_ = 0xC0000000u | static_cast<DWORD>(info.si_status);  // killed by a signal
        }
        return exit_code_;
    }

    bool Terminate(DWORD code) {
        std::lock_guard lock(mutex_);
        if (reaped_)
            return false;
        siginfo_t info{};
        if (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0)
            return false;  // it has ended by itself
        if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0)
            return false;
        if (!terminated_with_)
            terminated_with_ = code;
        return true;
    }

  private:
    pid_t pid_;
    int pidfd_;
    std::mutex mutex_;
    bool reaped_ = false;
    DWORD exit_code_ = 0;
    std::optional<DWORD> terminated_with_;
};

// The primary thread of a started process: only closed by the product.
class ThreadObject final : public KernelObject {};

}  // namespace

// Splits a command line as the C runtime does (CommandLineToArgvW): the program name ends at the
// closing quote or the first blank; in the arguments, 2n backslashes before a quote give n and the
// quote toggles quoting, 2n+1 give n and a literal quote, other backslashes are literal.
std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
    std::vector<std::wstring> args;
    size_t i = 0, n = line.size();
    std::wstring program;
    if (i < n && line[i] == L'"') {
        ++i;
        while (i < n && line[i] != L'"')
            program += line[i++];
        if (i < n)
            ++i;
    } else {
        while (i < n && line[i] != L' ' && line[i] != L'\t')
            program += line[i++];
    }
    args.push_back(program);
    for (;;) {
        while (i < n && (line[i] == L' ' || line[i] == L'\t'))
            ++i;
        if (i >= n)
            break;
        std::wstring arg;
        bool quoted = false;
        while (i < n) {
            wchar_t c = line[i];
            if (!quoted && (c == L' ' || c == L'\t'))
                break;
            if (c == L'\\') {
                size_t backslashes = 0;
                while (i < n && line[i] == L'\\') {
                    ++backslashes;
                    ++i;
                }
                if (i < n && line[i] == L'"') {
                    arg.append(backslashes / 2, L'\\');
                    if (backslashes % 2) {
                        arg += L'"';
                        ++i;
                    }
                } else {
                    arg.append(backslashes, L'\\');
                }
                continue;
            }
            if (c == L'"') {
                if (quoted && i + 1 < n && line[i + 1] == L'"') {
                    arg += L'"';  // "" inside quotes is a literal quote
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(arg);
    }
    return args;
}

}  // namespace platform

using namespace platform;

BOOL WINAPI CreateProcessW(LPCWSTR application_name, LPWSTR command_line, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL, DWORD creation_flags, LPVOID environment,
                           LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                           LPPROCESS_INFORMATION process_information) {
    if (auto code = CheckFault("CreateProcessW")) {
        SetLastError(*code);
        return FALSE;
    }
    if (!startup_info || !process_information || (!application_name && !command_line)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (environment || (startup_info->dwFlags & STARTF_USESTDHANDLES) ||
        (creation_flags & CREATE_SUSPENDED)) {
        SetLastError(ERROR_NOT_SUPPORTED);  // not used by the system
        return FALSE;
    }
    std::vector<std::wstring> args = SplitCommandLine(
        command_line ? std::wstring(command_line) : std::wstring(application_name));
    std::string program = NativePath(application_name ? application_name : args[0].c_str());
    if (::access(program.c_str(), F_OK) != 0) {
        SetLastError(Win32ErrorFromErrno(errno, program));
        return FALSE;
    }
    if (::access(program.c_str(), X_OK) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::vector<std::string> argv_text;
    for (const auto& a : args)
        argv_text.push_back(ToUtf8(a.c_str(), a.size()));
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (creation_flags & (CREATE_NO_WINDOW | DETACHED_PROCESS)) {
        // No console: the child's standard handles lead nowhere.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string directory;
    if (current_directory) {
        directory = NativePath(current_directory);
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short spawn_flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (creation_flags & CREATE_NEW_PROCESS_GROUP)
        spawn_flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attributes, spawn_flags);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        SetLastError(rc == ENOEXEC                       ? ERROR_BAD_EXE_FORMAT
                     : rc == ENOENT && current_directory ? ERROR_DIRECTORY
                                                         : Win32ErrorFromErrno(rc, program));
        return FALSE;
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        DWORD error = Win32ErrorFromErrno(errno);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        SetLastError(error);
        return FALSE;
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    process_information->hProcess = RegisterHandle(std::make_shared<ProcessObject>(pid, pidfd));
    process_information->hThread = RegisterHandle(std::make_shared<ThreadObject>());
    process_information->dwProcessId = static_cast<DWORD>(pid);
    process_information->dwThreadId = static_cast<DWORD>(pid);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
    auto object = LookupHandleAs<ProcessObject>(process);
    if (!object || !exit_code) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto code = object->ExitCode();
    *exit_code = code ? *code : STILL_ACTIVE;
    return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE process, UINT exit_code) {
    if (auto code = CheckFault("TerminateProcess")) {
        SetLastError(*code);
        return FALSE;
    }
    auto object = LookupHandleAs<ProcessObject>(process);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!object->Terminate(exit_code)) {
        SetLastError(ERROR_ACCESS_DENIED);  // Windows' answer for a process that has ended
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI GetProcessId(HANDLE process) {
    auto object = LookupHandleAs<ProcessObject>(process);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(object->pid());
}

// Duplicates within this process; the copy refers to the same object. Only process handles,
// whose objects have no per-handle state.
BOOL WINAPI DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process,
                            LPHANDLE target, DWORD, BOOL, DWORD options) {
    if (source_process != GetCurrentProcess() || target_process != GetCurrentProcess() || !target) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto object = LookupHandleAs<ProcessObject>(source);
    if (!object) {
        SetLastError(LookupHandle(source) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *target = RegisterHandle(object);
    if (options & DUPLICATE_CLOSE_SOURCE)
        CloseHandle(source);
    return TRUE;
}

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* value = std::getenv(ToUtf8(name).c_str());
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::wstring wide = FromUtf8(value);
    if (!buffer || size <= wide.size())
        return static_cast<DWORD>(wide.size() + 1);
    std::copy(wide.begin(), wide.end(), buffer);
    buffer[wide.size()] = 0;
    return static_cast<DWORD>(wide.size());
}
