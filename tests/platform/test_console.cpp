// Console control handlers on signals: the order of handlers, unhandled signals, and the end
// of the process at a close event.
#include <gtest/gtest.h>

#include <windows.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "test_support.h"

namespace {

bool WaitUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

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
