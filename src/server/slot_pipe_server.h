// The control server's end of a camera slot's pipe: accepts media-source clients, answers their
// Hello with the camera's size and rate, counts their streaming reports and hands each the newest
// published NV12 frame.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "slot_pipe_protocol.h"

class SlotPipeServer;

// An NV12 image shared read-only by whoever holds it; nobody changes it once it is published.
using FrameImage = std::shared_ptr<const std::vector<uint8_t>>;

// One published Frame message: its header and frame header, and the image after them, which the
// writers of every connection it was published to share.
struct FrameMessage {
    std::array<uint8_t, sizeof(PipeMessageHeader) + sizeof(FrameHeader)> prefix{};
    FrameImage image;
};
using SharedFrame = std::shared_ptr<const FrameMessage>;

// The buffers of published frames: one per frame, handed back when its last writer lets go and
// reused, so that steady streaming allocates nothing.
class FrameBufferPool : public std::enable_shared_from_this<FrameBufferPool> {
  public:
    // A buffer of `size` bytes for the caller to fill before sharing it.
    std::shared_ptr<std::vector<uint8_t>> Take(size_t size);

  private:
    void Give(std::vector<uint8_t>* buffer);

    std::mutex mutex_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> free_;
};

// One connected client: a reader and a writer thread on one pipe instance.
class SlotPipeConnection {
  public:
    ~SlotPipeConnection();

    void ReadLoop(SlotPipeServer* server);
    void WriteLoop(SlotPipeServer* server);
    // The reader's handling of one whole message from the client (Hello, Streaming; other types
    // are ignored); false when the connection must end.
    bool OnMessage(SlotPipeServer& server, const PipeMessageHeader& header,
                   std::span<const uint8_t> payload);
    // The reader's end: marks the connection closed, releases the writer and withdraws the vote.
    void EndReading(SlotPipeServer& server);
    // Wakes the writer so that it re-checks its conditions.
    void WakeWriter();

    HANDLE pipe = INVALID_HANDLE_VALUE;
    std::thread reader;
    std::thread writer;
    std::mutex mutex;              // guards the owed Configs, the pending frame and the counters
    std::condition_variable wake;  // wakes the writer
    // Config messages owed, one per valid Hello. They are all alike (the server's config), so a
    // count: a client that sends Hellos and never reads costs no memory for them.
    uint64_t configs_owed = 0;
    SharedFrame pending_frame;  // at most one whole Frame message
    uint64_t published = 0;
    uint64_t sent = 0;
    std::atomic<bool> streaming{false};  // this connection's streaming vote
    std::atomic<bool> closed{false};
    HANDLE cancel_event = nullptr;  // aborts the reader's and the writer's transfers
    bool greeted = false;           // the reader's: a valid Hello arrived
};

class SlotPipeServer {
  public:
    SlotPipeServer() = default;
    ~SlotPipeServer();
    SlotPipeServer(const SlotPipeServer&) = delete;
    SlotPipeServer& operator=(const SlotPipeServer&) = delete;

    // Starts the accept thread; on failure returns false with the error text set. Only called on
    // a stopped server.
    bool Start(int32_t slot, const ConfigPayload& config,
               std::function<void(bool)> on_streaming_changed, std::string& error);
    // Ends every connection and the accept thread; all threads are joined on return.
    void Stop();
    // Started and not stopped since.
    bool Running() const { return accept_thread_.joinable(); }
    // Hands an NV12 image of the configured size to every open connection, copied once into a
    // buffer that all of them share; never waits for a client.
    void Publish(const uint8_t* image, size_t size, uint64_t timestamp);
    // The same without a copy: the connections' writers share the image itself.
    void PublishImage(FrameImage image, uint64_t timestamp);
    int32_t ClientCount() const { return client_count_.load(); }
    int32_t StreamingCount() const { return streaming_count_.load(); }

  private:
    friend class SlotPipeConnection;
    // Drives a connection's reading side with bytes alone (the fuzz target).
    friend struct SlotPipeServerProbe;

    void AcceptLoop();
    // One instance of the slot's pipe name, the first flag set while neither a connection nor
    // another instance (holds_another) is held; INVALID_HANDLE_VALUE on failure.
    HANDLE CreateInstance(bool holds_another = false);
    bool BuildSecurityDescriptor();
    // Joins and removes closed connections (mutex_ held).
    void ReapClosed();
    // A connection's vote changed by delta (+1 or -1): the count and the any-streaming flag
    // change together; a flip of the flag is reported outside every lock.
    void ChangeStreamingCount(int delta);

    int32_t slot_ = -1;
    ConfigPayload config_{};
    std::function<void(bool)> onStreamingChanged;
    std::thread accept_thread_;
    std::atomic<bool> stopping_{false};
    HANDLE stop_event_ = nullptr;
    // Made by Start, taken over by the accept thread.
    HANDLE connect_event_ = nullptr;
    HANDLE first_instance_ = INVALID_HANDLE_VALUE;
    std::mutex mutex_;  // guards connections_
    std::vector<std::unique_ptr<SlotPipeConnection>> connections_;
    std::atomic<int32_t> client_count_{0};
    std::mutex streaming_mutex_;  // guards streaming_count_ changes and any_streaming_
    std::atomic<int32_t> streaming_count_{0};
    bool any_streaming_ = false;
    std::shared_ptr<FrameBufferPool> frame_pool_ = std::make_shared<FrameBufferPool>();
    std::vector<uint8_t> security_descriptor_;
    SECURITY_ATTRIBUTES security_attributes_{};
};
