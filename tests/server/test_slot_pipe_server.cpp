// The slot pipe server through real pipes, with a raw protocol client on the other end.
#include <gtest/gtest.h>

#include <platform/faults.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "log_capture.h"
#include "raw_pipe_client.h"
#include "slot_pipe_server.h"
#include "streaming_edges.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test::RawMessage;
using test::RawPipeClient;
using Result = RawPipeClient::Result;

constexpr int kSlot = 3;
constexpr ConfigPayload kSmall{64, 48, 30, 1};
constexpr ConfigPayload kHd{1280, 720, 30, 1};

constexpr uint32_t kHello = static_cast<uint32_t>(PipeMessageType::Hello);
constexpr uint32_t kConfig = static_cast<uint32_t>(PipeMessageType::Config);
constexpr uint32_t kFrame = static_cast<uint32_t>(PipeMessageType::Frame);
constexpr uint32_t kStreaming = static_cast<uint32_t>(PipeMessageType::Streaming);

size_t FrameBytes(const ConfigPayload& c) {
    return static_cast<size_t>(c.width) * c.height * 3 / 2;
}

std::vector<uint8_t> Image(const ConfigPayload& c, uint8_t seed) {
    std::vector<uint8_t> image(FrameBytes(c));
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(seed + i * 7);
    return image;
}

using Edges = test::StreamingEdges;

bool StartServer(SlotPipeServer& server, const ConfigPayload& config,
                 std::function<void(bool)> callback = {}, int slot = kSlot) {
    std::string error;
    bool ok = server.Start(slot, config, std::move(callback), error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

// A client that is connected and counted by the server.
void ConnectCounted(RawPipeClient& client, SlotPipeServer& server, int expected_count) {
    ASSERT_TRUE(client.Connect(kSlot));
    ASSERT_TRUE(test::WaitUntil([&] { return server.ClientCount() == expected_count; }))
        << "client count " << server.ClientCount();
}

void ExpectConfig(const RawMessage& message, const ConfigPayload& config) {
    EXPECT_EQ(message.header.magic, PipeMagic);
    EXPECT_EQ(message.header.type, kConfig);
    ASSERT_EQ(message.header.length, sizeof(ConfigPayload));
    EXPECT_EQ(std::memcmp(message.payload.data(), &config, sizeof(config)), 0);
}

void ExpectFrame(const RawMessage& message, const ConfigPayload& config, uint64_t timestamp,
                 const std::vector<uint8_t>& image) {
    EXPECT_EQ(message.header.magic, PipeMagic);
    ASSERT_EQ(message.header.type, kFrame);
    ASSERT_EQ(message.header.length, sizeof(FrameHeader) + image.size());
    FrameHeader header;
    std::memcpy(&header, message.payload.data(), sizeof(header));
    EXPECT_EQ(header.timestamp, timestamp);
    EXPECT_EQ(header.width, config.width);
    EXPECT_EQ(header.height, config.height);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), message.payload.begin() + 16));
}

// The server ended the connection (its disconnect line is the n-th): the pipe is closed when the
// connection is reaped, at a published frame, and the client sees it break. A connection joins
// the server's list only after its reader has started, so a reader that ends at once can miss
// the first frame's reaping; a closed connection is never sent a frame.
void ExpectEndedAtNextFrame(SlotPipeServer& server, RawPipeClient& client,
                            const test::LogCapture& log, size_t n) {
    ASSERT_TRUE(log.WaitFor("slot 3: frame-server client disconnected", n));
    auto image = Image(kSmall, 0);
    RawMessage message;
    Result result = Result::Timeout;
    for (int i = 0; i < 50 && result == Result::Timeout; ++i) {
        server.Publish(image.data(), image.size(), 0);
        result = client.ReadMessage(message, 200ms);
    }
    EXPECT_EQ(result, Result::Broken);
}

}  // namespace

