// The stand-in's library loading as a COM host relies on it: LoadLibraryW calls the library's
// entry point with a module handle that GetModuleFileNameW resolves, counts references per file,
// holds a loaded library's file as Windows holds a mapped image, and fails with Windows' codes;
// GetProcAddress finds only the library's own exports.
#include <gtest/gtest.h>

#include <windows.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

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

// While a library is loaded its file may be read and renamed but not written (32) or deleted (5),
// seen from this process and from another one; after the last FreeLibrary it is free again.
TEST_F(Loader, ALoadedLibrarysFileIsHeldAsAMappedImage) {
    const std::filesystem::path library = dir / "held.dll", moved = dir / "moved.dll";
    std::filesystem::copy_file(kFixture, library);
    test::WriteFile(dir / "other.dll", "other");
    auto open = [](const std::filesystem::path& path, DWORD access) {
        HANDLE file = CreateFileW(Wide(path.string()).c_str(), access,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return GetLastError();
        CloseHandle(file);
        return DWORD(ERROR_SUCCESS);
    };
    const struct {
        const char* what;
        DWORD (*call)(const std::filesystem::path&, decltype(open)&);
        DWORD loaded;
    } rows[] = {
        {"open for reading", [](const auto& p, auto& o) { return o(p, GENERIC_READ); },
         ERROR_SUCCESS},
        {"open for writing", [](const auto& p, auto& o) { return o(p, GENERIC_WRITE); },
         ERROR_SHARING_VIOLATION},
        {"copy over it",
         [](const auto& p, auto&) {
             return CopyFileW(Wide((p.parent_path() / "other.dll").string()).c_str(),
                              Wide(p.string()).c_str(), FALSE)
                        ? DWORD(ERROR_SUCCESS)
                        : GetLastError();
         },
         ERROR_SHARING_VIOLATION},
        {"delete",
         [](const auto& p, auto&) {
             return DeleteFileW(Wide(p.string()).c_str()) ? DWORD(ERROR_SUCCESS) : GetLastError();
         },
         ERROR_ACCESS_DENIED},
    };
    auto results = [&](const std::filesystem::path& path) {
        std::vector<DWORD> got;
        for (const auto& row : rows)
            got.push_back(row.call(path, open));
        return got;
    };
    auto results_elsewhere = [&](const std::filesystem::path& path) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<DWORD> got = results(path);
            ssize_t size = static_cast<ssize_t>(got.size() * sizeof(DWORD));
            _exit(write(out[1], got.data(), static_cast<size_t>(size)) == size ? 0 : 2);
        }
        close(out[1]);
        std::vector<DWORD> got(std::size(rows));
        EXPECT_EQ(read(out[0], got.data(), got.size() * sizeof(DWORD)),
                  static_cast<ssize_t>(got.size() * sizeof(DWORD)));
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        return got;
    };
    std::vector<DWORD> expected;
    for (const auto& row : rows)
        expected.push_back(row.loaded);

    HMODULE module = LoadLibraryW(Wide(library.string()).c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    ASSERT_EQ(LoadLibraryW(Wide(library.string()).c_str()), module);
    EXPECT_EQ(results_elsewhere(library), expected);
    EXPECT_EQ(results(library), expected);
    EXPECT_EQ(test::ReadFile(library), test::ReadFile(kFixture));

    // A rename succeeds; the library stays loaded and its new name stays held.
    EXPECT_TRUE(MoveFileExW(Wide(library.string()).c_str(), Wide(moved.string()).c_str(), 0))
        << GetLastError();
    auto answer = reinterpret_cast<int (*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "LoaderFixtureAnswer")));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(results(moved), expected);
    test::WriteFile(library, "a new file at the old name");
    EXPECT_TRUE(DeleteFileW(Wide(library.string()).c_str())) << GetLastError();

    // One FreeLibrary of two keeps the file held; the last frees it.
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(results_elsewhere(moved), expected);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(results_elsewhere(moved), std::vector<DWORD>(std::size(rows), ERROR_SUCCESS));
    EXPECT_FALSE(std::filesystem::exists(moved));
    EXPECT_TRUE(std::filesystem::is_empty(test::IsolationRoot() / "runtime" / "files"));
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
