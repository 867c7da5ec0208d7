// The slot pipe name and the exact transfers that both ends of a slot pipe use.
#include <gtest/gtest.h>

#include <platform/faults.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "slot_pipe_protocol.h"

namespace {

using namespace std::chrono_literals;

// A connected pair of overlapped pipe ends and an abort event.
struct Pair {
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Pair() {
        wchar_t name[SlotPipeNameChars];
        SlotPipeName(0, name, SlotPipeNameChars);
        server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE,
                                  PIPE_UNLIMITED_INSTANCES, SlotPipeOutBufferSize,
                                  SlotPipeInBufferSize, 0, nullptr);
        client = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        EXPECT_NE(client, INVALID_HANDLE_VALUE);
        OVERLAPPED ov{};
        ov.hEvent = abort;
        EXPECT_FALSE(ConnectNamedPipe(server, &ov));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    }
    ~Pair() {
        for (HANDLE h : {server, client}) {
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        }
        CloseHandle(abort);
    }
};

std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
    return data;
}

std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; *text; ++text)
        out += static_cast<char>(*text);
    return out;
}

}  // namespace

TEST(SlotPipeName, TwoDigitSlotInTheName) {
    struct Case {
        int slot;
        const char* name;
    };
    const Case cases[] = {{0, "\\\\.\\pipe\\talmox.slot00"},
                          {7, "\\\\.\\pipe\\talmox.slot07"},
                          {15, "\\\\.\\pipe\\talmox.slot15"}};
    for (const auto& c : cases) {
        wchar_t name[SlotPipeNameChars];
        SlotPipeName(c.slot, name, SlotPipeNameChars);
        EXPECT_EQ(Narrow(name), c.name);
    }
    wchar_t small[6];
    SlotPipeName(3, small, 6);
    EXPECT_EQ(Narrow(small), "\\\\.\\p");
}

TEST(PipeTransferExact, MovesEveryByteThroughManyPartialTransfers) {
    Pair pair;
    // Far more than the pipe holds: both sides need many requests.
    auto data = Pattern(3 * 1024 * 1024 + 17);
    bool wrote = false;
    std::thread writer(
        [&] { wrote = PipeWriteExact(pair.server, data.data(), data.size(), pair.abort); });
    std::vector<uint8_t> received(data.size());
    size_t at = 0;
    bool read_ok = true;
    for (size_t chunk : {size_t{1}, size_t{16}, size_t{100000}, data.size()}) {
        size_t n = std::min(chunk, data.size() - at);
        read_ok = read_ok && PipeReadExact(pair.client, received.data() + at, n, pair.abort);
        at += n;
    }
    writer.join();
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(read_ok);
    EXPECT_EQ(received, data);
    // Nothing to move: done at once, whatever the handle.
    EXPECT_TRUE(PipeReadExact(INVALID_HANDLE_VALUE, nullptr, 0, pair.abort));
}

TEST(PipeTransferExact, AbortEventEndsABlockedTransfer) {
    Pair pair;
    uint8_t header[16];
    std::thread aborter([&] {
        std::this_thread::sleep_for(50ms);
        SetEvent(pair.abort);
    });
    EXPECT_FALSE(PipeReadExact(pair.server, header, sizeof(header), pair.abort));
    aborter.join();

    // The same thread's next transfer is not confused by the cancelled one.
    ResetEvent(pair.abort);
    auto data = Pattern(sizeof(header));
    ASSERT_TRUE(PipeWriteExact(pair.client, data.data(), data.size(), pair.abort));
    ASSERT_TRUE(PipeReadExact(pair.server, header, sizeof(header), pair.abort));
    EXPECT_EQ(std::vector<uint8_t>(header, header + sizeof(header)), data);

    // A write to a peer that does not read (more than the pipe's out-buffer holds) ends the same
    // way.
    auto frame = Pattern(3 * SlotPipeOutBufferSize);
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        SetEvent(pair.abort);
    });
    EXPECT_FALSE(PipeWriteExact(pair.server, frame.data(), frame.size(), pair.abort));
    later.join();
}

TEST(PipeTransferExact, FailsWhenThePeerGoesOrNoIoEventCanBeMade) {
    {
        Pair pair;
        uint8_t buffer[64];
        auto half = Pattern(32);
        ASSERT_TRUE(PipeWriteExact(pair.client, half.data(), half.size(), pair.abort));
        CloseHandle(pair.client);
        pair.client = INVALID_HANDLE_VALUE;
        EXPECT_FALSE(PipeReadExact(pair.server, buffer, sizeof(buffer), pair.abort));
    }
    {
        Pair pair;
        auto data = Pattern(8);
        bool first = true, second = false;
        std::thread fresh([&] {
            platform::InjectFault("CreateEventW", 1, ERROR_NOT_ENOUGH_MEMORY);
            first = PipeWriteExact(pair.client, data.data(), data.size(), pair.abort);
            second = PipeWriteExact(pair.client, data.data(), data.size(), pair.abort);
        });
        fresh.join();
        EXPECT_FALSE(first);
        EXPECT_TRUE(second);  // the event is made at the next transfer
    }
}

