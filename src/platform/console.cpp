// Console control handlers on signals: SIGINT is Ctrl+C, SIGTERM and SIGHUP close the console.
// The first added handler installs the signal handlers; each signal then runs the handler list
// on a new thread, as Windows does, last added first, until one returns TRUE. When none does,
// the default handler ends the process, here through the signal's own default action. As on
// Windows, the process also ends as soon as a handler of the close event returns TRUE.
#include "kobject.h"

#include <platform/faults.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Never destroyed: a handler thread may still run while the process exits.
std::mutex& g_mutex = *new std::mutex;
std::vector<PHANDLER_ROUTINE>& g_handlers = *new std::vector<PHANDLER_ROUTINE>;
bool g_installed = false;
int g_signal_pipe[2] = {-1, -1};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The exit code of a process that the console's close event ended (STATUS_CONTROL_C_EXIT).
constexpr UINT kControlCExit = 0xC000013A;

void OnSignal(int signal_number) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signal_number);
    ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void RunHandlers(int signal_number) {
    DWORD event = signal_number == SIGINT ? CTRL_C_EVENT : CTRL_CLOSE_EVENT;
    std::vector<PHANDLER_ROUTINE> handlers;
    {
        std::lock_guard lock(g_mutex);
        handlers = g_handlers;
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        if ((*it)(event)) {
            if (event == CTRL_CLOSE_EVENT)
                ExitProcess(kControlCExit);
            return;
        }
    }
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    ::kill(::getpid(), signal_number);
}

void Listen() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals)
        sigaddset(&set, s);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
        unsigned char byte;
        ssize_t got = ::read(g_signal_pipe[0], &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != 1)
            return;
        std::thread(RunHandlers, static_cast<int>(byte)).detach();
    }
}

// With g_mutex held.
bool Install() {
    if (g_installed)
        return true;
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0)
        return false;
    std::thread(Listen).detach();
    struct sigaction action{};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals)
        ::sigaction(s, &action, nullptr);
    g_installed = true;
    return true;
}

}  // namespace
}  // namespace platform

using namespace platform;

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    if (auto code = CheckFault("SetConsoleCtrlHandler")) {
        SetLastError(*code);
        return FALSE;
    }
    if (!handler) {
        SetLastError(ERROR_NOT_SUPPORTED);  // ignoring Ctrl+C is not used by the system
        return FALSE;
    }
    std::lock_guard lock(g_mutex);
    if (add) {
        if (!Install()) {
            SetLastError(Win32ErrorFromErrno(errno));
            return FALSE;
        }
        g_handlers.push_back(handler);
        return TRUE;
    }
    auto it = std::find(g_handlers.rbegin(), g_handlers.rend(), handler);
    if (it == g_handlers.rend()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    g_handlers.erase(std::next(it).base());
    return TRUE;
}