TEST(SlotPipeServerHello, SizeVersionAndSlotDecideTheAnswer) {
    struct Case {
        const char* name;
        uint32_t version;
        uint32_t slot;
        size_t size;
        enum { Answered, Ignored, Ended } outcome;
    };
    const Case cases[] = {
        {"16 bytes", 1, kSlot, 16, Case::Answered},
        {"20 bytes, extra ignored", 1, kSlot, 20, Case::Answered},
        {"12 bytes", 1, kSlot, 12, Case::Ignored},
        {"version 2", 2, kSlot, 16, Case::Ended},
        {"another slot", 1, kSlot + 1, 16, Case::Ended},
    };
    test::LogCapture log;
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kSmall));
    size_t clients = 0;  // every earlier client has ended too
    RawPipeClient bystander;
    ASSERT_TRUE(bystander.Connect(kSlot));
    ASSERT_TRUE(bystander.Sync(kSlot));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++clients;
        RawPipeClient client;
        ASSERT_TRUE(client.Connect(kSlot));
        ASSERT_TRUE(client.SendHello(c.version, c.slot, c.size));
        RawMessage message;
        switch (c.outcome) {
            case Case::Answered:
                ASSERT_EQ(client.ReadMessage(message), Result::Ok);
                ExpectConfig(message, kSmall);
                break;
            case Case::Ignored:
                // Still open: the next valid Hello gets the one Config.
                ASSERT_TRUE(client.SendHello(1, kSlot));
                ASSERT_EQ(client.ReadMessage(message), Result::Ok);
                ExpectConfig(message, kSmall);
                break;
            case Case::Ended: {
                std::string warning = "slot 3: client with wrong hello (ver " +
                                      std::to_string(c.version) + ", slot " +
                                      std::to_string(c.slot) + ")";
                ASSERT_TRUE(log.WaitFor(warning));
                EXPECT_EQ(log.Count(spdlog::level::warn, warning), 1u);
                ExpectEndedAtNextFrame(server, client, log, clients);
                continue;
            }
        }
        // Exactly one Config per valid Hello: a second Hello gets the second.
        EXPECT_EQ(client.ReadMessage(message, 200ms), Result::Timeout);
        ASSERT_TRUE(client.SendHello(1, kSlot));
        ASSERT_EQ(client.ReadMessage(message), Result::Ok);
        ExpectConfig(message, kSmall);
    }
    // The wrong Hellos ended only their own connections.
    EXPECT_TRUE(bystander.Sync(kSlot));
    // The line follows the queued Config, so the last one may trail the client's read.
    EXPECT_TRUE(log.WaitFor("slot 3: hello from frame-server pid 4242", 8));
    EXPECT_EQ(log.Count(spdlog::level::info, "slot 3: hello from frame-server pid 4242"), 8u);
}

TEST(SlotPipeServerFraming, LengthLimitMagicAndIgnoredTypes) {
    struct Case {
        const char* name;
        uint32_t magic;
        uint32_t type;
        uint64_t length;
        bool send_payload;
        bool stays_open;
    };
    const Case cases[] = {
        {"unknown type with 100 bytes", PipeMagic, 9, 100, true, true},
        {"empty payload", PipeMagic, 9, 0, true, true},
        {"Config from a client", PipeMagic, kConfig, 16, true, true},
        {"Frame from a client", PipeMagic, kFrame, 40, true, true},
        {"exactly the largest payload", PipeMagic, 9, MaxPipePayload, true, true},
        // Ended at the header: a server that waited for the payload would time the read out.
        {"one byte over the limit", PipeMagic, 9, MaxPipePayload + 1, false, false},
        {"wrong magic", 0x584D4C55, kHello, 16, false, false},
    };
    test::LogCapture log;
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kSmall));
    size_t clients = 0;  // every earlier client has ended too
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++clients;
        RawPipeClient client;
        ASSERT_TRUE(client.Connect(kSlot));
        PipeMessageHeader header{c.magic, c.type, c.length};
        ASSERT_TRUE(client.SendRaw(&header, sizeof(header)));
        if (c.send_payload && c.length) {
            std::vector<uint8_t> payload(static_cast<size_t>(c.length), 0x5A);
            ASSERT_TRUE(client.SendRaw(payload.data(), payload.size()));
        }
        RawMessage message;
        if (c.stays_open) {
            ASSERT_TRUE(client.SendHello(1, kSlot));
            ASSERT_EQ(client.ReadMessage(message, 30s), Result::Ok);
            ExpectConfig(message, kSmall);
        } else {
            ExpectEndedAtNextFrame(server, client, log, clients);
        }
    }
}

