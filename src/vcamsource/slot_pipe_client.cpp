#include "slot_pipe_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "source_log.h"

SlotPipeClient::~SlotPipeClient() {
    Stop();
    if (stopEvent) {
        CloseHandle(stopEvent);
        stopEvent = nullptr;
    }
    onConnected = nullptr;
}

void SlotPipeClient::Start(int32_t slot, FrameStore* store, std::function<void()> connected) {
    frameStore = store;
    onConnected = std::move(connected);
    stopRequested = false;
    if (!stopEvent) {
        stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!stopEvent) {
            // Without a stop event the thread could never be stopped: run no thread, so the
            // source works with its defaults.
            SourceLog(L"[%hs] no stop event (error %lu), not connecting to slot %d", "Start",
                      GetLastError(), slot);
            return;
        }
    }
    ResetEvent(stopEvent);
    pipeThread = std::thread(&SlotPipeClient::ThreadLoop, this, slot);
}

void SlotPipeClient::Stop() {
    if (!pipeThread.joinable())
        return;
    RequestStop();
    pipeThread.join();
    std::lock_guard<std::mutex> lock(writeMutex);
    pipe = INVALID_HANDLE_VALUE;
}

void SlotPipeClient::RequestStop() {
    stopRequested = true;
    if (stopEvent)
        SetEvent(stopEvent);
}

bool SlotPipeClient::WaitForConfig(ConfigPayload& destination, uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(configMutex);
    const Clock::time_point now = Clock::now();
    const Clock::duration timeout = std::chrono::milliseconds(timeoutMs);
    const Clock::time_point deadline =
        Clock::time_point::max() - now < timeout ? Clock::time_point::max() : now + timeout;
    while (!configReceived) {
        const Clock::time_point current = Clock::now();
        if (current >= deadline)
            break;
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - current);
        remaining = std::min<std::chrono::milliseconds>(remaining, std::chrono::hours(24));
        configWake.wait_for(lock, remaining);
    }
    if (!configReceived)
        return false;
    destination = config;
    return true;
}

bool SlotPipeClient::TransferExact(HANDLE handle, bool write, void* buffer, size_t bytes,
                                   HANDLE abortEvent) {
    return write ? PipeWriteExact(handle, buffer, bytes, abortEvent)
                 : PipeReadExact(handle, buffer, bytes, abortEvent);
}

bool SlotPipeClient::Send(uint32_t type, const void* payload, uint32_t length) {
    std::lock_guard<std::mutex> lock(writeMutex);
    if (pipe == INVALID_HANDLE_VALUE)
        return false;
    PipeMessageHeader header{PipeMagic, type, length};
    if (!TransferExact(pipe, true, &header, sizeof(header), stopEvent))
        return false;
    if (length != 0 && !TransferExact(pipe, true, const_cast<void*>(payload), length, stopEvent))
        return false;
    return true;
}

bool SlotPipeClient::SendStreaming(bool on) {
    StreamingPayload payload{on ? 1u : 0u, 0};
    return Send(static_cast<uint32_t>(PipeMessageType::Streaming), &payload, sizeof(payload));
}

void SlotPipeClient::ThreadLoop(int32_t slot) {
    wchar_t pipeName[SlotPipeNameChars];
    SlotPipeName(slot, pipeName, SlotPipeNameChars);
    // One payload buffer for the thread's life; it keeps only Config and Frame payloads and
    // grows as their bytes arrive.
    PipeMessageReader reader({PipeMessageType::Config, PipeMessageType::Frame});

    while (!stopRequested) {
        // Identification only: whoever serves the pipe (a squatter while talmox is not
        // running) may learn the frame server's account but not act as it.
        HANDLE handle = CreateFileW(
            pipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            // Every instance busy: wait for one to become free and take it at once, before the
            // source's wait for its first Config runs out; otherwise try again in a second.
            if (GetLastError() == ERROR_PIPE_BUSY && WaitNamedPipeW(pipeName, 500))
                continue;
            WaitForSingleObject(stopEvent, 1000);
            continue;
        }

        SourceLog(L"[%hs] connected to %s", "ThreadLoop", pipeName);
        {
            std::lock_guard<std::mutex> lock(writeMutex);
            pipe = handle;
        }
        HelloPayload hello{PipeProtocolVersion, static_cast<uint32_t>(slot),
                           static_cast<uint32_t>(GetCurrentProcessId()), 0};
        Send(static_cast<uint32_t>(PipeMessageType::Hello), &hello, sizeof(hello));
        if (onConnected)
            onConnected();

        reader.Reset();
        auto readExact = [&](void* buffer, size_t size) {
            return TransferExact(handle, false, buffer, size, stopEvent);
        };
        while (!stopRequested) {
            PipeMessageReader::Step step = reader.Read(readExact);
            if (step == PipeMessageReader::Step::Bad) {
                SourceLog(L"[%hs] bad message (magic=%08X size=%llu), dropping connection",
                          "ThreadLoop", reader.Header().magic,
                          static_cast<unsigned long long>(reader.Header().length));
                break;
            }
            if (step != PipeMessageReader::Step::Message)
                break;
            OnMessage(reader.Header(), reader.Payload());
        }

        {
            std::lock_guard<std::mutex> lock(writeMutex);
            pipe = INVALID_HANDLE_VALUE;
        }
        CloseHandle(handle);
        FillStoreGrey();
        SourceLog(L"[%hs] disconnected from %s", "ThreadLoop", pipeName);
    }
}

void SlotPipeClient::OnMessage(const PipeMessageHeader& header, std::span<const uint8_t> payload) {
    if (header.type == static_cast<uint32_t>(PipeMessageType::Config) &&
        payload.size() >= sizeof(ConfigPayload)) {
        ConfigPayload received;
        std::memcpy(&received, payload.data(), sizeof(received));
        SourceLog(L"[%hs] config %ux%u @%u/%u", "ThreadLoop", received.width, received.height,
                  received.fpsNumerator, received.fpsDenominator);
        {
            std::lock_guard<std::mutex> lock(configMutex);
            config = received;
            configReceived = true;
        }
        configWake.notify_all();
    } else if (header.type == static_cast<uint32_t>(PipeMessageType::Frame) &&
               payload.size() >= sizeof(FrameHeader) && frameStore) {
        FrameHeader frame;
        std::memcpy(&frame, payload.data(), sizeof(frame));
        const uint32_t width = frameStore->width;
        const uint32_t height = frameStore->height;
        if (frame.width == width && frame.height == height &&
            payload.size() - sizeof(FrameHeader) == static_cast<uint64_t>(width) * height * 3 / 2) {
            std::lock_guard<std::mutex> lock(frameStore->mutex);
            if (!frameStore->bytes.empty() &&
                frameStore->bytes.size() + sizeof(FrameHeader) == payload.size())
                std::memcpy(frameStore->bytes.data(), payload.data() + sizeof(FrameHeader),
                            frameStore->bytes.size());
        }
    }
}

void SlotPipeClient::FillStoreGrey() {
    if (!frameStore)
        return;
    std::lock_guard<std::mutex> lock(frameStore->mutex);
    frameStore->FillGreyLocked();
}
