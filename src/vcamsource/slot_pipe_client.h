// The media source's end of its slot's pipe: one pipe thread connects to the control server, says
// Hello, keeps the latest Config, copies matching Frames into the frame store, fills the store
// grey when the connection is lost, and connects again until stopped.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "frame_store.h"
#include "slot_pipe_protocol.h"

class SlotPipeClient {
  public:
    SlotPipeClient() = default;
    ~SlotPipeClient();
    SlotPipeClient(const SlotPipeClient&) = delete;
    SlotPipeClient& operator=(const SlotPipeClient&) = delete;

    // Starts the pipe thread (only on a stopped client). onConnected runs on the pipe thread after
    // every connect, with no lock of the client held.
    void Start(int32_t slot, FrameStore* store, std::function<void()> onConnected);
    // Ends the pipe thread; it has ended on return.
    void Stop();
    // The first half of Stop, which needs no lock: every transfer and the retry wait end, and the
    // pipe thread ends soon after.
    void RequestStop();
    // True, with the latest config copied out, once a Config has been received (on any
    // connection); otherwise waits up to timeoutMs for one.
    bool WaitForConfig(ConfigPayload& destination, uint32_t timeoutMs);
    // Writes one whole message; false when not connected or a transfer failed.
    bool Send(uint32_t type, const void* payload, uint32_t length);
    bool SendStreaming(bool on);

  private:
    // Drives the reading side with bytes alone (the fuzz target).
    friend struct SlotPipeClientProbe;

    void ThreadLoop(int32_t slot);
    // The pipe thread's handling of one whole message from the server (Config, Frame; other
    // types are ignored).
    void OnMessage(const PipeMessageHeader& header, std::span<const uint8_t> payload);
    // After a lost connection: the frame store turns uniform dark grey.
    void FillStoreGrey();
    static bool TransferExact(HANDLE handle, bool write, void* buffer, size_t bytes,
                              HANDLE abortEvent);

    std::thread pipeThread;
    FrameStore* frameStore = nullptr;
    std::function<void()> onConnected;
    std::mutex writeMutex;  // held for every whole message written; guards pipe
    HANDLE pipe = INVALID_HANDLE_VALUE;
    std::mutex configMutex;  // guards config and configReceived
    std::condition_variable configWake;
    ConfigPayload config{};
    bool configReceived = false;
    std::atomic<bool> stopRequested{false};
    HANDLE stopEvent = nullptr;  // manual reset; aborts every transfer and the retry wait
};
