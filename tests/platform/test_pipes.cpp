// Named pipes of the stand-in, as the slot pipes rely on them: what only the stand-in can show
// (processes, access lists and users, the shared ring); the cases of the Windows API alone are
// in tests/cases/pipes.cpp.
#include <gtest/gtest.h>

#include <windows.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pipes.h"
#include "source_registration.h"
#include "test_support.h"

using namespace cases;

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string SocketFile() {
    return test::IsolationRoot() / "runtime" / "pipe-talmox.test";
}

}  // namespace

// A handle opened for overlapped I/O is read and written only with an OVERLAPPED. Windows leaves
// a transfer without one undefined ("can incorrectly report that the read operation is
// complete"; Wine waits for it); the stand-in refuses it.
TEST(Pipes, OverlappedHandleNeedsAnOverlappedForEveryTransfer) {
    Connected pipe;
    char c = 'x';
    DWORD n = 1;
    EXPECT_FALSE(ReadFile(pipe.server, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(WriteFile(pipe.server, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// A further instance of a name has the first one's access mode, and the name's access list must
// grant its creator FILE_CREATE_PIPE_INSTANCE with the rights of the instance's handle.
TEST(Pipes, FurtherInstancesNeedTheirRightsInTheNamesAccessList) {
    const std::string user = "S-1-22-1-" + std::to_string(geteuid());
    const struct Case {
        const char* what;
        std::string sddl;  // "" for no descriptor
        DWORD further_mode;
        DWORD expected;
    } cases[] = {
        {"default list: the creator has full control", "", PIPE_ACCESS_DUPLEX, ERROR_SUCCESS},
        {"the user has all", "D:P(A;;GA;;;" + user + ")", PIPE_ACCESS_DUPLEX, ERROR_SUCCESS},
        {"reads and writes, but no new instance", "D:P(A;;0x12019b;;;" + user + ")",
         PIPE_ACCESS_DUPLEX, ERROR_ACCESS_DENIED},
        {"new instances and reads, but a duplex one writes", "D:P(A;;0x12008d;;;" + user + ")",
         PIPE_ACCESS_DUPLEX, ERROR_ACCESS_DENIED},
        {"another access mode", "", PIPE_ACCESS_INBOUND, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::SecurityAttributes sa(c.sddl);
        HANDLE first = CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                        PIPE_UNLIMITED_INSTANCES, 0, 0, 0, sa.get());
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        HANDLE further = CreateNamedPipeW(kName, c.further_mode, PIPE_TYPE_BYTE,
                                          PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
        EXPECT_EQ(further == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS, c.expected);
        if (further != INVALID_HANDLE_VALUE)
            CloseHandle(further);
        CloseHandle(first);
    }
}

// A pipe exists while a server or a client has a handle to it: an instance closed by its server
// stays, closing, while its client holds its end. The name is no first instance's then, a new
// client finds every instance busy, and a one-instance pipe has no room for another.
TEST(Pipes, ClosedInstanceStaysWhileItsClientHoldsItsEnd) {
    for (DWORD max_instances : {DWORD{PIPE_UNLIMITED_INSTANCES}, DWORD{1}}) {
        SCOPED_TRACE(max_instances);
        HANDLE server = CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         PIPE_TYPE_BYTE, max_instances, 0, 0, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        HANDLE client = OpenClient();
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        CloseHandle(server);

        EXPECT_EQ(CreateInstance(FILE_FLAG_FIRST_PIPE_INSTANCE), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
        EXPECT_FALSE(WaitNamedPipeW(kName, 100));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
        HANDLE further = CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, max_instances,
                                          0, 0, 0, nullptr);
        if (max_instances == 1) {
            EXPECT_EQ(further, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
        } else {
            EXPECT_NE(further, INVALID_HANDLE_VALUE);  // an instance of the existing pipe
            CloseHandle(further);
        }
        char c;
        DWORD n = 0;
        EXPECT_FALSE(ReadFile(client, &c, 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));

        // The client's close ends the pipe: the name is free at once.
        CloseHandle(client);
        HANDLE again = CreateInstance(FILE_FLAG_FIRST_PIPE_INSTANCE);
        EXPECT_NE(again, INVALID_HANDLE_VALUE);
        CloseHandle(again);
    }
}

namespace {

// In a child process of a test: takes the parent's runtime folder; false when run on its own.
bool TakeParentsRuntime() {
    const char* runtime = std::getenv("PIPES_CHILD_RUNTIME");
    if (!runtime)
        return false;
    setenv("PLATFORM_RUNTIME_DIR", runtime, 1);
    return true;
}

// One synchronous instance of the name with 4 KiB buffers (the smallest).
HANDLE SmallSynchronousInstance() {
    return CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
}

}  // namespace

// Run by the test below as a second process: serves the name until its standard input closes,
// then ends without closing anything, as a process that dies does.
TEST(PipesChild, DISABLED_ServeName) {
    if (!TakeParentsRuntime())
        GTEST_SKIP();
    HANDLE server =
        CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_BYTE,
                         PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
        std::printf("failed %u\n", GetLastError());
        std::fflush(stdout);
        _exit(1);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    DWORD n;
    if (ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED)
        WriteFile(server, "child", 5, &n, nullptr);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    std::error_code ec;
    fs::remove_all(test::IsolationRoot(), ec);
    _exit(0);
}

namespace {

// This program run as a second process for one of the child tests above, with this process's
// runtime folder; its standard input and output are pipes to this process.
struct ChildProcess {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string output;

    explicit ChildProcess(const char* test) {
        char self[4096];
        ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (len <= 0)
            return;
        self[len] = 0;
        test::ScopedEnv env("PIPES_CHILD_RUNTIME", test::IsolationRoot() / "runtime");
        int to_child[2], from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0)
            return;
        if (pipe2(from_child, O_CLOEXEC) != 0) {
            close(to_child[0]);
            close(to_child[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        std::string filter = std::string("--gtest_filter=") + test;
        std::string disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {self, disabled.data(), filter.data(), nullptr};
        if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        in = to_child[1];
        out = from_child[0];
    }
    ~ChildProcess() {
        CloseInput();
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }

    // Whether the child printed "ready" within 30 s.
    bool Ready() { return Printed("ready\n"); }

    // Whether the child printed the text within 30 s.
    bool Printed(const char* text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid > 0 && output.find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[256];
                ssize_t n = read(out, buf, sizeof(buf));
                if (n <= 0)
                    break;
                output.append(buf, static_cast<size_t>(n));
            }
        }
        return output.find(text) != std::string::npos;
    }

    void CloseInput() {
        if (in >= 0)
            close(in);
        in = -1;
    }

    // The child's exit status once it ended, or -1.
    int Wait() {
        int status = 0;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid)
            return -1;
        pid = -1;
        return status;
    }
};

// What a client of the name reads first: a child's instance writes "child"; otherwise what failed.
std::string FirstRead() {
    HANDLE client = OpenClient();
    if (client == INVALID_HANDLE_VALUE)
        return "open failed: " + std::to_string(GetLastError());
    char buffer[8];
    DWORD n = 0;
    std::string got = ReadFile(client, buffer, sizeof(buffer), &n, nullptr)
                          ? std::string(buffer, n)
                          : "read failed: " + std::to_string(GetLastError());
    CloseHandle(client);
    return got;
}

}  // namespace

TEST(Pipes, AnotherLiveProcessKeepsTheNameUntilItDies) {
    // The child: this program, running the test above with this process's runtime folder.
    ChildProcess child("PipesChild.DISABLED_ServeName");
    ASSERT_TRUE(child.Ready()) << child.output;

    // While the child lives, the name is its own: no instance of it can be made here.
    EXPECT_EQ(CreateInstance(FILE_FLAG_FIRST_PIPE_INSTANCE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(CreateInstance(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // ...and a client here reaches the child.
    EXPECT_EQ(FirstRead(), "child");

    // The child dies and leaves its socket file: the name is taken over.
    child.CloseInput();
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(SocketFile()));
    EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HANDLE server = CreateInstance(FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = OpenClient();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    CloseHandle(client);
    CloseHandle(server);
}

// A client's token must be granted what it asks for by the pipe's access list: the list of its
// first instance, or Windows' default (full control for SYSTEM, Administrators and the creator's
// owner, read for Everyone). A refused client takes no instance.
TEST(Pipes, ClientsAreCheckedAgainstThePipesAccessList) {
    const std::string user = "S-1-22-1-" + std::to_string(geteuid());
    const DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
    const struct Case {
        const char* what;
        std::string sddl;  // "" for no descriptor
        bool server_elevated;
        bool client_elevated;
        DWORD access;
        DWORD expected;
    } cases[] = {
        {"default list, one token", "", true, true, kReadWrite, ERROR_SUCCESS},
        {"default list of an elevated server, a standard client writing", "", true, false,
         kReadWrite, ERROR_ACCESS_DENIED},
        {"default list of an elevated server, a standard client reading", "", true, false,
         GENERIC_READ, ERROR_SUCCESS},
        {"default list of a standard server, its user", "", false, false, kReadWrite,
         ERROR_SUCCESS},
        {"services, administrators and the user",
         "D:P(A;;GA;;;SY)(A;;GA;;;LS)(A;;GA;;;BA)(A;;GA;;;" + user + ")", true, false, kReadWrite,
         ERROR_SUCCESS},
        {"administrators only, a standard client", "D:P(A;;GA;;;BA)", true, false, kReadWrite,
         ERROR_ACCESS_DENIED},
        {"administrators only, an elevated client", "D:P(A;;GA;;;BA)", false, true, kReadWrite,
         ERROR_SUCCESS},
        {"Everyone reads, a writer", "D:P(A;;GR;;;WD)", true, true, kReadWrite,
         ERROR_ACCESS_DENIED},
        {"Everyone reads, a reader", "D:P(A;;GR;;;WD)", true, false, GENERIC_READ, ERROR_SUCCESS},
        {"an empty list", "D:P", true, true, GENERIC_READ, ERROR_ACCESS_DENIED},
        {"Everyone full, inherit only", "D:P(A;IO;GA;;;WD)", true, true, GENERIC_READ,
         ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::SecurityAttributes sa(c.sddl);
        HANDLE server = test::AsToken(c.server_elevated, [&] {
            return CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                    PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, sa.get());
        });
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        PendingConnect pending(server);
        DWORD error = 0;
        HANDLE client = test::AsToken(
            c.client_elevated,
            [&] { return CreateFileW(kName, c.access, 0, nullptr, OPEN_EXISTING, 0, nullptr); },
            &error);
        EXPECT_EQ(client == INVALID_HANDLE_VALUE ? error : ERROR_SUCCESS, c.expected);
        if (client != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(pending.connected.Signalled(10000));
            CloseHandle(client);
        } else {
            EXPECT_FALSE(pending.connected.Signalled(100));  // the one instance is still free
        }
        CancelIo(server);
        CloseHandle(server);
    }
}

TEST(Pipes, ClientOfAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    HANDLE server = CreateInstance();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    PendingConnect pending(server);

    // Let the other user reach the socket, so that only the pipe's own check stands.
    fs::path root = test::IsolationRoot();
    for (const fs::path& dir : {root, root / "runtime"})
        ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod(SocketFile().c_str(), 0666), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, SocketFile().c_str(), sizeof(addr.sun_path) - 1);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(10);  // a connection that was kept would leave the read waiting
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            _exit(2);
        char c;
        _exit(read(fd, &c, 1) <= 0 ? 0 : 1);  // the server drops the connection
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(pending.connected.Signalled(100));

    HANDLE client = OpenClient();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(pending.connected.Signalled(10000));
    DWORD n;
    EXPECT_TRUE(GetOverlappedResult(server, &pending.ov, &n, FALSE));
    CloseHandle(client);
    CloseHandle(server);
}

namespace {

// Where the mapped connection memory of this process starts, for every mapping of it.
std::vector<char*> ConnectionMappings() {
    std::vector<char*> found;
    std::string maps = test::ReadFile("/proc/self/maps");
    size_t line = 0;
    while (line < maps.size()) {
        size_t end = maps.find('\n', line);
        if (end == std::string::npos)
            end = maps.size();
        std::string text = maps.substr(line, end - line);
        if (text.find("/memfd:pipe") != std::string::npos)
            found.push_back(reinterpret_cast<char*>(std::stoull(text, nullptr, 16)));
        line = end + 1;
    }
    return found;
}

}  // namespace

// Nonsense in the shared ring positions (a faulty peer) never makes this process copy outside
// the ring: every transfer fails as on a broken pipe, and the other end sees the pipe break.
TEST(Pipes, ImpossibleRingPositionsBreakThePipe) {
    for (const bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "read" : "write");
        SmallPipe pipe;
        std::vector<char*> mappings = ConnectionMappings();
        ASSERT_EQ(mappings.size(), 2u);  // the server's and the client's
        std::memset(mappings[0], 0xa5, 4096);

        std::vector<char> buffer(65536);
        DWORD n = 99;
        if (reading) {
            EXPECT_FALSE(ReadFile(pipe.client, buffer.data(), 65536, &n, nullptr));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
        } else {
            EXPECT_FALSE(WriteFile(pipe.client, buffer.data(), 65536, &n, nullptr));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
        }
        EXPECT_EQ(n, 0u);
        Event io;
        OVERLAPPED ov{};
        ov.hEvent = io.handle;
        BOOL done = ReadFile(pipe.server, buffer.data(), 16, nullptr, &ov);
        ASSERT_TRUE(done || GetLastError() == ERROR_IO_PENDING ||
                    GetLastError() == ERROR_BROKEN_PIPE);
        if (!done && GetLastError() == ERROR_IO_PENDING) {
            EXPECT_FALSE(GetOverlappedResult(pipe.server, &ov, &n, TRUE));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
        }
    }
}

// Run by the test below as a second process: serves the name with 4 KiB buffers and writes back
// every byte it reads, plus one, until the pipe breaks.
TEST(PipesChild, DISABLED_Echo) {
    if (!TakeParentsRuntime())
        GTEST_SKIP();
    HANDLE server = SmallSynchronousInstance();
    std::printf(server == INVALID_HANDLE_VALUE ? "failed\n" : "ready\n");
    std::fflush(stdout);
    if (server == INVALID_HANDLE_VALUE ||
        (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED))
        _exit(1);
    char buffer[5000];
    DWORD n = 0, written = 0;
    while (ReadFile(server, buffer, sizeof(buffer), &n, nullptr)) {
        for (DWORD i = 0; i < n; ++i)
            ++buffer[i];
        if (!WriteFile(server, buffer, n, &written, nullptr) || written != n)
            _exit(2);
    }
    _exit(GetLastError() == ERROR_BROKEN_PIPE ? 0 : 3);
}

// Data goes both ways between two processes, in writes bigger than the buffers.
TEST(Pipes, DataGoesBothWaysBetweenProcesses) {
    ChildProcess child("PipesChild.DISABLED_Echo");
    ASSERT_TRUE(child.Ready()) << child.output;
    HANDLE client = OpenClient();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    const std::vector<char> data = Pattern(300000, 5);
    std::thread writer([&] {
        for (size_t at = 0; at < data.size(); at += 10007) {
            DWORD size = static_cast<DWORD>(std::min<size_t>(10007, data.size() - at));
            DWORD n = 0;
            if (!WriteFile(client, data.data() + at, size, &n, nullptr) || n != size) {
                ADD_FAILURE() << "write failed with " << GetLastError();
                return;
            }
        }
    });
    std::vector<char> back = ReadPieces(client, data.size(), {9999, 1, 4096});
    writer.join();
    for (char& c : back)
        --c;
    EXPECT_EQ(back, data);
    CloseHandle(client);
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// One byte at a time back and forth between two processes: every transfer finds the other end
// asleep on an empty buffer, so a wake-up lost between the ends shows as a transfer that never
// completes.
TEST(Pipes, EveryByteOfAnExchangeBetweenProcessesWakesTheOtherEnd) {
    ChildProcess child("PipesChild.DISABLED_Echo");
    ASSERT_TRUE(child.Ready()) << child.output;
    HANDLE client = OpenClient(kName, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    Event io;
    for (int i = 0; i < 20000; ++i) {
        char byte = char(i), back = 0;
        DWORD n = 0;
        OVERLAPPED write_ov{}, read_ov{};
        read_ov.hEvent = io.handle;
        if (!ReadFile(client, &back, 1, nullptr, &read_ov)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        }
        if (!WriteFile(client, &byte, 1, nullptr, &write_ov)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        }
        ASSERT_TRUE(GetOverlappedResult(client, &write_ov, &n, TRUE));
        if (!io.Signalled(20000)) {
            // The read must not outlive its buffer.
            CancelIoEx(client, &read_ov);
            GetOverlappedResult(client, &read_ov, &n, TRUE);
            CloseHandle(client);
            FAIL() << "no answer to byte " << i;
        }
        ASSERT_TRUE(GetOverlappedResult(client, &read_ov, &n, FALSE));
        ASSERT_EQ(n, 1u);
        ASSERT_EQ(back, char(byte + 1)) << i;
    }
    CloseHandle(client);
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Run by the test below as a second process: serves the name while no file of this process may
// grow past 4 KiB (so a connection's buffers cannot be made), until told to lift the limit.
TEST(PipesChild, DISABLED_NoRoomForBuffers) {
    if (!TakeParentsRuntime())
        GTEST_SKIP();
    HANDLE server = SmallSynchronousInstance();
    if (server == INVALID_HANDLE_VALUE)
        _exit(1);
    signal(SIGXFSZ, SIG_IGN);  // the failing size change then only fails
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit low = old;
    low.rlim_cur = 4096;
    if (setrlimit(RLIMIT_FSIZE, &low) != 0)
        _exit(3);
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    if (read(0, &c, 1) != 1 || setrlimit(RLIMIT_FSIZE, &old) != 0)
        _exit(4);
    std::printf("again\n");
    std::fflush(stdout);
    DWORD n;
    if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
        _exit(5);
    WriteFile(server, "child", 5, &n, nullptr);
    while (read(0, &c, 1) > 0) {
    }
    _exit(0);
}

// A server that cannot make a connection's buffers refuses the client with the reason, and its
// instance stays free for the next client.
TEST(Pipes, ClientIsRefusedWithTheErrorThatKeptTheBuffersFromBeingMade) {
    ChildProcess child("PipesChild.DISABLED_NoRoomForBuffers");
    ASSERT_TRUE(child.Ready()) << child.output;
    EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));  // EFBIG
    ASSERT_EQ(write(child.in, "x", 1), 1);
    ASSERT_TRUE(child.Printed("again\n")) << child.output;
    EXPECT_EQ(FirstRead(), "child");
    child.CloseInput();
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

namespace {

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A memory file of `size` bytes with the given seals, or a plain file in a temporary folder.
int MakeFile(uint64_t size, int seals, const test::TempDir* plain = nullptr) {
    int fd = plain ? ::open((plain->path() / "ring").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)
                   : memfd_create("pipe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    if (seals) {
        EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
    }
    return fd;
}

}  // namespace

// A server's answer that would let it pull the mapped memory away from the client, or make the
// client copy outside it, fails the open, and no descriptor that came with it stays open.
TEST(Pipes, ClientRefusesBuffersItCannotMapSafely) {
    HANDLE server = CreateInstance();  // the name's access list, then a stand-in server
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    ASSERT_EQ(unlink(SocketFile().c_str()), 0);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, SocketFile().c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    test::TempDir folder;

    const uint64_t kPage = 4096, kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    struct Case {
        const char* name;
        uint32_t to_client, to_server;
        uint64_t file_size;  // 0: no file
        int seals;
        bool plain;
        int extra;  // more descriptors with the answer
        DWORD error;
    };
    const Case cases[] = {
        {"buffers", 4096, 8192, 4 * kPage, int(kSealed), false, 0, ERROR_SUCCESS},
        {"more descriptors", 4096, 4096, 3 * kPage, int(kSealed), false, 6, ERROR_SUCCESS},
        {"no file", 4096, 4096, 0, 0, false, 0, ERROR_BAD_PIPE},
        {"no file but others", 4096, 4096, 0, 0, false, 2, ERROR_BAD_PIPE},
        {"unsealed", 4096, 4096, 3 * kPage, 0, false, 0, ERROR_BAD_PIPE},
        {"sealed but growing only", 4096, 4096, 3 * kPage, F_SEAL_GROW, false, 0, ERROR_BAD_PIPE},
        {"a page short", 4096, 8192, 3 * kPage, int(kSealed), false, 0, ERROR_BAD_PIPE},
        {"a page long", 4096, 4096, 4 * kPage, int(kSealed), false, 0, ERROR_BAD_PIPE},
        {"not a power of two", 6144, 4096, kPage + 6144 + 4096, int(kSealed), false, 0,
         ERROR_BAD_PIPE},
        {"below the smallest", 2048, 2048, kPage + 4096, int(kSealed), false, 0, ERROR_BAD_PIPE},
        {"no ring", 0, 4096, 2 * kPage, int(kSealed), false, 0, ERROR_BAD_PIPE},
        {"above 1 GiB", 1u << 31, 4096, kPage + (1u << 31) + 4096, int(kSealed), false, 0,
         ERROR_BAD_PIPE},
        {"a plain file", 4096, 4096, 3 * kPage, 0, true, 0, ERROR_BAD_PIPE},
        {"sealed against writes", 4096, 4096, 3 * kPage, int(kSealed) | F_SEAL_WRITE, false, 0,
         ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = OpenDescriptors();
        std::thread answer([&] {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(fd, 0);
            char request = 0;
            EXPECT_EQ(recv(fd, &request, 1, 0), 1);
            std::vector<int> files;
            if (c.file_size)
                files.push_back(MakeFile(c.file_size, c.seals, c.plain ? &folder : nullptr));
            for (int i = 0; i < c.extra; ++i)
                files.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
            char bytes[9] = {'C'};
            std::memcpy(bytes + 1, &c.to_client, 4);
            std::memcpy(bytes + 5, &c.to_server, 4);
            iovec iov{bytes, sizeof(bytes)};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            std::vector<char> control(CMSG_SPACE(sizeof(int) * 8));
            if (!files.empty()) {
                msg.msg_control = control.data();
                msg.msg_controllen = CMSG_SPACE(sizeof(int) * files.size());
                cmsghdr* cm = CMSG_FIRSTHDR(&msg);
                cm->cmsg_level = SOL_SOCKET;
                cm->cmsg_type = SCM_RIGHTS;
                cm->cmsg_len = CMSG_LEN(sizeof(int) * files.size());
                std::memcpy(CMSG_DATA(cm), files.data(), sizeof(int) * files.size());
            }
            EXPECT_EQ(sendmsg(fd, &msg, MSG_NOSIGNAL), ssize_t(sizeof(bytes)));
            for (int f : files)
                close(f);
            close(fd);
        });
        HANDLE client = OpenClient();
        const DWORD error = client == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        answer.join();
        EXPECT_EQ(error, c.error);
        if (client != INVALID_HANDLE_VALUE)
            CloseHandle(client);
        EXPECT_EQ(OpenDescriptors(), before);
    }
    close(listener);
    CloseHandle(server);
}
