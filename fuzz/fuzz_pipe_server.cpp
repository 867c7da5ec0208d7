// The server's end of a slot pipe, driven with bytes alone: up to three connections of one
// server, each fed its part of the input. Each message has exactly the effect the protocol
// gives it (a Config owed per valid Hello, a vote per Streaming after one), the buffer follows
// the bytes that arrived, and once every connection has ended the counts are back to zero.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "slot_pipe_server.h"

constexpr int32_t kSlot = 3;
constexpr ConfigPayload kConfig{64, 48, 30, 1};

// The server's private state, as its Start would set it, without an accept thread.
struct SlotPipeServerProbe {
    static void Configure(SlotPipeServer& server, std::function<void(bool)> callback) {
        server.slot_ = kSlot;
        server.config_ = kConfig;
        server.onStreamingChanged = std::move(callback);
    }
    static bool AnyStreaming(SlotPipeServer& server) {
        std::lock_guard lock(server.streaming_mutex_);
        return server.any_streaming_;
    }
};

namespace {

// One connection with its reader and what the protocol says its messages did.
struct Client {
    SlotPipeConnection connection;
    PipeMessageReader reader{PipeMessageType::Hello, PipeMessageType::Streaming};
    bool open = true;
    size_t received = 0;  // bytes fed
    bool greeted = false;
    bool vote = false;
    size_t configs = 0;
};

void CheckConfigs(const Client& client) {
    FUZZ_CHECK(client.connection.configs_owed == client.configs);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<bool> edges;
    SlotPipeServer server;
    SlotPipeServerProbe::Configure(server, [&](bool on) { edges.push_back(on); });
    Client clients[3];

    auto end = [&](Client& client) {
        client.connection.EndReading(server);
        client.open = false;
        client.vote = false;
    };
    auto check_counts = [&] {
        int votes = 0;
        for (const Client& client : clients) {
            FUZZ_CHECK(client.connection.streaming == client.vote);
            votes += client.vote;
        }
        FUZZ_CHECK(server.StreamingCount() == votes);
        FUZZ_CHECK(SlotPipeServerProbe::AnyStreaming(server) == (votes > 0));
        // Edges alternate, starting with on, and the last one is the flag.
        for (size_t i = 0; i < edges.size(); ++i)
            FUZZ_CHECK(edges[i] == (i % 2 == 0));
        FUZZ_CHECK((edges.size() % 2 == 1) == (votes > 0));
    };

    // Records: one byte (connection in its low two bits, 3 ending the connection of the next
    // record's choice), one length byte, then that many bytes of the connection's stream.
    while (size >= 2) {
        const unsigned which = data[0] % 4;
        size_t n = std::min<size_t>(data[1], size - 2);
        const uint8_t* bytes = data + 2;
        data += 2 + n;
        size -= 2 + n;
        if (which == 3) {
            Client& client = clients[n % 3];
            if (client.open)
                end(client);
            check_counts();
            continue;
        }
        Client& client = clients[which];
        if (!client.open)
            continue;
        client.received += n;
        bool good = client.reader.Feed(
            bytes, n, [&](const PipeMessageHeader& header, std::span<const uint8_t> payload) {
                bool expect_open = true;
                if (header.type == 1 && payload.size() >= sizeof(HelloPayload)) {
                    HelloPayload hello;
                    std::memcpy(&hello, payload.data(), sizeof(hello));
                    if (hello.version == 1 && hello.slot == uint32_t(kSlot)) {
                        client.greeted = true;
                        ++client.configs;
                    } else {
                        expect_open = false;
                    }
                } else if (header.type == 4 && payload.size() >= sizeof(StreamingPayload) &&
                           client.greeted) {
                    StreamingPayload report;
                    std::memcpy(&report, payload.data(), sizeof(report));
                    client.vote = report.active != 0;
                }
                FUZZ_CHECK(payload.size() ==
                           (header.type == 1 || header.type == 4 ? header.length : 0));
                const bool open = client.connection.OnMessage(server, header, payload);
                FUZZ_CHECK(open == expect_open);
                FUZZ_CHECK(open != client.connection.closed);
                CheckConfigs(client);
                return open;
            });
        // Memory follows the bytes that arrived, whatever length a header announced.
        FUZZ_CHECK(client.reader.Buffered() <= 2 * client.received + 2 * PipeMessageReader::kStep);
        if (!good)
            end(client);
        check_counts();
    }
    for (Client& client : clients) {
        if (client.open)
            end(client);
    }
    check_counts();
    FUZZ_CHECK(server.StreamingCount() == 0 && server.ClientCount() == 0);
    return 0;
}
