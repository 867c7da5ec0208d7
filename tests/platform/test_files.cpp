// File calls as the config file relies on them.
#include <gtest/gtest.h>

#include <windows.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
