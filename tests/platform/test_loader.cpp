// The stand-in's library loading as a COM host relies on it: LoadLibraryW calls the library's
// entry point with a module handle that GetModuleFileNameW resolves, counts references per file,
// and fails with Windows' codes; GetProcAddress finds only the library's own exports.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

const std::string kFixture = std::string(TALMOX_BINARY_DIR) + "/libloader_fixture.so";

std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

class Loader : public ::testing::Test {
  protected:
    test::TempDir dir;
    std::filesystem::path log = dir / "calls.log";
    test::ScopedEnv log_env{"LOADER_FIXTURE_LOG", log.string()};

    std::string Calls() {
        return std::filesystem::exists(log) ? test::ReadFile(log) : std::string();
    }
};

}  // namespace

TEST_F(Loader, TheEntryPointSeesLoadAndLastUnloadWithItsOwnFileName) {
    const std::string path = std::filesystem::canonical(kFixture).string();
    HMODULE module = LoadLibraryW(Wide(kFixture).c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(Calls(), "attach " + path + "\n");

    wchar_t name[4096];
    DWORD n = GetModuleFileNameW(module, name, 4096);
    EXPECT_EQ(std::wstring(name, n), Wide(path));

    auto answer = reinterpret_cast<int (*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "LoaderFixtureAnswer")));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);

    // The same file again, spelt differently: the same module, one more reference, no new call.
    std::string other = (std::filesystem::path(kFixture).parent_path() / "." /
                         std::filesystem::path(kFixture).filename())
                            .string();
    EXPECT_EQ(LoadLibraryW(Wide(other).c_str()), module);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(Calls(), "attach " + path + "\n");
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(Calls(), "attach " + path + "\ndetach " + path + "\n");

    SetLastError(0);
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(GetProcAddress(module, "LoaderFixtureAnswer"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(Loader, AnEntryPointThatRefusesFailsTheLoadAfterItsDetach) {
    test::ScopedEnv fail("LOADER_FIXTURE_FAIL", "1");
    const std::string path = std::filesystem::canonical(kFixture).string();
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(Wide(kFixture).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(Calls(), "attach " + path + "\ndetach " + path + "\n");
}

TEST_F(Loader, FailuresCarryWindowsCodes) {
    test::WriteFile(dir / "notes.dll", "not a library");
    std::filesystem::create_directory(dir / "folder.dll");
    struct {
        const char* what;
        std::string path;
        DWORD error;
    } rows[] = {
        {"missing file", (dir / "missing.dll").string(), ERROR_MOD_NOT_FOUND},
        {"missing bare name", "no_such_library_here.dll", ERROR_MOD_NOT_FOUND},
        {"not a library", (dir / "notes.dll").string(), ERROR_BAD_EXE_FORMAT},
        {"a folder", (dir / "folder.dll").string(), ERROR_ACCESS_DENIED},
    };
    for (const auto& row : rows) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(Wide(row.path).c_str()), nullptr) << row.what;
        EXPECT_EQ(GetLastError(), row.error) << row.what;
    }
    EXPECT_EQ(Calls(), "");
}

TEST_F(Loader, GetProcAddressFindsOnlyTheLibrarysOwnExports) {
    HMODULE module = LoadLibraryW(Wide(kFixture).c_str());
    ASSERT_NE(module, nullptr);
    // GetModuleFileNameW is exported by a library the fixture links, not by the fixture.
    for (const char* name : {"NoSuchExport", "GetModuleFileNameW"}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(module, name), nullptr) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND)) << name;
    }
    EXPECT_NE(GetProcAddress(module, "DllMain"), nullptr);
    EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(1)), nullptr);  // an ordinal
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Loader, AShortNameBufferGetsTheTruncatedNameAndInsufficientBuffer) {
    HMODULE module = LoadLibraryW(Wide(kFixture).c_str());
    ASSERT_NE(module, nullptr);
    const std::wstring path = Wide(std::filesystem::canonical(kFixture).string());
    const DWORD len = static_cast<DWORD>(path.size());
    struct {
        DWORD size;
        DWORD result;
        DWORD error;
        std::wstring text;
    } rows[] = {
        {len + 1, len, ERROR_SUCCESS, path},
        {len, len, ERROR_INSUFFICIENT_BUFFER, path.substr(0, len - 1)},
        {5, 5, ERROR_INSUFFICIENT_BUFFER, path.substr(0, 4)},
    };
    for (const auto& row : rows) {
        std::wstring buffer(row.size + 8, L'#');
        SetLastError(12345);
        EXPECT_EQ(GetModuleFileNameW(module, buffer.data(), row.size), row.result) << row.size;
        EXPECT_EQ(GetLastError(), row.error) << row.size;
        EXPECT_EQ(std::wstring(buffer.c_str()), row.text) << row.size;
    }
    EXPECT_TRUE(FreeLibrary(module));
}

TEST(LoaderProgram, TheProgramsOwnHandleNamesTheProgram) {
    wchar_t name[4096];
    DWORD n = GetModuleFileNameW(GetModuleHandleW(nullptr), name, 4096);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::wstring(name, n), Wide(std::filesystem::canonical("/proc/self/exe").string()));
    EXPECT_EQ(GetModuleFileNameW(nullptr, name, 4096), n);
}
