// The slot pipe protocol between the control server and the media source: one named pipe per
// camera slot, a plain byte stream of messages (a 16-byte header, then exactly its payload).
// All integers are little-endian; records are packed.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

// "TLMX" as a little-endian uint32: the first field of every message.
constexpr uint32_t PipeMagic = 0x584D4C54;
// The only version a server accepts in a Hello.
constexpr uint32_t PipeProtocolVersion = 1;
// The largest payload length either end accepts (inclusive).
constexpr uint64_t MaxPipePayload = 0x4000000;

// Pipe buffer sizes of the server's instances.
constexpr DWORD SlotPipeOutBufferSize = 0x400000;
constexpr DWORD SlotPipeInBufferSize = 0x40000;

enum class PipeMessageType : uint32_t {
    Hello = 1,      // media source -> server, HelloPayload
    Config = 2,     // server -> media source, ConfigPayload
    Frame = 3,      // server -> media source, FrameHeader + NV12 image
    Streaming = 4,  // media source -> server, StreamingPayload
};

#pragma pack(push, 1)
struct PipeMessageHeader {
    uint32_t magic;
    uint32_t type;
    uint64_t length;  // payload bytes that follow
};

struct HelloPayload {
    uint32_t version;
    uint32_t slot;
    uint32_t processId;
    uint32_t reserved;
};

struct ConfigPayload {
    uint32_t width;
    uint32_t height;
    uint32_t fpsNumerator;
    uint32_t fpsDenominator;
};

// Followed by width x height luma bytes and width x height / 2 interleaved U/V bytes.
struct FrameHeader {
    uint64_t timestamp;  // 100-ns units
    uint32_t width;
    uint32_t height;
};

struct StreamingPayload {
    uint32_t active;  // non-zero: a stream runs
    uint32_t reserved;
};
#pragma pack(pop)

static_assert(sizeof(PipeMessageHeader) == 16);
static_assert(sizeof(HelloPayload) == 16);
static_assert(sizeof(ConfigPayload) == 16);
static_assert(sizeof(FrameHeader) == 16);
static_assert(sizeof(StreamingPayload) == 8);

// Room for a slot's pipe name, terminator included.
constexpr size_t SlotPipeNameChars = 64;

// Writes the pipe name of a slot, "\\.\pipe\talmox.slot%02d", into buffer (always terminated).
void SlotPipeName(int slot, wchar_t* buffer, size_t chars);

// Exact transfers on an overlapped pipe handle: all size bytes, or failure. Each issue of the
// request waits, without a time-out, for the calling thread's own I/O event or abort_event; when
// abort_event fires first the request is cancelled and its completion awaited. A failed or empty
// completion fails the transfer; 0 bytes succeed at once. The I/O event is created at the
// thread's first transfer (the transfer fails when it cannot be) and closed when the thread ends.
bool PipeReadExact(HANDLE pipe, void* buffer, size_t size, HANDLE abort_event);
bool PipeWriteExact(HANDLE pipe, const void* buffer, size_t size, HANDLE abort_event);

// Splits the byte stream that one end receives into messages, keeping the payloads of the types
// that end reads. A kept payload grows in the buffer as its bytes arrive, never from the header's
// length alone, and the buffer keeps its capacity from message to message; the payload of any
// other type is counted off without being stored. It takes bytes, so it runs without a pipe.
class PipeMessageReader {
  public:
    enum class Step {
        More,     // the message in progress needs more bytes
        Message,  // a whole message: Header() and Payload() hold it until the next Space or Read
        Bad,      // wrong magic or a length over MaxPipePayload; nothing more is taken
        Broken,   // (Read only) a transfer failed
    };

    explicit PipeMessageReader(std::initializer_list<PipeMessageType> kept);

    // Room for the next bytes of the stream, at most limit of them: the rest of the header or
    // the next part of the payload, never past the message in progress. Empty after Bad.
    std::span<uint8_t> Space(size_t limit = SIZE_MAX);
    // n bytes (at most the size of the last Space) were written at its start.
    Step Commit(size_t n);

    // Reads the next whole message with read_exact(buffer, size), which moves exactly size bytes
    // or fails: Message, Bad or Broken.
    template <class ReadExact>
    Step Read(ReadExact&& read_exact) {
        for (;;) {
            std::span<uint8_t> space = Space();
            if (space.empty())
                return Step::Bad;
            if (!read_exact(space.data(), space.size()))
                return Step::Broken;
            Step step = Commit(space.size());
            if (step != Step::More)
                return step;
        }
    }

    // Takes the bytes and calls on_message(header, payload) for each whole message; false once
    // the stream went bad or on_message returned false, and nothing more is taken then.
    template <class OnMessage>
    bool Feed(const uint8_t* data, size_t size, OnMessage&& on_message) {
        while (size > 0) {
            std::span<uint8_t> space = Space(size);
            if (space.empty())
                return false;
            std::copy_n(data, space.size(), space.data());
            data += space.size();
            size -= space.size();
            Step step = Commit(space.size());
            if (step == Step::Bad || (step == Step::Message && !on_message(Header(), Payload())))
                return false;
        }
        return !bad_;
    }

    // Forgets a message in progress (a new connection); the buffer keeps its capacity.
    void Reset();

    // The last whole header: of the last message, or the bad one.
    const PipeMessageHeader& Header() const { return header_; }
    // The payload of the last whole message when its type is kept; empty for the others.
    std::span<const uint8_t> Payload() const { return {payload_.data(), message_size_}; }
    // Bytes held for payloads.
    size_t Buffered() const { return payload_.capacity() + scratch_.capacity(); }

    // A kept payload grows by at least this much (and by as much as it already holds) per
    // step; a skipped payload passes through a buffer of this size.
    static constexpr size_t kStep = 64 * 1024;

  private:
    bool Keeps(uint32_t type) const { return type < 32 && (kept_ & (1u << type)); }

    uint32_t kept_ = 0;  // bit per kept type
    PipeMessageHeader header_{};
    size_t header_filled_ = 0;
    bool in_payload_ = false;
    bool keep_ = false;        // the payload in progress is stored
    uint64_t remaining_ = 0;   // payload bytes still to come
    size_t filled_ = 0;        // payload bytes stored so far
    size_t message_size_ = 0;  // size of Payload()
    bool bad_ = false;
    std::vector<uint8_t> payload_;  // its size is a high-water mark, not the message's
    std::vector<uint8_t> scratch_;  // where skipped payload bytes pass
};