namespace {

std::vector<uint8_t> Message(uint32_t magic, uint32_t type, const std::vector<uint8_t>& payload) {
    PipeMessageHeader header{magic, type, payload.size()};
    std::vector<uint8_t> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

struct Seen {
    uint32_t type;
    uint64_t length;
    std::vector<uint8_t> payload;
    bool operator==(const Seen&) const = default;
};

// Feeds the stream in pieces of `piece` bytes; the messages seen and whether it stayed good.
std::pair<std::vector<Seen>, bool> FeedInPieces(const std::vector<uint8_t>& stream, size_t piece) {
    PipeMessageReader reader({PipeMessageType::Hello, PipeMessageType::Streaming});
    std::vector<Seen> seen;
    bool good = true;
    for (size_t at = 0; at < stream.size() && good; at += piece) {
        size_t n = std::min(piece, stream.size() - at);
        good = reader.Feed(stream.data() + at, n, [&](const PipeMessageHeader& h, auto payload) {
            seen.push_back({h.type, h.length, {payload.begin(), payload.end()}});
            return true;
        });
    }
    return {seen, good};
}

}  // namespace

TEST(PipeMessageReader, AnySplitOfTheStreamGivesTheSameMessages) {
    std::vector<uint8_t> stream;
    auto add = [&](const std::vector<uint8_t>& bytes) {
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    };
    add(Message(PipeMagic, 1, Pattern(16)));   // kept
    add(Message(PipeMagic, 9, Pattern(100)));  // skipped: its payload is not kept
    add(Message(PipeMagic, 4, {}));            // complete after its header
    add(Message(PipeMagic, 2, Pattern(20)));   // a type this end does not read
    add(Message(PipeMagic, 4, Pattern(8)));
    add(Message(0x584D4C55, 1, Pattern(16)));  // wrong magic: the stream ends here
    add(Message(PipeMagic, 1, Pattern(16)));   // never taken

    const std::vector<Seen> expected = {
        {1, 16, Pattern(16)}, {9, 100, {}}, {4, 0, {}}, {2, 20, {}}, {4, 8, Pattern(8)}};
    for (size_t piece : {size_t{1}, size_t{3}, size_t{16}, size_t{17}, size_t{64}, stream.size()}) {
        SCOPED_TRACE(piece);
        auto [seen, good] = FeedInPieces(stream, piece);
        EXPECT_EQ(seen, expected);
        EXPECT_FALSE(good);
    }

    // The length limit is inclusive; the bad header stays readable.
    PipeMessageReader reader({PipeMessageType::Hello});
    PipeMessageHeader largest{PipeMagic, 1, MaxPipePayload};
    auto space = reader.Space();
    ASSERT_EQ(space.size(), sizeof(largest));
    std::memcpy(space.data(), &largest, sizeof(largest));
    EXPECT_EQ(reader.Commit(space.size()), PipeMessageReader::Step::More);
    reader.Reset();
    PipeMessageHeader over{PipeMagic, 1, MaxPipePayload + 1};
    EXPECT_FALSE(reader.Feed(reinterpret_cast<const uint8_t*>(&over), sizeof(over),
                             [](auto&&...) { return true; }));
    const uint64_t length = reader.Header().length;  // a packed field
    EXPECT_EQ(length, MaxPipePayload + 1);
    EXPECT_TRUE(reader.Space().empty());
}

TEST(PipeMessageReader, BufferFollowsTheBytesThatArrived) {
    const auto step = PipeMessageReader::kStep;
    const std::vector<uint8_t> mebibyte(size_t{1} << 20, 0x21);
    auto feed = [](PipeMessageReader& reader, const std::vector<uint8_t>& bytes, size_t times) {
        for (size_t i = 0; i < times; ++i)
            ASSERT_TRUE(reader.Feed(bytes.data(), bytes.size(), [](auto&&...) { return true; }));
    };
    PipeMessageReader reader({PipeMessageType::Frame});

    // A kept type announcing the largest payload: the buffer grows with what arrives.
    const PipeMessageHeader frame{PipeMagic, 3, MaxPipePayload};
    std::vector<uint8_t> header(sizeof(frame));
    std::memcpy(header.data(), &frame, sizeof(frame));
    feed(reader, header, 1);
    EXPECT_LE(reader.Buffered(), 2 * step);
    feed(reader, std::vector<uint8_t>(1000, 1), 1);
    EXPECT_LE(reader.Buffered(), 2 * step);
    feed(reader, mebibyte, 8);
    EXPECT_LE(reader.Buffered(), 4 * (size_t{8} << 20));
    EXPECT_GE(reader.Buffered(), size_t{8} << 20);

    // A skipped type passes the largest payload through one small buffer.
    PipeMessageReader skipping({PipeMessageType::Frame});
    const PipeMessageHeader other{PipeMagic, 9, MaxPipePayload};
    std::memcpy(header.data(), &other, sizeof(other));
    feed(skipping, header, 1);
    feed(skipping, mebibyte, 64);
    EXPECT_LE(skipping.Buffered(), step);

    // Read takes whole messages from exact transfers and reports a failed one.
    const std::vector<uint8_t> stream = Message(PipeMagic, 3, Pattern(40));
    size_t at = 0;
    auto from_stream = [&](void* buffer, size_t size) {
        if (at + size > stream.size())
            return false;
        std::memcpy(buffer, stream.data() + at, size);
        at += size;
        return true;
    };
    PipeMessageReader exact({PipeMessageType::Frame});
    ASSERT_EQ(exact.Read(from_stream), PipeMessageReader::Step::Message);
    EXPECT_EQ(std::vector<uint8_t>(exact.Payload().begin(), exact.Payload().end()), Pattern(40));
    EXPECT_EQ(exact.Read(from_stream), PipeMessageReader::Step::Broken);
}
