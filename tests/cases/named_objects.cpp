// Named mutexes and semaphores: one object per exact name while a handle is open.
#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

#include "named_objects.h"

using namespace cases;

TEST(NamedMutex, ExistsWhileAHandleIsOpen) {
    auto [first, first_error] = Create(L"Local\\talmox.test.one");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first_error, static_cast<DWORD>(ERROR_SUCCESS));

    auto [second, second_error] = Create(L"Local\\talmox.test.one");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second_error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    // Names are exact: another case, another namespace prefix, other characters.
    for (const wchar_t* other :
         {L"Local\\talmox.test.ONE", L"talmox.test.one/x", L"Global\\talmox.test.one"}) {
        auto [handle, error] = Create(other);
        ASSERT_NE(handle, nullptr) << other;
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS)) << other;
        CloseHandle(handle);
    }
    // A backslash past the namespace prefix names a folder of the object namespace, which does
    // not exist.
    for (const wchar_t* pathed : {L"Local\\talmox\\test.one", L"talmox\\test.one"}) {
        auto [handle, error] = Create(pathed);
        EXPECT_EQ(handle, nullptr) << pathed;
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << pathed;
        if (handle)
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

// The handles of one name share one count: a wait takes from it, a release gives back, never
// beyond the maximum (ERROR_TOO_MANY_POSTS, the count unchanged); a waiter wakes when the count
// comes back, also from a handle that closes after its wait.
TEST(Semaphores, HandlesOfOneNameShareOneCount) {
    const wchar_t* name = L"Local\\talmox.test.gate";
    SetLastError(12345);
    HANDLE first = CreateSemaphoreW(nullptr, 1, 1, name);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE second = CreateSemaphoreW(nullptr, 1, 1, name);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    const ULONGLONG started = GetTickCount64();
    EXPECT_EQ(WaitForSingleObject(second, 150), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(GetTickCount64() - started, 140u);

    LONG previous = -1;
    ASSERT_TRUE(ReleaseSemaphore(first, 1, &previous));
    EXPECT_EQ(previous, 0);
    previous = -1;
    EXPECT_FALSE(ReleaseSemaphore(second, 1, &previous));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    EXPECT_EQ(WaitForSingleObject(second, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(first, 5000), WAIT_OBJECT_0); });
    Sleep(50);
    EXPECT_TRUE(ReleaseSemaphore(second, 1, nullptr));
    CloseHandle(second);
    waiter.join();
    CloseHandle(first);

    // The waiter left the count at 0; once every handle is closed the name is free, and a new
    // count starts.
    HANDLE again = CreateSemaphoreW(nullptr, 1, 1, name);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    CloseHandle(again);

    // An initial count beyond the maximum, or a maximum below one, is refused.
    for (auto [initial, maximum] : {std::pair<LONG, LONG>{2, 1}, {0, 0}, {-1, 1}}) {
        EXPECT_EQ(CreateSemaphoreW(nullptr, initial, maximum, name), nullptr) << initial;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << initial;
    }
}
