// File calls as the config file and the logs rely on them, where only the stand-in can show it:
// nodes that are no files, other processes' opens, permissions; the cases of the Windows API
// alone are in tests/cases/files.cpp.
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

#include "files.h"
#include "helpers.h"
#include "test_support.h"

using namespace cases;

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
