// Named pipe helpers of the pipe cases (tests/cases/pipes.cpp) and the stand-in's own pipe tests.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace cases {

inline const wchar_t kName[] = L"\\\\.\\pipe\\talmox.test";

inline HANDLE CreateInstance(DWORD extra_flags = 0, const wchar_t* name = kName) {
    return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | extra_flags,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, 0x400000, 0x40000, 0, nullptr);
}

inline HANDLE OpenClient(const wchar_t* name = kName, DWORD flags = 0) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

struct Event {
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Event() { CloseHandle(handle); }
    bool Signalled(DWORD ms = 0) const { return WaitForSingleObject(handle, ms) == WAIT_OBJECT_0; }
};

// A connect request pending on a server instance; its event is signalled when a client comes.
struct PendingConnect {
    Event connected;
    OVERLAPPED ov{};
    explicit PendingConnect(HANDLE server) {
        ov.hEvent = connected.handle;
        EXPECT_FALSE(ConnectNamedPipe(server, &ov));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
};

// A server instance connected to a synchronous client.
struct Connected {
    HANDLE server = CreateInstance();
    HANDLE client = INVALID_HANDLE_VALUE;
    Connected() {
        EXPECT_NE(server, INVALID_HANDLE_VALUE);
        client = OpenClient();
        EXPECT_NE(client, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    }
    ~Connected() {
        for (HANDLE h : {client, server}) {
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        }
    }
};

// A server instance with 4 KiB buffers both ways (the smallest ring), connected to a client.
struct SmallPipe {
    HANDLE server = CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    HANDLE client = INVALID_HANDLE_VALUE;
    explicit SmallPipe(DWORD client_flags = 0) {
        EXPECT_NE(server, INVALID_HANDLE_VALUE);
        client = OpenClient(kName, client_flags);
        EXPECT_NE(client, INVALID_HANDLE_VALUE);
    }
    ~SmallPipe() {
        for (HANDLE h : {client, server}) {
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        }
    }
};

inline std::vector<char> Pattern(size_t size, unsigned seed) {
    std::vector<char> data(size);
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// Reads exactly size bytes from a synchronous handle, in pieces of the given sizes in turn.
inline std::vector<char> ReadPieces(HANDLE h, size_t size, const std::vector<DWORD>& pieces) {
    std::vector<char> got(size);
    size_t at = 0;
    for (size_t i = 0; at < size; ++i) {
        DWORD want = std::min<DWORD>(pieces[i % pieces.size()], static_cast<DWORD>(size - at));
        DWORD n = 0;
        if (!ReadFile(h, got.data() + at, want, &n, nullptr) || n == 0) {
            ADD_FAILURE() << "read failed with " << GetLastError() << " at " << at;
            break;
        }
        at += n;
    }
    return got;
}

// Starts an overlapped write that the buffer cannot hold, and checks that it waits.
inline void StartWaitingWrite(HANDLE h, const std::vector<char>& data, OVERLAPPED& ov) {
    ASSERT_FALSE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), nullptr, &ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_NE(WaitForSingleObject(ov.hEvent, 100), WAIT_OBJECT_0);
}

}  // namespace cases
