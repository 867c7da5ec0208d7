// File calls as the config file and the logs rely on them: creation, share modes between opens
// in any process, deletion and moves of open files, Windows' name rules.
#include <gtest/gtest.h>

#include <windows.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <utility>

#include "helpers.h"
#include "test_support.h"

TEST(Files, CreateReportsWhetherTheFileExisted) {
    test::TempDir dir;
    std::wstring path = Utf8ToWide((dir / "f.txt").string());
    for (DWORD expected : {DWORD(ERROR_SUCCESS), DWORD(ERROR_ALREADY_EXISTS)}) {
        SetLastError(12345);
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), expected);
        CloseHandle(h);
    }
    // A folder opens only with backup semantics.
    std::wstring folder = Utf8ToWide(dir.str());
    EXPECT_EQ(CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// A FIFO, a socket or a device node is no file: the open fails at once, as on Windows for what
// it cannot open as a file, for reading and for writing (a save's temporary file), instead of
// waiting for a peer.
TEST(Files, NodesThatAreNeitherFileNorFolderFailAtOnce) {
    test::TempDir dir;
    const std::string fifo = (dir / "config.json").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string socket_path = (dir / "socket").string();
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    struct Case {
        std::string path;
        DWORD access;
        DWORD disposition;
    };
    const Case cases[] = {
        {fifo, GENERIC_READ, OPEN_EXISTING},
        {fifo, GENERIC_WRITE, CREATE_ALWAYS},
        {fifo, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS},
        {socket_path, GENERIC_READ, OPEN_EXISTING},
        {"/dev/null", GENERIC_READ, OPEN_EXISTING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto open = std::async(std::launch::async, [&] {
            HANDLE h = CreateFileW(Utf8ToWide(c.path).c_str(), c.access,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, c.disposition,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            DWORD error = GetLastError();
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
            return std::make_pair(h, error);
        });
        if (open.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "CreateFileW blocked";
            close(::open(c.path.c_str(), O_RDWR | O_NONBLOCK));  // releases the blocked open
        }
        auto [handle, error] = open.get();
        EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
    }
    close(listener);
}

namespace {

HANDLE Open(const std::wstring& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING,
            DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

// Two opens of one file: the second is refused with ERROR_SHARING_VIOLATION when it asks for
// access that the first does not share, or does not share access that the first has.
TEST(Files, ShareModesOfOpensOfOneFileMustAgree) {
    test::TempDir dir;
    test::WriteFile(dir / "f.txt", "data");
    std::wstring path = Utf8ToWide((dir / "f.txt").string());
    struct Case {
        DWORD access1, share1, access2, share2;
        bool second_opens;
    };
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
    const Case cases[] = {
        {R, 0, R, kShareAll, false},     // the first shares nothing
        {R, SR, R, SR, true},            // readers that share reading
        {R, SR, W, SR | SW, false},      // writing is not shared by the first
        {W, SR | SW, R, SR, false},      // the second does not share the first's writing
        {R, SR | SW, W, SR | SW, true},  // the config file's reader and a writer
        {FILE_APPEND_DATA, SR | SW, FILE_APPEND_DATA, SR | SW, true},  // two log writers
        {R, 0, FILE_READ_ATTRIBUTES, 0, true},  // no data access: no conflict
        {FILE_READ_ATTRIBUTES, 0, R, 0, true},
        {R, SR, DELETE, kShareAll, false},  // deletion is not shared by the first
        {R, kShareAll, DELETE, kShareAll, true},
    };
    for (const Case& c : cases) {
        HANDLE first = Open(path, c.access1, c.share1);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        SetLastError(0);
        HANDLE second = Open(path, c.access2, c.share2);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.second_opens)
            << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2;
        if (second == INVALID_HANDLE_VALUE)
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        else
            CloseHandle(second);
        CloseHandle(first);
    }
    // A refused CREATE_ALWAYS leaves the file as it was; once the first is closed it truncates.
    HANDLE holder = Open(path, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(path, GENERIC_WRITE, kShareAll, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(test::ReadFile(dir / "f.txt"), "data");
    CloseHandle(holder);
    HANDLE writer = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    CloseHandle(writer);
    EXPECT_EQ(test::ReadFile(dir / "f.txt"), "");
    // The last open leaves no lock file behind.
    EXPECT_TRUE(std::filesystem::is_empty(test::IsolationRoot() / "runtime" / "files"));
}

// Another process's open counts as this process's does, until that process ends.
TEST(Files, ShareModesHoldAcrossProcesses) {
    test::TempDir dir;
    test::WriteFile(dir / "f.txt", "data");
    std::wstring path = Utf8ToWide((dir / "f.txt").string());
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(done[1]);
        HANDLE h = Open(path, GENERIC_READ, FILE_SHARE_READ);
        char c = h == INVALID_HANDLE_VALUE ? 'x' : 'r';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        while (read(done[0], &c, 1) > 0) {
        }
        _exit(0);  // ends without closing, as a process that dies
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'r');
    HANDLE reader = Open(path, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);
    EXPECT_EQ(Open(path, GENERIC_WRITE, kShareAll), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    close(done[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    HANDLE writer = Open(path, GENERIC_WRITE, kShareAll);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE);
    CloseHandle(writer);
    close(ready[0]);
    close(ready[1]);
    close(done[0]);
}

// Deleting or moving a file needs every open of it to share deletion; a file that is replaced
// must not be open at all (ERROR_ACCESS_DENIED even when its opens share deletion).
TEST(Files, DeleteAndMoveRespectOpenHandles) {
    test::TempDir dir;
    std::wstring a = Utf8ToWide((dir / "a.txt").string());
    std::wstring b = Utf8ToWide((dir / "b.txt").string());
    test::WriteFile(dir / "a.txt", "a");
    test::WriteFile(dir / "b.txt", "b");

    HANDLE h = Open(a, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileW(a.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(h);

    for (DWORD share : {DWORD(FILE_SHARE_READ), kShareAll}) {
        h = Open(b, GENERIC_READ, share);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING)) << share;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        CloseHandle(h);
    }
    EXPECT_EQ(test::ReadFile(dir / "b.txt"), "b");
    EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    // A source open with FILE_SHARE_DELETE moves, and its handle still reads it.
    h = Open(a, GENERIC_READ, kShareAll);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
    char c = 0;
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_EQ(c, 'a');
    EXPECT_TRUE(DeleteFileW(b.c_str()));  // shared for deletion too
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesW(b.c_str()), INVALID_FILE_ATTRIBUTES);
    // Neither a deletion nor a move leaves a lock file behind.
    test::WriteFile(dir / "c.txt", "c");
    EXPECT_TRUE(MoveFileExW(Utf8ToWide((dir / "c.txt").string()).c_str(), a.c_str(), 0));
    EXPECT_TRUE(DeleteFileW(a.c_str()));
    EXPECT_TRUE(std::filesystem::is_empty(test::IsolationRoot() / "runtime" / "files"));
}

// A read-only file is never replaced by a move (ERROR_ACCESS_DENIED, root included); a move onto
// a new name still works.
TEST(Files, MoveDoesNotReplaceAReadOnlyFile) {
    test::TempDir dir;
    std::wstring a = Utf8ToWide((dir / "a.txt").string());
    std::wstring b = Utf8ToWide((dir / "b.txt").string());
    test::WriteFile(dir / "a.txt", "a");
    test::WriteFile(dir / "b.txt", "b");
    ASSERT_EQ(chmod((dir / "b.txt").c_str(), 0444), 0);
    ASSERT_NE(GetFileAttributesW(b.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(test::ReadFile(dir / "b.txt"), "b");
    EXPECT_EQ(test::ReadFile(dir / "a.txt"), "a");
    ASSERT_EQ(chmod((dir / "a.txt").c_str(), 0444), 0);
    EXPECT_TRUE(MoveFileExW(a.c_str(), Utf8ToWide((dir / "c.txt").string()).c_str(), 0));
}

// Names with characters that Windows refuses fail with ERROR_INVALID_NAME in every file call.
TEST(Files, NamesWithCharactersWindowsRefusesAreInvalid) {
    test::TempDir dir;
    std::wstring good = Utf8ToWide((dir / "good.txt").string());
    test::WriteFile(dir / "good.txt", "g");
    for (const char* name : {"a?b", "a*b", "a<b", "a>b", "a|b", "a\"b", "a:b", "tab\tname"}) {
        std::wstring path = Utf8ToWide((dir / name).string());
        SetLastError(0);
        EXPECT_EQ(Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
        EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
        EXPECT_FALSE(CreateDirectoryW(path.c_str(), nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
        EXPECT_FALSE(MoveFileExW(good.c_str(), path.c_str(), 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
        EXPECT_FALSE(DeleteFileW(path.c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
    // A drive letter's colon is no name character.
    EXPECT_EQ(GetFileAttributesW(L"C:\\no-such-folder\\f.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// Names that differ only in letter case name the same file and folder.
TEST(Files, LetterCaseOfNamesDoesNotMatter) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "Data");
    test::WriteFile(dir / "Data" / "Config.json", "old");
    std::wstring base = Utf8ToWide(dir.str());
    std::wstring other = base + L"\\DATA\\config.JSON";
    EXPECT_NE(GetFileAttributesW(other.c_str()), INVALID_FILE_ATTRIBUTES);
    HANDLE h = Open(other, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "new", 3, &n, nullptr));
    CloseHandle(h);
    EXPECT_EQ(test::ReadFile(dir / "Data" / "Config.json"), "new");
    EXPECT_FALSE(CreateDirectoryW((base + L"\\data").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    // A new file in a folder spelled otherwise lands in that folder; a move replaces the file of
    // another spelling; a delete of yet another spelling removes it.
    std::wstring temp = base + L"\\data\\config.json.tmp";
    h = Open(temp, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteFile(h, "moved", 5, &n, nullptr));
    CloseHandle(h);
    EXPECT_TRUE(std::filesystem::exists(dir / "Data" / "config.json.tmp"));
    EXPECT_TRUE(MoveFileExW(temp.c_str(), (base + L"\\Data\\CONFIG.json").c_str(),
                            MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(test::ReadFile(dir / "Data" / "Config.json"), "moved");
    EXPECT_TRUE(DeleteFileW((base + L"\\data\\config.json").c_str()));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "Data"));
}

// A file opened for overlapped I/O has no file position: a transfer without an OVERLAPPED fails.
TEST(Files, OverlappedHandleNeedsAnOverlapped) {
    test::TempDir dir;
    test::WriteFile(dir / "f.txt", "data");
    HANDLE h = Open(Utf8ToWide((dir / "f.txt").string()), GENERIC_READ | GENERIC_WRITE, 0,
                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buffer[4];
    DWORD n = 1;
    EXPECT_FALSE(ReadFile(h, buffer, sizeof(buffer), &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    OVERLAPPED ov{};
    ov.u.Offset = 2;
    EXPECT_TRUE(ReadFile(h, buffer, 2, &n, &ov));
    EXPECT_EQ(std::string(buffer, n), "ta");
    CloseHandle(h);
}

// Reads need a handle opened for reading, writes and flushes one opened for writing.
TEST(Files, TransfersNeedTheAccessTheHandleWasOpenedWith) {
    test::TempDir dir;
    test::WriteFile(dir / "f.txt", "data");
    const std::wstring path = Utf8ToWide((dir / "f.txt").string());
    struct {
        DWORD access;
        bool read, write;
    } cases[] = {{GENERIC_READ, true, false},
                 {FILE_READ_DATA, true, false},
                 {GENERIC_WRITE, false, true},
                 {GENERIC_READ | GENERIC_WRITE, true, true},
                 {0, false, false},
                 {FILE_READ_ATTRIBUTES, false, false},
                 {GENERIC_EXECUTE, false, false}};
    for (const auto& c : cases) {
        HANDLE h = Open(path, c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.access;
        char buffer[4];
        DWORD n = 7;
        EXPECT_EQ(ReadFile(h, buffer, sizeof(buffer), &n, nullptr) != FALSE, c.read) << c.access;
        if (!c.read) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            EXPECT_EQ(n, 0u);
        }
        EXPECT_EQ(WriteFile(h, "x", 1, &n, nullptr) != FALSE, c.write) << c.access;
        EXPECT_EQ(FlushFileBuffers(h) != FALSE, c.write) << c.access;
        if (!c.write)
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        CloseHandle(h);
    }
}

// Below the local application data folder new files and folders are the user's alone (on Windows
// they inherit the folder's private permissions); elsewhere the umask decides, as before.
TEST(Files, WhatIsMadeBelowLocalAppDataIsPrivate) {
    auto mode = [](const std::filesystem::path& path) {
        struct stat st{};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 0777;
    };
    auto make = [](const std::filesystem::path& folder) {
        std::wstring wide = Utf8ToWide(folder.string());
        ASSERT_TRUE(CreateDirectoryW(wide.c_str(), nullptr)) << folder;
        std::wstring file = Utf8ToWide((folder / "config.json").string());
        HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << folder;
        CloseHandle(h);
    };
    const mode_t mask = umask(022);
    const std::filesystem::path local = std::getenv("LOCALAPPDATA");
    make(local / "app");
    EXPECT_EQ(mode(local / "app"), 0700u);
    EXPECT_EQ(mode(local / "app" / "config.json"), 0600u);
    // Also through a path that names the folder another way.
    make(local / "app" / ".." / "other");
    EXPECT_EQ(mode(local / "other" / "config.json"), 0600u);

    test::TempDir elsewhere;
    make(elsewhere / "app");
    EXPECT_EQ(mode(elsewhere / "app"), 0755u);
    EXPECT_EQ(mode(elsewhere / "app" / "config.json"), 0644u);
    // A name that only begins like the folder is not below it.
    make(local.string() + "-not");
    EXPECT_EQ(mode(local.string() + "-not"), 0755u);
    umask(mask);
}
