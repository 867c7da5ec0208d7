// The media source's end of a slot pipe, driven with bytes alone: the frame store holds exactly
// the last matching Frame since the last connect (grey before one and after a disconnect), the
// config is the last whole Config, the store never changes size, and the buffer follows the
// bytes that arrived.
#include <platform/debug_output.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "frame_store.h"
#include "fuzz_check.h"
#include "slot_pipe_client.h"

// The client's private handling, as its pipe thread runs it, without a pipe.
struct SlotPipeClientProbe {
    static void Use(SlotPipeClient& client, FrameStore* store) { client.frameStore = store; }
    static void Message(SlotPipeClient& client, const PipeMessageHeader& header,
                        std::span<const uint8_t> payload) {
        client.OnMessage(header, payload);
    }
    static void Disconnected(SlotPipeClient& client) { client.FillStoreGrey(); }
};

namespace {

struct Size {
    uint32_t width, height;
};
constexpr Size kSizes[] = {{2, 2}, {4, 2}, {8, 6}, {0, 0}};

std::vector<uint8_t> Grey(const Size& s) {
    std::vector<uint8_t> image(size_t(s.width) * s.height * 3 / 2, 0x80);
    std::fill_n(image.begin(), size_t(s.width) * s.height, 0x20);
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::SetDebugOutputHook([](const std::string&) {});  // the source's log lines
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const Size s = kSizes[data[0] % 4];
    ++data;
    --size;
    FrameStore store;
    if (s.width)
        store.Resize(s.width, s.height);
    SlotPipeClient client;
    SlotPipeClientProbe::Use(client, &store);
    PipeMessageReader reader{PipeMessageType::Config, PipeMessageType::Frame};

    std::vector<uint8_t> expected = Grey(s);
    bool have_config = false;
    ConfigPayload last_config{};
    size_t received = 0;
    bool good = true;
    auto check = [&] {
        std::lock_guard lock(store.mutex);
        FUZZ_CHECK(store.bytes == expected);
        FUZZ_CHECK(store.width == s.width && store.height == s.height);
        ConfigPayload config{};
        FUZZ_CHECK(client.WaitForConfig(config, 0) == have_config);
        FUZZ_CHECK(!have_config || std::memcmp(&config, &last_config, sizeof(config)) == 0);
        FUZZ_CHECK(reader.Buffered() <= 2 * received + 2 * PipeMessageReader::kStep);
    };

    // Records: a length byte (0 is a lost connection and a new one), then that many bytes of the
    // server's stream.
    while (size >= 1) {
        size_t n = std::min<size_t>(data[0], size - 1);
        const uint8_t* bytes = data + 1;
        data += 1 + n;
        size -= 1 + n;
        if (n == 0 || !good) {
            SlotPipeClientProbe::Disconnected(client);
            reader.Reset();
            good = true;
            expected = Grey(s);
            check();
            if (n == 0)
                continue;
        }
        received += n;
        good = reader.Feed(bytes, n, [&](const PipeMessageHeader& header, auto payload) {
            FUZZ_CHECK(payload.size() ==
                       (header.type == 2 || header.type == 3 ? header.length : 0));
            if (header.type == 2 && payload.size() >= sizeof(ConfigPayload)) {
                have_config = true;
                std::memcpy(&last_config, payload.data(), sizeof(last_config));
            }
            FrameHeader frame{};
            if (header.type == 3 && payload.size() >= sizeof(FrameHeader))
                std::memcpy(&frame, payload.data(), sizeof(frame));
            if (header.type == 3 && s.width && frame.width == s.width && frame.height == s.height &&
                payload.size() == 16 + expected.size())
                expected.assign(payload.begin() + 16, payload.end());
            SlotPipeClientProbe::Message(client, header, payload);
            check();
            return true;
        });
        check();
    }
    return 0;
}
