// Named mutexes and semaphores across handles and processes.
#include <gtest/gtest.h>

#include <windows.h>
#include <platform/faults.h>
#include <wil/resource.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "named_objects.h"
#include "source_registration.h"
#include "test_support.h"

using namespace cases;

// An existing name is opened for all access, which its access list must grant the token: the
// creator's descriptor, or the creator token's default list (its owner and SYSTEM).
TEST(NamedObjects, AnExistingNameOpensOnlyWithTheAccessItsListGrants) {
    const struct Case {
        const char* what;
        std::string sddl;  // "" for no descriptor
        bool creator_elevated;
        bool opener_elevated;
        DWORD expected;
    } cases[] = {
        {"default list, one token", "", true, true, ERROR_ALREADY_EXISTS},
        {"an elevated creator's default list, a standard opener", "", true, false,
         ERROR_ACCESS_DENIED},
        {"a standard creator's default list, its user elevated", "", false, true,
         ERROR_ALREADY_EXISTS},
        {"a standard creator's default list, its user", "", false, false, ERROR_ALREADY_EXISTS},
        {"Everyone full", "D:P(A;;GA;;;WD)", true, false, ERROR_ALREADY_EXISTS},
        {"Everyone reads", "D:P(A;;GR;;;WD)", true, false, ERROR_ACCESS_DENIED},
        {"Everyone reads, an administrator", "D:P(A;;GR;;;WD)", true, true, ERROR_ACCESS_DENIED},
        // An inherit-only entry is for children; a mutex or a semaphore has none.
        {"Everyone full, inherit only", "D:P(A;IO;GA;;;WD)", true, true, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        for (bool semaphore : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (semaphore ? ", semaphore" : ", mutex"));
            const wchar_t* name =
                semaphore ? L"Local\\talmox.test.sem" : L"Local\\talmox.test.mutex";
            auto create = [&](SECURITY_ATTRIBUTES* sa) {
                SetLastError(12345);
                return semaphore ? CreateSemaphoreW(sa, 1, 1, name) : CreateMutexW(sa, FALSE, name);
            };
            test::SecurityAttributes sa(c.sddl);
            HANDLE first = test::AsToken(c.creator_elevated, [&] { return create(sa.get()); });
            ASSERT_NE(first, nullptr);
            DWORD error = 0;
            HANDLE second =
                test::AsToken(c.opener_elevated, [&] { return create(nullptr); }, &error);
            EXPECT_EQ(error, c.expected);
            EXPECT_EQ(second != nullptr, c.expected == ERROR_ALREADY_EXISTS);
            if (second)
                CloseHandle(second);
            CloseHandle(first);
        }
    }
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

// (One process's handles of a name share one count: tests/cases/named_objects.cpp.)
TEST(Semaphores, OneCountAcrossHandlesAndProcesses) {
    const wchar_t* name = L"Local\\Test.Gate";
    wil::unique_handle first(CreateSemaphoreW(nullptr, 1, 1, name));
    ASSERT_TRUE(first);
    EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);  // the count is 0 now

    // A child process that inherits nothing does not keep the count alive: closing the handle
    // of the holder frees it, the child still running, and the name's next count is full.
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    std::wstring line = L"sh -c \"sleep 30\"";
    ASSERT_TRUE(CreateProcessW(L"/bin/sh", line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &info));
    wil::unique_handle child(info.hProcess), thread(info.hThread);
    first.reset();
    wil::unique_handle third(CreateSemaphoreW(nullptr, 1, 1, name));
    EXPECT_EQ(WaitForSingleObject(third.get(), 0), WAIT_OBJECT_0);
    TerminateProcess(child.get(), 1);

    EXPECT_EQ(CreateSemaphoreW(nullptr, 2, 1, name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