TEST(SlotPipeServerStreaming, VotesCountOncePerGreetedConnection) {
    Edges edges;
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kSmall, edges.Callback()));
    RawPipeClient client;
    ASSERT_TRUE(client.Connect(kSlot));

    // Before the Hello: ignored.
    ASSERT_TRUE(client.SendStreaming(1));
    ASSERT_TRUE(client.Sync(kSlot));
    EXPECT_EQ(server.StreamingCount(), 0);

    // Any non-zero value is on; a repeated on counts once; a short payload is ignored.
    ASSERT_TRUE(client.SendStreaming(5));
    ASSERT_TRUE(client.SendStreaming(1));
    uint32_t short_off = 0;
    ASSERT_TRUE(client.Send(kStreaming, &short_off, sizeof(short_off)));
    ASSERT_TRUE(client.Sync(kSlot));
    EXPECT_EQ(server.StreamingCount(), 1);
    EXPECT_EQ(edges.Get(), std::vector<bool>({true}));

    ASSERT_TRUE(client.SendStreaming(0));
    ASSERT_TRUE(client.Sync(kSlot));
    EXPECT_EQ(server.StreamingCount(), 0);
    EXPECT_EQ(edges.Get(), std::vector<bool>({true, false}));

    // A connection that ends while on withdraws its vote.
    ASSERT_TRUE(client.SendStreaming(1));
    ASSERT_TRUE(client.Sync(kSlot));
    EXPECT_EQ(server.StreamingCount(), 1);
    client.Close();
    EXPECT_TRUE(test::WaitUntil([&] { return server.StreamingCount() == 0; }));
    EXPECT_TRUE(test::WaitUntil([&] { return edges.Get().size() == 4; }));
    EXPECT_EQ(edges.Get(), std::vector<bool>({true, false, true, false}));
}

TEST(SlotPipeServerStreaming, TwoStreamingClientsGiveOneEdgeEachWay) {
    Edges edges;
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kSmall, edges.Callback()));
    RawPipeClient a, b;
    ASSERT_TRUE(a.Connect(kSlot));
    ASSERT_TRUE(b.Connect(kSlot));
    ASSERT_TRUE(a.Sync(kSlot));
    ASSERT_TRUE(b.Sync(kSlot));

    ASSERT_TRUE(a.SendStreaming(1));
    ASSERT_TRUE(a.Sync(kSlot));
    ASSERT_TRUE(b.SendStreaming(1));
    ASSERT_TRUE(b.Sync(kSlot));
    EXPECT_EQ(server.StreamingCount(), 2);
    EXPECT_EQ(edges.Get(), std::vector<bool>({true}));

    a.Close();
    ASSERT_TRUE(test::WaitUntil([&] { return server.StreamingCount() == 1; }));
    EXPECT_EQ(edges.Get(), std::vector<bool>({true}));

    ASSERT_TRUE(b.SendStreaming(0));
    ASSERT_TRUE(b.Sync(kSlot));
    EXPECT_EQ(server.StreamingCount(), 0);
    EXPECT_EQ(edges.Get(), std::vector<bool>({true, false}));
}

// One client stops streaming while another starts, both at once, over and over: the flag that
// any client streams must stay in step with the count (1 after every hand-over), so the edges
// reported (on minus off) match it and no start of streaming goes unreported.
TEST(SlotPipeServerStreaming, SimultaneousHandOversKeepTheFlagInStepWithTheCount) {
    constexpr int kRounds = 4000;
    Edges edges;
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kSmall, edges.Callback()));
    RawPipeClient clients[2];
    for (auto& client : clients) {
        ASSERT_TRUE(client.Connect(kSlot));
        ASSERT_TRUE(client.Sync(kSlot));
    }
    ASSERT_TRUE(clients[0].SendStreaming(1));
    ASSERT_TRUE(clients[0].Sync(kSlot));

    std::barrier sync_point(3);
    std::atomic<bool> failed{false};
    auto hand_over = [&](int index) {
        for (int round = 0; round < kRounds; ++round) {
            sync_point.arrive_and_wait();       // send together
            uint32_t on = (round + index) % 2;  // client 0 stops first, client 1 starts
            if (!clients[index].SendStreaming(on) || !clients[index].Sync(kSlot))
                failed = true;
            sync_point.arrive_and_wait();  // both handled
        }
    };
    std::thread a(hand_over, 0), b(hand_over, 1);
    int mismatches = 0;
    for (int round = 0; round < kRounds; ++round) {
        sync_point.arrive_and_wait();
        sync_point.arrive_and_wait();
        int balance = 0;
        for (bool call : edges.Get())
            balance += call ? 1 : -1;
        if (server.StreamingCount() != 1 || balance != 1)
            ++mismatches;
    }
    a.join();
    b.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(server.StreamingCount(), 1);
}

