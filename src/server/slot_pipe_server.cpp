#include "slot_pipe_server.h"

#include <sddl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace {

constexpr size_t kConfigMessageSize = sizeof(PipeMessageHeader) + sizeof(ConfigPayload);

void WriteHeader(uint8_t* at, PipeMessageType type, uint64_t length) {
    PipeMessageHeader header{PipeMagic, static_cast<uint32_t>(type), length};
    std::memcpy(at, &header, sizeof(header));
}

// Spare buffers a pool keeps: enough for a frame being written, one pending and one being built.
constexpr size_t kSpareFrameBuffers = 3;

}  // namespace

// ------------------------------------------------------------------ frame buffers

std::shared_ptr<std::vector<uint8_t>> FrameBufferPool::Take(size_t size) {
    std::unique_ptr<std::vector<uint8_t>> buffer;
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            buffer = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (!buffer)
        buffer = std::make_unique<std::vector<uint8_t>>();
    buffer->resize(size);
    return {buffer.release(),
            [pool = shared_from_this()](std::vector<uint8_t>* b) { pool->Give(b); }};
}

void FrameBufferPool::Give(std::vector<uint8_t>* buffer) {
    std::unique_ptr<std::vector<uint8_t>> owned(buffer);
    std::lock_guard lock(mutex_);
    if (free_.size() < kSpareFrameBuffers)
        free_.push_back(std::move(owned));
}

// ------------------------------------------------------------------ connection

SlotPipeConnection::~SlotPipeConnection() {
    if (cancel_event)
        CloseHandle(cancel_event);
}

void SlotPipeConnection::WakeWriter() {
    // Taking the mutex orders a flag set before this call with the writer's check of it.
    {
        std::lock_guard lock(mutex);
    }
    wake.notify_all();
}

void SlotPipeConnection::ReadLoop(SlotPipeServer* server) {
    // Only Hello and Streaming payloads are kept; memory follows the bytes the client sent.
    PipeMessageReader reader({PipeMessageType::Hello, PipeMessageType::Streaming});
    auto read_exact = [this](void* buffer, size_t size) {
        return PipeReadExact(pipe, buffer, size, cancel_event);
    };
    while (!server->stopping_ && !closed) {
        if (reader.Read(read_exact) != PipeMessageReader::Step::Message ||
            !OnMessage(*server, reader.Header(), reader.Payload()))
            break;
    }
    EndReading(*server);
}

bool SlotPipeConnection::OnMessage(SlotPipeServer& server, const PipeMessageHeader& header,
                                   std::span<const uint8_t> payload) {
    if (header.type == static_cast<uint32_t>(PipeMessageType::Hello) &&
        payload.size() >= sizeof(HelloPayload)) {
        HelloPayload hello;
        std::memcpy(&hello, payload.data(), sizeof(hello));
        if (hello.version != PipeProtocolVersion ||
            hello.slot != static_cast<uint32_t>(server.slot_)) {
            spdlog::warn("slot {}: client with wrong hello (ver {}, slot {})", server.slot_,
                         hello.version, hello.slot);
            closed = true;
            return false;
        }
        greeted = true;
        {
            std::lock_guard lock(mutex);
            ++configs_owed;
        }
        wake.notify_all();
        spdlog::info("slot {}: hello from frame-server pid {}", server.slot_, hello.processId);
    } else if (header.type == static_cast<uint32_t>(PipeMessageType::Streaming) &&
               payload.size() >= sizeof(StreamingPayload) && greeted) {
        StreamingPayload report;
        std::memcpy(&report, payload.data(), sizeof(report));
        bool on = report.active != 0;
        if (streaming.exchange(on) != on)
            server.ChangeStreamingCount(on ? 1 : -1);
    }
    return true;
}

void SlotPipeConnection::EndReading(SlotPipeServer& server) {
    closed = true;
    WakeWriter();
    SetEvent(cancel_event);  // aborts a write in progress
    if (streaming.exchange(false))
        server.ChangeStreamingCount(-1);
    spdlog::info("slot {}: frame-server client disconnected", server.slot_);
}

void SlotPipeConnection::WriteLoop(SlotPipeServer* server) {
    // Owed Configs go out as copies of one message, up to kConfigBatch in one write.
    constexpr uint64_t kConfigBatch = 128;
    std::vector<uint8_t> configs(kConfigMessageSize * kConfigBatch);
    for (size_t at = 0; at < configs.size(); at += kConfigMessageSize) {
        WriteHeader(configs.data() + at, PipeMessageType::Config, sizeof(ConfigPayload));
        std::memcpy(configs.data() + at + sizeof(PipeMessageHeader), &server->config_,
                    sizeof(ConfigPayload));
    }
    SharedFrame frame;
    while (!server->stopping_ && !closed) {
        uint64_t owed = 0;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] {
                return closed || server->stopping_ || configs_owed > 0 || published > sent;
            });
            if (closed || server->stopping_)
                break;
            owed = std::exchange(configs_owed, 0);
            if (published > sent) {
                frame = std::move(pending_frame);
                pending_frame.reset();
                sent = published;
            }
        }
        bool ok = true;
        while (ok && owed > 0) {
            const uint64_t batch = std::min(owed, kConfigBatch);
            ok = PipeWriteExact(pipe, configs.data(),
                                static_cast<size_t>(batch) * kConfigMessageSize, cancel_event);
            owed -= batch;
        }
        if (ok && frame) {
            // One message in two writes: the byte stream joins them.
            ok = PipeWriteExact(pipe, frame->prefix.data(), frame->prefix.size(), cancel_event) &&
                 (frame->image->empty() ||
                  PipeWriteExact(pipe, frame->image->data(), frame->image->size(), cancel_event));
        }
        frame.reset();  // back to the pool once no other writer holds it
        if (!ok)
            break;
    }
    closed = true;
    SetEvent(cancel_event);  // aborts the reader's read
}

