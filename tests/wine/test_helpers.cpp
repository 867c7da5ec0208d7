// The control server's text, error, folder, id and password helpers on Wine's kernel32, shell32
// and bcrypt.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "helpers.h"
#include "password.h"
#include "wine_support.h"

namespace {

namespace fs = std::filesystem;

TEST(WineHelpers, ConversionsRoundTripAndReplaceInvalidInput) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    };
    const Case cases[] = {
        {"", L""},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"\xC3\xA9t\xC3\xA9", L"\x00E9t\x00E9"},
        {"\xF0\x9F\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
        EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
    }
    EXPECT_EQ(Utf8ToWide("a\xFF"
                         "b"),
              (std::wstring{L'a', wchar_t(0xFFFD), L'b'}));
    EXPECT_EQ(WideToUtf8(std::wstring{L'a', wchar_t(0xD800), L'b'}),
              "a\xEF\xBF\xBD"
              "b");
}

// The system's English text, as FormatMessageW gives it, without its line break.
std::string SystemText(DWORD code) {
    wchar_t text[512];
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, 512, nullptr);
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' '))
        --n;
    return WideToUtf8(std::wstring(text, n));
}

// Wine's texts differ from Windows' (and the stand-in's): "Access denied." for 5, "Call failed."
// for E_FAIL, where Windows says "Access is denied." and "Unspecified error".
TEST(WineHelpers, HResultTextsFromTheSystemMessages) {
    EXPECT_EQ(HResultToString(0x12345678), "0x12345678");
    for (uint32_t code : {0x00000005u, 0x80070005u, 0x80004005u, 0x80070002u}) {
        ASSERT_FALSE(SystemText(code).empty()) << code;
        char hex[16];
        std::snprintf(hex, sizeof(hex), "0x%08X", code);
        EXPECT_EQ(HResultToString(code), std::string(hex) + " (" + SystemText(code) + ")");
    }
}

TEST(WineHelpers, FoldersOfTheShell) {
    wchar_t local[MAX_PATH], common[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, local), S_OK);
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common), S_OK);
    const std::wstring user = UserDataDir();
    EXPECT_EQ(user, std::wstring(local) + L"\\talmox");
    EXPECT_TRUE(fs::is_directory(user));
    EXPECT_EQ(MachineDataDir(), std::wstring(common) + L"\\talmox");
    EXPECT_EQ(fs::path(ExecutableDir()), wine::ProgramDir());
}

TEST(WineHelpers, RandomIdsFromTheSystemGenerator) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = RandomHexId();
        ASSERT_EQ(id.size(), 8u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 190u);
}

// PBKDF2-HMAC-SHA256 of Wine's bcrypt against the stand-in's (OpenSSL): a verifier made on Linux
// verifies here, and one made here has the same form.
TEST(WineHelpers, PasswordVerifiersAgreeWithTheStandIn) {
    const std::wstring folder = wine::Environment(L"TALMOX_WINE_REFERENCE");
    ASSERT_FALSE(folder.empty()) << "TALMOX_WINE_REFERENCE is not set";
    const std::string linux = wine::ReadWholeFile(fs::path(folder) / L"password.txt");
    ASSERT_TRUE(IsPasswordVerifier(linux)) << linux;
    EXPECT_TRUE(VerifyPassword(linux, "wine and stand-in"));
    EXPECT_FALSE(VerifyPassword(linux, "wine and stand-in "));

    const std::string here = MakePasswordVerifier("wine and stand-in");
    EXPECT_TRUE(IsPasswordVerifier(here));
    EXPECT_EQ(here.substr(0, here.find('$', 14)), linux.substr(0, linux.find('$', 14)));
    EXPECT_TRUE(VerifyPassword(here, "wine and stand-in"));
    EXPECT_NE(here, linux);
}

}  // namespace
