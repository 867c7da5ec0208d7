// The media source's slot pipe client against the control server's real slot pipe server, and
// against a hand-driven pipe for what a real server never sends.
#include "slot_pipe_client.h"

#include "slot_pipe_server.h"

#include "debug_lines.h"
#include "raw_slot_server.h"
#include "test_support.h"

#include <platform/debug_output.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kSlot = 5;

using test::DebugLines;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<uint8_t> Pattern(uint32_t width, uint32_t height, uint8_t seed) {
    std::vector<uint8_t> image(static_cast<size_t>(width) * height * 3 / 2);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(seed + i * 7);
    return image;
}

std::vector<uint8_t> Grey(uint32_t width, uint32_t height) {
    std::vector<uint8_t> image(static_cast<size_t>(width) * height * 3 / 2, 0x80);
    std::fill_n(image.begin(), static_cast<size_t>(width) * height, 0x20);
    return image;
}

bool StoreHolds(FrameStore& store, const std::vector<uint8_t>& image) {
    std::lock_guard<std::mutex> lock(store.mutex);
    return store.bytes == image;
}

struct Server {
    SlotPipeServer server;
    std::atomic<int> streamingChanges{0};
    bool Start(ConfigPayload config) {
        std::string error;
        bool ok = server.Start(kSlot, config, [this](bool) { ++streamingChanges; }, error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
};

const std::string kPipe = "\\\\.\\pipe\\talmox.slot05";

TEST(SlotPipeClient, ConnectsGetsConfigAndCopiesMatchingFrames) {
    DebugLines log;
    Server server;
    ASSERT_TRUE(server.Start({64, 48, 30, 1}));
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
    EXPECT_EQ(log.Count("[ThreadLoop] connected to " + kPipe), 1u);
    EXPECT_EQ(log.Count("[ThreadLoop] config 64x48 @30/1"), 1u);
    EXPECT_TRUE(WaitUntil([&] { return server.server.ClientCount() == 1; }));

    store.Resize(64, 48);
    const auto image = Pattern(64, 48, 1);
    ASSERT_TRUE(WaitUntil([&] {
        server.server.Publish(image.data(), image.size(), 1);
        return StoreHolds(store, image);
    }));

    // Streaming reports reach the server.
    ASSERT_TRUE(client.SendStreaming(true));
    EXPECT_TRUE(WaitUntil([&] { return server.server.StreamingCount() == 1; }));
    ASSERT_TRUE(client.SendStreaming(false));
    EXPECT_TRUE(WaitUntil([&] { return server.server.StreamingCount() == 0; }));

    // Stop while connected: the disconnect is logged and the store is grey.
    client.Stop();
    EXPECT_EQ(log.Count("[ThreadLoop] disconnected from " + kPipe), 1u);
    EXPECT_TRUE(StoreHolds(store, Grey(64, 48)));
    EXPECT_FALSE(client.SendStreaming(true));
    // The config stays received after Stop.
    EXPECT_TRUE(client.WaitForConfig(config, 0));
}

TEST(SlotPipeClient, ReconnectsAfterServerRestartAndIgnoresFramesOfAnotherSize) {
    DebugLines log;
    FrameStore store;
    store.Resize(64, 48);
    std::atomic<int> connects{0};
    SlotPipeClient client;
    {
        Server first;
        ASSERT_TRUE(first.Start({64, 48, 30, 1}));
        client.Start(kSlot, &store, [&] { ++connects; });
        ConfigPayload config{};
        ASSERT_TRUE(client.WaitForConfig(config, 10000));
        const auto image = Pattern(64, 48, 9);
        ASSERT_TRUE(WaitUntil([&] {
            first.server.Publish(image.data(), image.size(), 1);
            return StoreHolds(store, image);
        }));
        first.server.Stop();
        ASSERT_TRUE(WaitUntil([&] { return log.Count("disconnected from") == 1; }));
        EXPECT_TRUE(StoreHolds(store, Grey(64, 48)));
        // Not connected: nothing is sent.
        EXPECT_FALSE(client.SendStreaming(true));
    }

    Server second;
    ASSERT_TRUE(second.Start({32, 24, 15, 1}));
    // The config line is logged just before the config is kept: wait for the config itself.
    ConfigPayload config{};
    ASSERT_TRUE(WaitUntil([&] { return client.WaitForConfig(config, 0) && config.width == 32u; }));
    EXPECT_EQ(config.fpsNumerator, 15u);
    EXPECT_EQ(log.Count("[ThreadLoop] config 32x24 @15/1"), 1u);
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(log.Count("[ThreadLoop] connected to " + kPipe), 2u);

    const auto small = Pattern(32, 24, 3);
    for (int i = 0; i < 20; ++i) {
        second.server.Publish(small.data(), small.size(), 1);
        std::this_thread::sleep_for(5ms);
    }
    // A streaming report after the frames is handled after them, on the same connection.
    ASSERT_TRUE(client.SendStreaming(true));
    ASSERT_TRUE(WaitUntil([&] { return second.server.StreamingCount() == 1; }));
    EXPECT_TRUE(StoreHolds(store, Grey(64, 48)));
    client.Stop();
}

TEST(SlotPipeClient, WithoutServerWaitsQuietlyAndStopsPromptly) {
    DebugLines log;
    FrameStore store;
    SlotPipeClient client;
    client.Start(kSlot, &store, {});
    ConfigPayload config{1, 2, 3, 4};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.WaitForConfig(config, 500));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 450ms);
    EXPECT_EQ(config.width, 1u);  // untouched

