#include "slot_pipe_protocol.h"

#include <cstdio>

void SlotPipeName(int slot, wchar_t* buffer, size_t chars) {
    if (chars == 0)
        return;
    char text[SlotPipeNameChars];
    int n = std::snprintf(text, sizeof(text), "\\\\.\\pipe\\talmox.slot%02d", slot);
    size_t count = n < 0 ? 0 : static_cast<size_t>(n);
    if (count >= chars)
        count = chars - 1;
    for (size_t i = 0; i < count; ++i)
        buffer[i] = static_cast<wchar_t>(text[i]);
    buffer[count] = L'\0';
}

namespace {

// The calling thread's manual-reset I/O event.
class ThreadIoEvent {
  public:
    ~ThreadIoEvent() {
        if (event_)
            CloseHandle(event_);
    }
    HANDLE Get() {
        if (!event_)
            event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return event_;
    }

  private:
    HANDLE event_ = nullptr;
};

thread_local ThreadIoEvent t_io_event;

bool TransferExact(HANDLE pipe, bool write, char* buffer, size_t size, HANDLE abort_event) {
    if (size == 0)
        return true;
    HANDLE io_event = t_io_event.Get();
    if (!io_event)
        return false;
    size_t moved = 0;
    while (moved < size) {
        size_t left = size - moved;
        DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        OVERLAPPED ov{};
        ov.hEvent = io_event;
        ResetEvent(io_event);
        BOOL ok = write ? WriteFile(pipe, buffer + moved, chunk, nullptr, &ov)
                        : ReadFile(pipe, buffer + moved, chunk, nullptr, &ov);
        if (!ok && GetLastError() != ERROR_IO_PENDING)
            return false;
        HANDLE waits[2] = {io_event, abort_event};
        DWORD done = 0;
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &ov);
            GetOverlappedResult(pipe, &ov, &done, TRUE);
            return false;
        }
        if (!GetOverlappedResult(pipe, &ov, &done, FALSE) || done == 0)
            return false;
        moved += done;
    }
    return true;
}

}  // namespace

bool PipeReadExact(HANDLE pipe, void* buffer, size_t size, HANDLE abort_event) {
    return TransferExact(pipe, false, static_cast<char*>(buffer), size, abort_event);
}

bool PipeWriteExact(HANDLE pipe, const void* buffer, size_t size, HANDLE abort_event) {
    return TransferExact(pipe, true, static_cast<char*>(const_cast<void*>(buffer)), size,
                         abort_event);
}

// ------------------------------------------------------------------ message reader

PipeMessageReader::PipeMessageReader(std::initializer_list<PipeMessageType> kept) {
    for (PipeMessageType type : kept)
        kept_ |= 1u << static_cast<uint32_t>(type);
}

void PipeMessageReader::Reset() {
    header_filled_ = 0;
    in_payload_ = false;
    remaining_ = 0;
    filled_ = 0;
    message_size_ = 0;
    bad_ = false;
}

std::span<uint8_t> PipeMessageReader::Space(size_t limit) {
    if (bad_ || limit == 0)
        return {};
    if (!in_payload_) {
        auto* at = reinterpret_cast<uint8_t*>(&header_) + header_filled_;
        return {at, std::min(sizeof(header_) - header_filled_, limit)};
    }
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(remaining_, limit));
    if (!keep_) {
        if (scratch_.empty())
            scratch_.resize(kStep);
        return {scratch_.data(), std::min(chunk, scratch_.size())};
    }
    // Grow by what already arrived (at least kStep), or use room left by earlier messages; the
    // buffer so stays within about twice the bytes actually received.
    size_t room = payload_.size() - std::min(payload_.size(), filled_);
    chunk = std::min(chunk, std::max({kStep, filled_, room}));
    if (payload_.size() < filled_ + chunk)
        payload_.resize(filled_ + chunk);
    return {payload_.data() + filled_, chunk};
}

PipeMessageReader::Step PipeMessageReader::Commit(size_t n) {
    if (bad_)
        return Step::Bad;
    if (!in_payload_) {
        header_filled_ += n;
        if (header_filled_ < sizeof(header_))
            return Step::More;
        header_filled_ = 0;
        if (header_.magic != PipeMagic || header_.length > MaxPipePayload) {
            bad_ = true;
            message_size_ = 0;
            return Step::Bad;
        }
        keep_ = Keeps(header_.type);
        remaining_ = header_.length;
        filled_ = 0;
        message_size_ = 0;
        if (remaining_ == 0)
            return Step::Message;
        in_payload_ = true;
        return Step::More;
    }
    remaining_ -= n;
    if (keep_)
        filled_ += n;
    if (remaining_ > 0)
        return Step::More;
    in_payload_ = false;
    message_size_ = keep_ ? filled_ : 0;
    return Step::Message;
}
