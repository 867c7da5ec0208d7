// The slot pipe server and the media source's pipe client over Wine's named pipes.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame_store.h"
#include "log_capture.h"
#include "raw_pipe_client.h"
#include "streaming_edges.h"
#include "slot_pipe_client.h"
#include "slot_pipe_server.h"

namespace {

using namespace std::chrono_literals;
using test::RawPipeClient;
using test::WaitUntil;

// Slots of their own: the test programs share one wineserver and so one pipe namespace.
constexpr int kSlot = 7;
constexpr ConfigPayload kSmall{64, 48, 30, 1};

std::vector<uint8_t> Pattern(const ConfigPayload& c, uint8_t seed) {
    std::vector<uint8_t> image(size_t(c.width) * c.height * 3 / 2);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(seed + i * 7);
    return image;
}

std::vector<uint8_t> Grey(const ConfigPayload& c) {
    std::vector<uint8_t> image(size_t(c.width) * c.height * 3 / 2, 0x80);
    std::fill_n(image.begin(), size_t(c.width) * c.height, 0x20);
    return image;
}

bool StoreHolds(FrameStore& store, const std::vector<uint8_t>& image) {
    std::lock_guard lock(store.mutex);
    return store.bytes == image;
}

using Edges = test::StreamingEdges;

bool StartServer(SlotPipeServer& server, const ConfigPayload& config,
                 std::function<void(bool)> callback = {}) {
    std::string error;
    bool ok = server.Start(kSlot, config, std::move(callback), error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

std::wstring PipeName() {
    return test::SlotPipeNameText(kSlot);
}

TEST(WinePipes, HelloConfigFramesAndStreamingBetweenServerAndClient) {
    test::LogCapture log;
    Edges edges;
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kSmall, edges.Callback()));

    FrameStore store;
    std::atomic<int> connects{0};
    SlotPipeClient client;
    client.Start(kSlot, &store, [&] { ++connects; });
    ConfigPayload config{};
    ASSERT_TRUE(client.WaitForConfig(config, 10000));
    EXPECT_EQ(config.width, 64u);
    EXPECT_EQ(config.height, 48u);
    EXPECT_EQ(config.fpsNumerator, 30u);
    EXPECT_EQ(config.fpsDenominator, 1u);
    EXPECT_EQ(connects, 1);
    EXPECT_TRUE(log.WaitFor("slot 7: frame-server client connected"));
    EXPECT_TRUE(log.WaitFor("slot 7: hello from frame-server pid " +
                            std::to_string(GetCurrentProcessId())));

    store.Resize(64, 48);
    const auto image = Pattern(kSmall, 1);
    ASSERT_TRUE(WaitUntil([&] {
        server.Publish(image.data(), image.size(), 1);
        return StoreHolds(store, image);
    }));

    ASSERT_TRUE(client.SendStreaming(true));
    ASSERT_TRUE(WaitUntil([&] { return server.StreamingCount() == 1; }));
    ASSERT_TRUE(client.SendStreaming(false));
    ASSERT_TRUE(WaitUntil([&] { return server.StreamingCount() == 0; }));
    EXPECT_EQ(edges.Get(), (std::vector<bool>{true, false}));

    // The client's stop ends the connection: grey store, and the server sees it go.
    client.Stop();
    EXPECT_TRUE(StoreHolds(store, Grey(kSmall)));
    EXPECT_FALSE(client.SendStreaming(true));
    EXPECT_TRUE(log.WaitFor("slot 7: frame-server client disconnected"));
    server.Stop();
}

// Two raw clients and a media source at once, then the server's stop: every connection breaks,
// the media source goes grey and connects again to the next server.
TEST(WinePipes, ServerStopWhileClientsAreConnected) {
    test::LogCapture log;
    Edges edges;
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kSmall, edges.Callback()));
    RawPipeClient first, second;
    ASSERT_TRUE(first.Connect(kSlot));
    ASSERT_TRUE(second.Connect(kSlot));
    ASSERT_TRUE(first.Sync(kSlot));
    ASSERT_TRUE(second.Sync(kSlot));
    ASSERT_TRUE(first.SendStreaming(1));

    FrameStore store;
    store.Resize(64, 48);
    SlotPipeClient client;
    client.Start(kSlot, &store, {});
    ConfigPayload config{};
    ASSERT_TRUE(client.WaitForConfig(config, 10000));
    ASSERT_TRUE(WaitUntil([&] { return server.ClientCount() == 3; }));
    ASSERT_TRUE(WaitUntil([&] { return server.StreamingCount() == 1; }));
    const auto image = Pattern(kSmall, 5);
    ASSERT_TRUE(WaitUntil([&] {
        server.Publish(image.data(), image.size(), 1);
        return StoreHolds(store, image);
    }));

    const auto start = std::chrono::steady_clock::now();
    server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(server.ClientCount(), 0);
    EXPECT_EQ(server.StreamingCount(), 0);
    // The vote withdrawn as its connection ended is reported; the stop's reset of the counters
    // is not.
    EXPECT_EQ(edges.Get(), (std::vector<bool>{true, false}));
    for (RawPipeClient* raw : {&first, &second}) {
        test::RawMessage message;
        RawPipeClient::Result result;
        do {
            result = raw->ReadMessage(message, 5s);  // frames sent before the stop drain first
        } while (result == RawPipeClient::Result::Ok);
        EXPECT_EQ(result, RawPipeClient::Result::Broken);
    }
    ASSERT_TRUE(WaitUntil([&] { return StoreHolds(store, Grey(kSmall)); }));

    constexpr ConfigPayload kOther{32, 24, 15, 1};
    ASSERT_TRUE(StartServer(server, kOther));
    ASSERT_TRUE(WaitUntil([&] {
        ConfigPayload now{};
        return client.WaitForConfig(now, 0) && now.width == 32;
    }));
    client.Stop();
    server.Stop();
}