// ------------------------------------------------------------------ server

SlotPipeServer::~SlotPipeServer() {
    Stop();
    if (stop_event_)
        CloseHandle(stop_event_);
}

bool SlotPipeServer::Start(int32_t slot, const ConfigPayload& config,
                           std::function<void(bool)> on_streaming_changed, std::string& error) {
    slot_ = slot;
    config_ = config;
    onStreamingChanged = std::move(on_streaming_changed);
    stopping_ = false;
    {
        std::lock_guard lock(streaming_mutex_);
        any_streaming_ = false;
    }
    if (!BuildSecurityDescriptor()) {
        error = "failed to build pipe security descriptor";
        return false;
    }
    if (!stop_event_) {
        stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!stop_event_) {
            error = "failed to create stop event";
            return false;
        }
    }
    ResetEvent(stop_event_);
    // The accept thread's connect event and first instance exist before Start returns, so that a
    // client that comes at once (the software camera's source, made right after) finds the pipe
    // rather than waiting to try again. Without the event the thread ends at once and no
    // instance is made.
    connect_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (connect_event_)
        first_instance_ = CreateInstance();
    try {
        accept_thread_ = std::thread(&SlotPipeServer::AcceptLoop, this);
    } catch (...) {
        if (first_instance_ != INVALID_HANDLE_VALUE)
            CloseHandle(std::exchange(first_instance_, INVALID_HANDLE_VALUE));
        if (connect_event_)
            CloseHandle(std::exchange(connect_event_, nullptr));
        throw;
    }
    return true;
}

bool SlotPipeServer::BuildSecurityDescriptor() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) {
        CloseHandle(token);
        return false;
    }
    std::vector<uint8_t> user(size, 0);
    BOOL ok = GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    if (!ok)
        return false;

    LPWSTR sid_text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid_text))
        return false;
    std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;LS)(A;;GA;;;BA)(A;;GA;;;";
    sddl += sid_text;
    sddl += L")";
    LocalFree(sid_text);
    if (sddl.size() >= 256)
        return false;

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG descriptor_size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, &descriptor_size))
        return false;
    auto* bytes = static_cast<const uint8_t*>(descriptor);
    security_descriptor_.assign(bytes, bytes + descriptor_size);
    LocalFree(descriptor);

    security_attributes_.nLength = sizeof(security_attributes_);
    security_attributes_.lpSecurityDescriptor = security_descriptor_.data();
    security_attributes_.bInheritHandle = FALSE;
    return true;
}

HANDLE SlotPipeServer::CreateInstance(bool holds_another) {
    wchar_t name[SlotPipeNameChars];
    SlotPipeName(slot_, name, SlotPipeNameChars);
    // While the server holds no instance of its name it claims the name afresh, so that it never
    // joins a pipe that someone else created first. The mutex keeps Publish from closing the last
    // held instance between the check and the creation.
    std::lock_guard lock(mutex_);
    DWORD first = connections_.empty() && !holds_another ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
    return CreateNamedPipeW(
        name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, SlotPipeOutBufferSize, SlotPipeInBufferSize, 0,
        &security_attributes_);
}