    std::this_thread::sleep_for(1200ms);  // at least one retry
    const auto stopAt = std::chrono::steady_clock::now();
    client.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
    EXPECT_EQ(log.Total(), 0u);
    // Stop on a stopped client returns at once.
    client.Stop();
}

TEST(SlotPipeClient, OddMessagesAreIgnoredAndABadHeaderDropsTheConnection) {
    DebugLines log;
    FrameStore store;
    store.Resize(4, 2);
    SlotPipeClient client;
    auto server = std::make_unique<test::RawSlotServer>(kSlot);
    client.Start(kSlot, &store, {});
    ASSERT_TRUE(server->Accept());
    HelloPayload hello{};
    ASSERT_TRUE(server->ReadHello(hello));
    EXPECT_EQ(hello.version, 1u);
    EXPECT_EQ(hello.slot, static_cast<uint32_t>(kSlot));
    EXPECT_EQ(hello.processId, GetCurrentProcessId());

    // Ignored, connection kept: a short Config, a short Frame, a Frame of another size, an
    // unknown type.
    const uint8_t shortConfig[8] = {};
    ASSERT_TRUE(server->Message(2, shortConfig, sizeof(shortConfig)));
    ASSERT_TRUE(server->Message(3, shortConfig, sizeof(shortConfig)));
    std::vector<uint8_t> wrongFrame(16 + 4 * 4 * 3 / 2, 0x11);
    FrameHeader wrong{0, 4, 4};
    std::memcpy(wrongFrame.data(), &wrong, sizeof(wrong));
    ASSERT_TRUE(server->Message(3, wrongFrame.data(), wrongFrame.size()));
    ASSERT_TRUE(server->Message(99, nullptr, 0));
    // A Config with width 0 counts as received.
    const ConfigPayload zero{0, 720, 30, 1};
    ASSERT_TRUE(server->Message(2, &zero, sizeof(zero)));
    ConfigPayload config{};
    ASSERT_TRUE(client.WaitForConfig(config, 10000));
    EXPECT_EQ(config.width, 0u);
    EXPECT_EQ(config.height, 720u);
    // A matching frame after all of them still lands.
    std::vector<uint8_t> frame(16 + 12);
    FrameHeader right{5, 4, 2};
    std::memcpy(frame.data(), &right, sizeof(right));
    for (size_t i = 16; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(server->Message(3, frame.data(), frame.size()));
    const std::vector<uint8_t> expected(frame.begin() + 16, frame.end());
    ASSERT_TRUE(WaitUntil([&] { return StoreHolds(store, expected); }));
    EXPECT_EQ(log.Count("disconnected"), 0u);

    // A wrong magic ends the connection with one line, and the client connects again at once.
    const PipeMessageHeader bad{0xDEADBEEF, 2, 5};
    ASSERT_TRUE(server->Write(&bad, sizeof(bad)));
    ASSERT_TRUE(WaitUntil([&] { return log.Count("disconnected from " + kPipe) == 1; }));
    EXPECT_EQ(log.Count("[ThreadLoop] bad message (magic=DEADBEEF size=5), dropping connection"),
              1u);
    EXPECT_TRUE(StoreHolds(store, Grey(4, 2)));
    server.reset();

    test::RawSlotServer again(kSlot);
    ASSERT_TRUE(again.Accept());
    ASSERT_TRUE(again.ReadHello(hello));
    // An oversized length drops it too.
    const PipeMessageHeader huge{PipeMagic, 3, MaxPipePayload + 1};
    ASSERT_TRUE(again.Write(&huge, sizeof(huge)));
    EXPECT_TRUE(WaitUntil(
        [&] { return log.Count("bad message (magic=584D4C54 size=67108865), dropping") == 1; }));
    client.Stop();
}

// Memory follows the bytes the server sent: an announced largest Frame that stalls pins little,
// and a whole largest payload of a skipped type passes through without being stored.
TEST(SlotPipeClient, AnnouncedPayloadsPinOnlyTheBytesSent) {
    DebugLines log;
    FrameStore store;
    store.Resize(4, 2);
    SlotPipeClient client;
    test::RawSlotServer server(kSlot);
    const size_t before = test::ResidentBytes();
    client.Start(kSlot, &store, {});
    ASSERT_TRUE(server.Accept());
    HelloPayload hello{};
    ASSERT_TRUE(server.ReadHello(hello));

    const PipeMessageHeader skipped{PipeMagic, 9, MaxPipePayload};
    ASSERT_TRUE(server.Write(&skipped, sizeof(skipped)));
    const std::vector<uint8_t> mebibyte(size_t{1} << 20, 0x33);
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(server.Write(mebibyte.data(), mebibyte.size()));
    const ConfigPayload sent{640, 480, 25, 1};
    ASSERT_TRUE(server.Message(2, &sent, sizeof(sent)));
    ConfigPayload config{};
    ASSERT_TRUE(client.WaitForConfig(config, 10000));
    EXPECT_EQ(config.width, 640u);

    const PipeMessageHeader frame{PipeMagic, 3, MaxPipePayload};
    ASSERT_TRUE(server.Write(&frame, sizeof(frame)));
    ASSERT_TRUE(server.Write(mebibyte.data(), 1000));
    std::this_thread::sleep_for(300ms);
    const size_t after = test::ResidentBytes();
    EXPECT_LT(after - std::min(after, before), size_t{32} << 20)
        << "resident before " << before << ", after " << after;
    client.Stop();
    EXPECT_EQ(log.Count("disconnected from " + kPipe), 1u);
}

// Every instance of the slot's pipe has a client: the client retries quietly, waiting for an
// instance to become free, and connects as soon as one does.
TEST(SlotPipeClient, WhileEveryInstanceIsBusyWaitsAndTakesTheNextFreeOne) {
    DebugLines log;
    FrameStore store;
    wchar_t name[SlotPipeNameChars];
    SlotPipeName(kSlot, name, SlotPipeNameChars);
    test::RawSlotServer taken(kSlot);
    HANDLE other = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(taken.Accept());

    SlotPipeClient client;
    client.Start(kSlot, &store, {});
    std::this_thread::sleep_for(1700ms);  // a whole round of attempt, wait and retry
    EXPECT_EQ(log.Total(), 0u);

    test::RawSlotServer next(kSlot);
    const auto freed = std::chrono::steady_clock::now();
    ASSERT_TRUE(next.Accept());
    HelloPayload hello{};
    ASSERT_TRUE(next.ReadHello(hello));
    EXPECT_EQ(hello.slot, static_cast<uint32_t>(kSlot));
    EXPECT_LT(std::chrono::steady_clock::now() - freed, 5s);
    EXPECT_EQ(log.Count("[ThreadLoop] connected to " + kPipe), 1u);
    client.Stop();
    CloseHandle(other);
}

// Two media sources of one slot initialise at once: the second finds the only instance taken,
// and still gets the camera's Config within the 500 ms that the media source waits for it.
TEST(SlotPipeClient, TwoSourcesConnectingAtOnceBothGetTheConfigInTime) {
    Server server;
    ASSERT_TRUE(server.Start({640, 360, 25, 1}));
    // The server has made its first instance.
    wchar_t name[SlotPipeNameChars];
    SlotPipeName(kSlot, name, SlotPipeNameChars);
    ASSERT_TRUE(WaitUntil([&] { return WaitNamedPipeW(name, 0) != FALSE; }));
    SlotPipeClient clients[2];
    FrameStore stores[2];
    std::atomic<int> configured{0};
    std::vector<std::thread> sources;
    for (int i = 0; i < 2; ++i) {
        sources.emplace_back([&, i] {
            clients[i].Start(kSlot, &stores[i], {});
            ConfigPayload config{};
            if (clients[i].WaitForConfig(config, 500) && config.width == 640 &&
                config.height == 360)
                ++configured;
        });
    }
    for (auto& source : sources)
        source.join();
    EXPECT_EQ(configured, 2);
    EXPECT_TRUE(WaitUntil([&] { return server.server.ClientCount() == 2; }));
    for (auto& client : clients)
        client.Stop();
}

}  // namespace
