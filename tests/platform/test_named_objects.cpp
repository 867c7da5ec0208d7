// Named mutexes across handles and processes, and console control handlers on signals.
#include <gtest/gtest.h>

#include <windows.h>
#include <platform/faults.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "test_support.h"

namespace {

// CreateMutexW's handle and last error.
std::pair<HANDLE, DWORD> Create(const wchar_t* name) {
    SetLastError(12345);
    HANDLE handle = CreateMutexW(nullptr, TRUE, name);
    return {handle, GetLastError()};
}

bool WaitUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST(NamedMutex, ExistsWhileAHandleIsOpen) {
    auto [first, first_error] = Create(L"Local\\talmox.test.one");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first_error, static_cast<DWORD>(ERROR_SUCCESS));

    auto [second, second_error] = Create(L"Local\\talmox.test.one");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second_error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    // Names are exact: another case, another namespace prefix, other characters.
    for (const wchar_t* other : {L"Local\\talmox.test.ONE", L"talmox.test.one/x",
                                 L"Local\\talmox\\test.one", L"Global\\talmox.test.one"}) {
        auto [handle, error] = Create(other);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
        CloseHandle(handle);
    }
    // A name without a prefix is in the session namespace.
    auto [plain, plain_error] = Create(L"talmox.test.one");
    EXPECT_EQ(plain_error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(plain);

    CloseHandle(first);
    auto [third, third_error] = Create(L"Local\\talmox.test.one");
    EXPECT_EQ(third_error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));  // second is still open
    CloseHandle(second);
    CloseHandle(third);

    auto [again, again_error] = Create(L"Local\\talmox.test.one");
    EXPECT_EQ(again_error, static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(again);
}

TEST(NamedMutex, GoesWithItsHolderProcess) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE handle = CreateMutexW(nullptr, TRUE, L"Local\\talmox.test.held");
        char byte = handle && GetLastError() == ERROR_SUCCESS ? '1' : '0';
        (void)!write(ready[1], &byte, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_EQ(byte, '1');

    auto [handle, error] = Create(L"Local\\talmox.test.held");
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(handle);

    // Killed without closing anything: the name is free again.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    auto [after, after_error] = Create(L"Local\\talmox.test.held");
    EXPECT_EQ(after_error, static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(after);
}

TEST(NamedMutex, InjectedFailure) {
    platform::InjectFault("CreateMutexW", 1, ERROR_ACCESS_DENIED);
    auto [handle, error] = Create(L"Local\\talmox.test.fault");
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

namespace {

std::atomic<int> g_calls_first{0}, g_calls_second{0};
std::atomic<DWORD> g_last_event{99};
std::atomic<DWORD> g_handler_thread{0};
std::atomic<bool> g_second_handles{false};

BOOL WINAPI FirstHandler(DWORD event) {
    g_last_event = event;
    g_handler_thread = GetCurrentThreadId();
    ++g_calls_first;
    return TRUE;
}

BOOL WINAPI SecondHandler(DWORD event) {
    g_last_event = event;
    ++g_calls_second;
    return g_second_handles ? TRUE : FALSE;
}

}  // namespace

TEST(ConsoleCtrlHandler, SignalsRunTheHandlersLastAddedFirst) {
    ASSERT_TRUE(SetConsoleCtrlHandler(FirstHandler, TRUE));
    ASSERT_TRUE(SetConsoleCtrlHandler(SecondHandler, TRUE));

    struct Case {
        int signal_number;
        DWORD event;
    };
    // Ctrl+C only: a close event that a handler takes ends the process (below).
    const Case cases[] = {{SIGINT, CTRL_C_EVENT}, {SIGINT, CTRL_C_EVENT}};
    int expected = 0;
    for (const auto& c : cases) {
        // The second declines, so the first runs too.
        ++expected;
        kill(getpid(), c.signal_number);
        ASSERT_TRUE(WaitUntil([&] { return g_calls_first == expected; })) << c.signal_number;
        EXPECT_EQ(g_calls_second, expected);
        EXPECT_EQ(g_last_event, c.event);
        EXPECT_NE(g_handler_thread, GetCurrentThreadId());
    }

    // A handler that returns TRUE ends the walk.
    g_second_handles = true;
    kill(getpid(), SIGINT);
    ASSERT_TRUE(WaitUntil([&] { return g_calls_second == expected + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_calls_first, expected);

    // Removed: only the first runs.
    ASSERT_TRUE(SetConsoleCtrlHandler(SecondHandler, FALSE));
    EXPECT_FALSE(SetConsoleCtrlHandler(SecondHandler, FALSE));
    kill(getpid(), SIGINT);
    ASSERT_TRUE(WaitUntil([&] { return g_calls_first == expected + 1; }));
    EXPECT_EQ(g_calls_second, expected + 1);
}

TEST(ConsoleCtrlHandler, UnhandledSignalEndsTheProcess) {
    int called[2];
    ASSERT_EQ(pipe(called), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static int fd = called[1];
        SetConsoleCtrlHandler(
            [](DWORD) -> BOOL {
                (void)!write(fd, "h", 1);
                return FALSE;
            },
            TRUE);
        kill(getpid(), SIGTERM);
        for (;;)
            pause();
    }
    close(called[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    char byte = 0;
    EXPECT_EQ(read(called[0], &byte, 1), 1);
    close(called[0]);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// SIGTERM and SIGHUP close the console: as on Windows, the process ends as soon as a handler of
// the close event returns TRUE, with STATUS_CONTROL_C_EXIT (of which the exit status keeps the low
// byte). A handled Ctrl+C lets it go on.
TEST(ConsoleCtrlHandler, CloseEndsTheProcessWhenItsHandlerReturns) {
    struct Case {
        int signal_number;
        DWORD event;
        int exit_status;  // 7: the process went on
    };
    const Case cases[] = {{SIGTERM, CTRL_CLOSE_EVENT, 0xC000013A & 0xFF},
                          {SIGHUP, CTRL_CLOSE_EVENT, 0xC000013A & 0xFF},
                          {SIGINT, CTRL_C_EVENT, 7}};
    for (const auto& c : cases) {
        int seen[2];
        ASSERT_EQ(pipe(seen), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static int fd = seen[1];
            SetConsoleCtrlHandler(
                [](DWORD event) -> BOOL {
                    unsigned char byte = static_cast<unsigned char>(event);
                    (void)!write(fd, &byte, 1);
                    return TRUE;
                },
                TRUE);
            kill(getpid(), c.signal_number);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            _exit(7);
        }
        close(seen[1]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        unsigned char event = 99;
        EXPECT_EQ(read(seen[0], &event, 1), 1) << c.signal_number;
        close(seen[0]);
        EXPECT_EQ(event, c.event) << c.signal_number;
        ASSERT_TRUE(WIFEXITED(status)) << c.signal_number;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << c.signal_number;
    }
}
