// One hand-driven instance of a slot's pipe for tests: a server that can send what talmox never
// would, to see what a media source makes of it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "slot_pipe_protocol.h"

namespace test {

class RawSlotServer {
  public:
    // in_buffer: the instance's buffer for what the client writes.
    explicit RawSlotServer(int slot, DWORD in_buffer = 65536);
    ~RawSlotServer();
    RawSlotServer(const RawSlotServer&) = delete;
    RawSlotServer& operator=(const RawSlotServer&) = delete;

    // Waits up to timeout_ms for a client; false when none came or the instance was not made.
    bool Accept(DWORD timeout_ms = 10000);
    // The client's first message, which must be a Hello of the right size.
    bool ReadHello(HelloPayload& hello);
    // The next message the client sent, or false once it is gone.
    bool Read(PipeMessageHeader& header, std::vector<uint8_t>& payload);
    bool Write(const void* data, size_t size);
    // Header {PipeMagic, type, length} followed by the payload.
    bool Message(uint32_t type, const void* payload, uint64_t length);
    // Closes the instance: the client's transfers fail.
    void Close();

  private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
    HANDLE abort_ = nullptr;
};

}  // namespace test