TEST(SlotPipeServerFrames, EveryConnectionGetsTheFrameAlsoBeforeItsHello) {
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kSmall));
    auto first = Image(kSmall, 1);
    server.Publish(first.data(), first.size(), 1);  // nobody connected: nothing happens
    EXPECT_EQ(server.ClientCount(), 0);

    RawPipeClient a, b;
    ConnectCounted(a, server, 1);
    ConnectCounted(b, server, 2);
    auto image = Image(kSmall, 9);
    server.Publish(image.data(), image.size(), 123456789);
    for (auto* client : {&a, &b}) {
        RawMessage message;
        ASSERT_EQ(client->ReadMessage(message), Result::Ok);
        ExpectFrame(message, kSmall, 123456789, image);
    }
    // After the Hello the Config comes before any further frame.
    ASSERT_TRUE(a.SendHello(1, kSlot));
    RawMessage message;
    ASSERT_EQ(a.ReadMessage(message), Result::Ok);
    ExpectConfig(message, kSmall);
    server.Publish(first.data(), first.size(), 2);
    ASSERT_EQ(a.ReadMessage(message), Result::Ok);
    ExpectFrame(message, kSmall, 2, first);
}

TEST(SlotPipeServerFrames, AWriterBusyWithAFrameThenSendsOnlyTheNewest) {
    // A 4096x2160 frame is larger than the pipe's 4 MiB out-buffer holds.
    constexpr ConfigPayload kLarge{4096, 2160, 30, 1};
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kLarge));
    RawPipeClient client;
    ConnectCounted(client, server, 1);
    auto one = Image(kLarge, 1), two = Image(kLarge, 2), three = Image(kLarge, 3);
    server.Publish(one.data(), one.size(), 1);
    // The header of frame 1 arrived: the writer took it and is stuck in its write.
    PipeMessageHeader header;
    ASSERT_EQ(client.Read(&header, sizeof(header)), Result::Ok);
    ASSERT_EQ(header.type, kFrame);
    server.Publish(two.data(), two.size(), 2);
    server.Publish(three.data(), three.size(), 3);

    RawMessage message{header, std::vector<uint8_t>(static_cast<size_t>(header.length))};
    ASSERT_EQ(client.Read(message.payload.data(), message.payload.size()), Result::Ok);
    ExpectFrame(message, kLarge, 1, one);
    ASSERT_EQ(client.ReadMessage(message), Result::Ok);
    ExpectFrame(message, kLarge, 3, three);
    EXPECT_EQ(client.ReadMessage(message, 200ms), Result::Timeout);
}

TEST(SlotPipeServerFrames, SharedFramesStayWholeWhileWritersLag) {
    // Clients that read at different paces hold frames for different times, and the buffers of
    // frames nobody holds any more are reused: every frame that arrives is the one published
    // under its timestamp, byte for byte, and each client sees timestamps only grow.
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kHd));
    RawPipeClient clients[3];
    for (int i = 0; i < 3; ++i)
        ConnectCounted(clients[i], server, i + 1);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&, i] {
            uint64_t last = 0;
            RawMessage message;
            for (;;) {
                if (clients[i].ReadMessage(message, 500ms) != Result::Ok) {
                    if (done)
                        break;
                    continue;
                }
                FrameHeader header;
                std::memcpy(&header, message.payload.data(), sizeof(header));
                const auto image = Image(kHd, uint8_t(header.timestamp));
                if (header.timestamp <= last || message.payload.size() != 16 + image.size() ||
                    !std::equal(image.begin(), image.end(), message.payload.begin() + 16))
                    ++bad;
                last = header.timestamp;
                std::this_thread::sleep_for(std::chrono::milliseconds(i * 15));
            }
        });
    for (uint64_t ts = 1; ts <= 60; ++ts) {
        const auto image = Image(kHd, uint8_t(ts));
        server.Publish(image.data(), image.size(), ts);
        std::this_thread::sleep_for(5ms);
    }
    done = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(bad, 0);
}

