// The camera frame server of the stand-in and its clients: where the server lives and the
// messages they exchange (the design is described in frame_server/frame_server.cpp).
//
// A connection is a Unix sequenced-packet socket in the user's runtime folder; every packet is one
// message: a header {message, request} and a payload of little-endian fields. A request carries a
// non-zero request number that its Reply repeats; messages without a reply carry 0.
#pragma once

#include <windows.h>
#include <mfidl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::frameserver {

enum class Message : uint32_t {
    // client -> server
    StartCamera = 1,  // source id, friendly name -> HRESULT, symbolic link
    RemoveCamera,     // -> HRESULT (the camera of this connection)
    ListCameras,      // -> HRESULT, count x {source id, friendly name, symbolic link, owner pid}
    OpenDevice,       // symbolic link -> HRESULT, Description (the connection becomes a consumer)
    StartStreams,     // count x {stream id, selected, media type} -> HRESULT
    StopStreams,      // -> HRESULT
    RequestSample,    // stream id
    ReleaseSample,    // region id, frame index
    StopServer,       // -> HRESULT; the server then ends
    // server -> client
    Reply = 100,  // the answer to a request
    Region,       // region id, size; the packet carries the region's descriptor (read-only)
    Sample,       // see SampleFields
    DeviceLost,   // HRESULT: the camera is gone
    StreamEvent,  // stream id, event type, HRESULT, has value, value (VT_I8)
};

struct PacketHeader {
    uint32_t message;
    uint32_t request;
};

// The layout of a delivered frame in its region.
struct SampleFields {
    uint32_t stream_id = 0;
    uint64_t region = 0;
    uint32_t frame = 0;   // index in the region
    uint64_t offset = 0;  // of the frame in the region
    uint32_t format = 0;  // PixelFormat
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pitch = 0;      // bytes per row
    uint32_t bottom_up = 0;  // rows stored last to first
    uint32_t length = 0;     // current length of the buffer
    uint32_t flags = 0;      // IMFSample flags
    uint32_t has_time = 0;
    int64_t time = 0;
    uint32_t has_duration = 0;
    int64_t duration = 0;
};

// The socket, the instance lock (holding the server's process id), the start lock and the
// server's log, in the user's runtime folder.
std::string SocketPath();
std::string InstanceLockPath();
std::string StartLockPath();
std::string LogPath();

// The process id of the running frame server, 0 when none runs: the instance lock is held, or its
// process has not yet ended.
uint32_t RunningServerProcess();

// Message payloads.
class Writer {
  public:
    explicit Writer(Message message, uint32_t request = 0);
    void U32(uint32_t value);
    void U64(uint64_t value);
    void I64(int64_t value) { U64(static_cast<uint64_t>(value)); }
    void Hr(HRESULT value) { U32(static_cast<uint32_t>(value)); }
    void Guid(const GUID& value);
    void Text(const std::wstring& value);
    // The items of the store that can cross a process (every type but IUnknown).
    void Attributes(IMFAttributes* attributes);
    void Sample(const SampleFields& fields);
    void SetRequest(uint32_t request);
    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

class Reader {
  public:
    explicit Reader(const std::string& packet);
    Message message() const { return static_cast<Message>(header_.message); }
    uint32_t request() const { return header_.request; }
    // False once a read ran past the end; every later read gives zero values.
    bool ok() const { return ok_; }
    uint32_t U32();
    uint64_t U64();
    int64_t I64() { return static_cast<int64_t>(U64()); }
    HRESULT Hr() { return static_cast<HRESULT>(U32()); }
    GUID Guid();
    std::wstring Text();
    // Adds the items to the store.
    HRESULT Attributes(IMFAttributes* attributes);
    SampleFields Sample();

  private:
    bool Take(void* out, size_t size);

    PacketHeader header_{};
    const std::string& packet_;
    size_t at_ = 0;
    bool ok_ = true;
};

// One packet, blocking, with an optional descriptor to pass; false when the peer is gone.
bool SendPacket(int socket, const std::string& bytes, int pass_fd = -1);
// The next packet and a descriptor that came with it (-1 when none); false at the end of the
// connection or on a malformed packet.
bool ReceivePacket(int socket, std::string* bytes, int* fd);
// One receive of up to `size` bytes, keeping the first descriptor that came with them in *fd
// (when it is still -1) and closing any others; recvmsg's count, and its flags in *flags.
ssize_t ReceiveWithFile(int socket, void* data, size_t size, int* fd, int* flags);

// A connected socket to the running server; -1 when none answers (errno set).
int ConnectToServer();

// The peer's credentials are this user's.
bool PeerIsThisUser(int socket, uint32_t* pid = nullptr);

// Serialised stores through the stand-in's attribute objects.
HRESULT ReadMediaType(Reader& reader, IMFMediaType** out);

}  // namespace platform::frameserver
