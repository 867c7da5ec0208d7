// Library loading as pull-dll, COM and the frame server meet it: the errors of a file that is no
// library, missing exports, and the module's file name in a buffer too small for it.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "api_cases.h"

using namespace cases;

TEST(Libraries, LoadLibraryTellsWhyAFileIsNoLibrary) {
    Folder folder;
    WriteText(folder.Entry(L"text.dll"), "not a library\n");
    WriteText(folder.Entry(L"empty.dll"), "");
    ASSERT_TRUE(CreateDirectoryW((folder / L"folder.dll").c_str(), nullptr));
    struct Case {
        std::wstring path;
        DWORD error;
    } cases[] = {
        {folder / L"missing.dll", ERROR_MOD_NOT_FOUND},
        {Wide(folder.Entry(L"missing") / "x.dll"), ERROR_MOD_NOT_FOUND},
        {folder / L"text.dll", ERROR_BAD_EXE_FORMAT},
        {folder / L"folder.dll", ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.path.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW((folder / L"empty.dll").c_str()), nullptr);
    EXPECT_NE(GetLastError(), 0u);
}

TEST(Libraries, MissingExportsAndShortNameBuffers) {
    HMODULE self = GetModuleHandleW(nullptr);
    ASSERT_NE(self, nullptr);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    EXPECT_NE(GetProcAddress(ntdll, "RtlGetVersion"), nullptr);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(ntdll, "NoSuchFunctionAnywhere"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

    wchar_t full[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(self, full, MAX_PATH);
    ASSERT_GT(length, 4u);
    ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
    EXPECT_EQ(full[length], L'\0');
    // Too small: the name is cut and ends in a zero (since Windows Vista), the result is the
    // buffer's size.
    wchar_t cut[5] = {L'x', L'x', L'x', L'x', L'x'};
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(self, cut, 5), 5u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::wstring(cut, 4), std::wstring(full, 4));
    if (!OnWine())  // Wine cuts as Windows XP did, without the zero
        EXPECT_EQ(cut[4], L'\0');
    // Exactly the name without room for its zero is too small as well.
    std::wstring exact(length, L'x');
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(self, exact.data(), length), length);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}