TEST(SlotPipeServerFrames, AClientThatNeverReadsNeverSlowsPublish) {
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kHd));
    RawPipeClient idle, reader;
    ConnectCounted(idle, server, 1);
    ConnectCounted(reader, server, 2);

    // The reader sees frames flow while the idle client's writer is stuck.
    std::vector<uint8_t> image = Image(kHd, 5);
    auto slowest = std::chrono::steady_clock::duration::zero();
    uint64_t last_seen = 0;
    RawMessage message;
    for (uint64_t ts = 1; ts <= 20; ++ts) {
        auto start = std::chrono::steady_clock::now();
        server.Publish(image.data(), image.size(), ts);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        ASSERT_EQ(reader.ReadMessage(message), Result::Ok);
        std::memcpy(&last_seen, message.payload.data(), sizeof(last_seen));
        EXPECT_EQ(last_seen, ts);
    }
    EXPECT_LT(slowest, 1s);
    EXPECT_EQ(server.ClientCount(), 2);

    // The connection ends when the idle client goes; it counts until the next frame.
    idle.Close();
    ASSERT_TRUE(test::WaitUntil([&] {
        server.Publish(image.data(), image.size(), 99);
        return server.ClientCount() == 1;
    }));

    // Stop aborts a write stuck on a client that does not read.
    RawPipeClient stuck;
    ConnectCounted(stuck, server, 2);
    server.Publish(image.data(), image.size(), 100);
    PipeMessageHeader header;
    ASSERT_EQ(stuck.Read(&header, sizeof(header)), Result::Ok);
    auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(server.ClientCount(), 0);
}

// Memory follows the bytes a client sent, not the length it announced: 40 clients that each
// announce the largest payload, of a type the server reads or of one it skips, and then stall
// pin little, and a consumer beside them still gets every frame.
TEST(SlotPipeServerMemory, StalledAnnouncementsPinOnlyTheBytesSent) {
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kSmall));
    RawPipeClient consumer;
    ConnectCounted(consumer, server, 1);
    ASSERT_TRUE(consumer.Sync(kSlot));
    std::vector<std::unique_ptr<RawPipeClient>> stalled;
    for (int i = 0; i < 40; ++i) {
        stalled.push_back(std::make_unique<RawPipeClient>());
        ConnectCounted(*stalled.back(), server, i + 2);
    }
    // The connections' threads are running: what follows is the announcements' share.
    const size_t before = test::ResidentBytes();
    const std::vector<uint8_t> some(1000, 0x5A);
    for (int i = 0; i < 40; ++i) {
        const PipeMessageHeader header{PipeMagic, i % 2 ? kHello : 9u, MaxPipePayload};
        ASSERT_TRUE(stalled[i]->SendRaw(&header, sizeof(header)));
        ASSERT_TRUE(stalled[i]->SendRaw(some.data(), some.size()));
    }
    size_t peak = 0;
    const std::vector<uint8_t> image = Image(kSmall, 1);
    RawMessage message;
    for (uint64_t ts = 1; ts <= 40; ++ts) {
        server.Publish(image.data(), image.size(), ts);
        ASSERT_EQ(consumer.ReadMessage(message), Result::Ok);
        ExpectFrame(message, kSmall, ts, image);
        peak = std::max(peak, test::ResidentBytes());
        Sleep(10);
    }
    EXPECT_LT(peak - std::min(peak, before), size_t{64} << 20)
        << "resident before " << before << ", peak " << peak;
    EXPECT_EQ(server.ClientCount(), 41);

    // A whole largest payload of a skipped type passes through without being stored; the
    // connection carries on.
    RawPipeClient streamer;
    ConnectCounted(streamer, server, 42);
    const PipeMessageHeader header{PipeMagic, 9, MaxPipePayload};
    ASSERT_TRUE(streamer.SendRaw(&header, sizeof(header)));
    const std::vector<uint8_t> mebibyte(size_t{1} << 20, 0x33);
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(streamer.SendRaw(mebibyte.data(), mebibyte.size()));
    ConfigPayload config{};
    ASSERT_TRUE(streamer.Sync(kSlot, &config));
    EXPECT_EQ(config.width, kSmall.width);
    peak = std::max(peak, test::ResidentBytes());
    EXPECT_LT(peak - std::min(peak, before), size_t{64} << 20)
        << "resident before " << before << ", peak " << peak;
}

