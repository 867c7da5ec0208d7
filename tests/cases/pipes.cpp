// Named pipes as the slot pipes rely on them: connects, busy instances, broken pipes, access,
// overlapped transfers and their cancellation.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api_cases.h"
#include "pipes.h"

#ifndef _WIN32
#include <unistd.h>

#include "test_support.h"
#endif

using namespace cases;

TEST(Pipes, PendingConnectCompletesWhenAClientOpens) {
    HANDLE server = CreateInstance(FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    Event connected;
    OVERLAPPED ov{};
    ov.hEvent = connected.handle;
    SetEvent(connected.handle);  // the request resets it
    EXPECT_FALSE(ConnectNamedPipe(server, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(connected.Signalled());
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

    // Names are case-insensitive.
    HANDLE client = OpenClient(L"\\\\.\\PIPE\\Talmox.Test");
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(connected.Signalled(10000));
    EXPECT_TRUE(GetOverlappedResult(server, &ov, &n, FALSE));

    // Bytes both ways; a read returns what is there.
    ASSERT_TRUE(WriteFile(client, "hello", 5, &n, nullptr));
    EXPECT_EQ(n, 5u);
    char buffer[16] = {};
    Event io;
    OVERLAPPED read_ov{};
    read_ov.hEvent = io.handle;
    BOOL done = ReadFile(server, buffer, sizeof(buffer), nullptr, &read_ov);
    ASSERT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
    ASSERT_TRUE(io.Signalled(10000));
    ASSERT_TRUE(GetOverlappedResult(server, &read_ov, &n, FALSE));
    EXPECT_EQ(std::string(buffer, n), "hello");
    OVERLAPPED write_ov{};
    write_ov.hEvent = io.handle;
    done = WriteFile(server, "back", 4, nullptr, &write_ov);
    ASSERT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(server, &write_ov, &n, TRUE));
    ASSERT_TRUE(ReadFile(client, buffer, sizeof(buffer), &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "back");

    // A client that came before the connect call is connected at once.
    HANDLE second = CreateInstance();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    HANDLE client2 = OpenClient();
    ASSERT_NE(client2, INVALID_HANDLE_VALUE);
    OVERLAPPED ov2{};
    ov2.hEvent = connected.handle;
    EXPECT_FALSE(ConnectNamedPipe(second, &ov2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    for (HANDLE h : {client2, second, client, server})
        CloseHandle(h);
}

TEST(Pipes, ClientFindsNothingWhereNoInstanceServesTheName) {
    EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HANDLE server = CreateInstance();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenClient(L"\\\\.\\pipe\\talmox.other"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    CloseHandle(server);
    EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
#ifndef _WIN32
    EXPECT_FALSE(std::filesystem::exists(test::IsolationRoot() / "runtime" / "pipe-talmox.test"));
#endif
}

TEST(Pipes, PeerThatGoesBreaksThePipeWithoutASignal) {
    {
        // Server side: a pending read and later writes fail; SIGPIPE would end this test.
        Connected pipe;
        Event io;
        OVERLAPPED ov{};
        ov.hEvent = io.handle;
        char buffer[8];
        ASSERT_FALSE(ReadFile(pipe.server, buffer, sizeof(buffer), nullptr, &ov));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        CloseHandle(pipe.client);
        pipe.client = INVALID_HANDLE_VALUE;
        ASSERT_TRUE(io.Signalled(10000));
        DWORD n = 1;
        EXPECT_FALSE(GetOverlappedResult(pipe.server, &ov, &n, FALSE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
        EXPECT_EQ(n, 0u);
        // A write issued after the peer went finds the pipe closing.
        std::vector<char> data(1 << 20);
        OVERLAPPED write_ov{};
        write_ov.hEvent = io.handle;
        EXPECT_FALSE(WriteFile(pipe.server, data.data(), static_cast<DWORD>(data.size()), nullptr,
                               &write_ov));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    }
    {
        // A write in progress when the peer goes breaks with the pipe.
        Connected pipe;
        Event io;
        std::vector<char> data(16 << 20);
        OVERLAPPED ov{};
        ov.hEvent = io.handle;
        ASSERT_FALSE(
            WriteFile(pipe.server, data.data(), static_cast<DWORD>(data.size()), nullptr, &ov));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        CloseHandle(pipe.client);
        pipe.client = INVALID_HANDLE_VALUE;
        DWORD n = 0;
        EXPECT_FALSE(GetOverlappedResult(pipe.server, &ov, &n, TRUE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    }
    {
        // Client side: what the server wrote before it went is still read, then the pipe breaks.
        Connected pipe;
        DWORD n;
        Event io;
        OVERLAPPED ov{};
        ov.hEvent = io.handle;
        BOOL ok = WriteFile(pipe.server, "last", 4, nullptr, &ov);
        ASSERT_TRUE(ok || GetOverlappedResult(pipe.server, &ov, &n, TRUE));
        CloseHandle(pipe.server);
        pipe.server = INVALID_HANDLE_VALUE;
        char buffer[8];
        ASSERT_TRUE(ReadFile(pipe.client, buffer, sizeof(buffer), &n, nullptr));
        EXPECT_EQ(std::string(buffer, n), "last");
        EXPECT_FALSE(ReadFile(pipe.client, buffer, sizeof(buffer), &n, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
        EXPECT_FALSE(WriteFile(pipe.client, "x", 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    }
}

TEST(Pipes, CancelAbortsPendingRequests) {
    Connected pipe;
    Event io;
    OVERLAPPED ov{};
    ov.hEvent = io.handle;
    char buffer[8];
    ASSERT_FALSE(ReadFile(pipe.server, buffer, sizeof(buffer), nullptr, &ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(CancelIoEx(pipe.server, &ov));
    DWORD n = 1;
    EXPECT_FALSE(GetOverlappedResult(pipe.server, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_TRUE(io.Signalled());
    EXPECT_FALSE(CancelIoEx(pipe.server, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

    // The pipe still works, and a pending connect cancels the same way.
    DWORD written;
    ASSERT_TRUE(WriteFile(pipe.client, "x", 1, &written, nullptr));
    ASSERT_TRUE(ReadFile(pipe.server, buffer, 1, nullptr, &ov) ||
                GetOverlappedResult(pipe.server, &ov, &n, TRUE));
    HANDLE waiting = CreateInstance();
    ASSERT_NE(waiting, INVALID_HANDLE_VALUE);
    ASSERT_FALSE(ConnectNamedPipe(waiting, &ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(CancelIoEx(waiting, nullptr));
    EXPECT_FALSE(GetOverlappedResult(waiting, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    CloseHandle(waiting);
}

// The server's out-buffer of 4 MiB holds a whole frame, as far as the kernel grants it (a
// privileged process, or a system limit of at least that); a write beyond it waits for the peer.
TEST(Pipes, OutBufferHoldsWritesUpToItsSize) {
    Connected pipe;
    Event io;
#ifdef _WIN32
    const bool granted = true;
#else
    const bool granted =
        geteuid() == 0 || std::stoll(test::ReadFile("/proc/sys/net/core/wmem_max")) >= 4194304;
#endif
    if (granted) {
        std::vector<char> frame(1280 * 720 * 3 / 2 + 32, 'f');
        OVERLAPPED ov{};
        ov.hEvent = io.handle;
        DWORD n = 0;
        EXPECT_TRUE(
            WriteFile(pipe.server, frame.data(), static_cast<DWORD>(frame.size()), &n, &ov));
        EXPECT_EQ(n, frame.size());
        std::vector<char> received(frame.size());
        size_t got = 0;
        while (got < received.size()) {
            ASSERT_TRUE(ReadFile(pipe.client, received.data() + got,
                                 static_cast<DWORD>(received.size() - got), &n, nullptr));
            got += n;
        }
    }

    std::vector<char> data(12 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13);
    OVERLAPPED ov{};
    ov.hEvent = io.handle;
    ASSERT_FALSE(
        WriteFile(pipe.server, data.data(), static_cast<DWORD>(data.size()), nullptr, &ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(io.Signalled(200));

    std::vector<char> received(data.size());
    size_t got = 0;
    while (got < received.size()) {
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(pipe.client, received.data() + got,
                             static_cast<DWORD>(received.size() - got), &n, nullptr));
        got += n;
    }
    DWORD n = 0;
    ASSERT_TRUE(GetOverlappedResult(pipe.server, &ov, &n, TRUE));
    EXPECT_EQ(n, data.size());
    EXPECT_EQ(received, data);
}

// A client gets an instance only while one has no client; otherwise ERROR_PIPE_BUSY, and
// WaitNamedPipeW waits for a free one until its time-out (ERROR_SEM_TIMEOUT).
TEST(Pipes, ClientsTakeFreeInstancesAndWaitWhileAllAreBusy) {
    using Clock = std::chrono::steady_clock;
    HANDLE first = CreateInstance();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WaitNamedPipeW(kName, 0));
    HANDLE a = OpenClient();
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    auto start = Clock::now();
    EXPECT_FALSE(WaitNamedPipeW(kName, 500));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(480));
    EXPECT_LT(waited, std::chrono::seconds(10));
    // The default wait is the server's: 50 ms for a default time-out of 0.
    start = Clock::now();
    EXPECT_FALSE(WaitNamedPipeW(kName, NMPWAIT_USE_DEFAULT_WAIT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    // A client that closes does not free its instance (the server has not disconnected it).
    CloseHandle(a);
    EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    // An instance made during a wait ends it, and the next client gets that instance.
    HANDLE second = INVALID_HANDLE_VALUE;
    std::thread maker([&] {
        Sleep(200);
        second = CreateInstance();
    });
    start = Clock::now();
    EXPECT_TRUE(WaitNamedPipeW(kName, 20000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    maker.join();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    HANDLE b = OpenClient();
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(b, "b", 1, &n, nullptr));
    char c = 0;
    Event io;
    OVERLAPPED ov{};
    ov.hEvent = io.handle;
    ASSERT_TRUE(ReadFile(second, &c, 1, &n, &ov) || GetOverlappedResult(second, &ov, &n, TRUE));
    EXPECT_EQ(c, 'b');
    for (HANDLE h : {b, second, first})
        CloseHandle(h);

    // Without any instance the wait fails at once, whatever its time-out.
    start = Clock::now();
    EXPECT_FALSE(WaitNamedPipeW(kName, 20000));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(WaitNamedPipeW(L"not a pipe", 0));
#ifndef _WIN32
    // The error of a name that is no pipe's is undocumented (Wine: ERROR_PATH_NOT_FOUND).
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
#endif
}

TEST(Pipes, FirstInstanceClaimsTheNameInThisProcess) {
    HANDLE first = CreateInstance(FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = CreateInstance(FILE_FLAG_FIRST_PIPE_INSTANCE);
    if (OnWine() && second != INVALID_HANDLE_VALUE) {
        CloseHandle(second);
        CloseHandle(first);
        GTEST_SKIP() << "Wine lacks FILE_FLAG_FIRST_PIPE_INSTANCE: CreateNamedPipeW adds an "
                        "instance to an existing pipe (Windows: ERROR_ACCESS_DENIED)";
    }
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE more = CreateInstance();
    ASSERT_NE(more, INVALID_HANDLE_VALUE);
    CloseHandle(first);
    // The name stays while any instance is open.
    EXPECT_EQ(CreateInstance(FILE_FLAG_FIRST_PIPE_INSTANCE), INVALID_HANDLE_VALUE);
    CloseHandle(more);
    HANDLE again = CreateInstance(FILE_FLAG_FIRST_PIPE_INSTANCE);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST(Pipes, CreateRefusesModesOutsideTheDocumentedFlags) {
    const struct Case {
        const char* what;
        DWORD open_mode, pipe_mode, max_instances;
        bool wine_refuses;  // Wine takes unknown mode bits and counts outside 1 to 255
    } cases[] = {
        {"no access mode", FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, true},
        {"an unknown open-mode bit", PIPE_ACCESS_DUPLEX | 0x10, PIPE_TYPE_BYTE, 1, false},
        {"an unknown pipe-mode bit", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | 0x10, 1, false},
        {"message reads of a byte pipe", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE,
         1, true},
        {"no instances", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 0, false},
        {"more than the unlimited count", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 256, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (OnWine() && !c.wine_refuses)
            continue;
        HANDLE pipe =
            CreateNamedPipeW(kName, c.open_mode, c.pipe_mode, c.max_instances, 0, 0, 0, nullptr);
        EXPECT_EQ(pipe == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS,
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        if (pipe != INVALID_HANDLE_VALUE)
            CloseHandle(pipe);
    }
    // The documented flags are taken.
    HANDLE pipe = CreateNamedPipeW(
        kName, PIPE_ACCESS_INBOUND | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED | WRITE_DAC,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 0, 0,
        nullptr);
    EXPECT_NE(pipe, INVALID_HANDLE_VALUE);
    CloseHandle(pipe);
}

// A client that opened and closed before ConnectNamedPipe leaves the instance closing: the call
// fails with ERROR_NO_DATA, not as connected.
TEST(Pipes, ConnectAfterTheClientCameAndWentFindsNoData) {
    HANDLE server = CreateInstance();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = OpenClient();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(client, "x", 1, &n, nullptr));
    CloseHandle(client);
    Event io;
    OVERLAPPED ov{};
    ov.hEvent = io.handle;
    EXPECT_FALSE(ConnectNamedPipe(server, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    // What the client wrote is still read, then the pipe is broken.
    char c = 0;
    BOOL done = ReadFile(server, &c, 1, nullptr, &ov);
    ASSERT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(server, &ov, &n, TRUE));
    EXPECT_EQ(c, 'x');
    EXPECT_FALSE(ReadFile(server, &c, 1, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(server);
}

// A client end reads only when opened for reading and writes only when opened for writing, whatever
// the pipe's list allowed it to open; a refused transfer moves nothing.
TEST(Pipes, ClientTransfersNeedTheAccessTheClientOpenedWith) {
    const struct Case {
        DWORD access;
        bool read, write;
    } cases[] = {{GENERIC_READ | GENERIC_WRITE, true, true},
                 {GENERIC_READ, true, false},
                 {FILE_READ_DATA, true, false},
                 {GENERIC_WRITE, false, true},
                 {FILE_WRITE_DATA, false, true},
                 {FILE_READ_ATTRIBUTES, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        HANDLE server = CreateInstance();
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        PendingConnect pending(server);
        HANDLE client = CreateFileW(kName, c.access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(pending.connected.Signalled(10000));

        DWORD n = 99;
        EXPECT_EQ(WriteFile(client, "up", 2, &n, nullptr) != FALSE, c.write);
        if (!c.write) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            EXPECT_EQ(n, 0u);
        }
        OVERLAPPED server_write{};
        Event written;
        server_write.hEvent = written.handle;
        BOOL sent = WriteFile(server, "down", 4, nullptr, &server_write);
        ASSERT_TRUE(sent || GetLastError() == ERROR_IO_PENDING);
        ASSERT_TRUE(written.Signalled(10000));
        char buffer[8] = {};
        n = 99;
        EXPECT_EQ(ReadFile(client, buffer, sizeof(buffer), &n, nullptr) != FALSE, c.read);
        if (c.read) {
            EXPECT_EQ(std::string(buffer, n), "down");
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            EXPECT_EQ(n, 0u);
        }

        // What the client wrote, if anything, is all the server reads.
        CloseHandle(client);
        OVERLAPPED server_read{};
        Event read;
        server_read.hEvent = read.handle;
        char got[8] = {};
        BOOL done = ReadFile(server, got, sizeof(got), nullptr, &server_read);
        ASSERT_TRUE(done || GetLastError() == ERROR_IO_PENDING ||
                    GetLastError() == ERROR_BROKEN_PIPE);
        n = 0;
        if (done || GetLastError() == ERROR_IO_PENDING) {
            ASSERT_TRUE(read.Signalled(10000));
            GetOverlappedResult(server, &server_read, &n, FALSE);
        }
        EXPECT_EQ(std::string(got, n), c.write ? "up" : "");
        CloseHandle(server);
    }
}

// A server end transfers only in its open mode's direction: an inbound one reads what its client
// writes and writes nothing, an outbound one the other way round. (Buffers of 4 KiB: with none, a
// write waits for its reader on Windows.)
TEST(Pipes, ServerTransfersFollowTheOpenMode) {
    for (const bool inbound : {true, false}) {
        SCOPED_TRACE(inbound ? "inbound" : "outbound");
        HANDLE server = CreateNamedPipeW(
            kName, (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        PendingConnect pending(server);
        HANDLE client = CreateFileW(kName, inbound ? GENERIC_WRITE : GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(pending.connected.Signalled(10000));

        Event io;
        OVERLAPPED ov{};
        ov.hEvent = io.handle;
        char buffer[8] = {};
        DWORD n = 99;
        // The direction it may not go is refused at once.
        if (inbound)
            EXPECT_FALSE(WriteFile(server, "down", 4, &n, &ov));
        else
            EXPECT_FALSE(ReadFile(server, buffer, sizeof(buffer), &n, &ov));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(n, 0u);
        EXPECT_FALSE(io.Signalled());

        // The other one works.
        if (inbound) {
            ASSERT_TRUE(WriteFile(client, "up", 2, &n, nullptr));
            BOOL done = ReadFile(server, buffer, sizeof(buffer), nullptr, &ov);
            ASSERT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
            ASSERT_TRUE(io.Signalled(10000));
            ASSERT_TRUE(GetOverlappedResult(server, &ov, &n, FALSE));
            EXPECT_EQ(std::string(buffer, n), "up");
        } else {
            BOOL done = WriteFile(server, "down", 4, nullptr, &ov);
            ASSERT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
            ASSERT_TRUE(io.Signalled(10000));
            ASSERT_TRUE(ReadFile(client, buffer, sizeof(buffer), &n, nullptr));
            EXPECT_EQ(std::string(buffer, n), "down");
        }
        CloseHandle(client);
        CloseHandle(server);
    }
}

// A write bigger than the pipe's buffer stays pending and goes through whole and in order as the
// reader frees room, whatever sizes the reader reads in; both directions.
TEST(Pipes, WritesBiggerThanTheBufferArriveWholeAcrossItsWrapAround) {
    SmallPipe pipe;
    const std::vector<char> down = Pattern(100000, 1), up = Pattern(77777, 2);
    Event io;
    OVERLAPPED ov{};
    ov.hEvent = io.handle;
    ASSERT_NO_FATAL_FAILURE(StartWaitingWrite(pipe.server, down, ov));
    EXPECT_EQ(ReadPieces(pipe.client, down.size(), {1, 7, 4093, 4096, 4097, 13, 2048, 3000}), down);
    DWORD n = 0;
    ASSERT_TRUE(GetOverlappedResult(pipe.server, &ov, &n, TRUE));
    EXPECT_EQ(n, down.size());

    // A synchronous writer blocks until the server has read the rest.
    std::thread writer([&] {
        DWORD written = 0;
        EXPECT_TRUE(
            WriteFile(pipe.client, up.data(), static_cast<DWORD>(up.size()), &written, nullptr));
        EXPECT_EQ(written, up.size());
    });
    std::vector<char> got(up.size());
    size_t at = 0;
    for (DWORD piece = 1; at < got.size(); piece = piece * 3 % 9001 + 1) {
        OVERLAPPED read_ov{};
        read_ov.hEvent = io.handle;
        DWORD want = std::min<DWORD>(piece, static_cast<DWORD>(got.size() - at));
        if (!ReadFile(pipe.server, got.data() + at, want, nullptr, &read_ov)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        }
        ASSERT_TRUE(GetOverlappedResult(pipe.server, &read_ov, &n, TRUE));
        ASSERT_GT(n, 0u);
        at += n;
    }
    writer.join();
    EXPECT_EQ(got, up);
}

// What the writer left in the buffer (here a full one) is read after it closed; then the pipe is
// broken for the reader, at once and for a read that was already waiting.
TEST(Pipes, DataLeftInTheBufferIsReadAfterTheWriterClosed) {
    const std::vector<char> data = Pattern(4096, 3);
    {
        SmallPipe pipe;
        Event io;
        OVERLAPPED ov{};
        ov.hEvent = io.handle;
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(pipe.server, data.data(), static_cast<DWORD>(data.size()), &n, &ov));
        EXPECT_EQ(n, data.size());
        CloseHandle(pipe.server);
        pipe.server = INVALID_HANDLE_VALUE;
        EXPECT_EQ(ReadPieces(pipe.client, data.size(), {1000, 3000, 96}), data);
        char c;
        EXPECT_FALSE(ReadFile(pipe.client, &c, 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    }
    {
        SmallPipe pipe(FILE_FLAG_OVERLAPPED);
        Event io;
        OVERLAPPED ov{};
        ov.hEvent = io.handle;
        std::vector<char> got(8192);
        ASSERT_FALSE(ReadFile(pipe.client, got.data(), 8192, nullptr, &ov));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        OVERLAPPED write_ov{};
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(pipe.server, data.data(), 10, &n, &write_ov));
        ASSERT_TRUE(GetOverlappedResult(pipe.client, &ov, &n, TRUE));
        EXPECT_EQ(std::vector<char>(got.begin(), got.begin() + n),
                  std::vector<char>(data.begin(), data.begin() + 10));
        ASSERT_FALSE(ReadFile(pipe.client, got.data(), 8192, nullptr, &ov));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        CloseHandle(pipe.server);
        pipe.server = INVALID_HANDLE_VALUE;
        EXPECT_FALSE(GetOverlappedResult(pipe.client, &ov, &n, TRUE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
        EXPECT_EQ(n, 0u);
    }
}

// A write waiting for room on a full buffer: cancelled, it reports what of it the reader gets,
// and the pipe goes on with the next write after it. On the stand-in that is what went into the
// buffer; Windows documents no amount (Wine withdraws the whole write).
TEST(Pipes, CancelledWriteLeavesWhatWentInTheBuffer) {
    SmallPipe pipe;
    const std::vector<char> data = Pattern(10000, 4);
    Event io;
    OVERLAPPED ov{};
    ov.hEvent = io.handle;
    ASSERT_NO_FATAL_FAILURE(StartWaitingWrite(pipe.server, data, ov));
    EXPECT_TRUE(CancelIoEx(pipe.server, &ov));
    DWORD sent = 0;
    EXPECT_FALSE(GetOverlappedResult(pipe.server, &ov, &sent, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_LT(sent, data.size());

    OVERLAPPED next{};
    DWORD n = 0;
    const BOOL done = WriteFile(pipe.server, "tail", 4, nullptr, &next);
    ASSERT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
#ifndef _WIN32
    EXPECT_GT(sent, 0u);
    EXPECT_FALSE(done);  // behind what is left in the buffer
#endif
    std::vector<char> expected(data.begin(), data.begin() + sent);
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(ReadPieces(pipe.client, expected.size(), {5000}), expected);
    EXPECT_TRUE(GetOverlappedResult(pipe.server, &next, &n, TRUE));
    EXPECT_EQ(n, 4u);
}

// A zero-byte read queued behind another read completes empty in its turn, and the pipe goes on.
TEST(Pipes, ZeroByteReadQueuedBehindAnotherCompletesEmpty) {
    SmallPipe pipe(FILE_FLAG_OVERLAPPED);
    char a = 0, b = 0;
    Event events[3];
    OVERLAPPED ov[3] = {};
    char* buffers[3] = {&a, nullptr, &b};
    const DWORD sizes[3] = {1, 0, 1};
    for (int i = 0; i < 3; ++i) {
        ov[i].hEvent = events[i].handle;
        ASSERT_FALSE(
            ReadFile(pipe.client, buffers[i] ? buffers[i] : &a, sizes[i], nullptr, &ov[i]));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING)) << i;
    }
    OVERLAPPED write_ov{};
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(pipe.server, "ab", 2, &n, &write_ov));
    for (int i = 0; i < 3; ++i) {
        n = 99;
        EXPECT_TRUE(GetOverlappedResult(pipe.client, &ov[i], &n, TRUE))
            << i << ": " << GetLastError();
        EXPECT_EQ(n, sizes[i]) << i;
    }
    EXPECT_EQ(a, 'a');
    EXPECT_EQ(b, 'b');
}

// A request turned down by the pipe at once (not connected yet, connected already, the client
// gone) has begun all the same: its event is reset, and stays so. One done at once signals it.
TEST(Pipes, EventOfARequestTurnedDownAtOnceIsReset) {
    Event io;
    OVERLAPPED ov{};
    ov.hEvent = io.handle;
    char c = 0;
    DWORD n = 0;
    auto turned_down = [&](const char* what, DWORD error, auto request) {
        SetEvent(io.handle);
        EXPECT_FALSE(request()) << what;
        EXPECT_EQ(GetLastError(), error) << what;
        EXPECT_FALSE(io.Signalled()) << what;
    };
    auto done_at_once = [&](const char* what, auto request) {
        ResetEvent(io.handle);
        ASSERT_TRUE(request() || GetLastError() == ERROR_IO_PENDING) << what;
        EXPECT_TRUE(io.Signalled(10000)) << what;
    };
    HANDLE server = CreateInstance();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    turned_down("read before a client", ERROR_PIPE_LISTENING,
                [&] { return ReadFile(server, &c, 1, nullptr, &ov); });
    turned_down("write before a client", ERROR_PIPE_LISTENING,
                [&] { return WriteFile(server, "x", 1, nullptr, &ov); });
    HANDLE client = OpenClient();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    turned_down("connect with a client", ERROR_PIPE_CONNECTED,
                [&] { return ConnectNamedPipe(server, &ov); });
    done_at_once("write", [&] { return WriteFile(server, "x", 1, nullptr, &ov); });
    ASSERT_TRUE(ReadFile(client, &c, 1, &n, nullptr));
    ASSERT_TRUE(WriteFile(client, "y", 1, &n, nullptr));
    done_at_once("read", [&] { return ReadFile(server, &c, 1, nullptr, &ov); });
    CloseHandle(client);
    turned_down("connect after the client went", ERROR_NO_DATA,
                [&] { return ConnectNamedPipe(server, &ov); });
    turned_down("read after the client went", ERROR_BROKEN_PIPE,
                [&] { return ReadFile(server, &c, 1, nullptr, &ov); });
    turned_down("write after the client went", ERROR_NO_DATA,
                [&] { return WriteFile(server, "x", 1, nullptr, &ov); });
    CloseHandle(server);
}
