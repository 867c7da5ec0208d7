// Access lists of files and folders: Windows' defaults of the machine and profile folders, the
// file calls of an elevated and of a standard token against them, the stand-in's icacls in the
// system folder, and the token's elevation.
#include <gtest/gtest.h>

#include <windows.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helpers.h"
#include "source_registration.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

fs::path Machine() {
    return test::IsolationRoot() / "machine";
}

std::wstring W(const fs::path& path) {
    return Utf8ToWide(path.string());
}

// The token is elevated (an administrator's) or standard for the scope.
class AsUser : public test::ScopedEnv {
  public:
    explicit AsUser(bool elevated) : ScopedEnv("PLATFORM_TOKEN_ELEVATED", elevated ? "1" : "0") {}
};

DWORD Open(const fs::path& path, DWORD access, DWORD disposition) {
    HANDLE file = CreateFileW(W(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              disposition, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    CloseHandle(file);
    return ERROR_SUCCESS;
}
DWORD MakeFile(const fs::path& path) {
    return Open(path, GENERIC_WRITE, CREATE_NEW);
}
DWORD WriteTo(const fs::path& path) {
    return Open(path, GENERIC_WRITE, OPEN_EXISTING);
}
DWORD ReadFrom(const fs::path& path) {
    return Open(path, GENERIC_READ, OPEN_EXISTING);
}
DWORD MakeFolder(const fs::path& path) {
    return CreateDirectoryW(W(path).c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
}
DWORD Remove(const fs::path& path) {
    return DeleteFileW(W(path).c_str()) ? ERROR_SUCCESS : GetLastError();
}

}  // namespace

// Below ProgramData a standard user may add files and folders (and keep what it made), but not
// change or remove what an administrator made there.
TEST(FileSecurity, ProgramDataLetsUsersAddButNotChangeWhatOthersMade) {
    const fs::path app = Machine() / "app";
    {
        AsUser admin(true);
        ASSERT_EQ(MakeFolder(app), ERROR_SUCCESS);
        ASSERT_EQ(MakeFile(app / "admin.dll"), ERROR_SUCCESS);
    }
    AsUser user(false);
    struct Case {
        const char* what;
        DWORD result;
        DWORD expected;
    };
    const Case cases[] = {
        {"read the administrator's file", ReadFrom(app / "admin.dll"), ERROR_SUCCESS},
        {"write the administrator's file", WriteTo(app / "admin.dll"), ERROR_ACCESS_DENIED},
        {"delete the administrator's file", Remove(app / "admin.dll"), ERROR_ACCESS_DENIED},
        {"add a file", MakeFile(app / "mine.dll"), ERROR_SUCCESS},
        {"write the file it added", WriteTo(app / "mine.dll"), ERROR_SUCCESS},
        {"delete the file it added", Remove(app / "mine.dll"), ERROR_SUCCESS},
        {"add a folder", MakeFolder(app / "sub"), ERROR_SUCCESS},
        {"move the administrator's file",
         MoveFileExW(W(app / "admin.dll").c_str(), W(app / "moved.dll").c_str(), 0)
             ? ERROR_SUCCESS
             : GetLastError(),
         ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;
    AsUser admin(true);
    EXPECT_EQ(WriteTo(app / "admin.dll"), ERROR_SUCCESS);
    EXPECT_EQ(Remove(app / "admin.dll"), ERROR_SUCCESS);
}

// The local application data folder is the user's, elevated or not; what an elevated process
// makes there stays the user's to change.
TEST(FileSecurity, LocalAppDataIsTheUsers) {
    const fs::path local = test::IsolationRoot() / "local";
    {
        AsUser admin(true);
        ASSERT_EQ(MakeFolder(local / "a"), ERROR_SUCCESS);
        ASSERT_EQ(MakeFile(local / "a" / "f.txt"), ERROR_SUCCESS);
    }
    AsUser user(false);
    EXPECT_EQ(WriteTo(local / "a" / "f.txt"), ERROR_SUCCESS);
    EXPECT_EQ(Remove(local / "a" / "f.txt"), ERROR_SUCCESS);
}

// icacls /inheritance:r /grant:r gives a folder a list of its own, which what it holds takes on
// at once; /grant adds to it; without options icacls shows it.
TEST(FileSecurity, IcaclsResetsAFoldersListAndItsContentFollows) {
    const fs::path app = Machine() / "app";
    {
        AsUser admin(true);
        ASSERT_EQ(MakeFolder(app), ERROR_SUCCESS);
    }
    {
        AsUser user(false);
        ASSERT_EQ(MakeFile(app / "planted.dll"), ERROR_SUCCESS);
    }
    test::ProcessResult r =
        test::Icacls({app.string(), "/inheritance:r", "/grant:r", "*S-1-5-32-544:(OI)(CI)F",
                      "*S-1-5-32-545:(OI)(CI)RX", "/Q"},
                     {{"PLATFORM_TOKEN_ELEVATED", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Successfully processed 1 files; Failed processing 0 files\n");
    {
        AsUser user(false);
        EXPECT_EQ(MakeFile(app / "another.dll"), ERROR_ACCESS_DENIED);
        EXPECT_EQ(ReadFrom(app / "planted.dll"), ERROR_SUCCESS);
        // What it planted before is no longer its to change: the folder gives creators nothing.
        EXPECT_EQ(WriteTo(app / "planted.dll"), ERROR_ACCESS_DENIED);
    }
    r = test::Icacls({app.string(), "/grant", "*S-1-5-32-545:(CI)(AD,WD)"},
                     {{"PLATFORM_TOKEN_ELEVATED", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "processed file: " + app.string() +
                         "\nSuccessfully processed 1 files; Failed processing 0 files\n");
    {
        AsUser user(false);
        EXPECT_EQ(MakeFile(app / "another.dll"), ERROR_SUCCESS);
    }
    r = test::Icacls({app.string()});
    EXPECT_EQ(r.exit_code, 0);
    const std::string indent(app.string().size(), ' ');
    EXPECT_EQ(r.out, app.string() + " S-1-5-32-544:(OI)(CI)(0x1f01ff)\n" + indent +
                         " S-1-5-32-545:(OI)(CI)(0x1200a9)\n" + indent +
                         " S-1-5-32-545:(CI)(0x6)\n" +
                         "Successfully processed 1 files; Failed processing 0 files\n");
}

TEST(FileSecurity, IcaclsExitsWithTheErrorOfItsFailure) {
    const fs::path app = Machine() / "app";
    {
        AsUser admin(true);
        ASSERT_EQ(MakeFolder(app), ERROR_SUCCESS);
    }
    const std::string path = app.string();
    struct Case {
        std::vector<std::string> args;
        bool elevated;
        int exit_code;
    };
    const Case cases[] = {
        {{path, "/grant", "*S-1-5-19:RX"}, true, 0},
        {{(app / "missing.dll").string(), "/grant", "*S-1-5-19:RX"}, true, ERROR_FILE_NOT_FOUND},
        {{(app / "no" / "missing.dll").string(), "/grant", "*S-1-5-19:RX"},
         true,
         ERROR_PATH_NOT_FOUND},
        {{path, "/grant"}, true, ERROR_INVALID_PARAMETER},
        {{path, "/grant", "*S-1-5-19:(OI)ZZ"}, true, ERROR_INVALID_PARAMETER},
        {{path, "/grant", "*S-1-5-19"}, true, ERROR_INVALID_PARAMETER},
        {{path, "/inheritance:x"}, true, ERROR_INVALID_PARAMETER},
        {{path, "/t"}, true, ERROR_INVALID_PARAMETER},
        {{"/grant", "*S-1-5-19:RX"}, true, ERROR_INVALID_PARAMETER},
        {{}, true, ERROR_INVALID_PARAMETER},
        {{path, "/grant", "Users:RX"}, true, 1332},
        // A standard user may not change the list of what an administrator made.
        {{path, "/grant", "*S-1-5-32-545:F"}, false, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        const test::ProcessResult r =
            test::Icacls(c.args, {{"PLATFORM_TOKEN_ELEVATED", c.elevated ? "1" : "0"}});
        // A Linux exit status keeps the low 8 bits of the code (1332 arrives as 52).
        EXPECT_EQ(r.exit_code, static_cast<int>(c.exit_code & 0xFF))
            << testing::PrintToString(c.args) << "\n"
            << r.err;
    }
}

// The system folder is made when first asked for, holds the stand-in's programs and belongs to
// the system; what is changed in it later stays.
TEST(FileSecurity, TheSystemFolderHoldsIcaclsAndIsMadeOnce) {
    const std::string folder = test::SystemFolder();
    EXPECT_EQ(folder.rfind(Machine().string() + "/", 0), 0u) << folder;
    EXPECT_TRUE(fs::exists(folder + "/icacls.exe"));

    wchar_t small[4] = {};
    EXPECT_EQ(GetSystemDirectoryW(small, 4), static_cast<UINT>(folder.size() + 1));
    std::vector<wchar_t> exact(folder.size() + 1);
    EXPECT_EQ(GetSystemDirectoryW(exact.data(), static_cast<UINT>(exact.size())),
              static_cast<UINT>(folder.size()));

    {
        AsUser user(false);
        EXPECT_EQ(MakeFile(fs::path(folder) / "icacls2.exe"), ERROR_ACCESS_DENIED);
    }
    fs::remove(folder + "/icacls.exe");
    EXPECT_EQ(test::SystemFolder(), folder);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/icacls.exe")));
}

TEST(FileSecurity, TheTokenIsElevatedAsRootOrAsATestSaysSo) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    for (const char* setting : {"1", "0"}) {
        test::ScopedEnv env("PLATFORM_TOKEN_ELEVATED", setting);
        ASSERT_TRUE(
            GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size));
        EXPECT_EQ(size, sizeof(elevation));
        EXPECT_EQ(elevation.TokenIsElevated, setting[0] == '1' ? 1u : 0u);
    }
    {
        test::ScopedEnv env("PLATFORM_TOKEN_ELEVATED", std::nullopt);
        ASSERT_TRUE(
            GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size));
        EXPECT_EQ(elevation.TokenIsElevated, geteuid() == 0 ? 1u : 0u);
    }
    EXPECT_FALSE(GetTokenInformation(token, TokenElevation, &elevation, 2, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    CloseHandle(token);

    // A token opened without the right to query refuses.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &token));
    EXPECT_FALSE(GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(token);
}