// A client that sends Hello after Hello and never reads is owed a Config for each, which costs
// the server no memory: its writer is stuck in a write (the pipe's buffer full of frames), and
// the Hellos keep coming. Once the client reads, it gets every Config it is owed.
TEST(SlotPipeServerMemory, HellosOfAClientThatNeverReadsPinNothing) {
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kHd));
    RawPipeClient flooder;
    ConnectCounted(flooder, server, 1);
    const std::vector<uint8_t> image = Image(kHd, 1);
    for (uint64_t ts = 1; ts <= 6; ++ts) {  // more than the 4 MiB buffer holds
        server.Publish(image.data(), image.size(), ts);
        Sleep(50);
    }
    const size_t before = test::HeapBytesInUse();
    struct Hello {
        PipeMessageHeader header;
        HelloPayload payload;
    };
    constexpr size_t kBatch = 10000;
    constexpr int kBatches = 20;
    const std::vector<Hello> batch(kBatch, Hello{{PipeMagic, kHello, sizeof(HelloPayload)},
                                                 {PipeProtocolVersion, kSlot, 4242, 0}});
    for (int i = 0; i < kBatches; ++i)
        ASSERT_TRUE(flooder.SendRaw(batch.data(), batch.size() * sizeof(Hello)));
    Sleep(200);
    const size_t after = test::HeapBytesInUse();
    EXPECT_LT(after - std::min(after, before), size_t{4} << 20)
        << "heap before " << before << ", after " << after;

    // The frames the buffer held, then one Config per Hello and the newest frame, in some
    // order of whole messages.
    uint64_t configs = 0;
    RawMessage message;
    while (configs < kBatch * kBatches) {
        ASSERT_EQ(flooder.ReadMessage(message), Result::Ok) << configs << " Configs";
        if (message.header.type == kConfig) {
            ExpectConfig(message, kHd);
            ++configs;
        } else {
            ASSERT_EQ(message.header.type, kFrame);
        }
    }
    // None beyond: the next frame comes after the last one.
    server.Publish(image.data(), image.size(), 7);
    for (;;) {
        ASSERT_EQ(flooder.ReadMessage(message), Result::Ok);
        ASSERT_EQ(message.header.type, kFrame) << "more Configs than Hellos";
        FrameHeader header;
        std::memcpy(&header, message.payload.data(), sizeof(header));
        if (header.timestamp == 7)
            break;
    }
}

TEST(SlotPipeServerLifecycle, StopAndRestart) {
    {
        SlotPipeServer never_started;
        auto start = std::chrono::steady_clock::now();
        never_started.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_EQ(never_started.ClientCount(), 0);
    }
    test::LogCapture log;
    Edges first, second;
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kSmall, first.Callback()));
    RawPipeClient a, b;
    ASSERT_TRUE(a.Connect(kSlot));
    ASSERT_TRUE(b.Connect(kSlot));
    for (auto* client : {&a, &b}) {
        ASSERT_TRUE(client->Sync(kSlot));
        ASSERT_TRUE(client->SendStreaming(1));
        ASSERT_TRUE(client->Sync(kSlot));
    }
    ASSERT_EQ(server.StreamingCount(), 2);
    server.Stop();
    EXPECT_EQ(server.ClientCount(), 0);
    EXPECT_EQ(server.StreamingCount(), 0);
    RawMessage message;
    EXPECT_EQ(a.ReadMessage(message), Result::Broken);
    // The clients close their broken ends, as the source's client does: until they do, the pipe
    // and its closed instances stay and the name is not free for the server's first instance.
    EXPECT_EQ(b.ReadMessage(message), Result::Broken);
    a.Close();
    b.Close();

    // Started again with a new size: the new callback sees the first streaming client again.
    ASSERT_TRUE(StartServer(server, kHd, second.Callback()));
    ASSERT_TRUE(a.Connect(kSlot));
    ConfigPayload config{};
    ASSERT_TRUE(a.Sync(kSlot, &config));
    EXPECT_EQ(config.width, 1280u);
    ASSERT_TRUE(a.SendStreaming(1));
    ASSERT_TRUE(a.Sync(kSlot));
    EXPECT_EQ(second.Get(), std::vector<bool>({true}));
    // The old callback saw the withdrawals of the votes as the connections ended, and nothing
    // of the reset of the counters.
    EXPECT_EQ(first.Get(), std::vector<bool>({true, false}));

    // Closed connections count until the next accept.
    ASSERT_TRUE(b.Connect(kSlot));
    ASSERT_TRUE(test::WaitUntil([&] { return server.ClientCount() == 2; }));
    a.Close();
    b.Close();
    ASSERT_TRUE(log.WaitFor("slot 3: frame-server client disconnected", 4));
    EXPECT_EQ(server.ClientCount(), 2);
    RawPipeClient c;
    ASSERT_TRUE(c.Connect(kSlot));
    EXPECT_TRUE(test::WaitUntil([&] { return server.ClientCount() == 1; }));
}

