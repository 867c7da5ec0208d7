// Named mutexes: one object per exact name while a handle is open.
#include <gtest/gtest.h>

#include <windows.h>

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
