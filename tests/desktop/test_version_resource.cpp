// The program's one version resource, as the Linux build embeds it and the stand-in's
// version-information calls read it back; and the product's formatting rules.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "helpers.h"
#include "test_support.h"
#include "update_check.h"

namespace {

TEST(VersionResource, OfTheBuiltProgram) {
    std::wstring program = Utf8ToWide(test::BuiltProgram("meruv_desktop"));
    DWORD handle = 7;
    DWORD size = GetFileVersionInfoSizeW(program.c_str(), &handle);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(handle, 0u);
    std::vector<BYTE> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, data.data()));
    void* block = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", &block, &length));
    AppVersion version;
    ASSERT_TRUE(VersionFromFixedFileInfo(block, length, &version));
    EXPECT_EQ(FormatVersion(version), L"0.1.0 build 1");
    ASSERT_TRUE(
        VerQueryValueW(data.data(), L"\\StringFileInfo\\040904b0\\ProductName", &block, &length));
    EXPECT_EQ(std::wstring(static_cast<wchar_t*>(block)), L"Meruv Desktop");
    EXPECT_EQ(length, 14u);
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &block, &length));
    EXPECT_EQ(length, 4u);
    EXPECT_FALSE(
        VerQueryValueW(data.data(), L"\\StringFileInfo\\040904b0\\Nothing", &block, &length));
}

TEST(VersionResource, FilesWithout) {
    struct Case {
        std::string path;
        DWORD error;
    } cases[] = {
        {test::BuiltProgram("talmox"), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {test::BuiltProgram("nothing-here"), ERROR_FILE_NOT_FOUND},
        {std::string(TALMOX_SOURCE_DIR) + "/CMakeLists.txt", ERROR_BAD_EXE_FORMAT},
    };
    for (const auto& c : cases) {
        DWORD handle = 0;
        EXPECT_EQ(GetFileVersionInfoSizeW(Utf8ToWide(c.path).c_str(), &handle), 0u) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
}

TEST(ProductText, NoMsvcOnlyFormats) {
    // The desktop host formats text in UTF-8 with standard conversions: no %Id or %ls, and no
    // wide printf, whose %s means wide text only in Microsoft's C library.
    const std::regex wrong(
        R"(%I[du]|%l?ls|StringCch[A-Za-z]*PrintfW|swprintf|wsprintfW|_snwprintf)");
    int files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(TALMOX_SOURCE_DIR) + "/src/desktop")) {
        std::string name = entry.path().filename().string();
        if (!name.ends_with(".cpp") && !name.ends_with(".h"))
            continue;
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        for (int n = 1; std::getline(in, line); ++n)
            EXPECT_FALSE(std::regex_search(line, wrong)) << name << ":" << n << ": " << line;
    }
    EXPECT_GT(files, 10);
}

}  // namespace