TEST(SlotPipeServerStart, FailuresLeaveTheServerStopped) {
    struct Case {
        const char* function;
        const char* error;
    };
    const Case cases[] = {
        {"OpenProcessToken", "failed to build pipe security descriptor"},
        {"GetTokenInformation", "failed to build pipe security descriptor"},
        {"ConvertSidToStringSidW", "failed to build pipe security descriptor"},
        {"ConvertStringSecurityDescriptorToSecurityDescriptorW",
         "failed to build pipe security descriptor"},
        {"CreateEventW", "failed to create stop event"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        SlotPipeServer server;
        platform::InjectFault(c.function, 1, ERROR_NOT_ENOUGH_MEMORY);
        std::string error;
        EXPECT_FALSE(server.Start(kSlot, kSmall, {}, error));
        EXPECT_EQ(error, c.error);
        server.Stop();
        ASSERT_TRUE(StartServer(server, kSmall));
        RawPipeClient client;
        ASSERT_TRUE(client.Connect(kSlot));
        EXPECT_TRUE(client.Sync(kSlot));
    }
    platform::ClearFaults();
}

// A client that opens the pipe the moment Start returns (the software camera's source does, right
// after its server starts) finds it at its first attempt, also after a restart, and is served.
TEST(SlotPipeServerStart, ThePipeIsThereWhenStartReturns) {
    SlotPipeServer server;
    RawPipeClient client;
    ASSERT_FALSE(client.Connect(kSlot, 0ms));  // makes the client's own event first
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(StartServer(server, kSmall));
        ASSERT_TRUE(client.Connect(kSlot, 0ms));
        EXPECT_TRUE(client.Sync(kSlot));
        server.Stop();
        // The client closes its broken end, as the source's client does: while it holds it, the
        // pipe stays and the name is no new first instance's.
        client.Close();
    }
}

// The accept thread ends by itself when it cannot create its connect event; Stop must still
// join it, and the server must start again.
TEST(SlotPipeServerAccept, AcceptThreadThatEndedByItselfIsJoined) {
    SlotPipeServer server;
    RawPipeClient client;
    ASSERT_FALSE(client.Connect(kSlot, 0ms));  // makes the client's own event first
    platform::InjectFault("CreateEventW", 2, ERROR_NOT_ENOUGH_MEMORY);  // 1: stop, 2: connect
    ASSERT_TRUE(StartServer(server, kSmall));
    EXPECT_FALSE(client.Connect(kSlot, 300ms));  // no instance: the thread has ended
    server.Stop();
    ASSERT_TRUE(StartServer(server, kSmall));
    ASSERT_TRUE(client.Connect(kSlot));
    EXPECT_TRUE(client.Sync(kSlot));
}

// A failed connect or a missing cancel event costs only that instance: the next one is made at
// once (claiming the name afresh when the server holds no other) and serves clients.
TEST(SlotPipeServerAccept, FailedConnectOrCancelEventGivesTheNextInstance) {
    struct Case {
        const char* function;
        int nth;
        bool first_client_dropped;
    };
    const Case cases[] = {
        {"ConnectNamedPipe", 2, false},  // the instance after the first client's
        {"CreateEventW", 3, true},       // 1 stop, 2 connect, 3 the first client's cancel event
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        test::LogCapture log;
        SlotPipeServer server;
        RawPipeClient first, second;
        ASSERT_FALSE(first.Connect(kSlot, 0ms));  // the clients' own events come first
        ASSERT_FALSE(second.Connect(kSlot, 0ms));
        platform::InjectFault(c.function, c.nth, ERROR_NOT_ENOUGH_MEMORY);
        ASSERT_TRUE(StartServer(server, kSmall));
        ASSERT_TRUE(first.Connect(kSlot));
        if (c.first_client_dropped) {
            RawMessage message;
            EXPECT_EQ(first.ReadMessage(message), Result::Broken);
        } else {
            EXPECT_TRUE(first.Sync(kSlot));
        }
        // A client can reach the next instance before the server's failing connect on it: it
        // then finds its pipe broken and connects again, as the source's client does.
        bool synced = false;
        for (int attempt = 0; attempt < 2 && !synced; ++attempt) {
            second.Close();
            ASSERT_TRUE(second.Connect(kSlot));
            synced = second.Sync(kSlot);
        }
        EXPECT_TRUE(synced);
        EXPECT_EQ(server.ClientCount(), c.first_client_dropped ? 1 : 2);
        EXPECT_EQ(log.Count("slot 3: frame-server client connected"),
                  c.first_client_dropped ? 1u : 2u);
        for (const auto& line : log.Lines())
            EXPECT_NE(line.level, spdlog::level::err) << line.text;
    }
}