// One hand-made pipe with a single instance, so that every instance can be busy.
class SingleInstancePipe {
  public:
    SingleInstancePipe() {
        pipe_ = CreateNamedPipeW(PipeName().c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                 nullptr);
        event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~SingleInstancePipe() {
        CloseHandle(pipe_);
        CloseHandle(event_);
    }
    bool Valid() const { return pipe_ != INVALID_HANDLE_VALUE; }
    bool Accept(DWORD timeoutMs = 10000) {
        OVERLAPPED ov{};
        ov.hEvent = event_;
        if (ConnectNamedPipe(pipe_, &ov) || GetLastError() == ERROR_PIPE_CONNECTED)
            return true;
        if (GetLastError() != ERROR_IO_PENDING)
            return false;
        DWORD n = 0;
        if (WaitForSingleObject(event_, timeoutMs) != WAIT_OBJECT_0) {
            CancelIoEx(pipe_, &ov);
            GetOverlappedResult(pipe_, &ov, &n, TRUE);
            return false;
        }
        return GetOverlappedResult(pipe_, &ov, &n, FALSE) != FALSE;
    }
    bool Disconnect() { return DisconnectNamedPipe(pipe_) != FALSE; }
    // The first message a client sends: its Hello.
    bool ReadHello(HelloPayload& hello) {
        HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        PipeMessageHeader header{};
        bool ok = PipeReadExact(pipe_, &header, sizeof(header), abort) &&
                  header.magic == PipeMagic && header.type == 1 && header.length == sizeof(hello) &&
                  PipeReadExact(pipe_, &hello, sizeof(hello), abort);
        CloseHandle(abort);
        return ok;
    }

  private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
};

// While the only instance is taken, a client is told ERROR_PIPE_BUSY and a wait for an instance
// times out; the media source keeps trying and gets in once the instance is free again.
TEST(WinePipes, ClientWhileEveryInstanceIsBusy) {
    SingleInstancePipe pipe;
    ASSERT_TRUE(pipe.Valid());
    RawPipeClient holder;
    ASSERT_TRUE(holder.Connect(kSlot));
    ASSERT_TRUE(pipe.Accept());

    HANDLE second = CreateFileW(PipeName().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitNamedPipeW(PipeName().c_str(), 250));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    FrameStore store;
    SlotPipeClient client;
    std::atomic<int> connects{0};
    client.Start(kSlot, &store, [&] { ++connects; });
    Sleep(1000);  // a few attempts while busy
    EXPECT_EQ(connects, 0);

    holder.Close();
    ASSERT_TRUE(pipe.Disconnect());
    ASSERT_TRUE(pipe.Accept());
    HelloPayload hello{};
    ASSERT_TRUE(pipe.ReadHello(hello));
    EXPECT_EQ(hello.version, PipeProtocolVersion);
    EXPECT_EQ(hello.slot, static_cast<uint32_t>(kSlot));
    EXPECT_EQ(hello.processId, GetCurrentProcessId());
    EXPECT_TRUE(WaitUntil([&] { return connects == 1; }));
    client.Stop();
}

// Someone else's instance holds the slot's name: FILE_FLAG_FIRST_PIPE_INSTANCE refuses the
// server's, which retries once a second and never serves the squatter's clients.
TEST(WinePipes, SquatterIsRefusedByFirstPipeInstance) {
    test::LogCapture log;
    HANDLE squatter =
        CreateNamedPipeW(PipeName().c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                         PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    HANDLE first =
        CreateNamedPipeW(PipeName().c_str(),
                         PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    if (first != INVALID_HANDLE_VALUE) {
        CloseHandle(first);
        CloseHandle(squatter);
        GTEST_SKIP() << "Wine lacks FILE_FLAG_FIRST_PIPE_INSTANCE: CreateNamedPipeW adds an "
                        "instance to an existing pipe (Windows: ERROR_ACCESS_DENIED)";
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kSmall));
    const std::string line = "slot 7: CreateNamedPipe failed: 5";
    ASSERT_TRUE(log.WaitFor(line, 2));
    RawPipeClient client;
    ASSERT_TRUE(client.Connect(kSlot));  // reaches the squatter's instance
    Sleep(100);
    EXPECT_EQ(server.ClientCount(), 0);
    const auto start = std::chrono::steady_clock::now();
    server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);

    client.Close();
    CloseHandle(squatter);
    ASSERT_TRUE(StartServer(server, kSmall));
    ASSERT_TRUE(client.Connect(kSlot));
    EXPECT_TRUE(client.Sync(kSlot));
    server.Stop();
}

// The media source opens the slot pipe for identification only: a server on the pipe (a squatter
// while talmox is not running) can learn who the frame server's account is, but cannot act as it.
TEST(WinePipes, ServerCanOnlyIdentifyTheMediaSource) {
    const std::wstring name = PipeName();
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                   0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    FrameStore store;
    SlotPipeClient client;
    client.Start(kSlot, &store, {});
    if (!ConnectNamedPipe(pipe, nullptr))
        ASSERT_EQ(GetLastError(), DWORD(ERROR_PIPE_CONNECTED));
    // Impersonation needs a read first: the client's Hello.
    char hello[8];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(pipe, hello, sizeof(hello), &got, nullptr)) << GetLastError();
    ASSERT_TRUE(ImpersonateNamedPipeClient(pipe)) << GetLastError();
    HANDLE token = nullptr;
    const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    const DWORD open_error = GetLastError();
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    DWORD size = 0;
    const BOOL queried =
        opened && GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof(level), &size);
    RevertToSelf();
    if (token)
        CloseHandle(token);
    ASSERT_TRUE(opened) << open_error;
    ASSERT_TRUE(queried) << GetLastError();
    client.Stop();
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    if (level == SecurityImpersonation)
        GTEST_SKIP() << "Wine impersonates a pipe client at SecurityImpersonation whatever its "
                        "SECURITY_SQOS_PRESENT flags ask (Windows: the level the client asked)";
    EXPECT_EQ(level, SecurityIdentification);
}

}  // namespace
