#include "raw_slot_server.h"

namespace test {

RawSlotServer::RawSlotServer(int slot, DWORD in_buffer) {
    wchar_t name[SlotPipeNameChars];
    SlotPipeName(slot, name, SlotPipeNameChars);
    pipe_ = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                             PIPE_UNLIMITED_INSTANCES, 65536, in_buffer, 0, nullptr);
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    abort_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

RawSlotServer::~RawSlotServer() {
    for (HANDLE h : {pipe_, event_, abort_})
        if (h && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
}

bool RawSlotServer::Accept(DWORD timeout_ms) {
    if (pipe_ == INVALID_HANDLE_VALUE)
        return false;
    OVERLAPPED ov{};
    ov.hEvent = event_;
    if (ConnectNamedPipe(pipe_, &ov) || GetLastError() == ERROR_PIPE_CONNECTED)
        return true;
    if (GetLastError() != ERROR_IO_PENDING ||
        WaitForSingleObject(event_, timeout_ms) != WAIT_OBJECT_0)
        return false;
    DWORD n = 0;
    return GetOverlappedResult(pipe_, &ov, &n, FALSE) != FALSE;
}

bool RawSlotServer::ReadHello(HelloPayload& hello) {
    PipeMessageHeader header{};
    return PipeReadExact(pipe_, &header, sizeof(header), abort_) && header.magic == PipeMagic &&
           header.type == 1 && header.length == sizeof(hello) &&
           PipeReadExact(pipe_, &hello, sizeof(hello), abort_);
}

bool RawSlotServer::Read(PipeMessageHeader& header, std::vector<uint8_t>& payload) {
    if (!PipeReadExact(pipe_, &header, sizeof(header), abort_))
        return false;
    payload.resize(header.length);
    return PipeReadExact(pipe_, payload.data(), payload.size(), abort_);
}

bool RawSlotServer::Write(const void* data, size_t size) {
    return PipeWriteExact(pipe_, data, size, abort_);
}

void RawSlotServer::Close() {
    if (pipe_ != INVALID_HANDLE_VALUE)
        CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
}

bool RawSlotServer::Message(uint32_t type, const void* payload, uint64_t length) {
    const PipeMessageHeader header{PipeMagic, type, length};
    return Write(&header, sizeof(header)) && (length == 0 || Write(payload, length));
}

}  // namespace test