// Someone else's instance of the slot's name exists: the server must not add its instances to
// that pipe (where the other party's access list rules). It reports and retries once a second.
TEST(SlotPipeServerAccept, NameHeldByAnotherInstanceIsNeverJoined) {
    test::LogCapture log;
    std::wstring name = test::SlotPipeNameText(kSlot);
    HANDLE squatter =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE,
                         PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kSmall));
    const std::string line = "slot 3: CreateNamedPipe failed: 5";
    ASSERT_TRUE(log.WaitFor(line, 2));
    RawPipeClient client;
    ASSERT_TRUE(client.Connect(kSlot));  // reaches the squatter's name only
    Sleep(100);
    EXPECT_EQ(server.ClientCount(), 0);

    auto start = std::chrono::steady_clock::now();
    server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // not the rest of the retry wait
    size_t lines = log.Count(spdlog::level::err, line);
    Sleep(1100);
    EXPECT_EQ(log.Count(spdlog::level::err, line), lines);

    client.Close();
    CloseHandle(squatter);
    ASSERT_TRUE(StartServer(server, kSmall));
    ASSERT_TRUE(client.Connect(kSlot));
    EXPECT_TRUE(client.Sync(kSlot));
}

TEST(SlotPipeServerAccept, SecondServerForTheSameSlotDoesNotClaimIt) {
    test::LogCapture log;
    constexpr ConfigPayload kOther{320, 240, 15, 1};
    SlotPipeServer first, second;
    ASSERT_TRUE(StartServer(first, kSmall));
    RawPipeClient client;
    ASSERT_TRUE(client.Connect(kSlot));
    ASSERT_TRUE(client.Sync(kSlot));
    ASSERT_TRUE(StartServer(second, kOther));
    ASSERT_TRUE(log.WaitFor("slot 3: CreateNamedPipe failed: 5"));
    for (int i = 0; i < 3; ++i) {
        RawPipeClient other;
        ConfigPayload config{};
        ASSERT_TRUE(other.Connect(kSlot));
        ASSERT_TRUE(other.Sync(kSlot, &config));
        EXPECT_EQ(config.width, kSmall.width);
    }
    EXPECT_EQ(second.ClientCount(), 0);

    // Once the first server is gone, the second claims the name at its next attempt.
    first.Stop();
    ConfigPayload config{};
    ASSERT_TRUE(client.Connect(kSlot));
    ASSERT_TRUE(client.Sync(kSlot, &config));
    EXPECT_EQ(config.width, kOther.width);
}

// Instances are unlimited: clients that all connect at once are each served and each get the
// frames; once they are gone the next frame reaps every connection.
TEST(SlotPipeServerAccept, ManyClientsConnectingAtOnceAreAllServed) {
    constexpr int kClients = 48;
    SlotPipeServer server;
    ASSERT_TRUE(StartServer(server, kSmall));
    std::vector<std::unique_ptr<RawPipeClient>> clients(kClients);
    std::vector<std::thread> threads;
    std::atomic<int> synced{0};
    for (int i = 0; i < kClients; ++i) {
        clients[i] = std::make_unique<RawPipeClient>();
        threads.emplace_back([&, i] {
            if (clients[i]->Connect(kSlot) && clients[i]->Sync(kSlot))
                ++synced;
        });
    }
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(synced, kClients);
    EXPECT_TRUE(test::WaitUntil([&] { return server.ClientCount() == kClients; }));

    const auto image = Image(kSmall, 1);
    server.Publish(image.data(), image.size(), 7);
    for (auto& client : clients) {
        RawMessage message;
        ASSERT_EQ(client->ReadMessage(message), Result::Ok);
        ExpectFrame(message, kSmall, 7, image);
    }
    for (auto& client : clients)
        client->Close();
    EXPECT_TRUE(test::WaitUntil([&] {
        server.Publish(image.data(), image.size(), 8);
        return server.ClientCount() == 0;
    }));
}