void SlotPipeServer::AcceptLoop() {
    // The event and the instance that Start made; every later instance is made here.
    HANDLE connect_event = std::exchange(connect_event_, nullptr);
    HANDLE ready = std::exchange(first_instance_, INVALID_HANDLE_VALUE);
    if (!connect_event)
        return;

    // An instance whose client could not be served (its connect failed, or its event or threads
    // could not be made). Its client may still hold its end, which keeps the instance (closing)
    // and the pipe, so it is closed only once the next instance exists: closed before, the name
    // would not be free for a first instance.
    HANDLE dropped = INVALID_HANDLE_VALUE;
    auto close_dropped = [&] {
        if (dropped != INVALID_HANDLE_VALUE)
            CloseHandle(std::exchange(dropped, INVALID_HANDLE_VALUE));
    };
    while (!stopping_) {
        HANDLE pipe = ready != INVALID_HANDLE_VALUE
                          ? std::exchange(ready, INVALID_HANDLE_VALUE)
                          : CreateInstance(dropped != INVALID_HANDLE_VALUE);
        if (pipe == INVALID_HANDLE_VALUE) {
            spdlog::error("slot {}: CreateNamedPipe failed: {}", slot_, GetLastError());
            close_dropped();
            if (WaitForSingleObject(stop_event_, 1000) == WAIT_OBJECT_0)
                break;
            continue;
        }
        close_dropped();

        ResetEvent(connect_event);
        OVERLAPPED ov{};
        ov.hEvent = connect_event;
        if (!ConnectNamedPipe(pipe, &ov)) {
            DWORD result = GetLastError();
            if (result == ERROR_IO_PENDING) {
                HANDLE waits[2] = {connect_event, stop_event_};
                DWORD done = 0;
                if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    CancelIoEx(pipe, &ov);
                    GetOverlappedResult(pipe, &ov, &done, TRUE);
                    CloseHandle(pipe);
                    break;
                }
                if (!GetOverlappedResult(pipe, &ov, &done, FALSE)) {
                    dropped = pipe;
                    continue;
                }
            } else if (result != ERROR_PIPE_CONNECTED) {
                dropped = pipe;
                continue;
            }
        }

        auto connection = std::make_unique<SlotPipeConnection>();
        connection->pipe = pipe;
        connection->cancel_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!connection->cancel_event) {
            dropped = pipe;
            continue;
        }
        try {
            connection->reader = std::thread(&SlotPipeConnection::ReadLoop, connection.get(), this);
            connection->writer =
                std::thread(&SlotPipeConnection::WriteLoop, connection.get(), this);
        } catch (const std::system_error& e) {
            // No thread for this client: drop it and keep serving.
            connection->closed = true;
            SetEvent(connection->cancel_event);
            connection->WakeWriter();
            if (connection->reader.joinable())
                connection->reader.join();
            dropped = pipe;
            spdlog::error("slot {}: cannot start client threads: {}", slot_, e.what());
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            ReapClosed();
            connections_.push_back(std::move(connection));
            client_count_ = static_cast<int32_t>(connections_.size());
        }
        spdlog::info("slot {}: frame-server client connected", slot_);
    }
    if (ready != INVALID_HANDLE_VALUE)
        CloseHandle(ready);
    close_dropped();
    CloseHandle(connect_event);
}

void SlotPipeServer::ReapClosed() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        SlotPipeConnection& connection = **it;
        if (!connection.closed) {
            ++it;
            continue;
        }
        connection.WakeWriter();
        SetEvent(connection.cancel_event);
        connection.reader.join();
        connection.writer.join();
        CloseHandle(connection.pipe);
        it = connections_.erase(it);
    }
    client_count_ = static_cast<int32_t>(connections_.size());
}

void SlotPipeServer::ChangeStreamingCount(int delta) {
    bool flipped = false;
    bool want = false;
    {
        std::lock_guard lock(streaming_mutex_);
        want = (streaming_count_ += delta) > 0;
        if (any_streaming_ != want) {
            any_streaming_ = want;
            flipped = true;
        }
    }
    if (flipped && onStreamingChanged)
        onStreamingChanged(want);
}

void SlotPipeServer::Publish(const uint8_t* image, size_t size, uint64_t timestamp) {
    if (client_count_ == 0)
        return;
    // One copy of the image, whatever the number of connections.
    auto copy = frame_pool_->Take(size);
    if (size)
        std::memcpy(copy->data(), image, size);
    PublishImage(std::move(copy), timestamp);
}

void SlotPipeServer::PublishImage(FrameImage image, uint64_t timestamp) {
    if (client_count_ == 0 || !image)
        return;
    std::lock_guard lock(mutex_);
    ReapClosed();
    if (std::none_of(connections_.begin(), connections_.end(),
                     [](const auto& connection) { return !connection->closed; }))
        return;
    auto message = std::make_shared<FrameMessage>();
    WriteHeader(message->prefix.data(), PipeMessageType::Frame,
                image->size() + sizeof(FrameHeader));
    const FrameHeader frame_header{timestamp, config_.width, config_.height};
    std::memcpy(message->prefix.data() + sizeof(PipeMessageHeader), &frame_header,
                sizeof(frame_header));
    message->image = std::move(image);
    const SharedFrame frame = std::move(message);
    for (auto& connection : connections_) {
        if (connection->closed)
            continue;
        {
            std::lock_guard connection_lock(connection->mutex);
            connection->pending_frame = frame;  // replaces a frame the writer has not taken
            ++connection->published;
        }
        connection->wake.notify_all();
    }
}

void SlotPipeServer::Stop() {
    // The accept thread can end by itself; until it is joined the server still runs.
    if (!accept_thread_.joinable())
        return;
    stopping_ = true;
    SetEvent(stop_event_);
    accept_thread_.join();

    std::vector<std::unique_ptr<SlotPipeConnection>> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(connections_);
    }
    for (auto& connection : taken) {
        connection->closed = true;
        SetEvent(connection->cancel_event);
        connection->WakeWriter();
        connection->reader.join();
        connection->writer.join();
        CloseHandle(connection->pipe);
    }
    client_count_ = 0;
    {
        std::lock_guard lock(streaming_mutex_);
        streaming_count_ = 0;
        any_streaming_ = false;
    }
    taken.clear();
}
