// A camera's playback engine: one worker thread turns the playlist of media files, or pushed JPEG
// frames, into NV12 images of the camera's size for its frame sink, and plays the files' sound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_output.h"
#include "config.h"
#include "item_decoder.h"

enum class PlaybackState : int32_t {
    Idle = 0,
    Playing = 1,
    Paused = 2,
    Ended = 3,
    Error = 4,
};

// "idle", "playing", "paused", "ended"; "error" for Error and any other value.
const char* PlaybackStateText(PlaybackState state);

enum class EngineCommandType : int32_t {
    Play = 0,
    Pause = 1,
    Stop = 2,
    Next = 3,
    Prev = 4,
    Seek = 5,
    SetPlaylist = 6,
    SetLoop = 7,
    SetAudioDevice = 8,
    SetVolume = 9,
    SetMuted = 10,
    SetAutoplay = 11,
    StartLive = 12,
    ConsumerActive = 13,
    Quit = 14,
};

// The name the command log prints; "quit" for every type above consumer-active.
const char* EngineCommandName(EngineCommandType type);

struct EngineCommand {
    EngineCommandType type = EngineCommandType::Play;
    std::optional<uint64_t> index;
    double seconds = 0;
    std::vector<std::string> items;
    LoopMode loop = static_cast<LoopMode>(2);
    std::string audio_device;
    int32_t volume = 0;
    bool flag = false;  // the muted or autoplay value
};

struct PlaybackStatus {
    std::string state;
    int32_t index = 0;
    uint64_t items = 0;
    std::string current_item;
    double position_sec = 0;
    double duration_sec = 0;
    bool audio_active = false;
    std::string last_error;
};

// The engine's pacing time: the steady clock in nanoseconds and a wait on it. The live tick and the
// file pacing read and wait through it; tests put in a clock they drive.
class EngineClock {
  public:
    virtual ~EngineClock() = default;
    virtual int64_t NowNs() = 0;
    // Waits on cv (lock held) until the clock reaches deadline_ns or ready() holds; returns
    // ready().
    virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           int64_t deadline_ns, const std::function<bool()>& ready) = 0;
};

// The due time of the tick after the one due at `due`: one period later, so that work inside a
// tick never delays the next one. When the clock (`now`) has passed more than one deadline since,
// the missed deadlines are skipped: the latest of them is returned (the tick runs at once) and the
// ticks after it stay on the same grid, without a burst of catch-up ticks.
int64_t NextTickDue(int64_t due, int64_t period, int64_t now);

// An image the engine hands out: NV12 bytes of the configured size, shared read-only with
// whoever keeps it; the engine never changes an image while anyone else holds it.
using FrameImage = std::shared_ptr<const std::vector<uint8_t>>;
// Receives every image and a time in 100-ns units. Called on the worker thread with no engine
// lock held; the receiver may keep the image.
using FrameSink = std::function<void(const FrameImage& image, uint64_t timestamp)>;

// The bytes of `buffer` to write a new image into: the buffer itself when nobody else holds it,
// otherwise a new one in its place (an image handed out is never changed).
std::vector<uint8_t>& Unshared(std::shared_ptr<std::vector<uint8_t>>& buffer);

class PlaybackEngine {
  public:
    PlaybackEngine();
    // Paces with the given clock, which must outlive the engine.
    explicit PlaybackEngine(EngineClock& clock);
    ~PlaybackEngine();
    PlaybackEngine(const PlaybackEngine&) = delete;
    PlaybackEngine& operator=(const PlaybackEngine&) = delete;

    // Resets the engine from the configuration and starts the worker; the engine must not be
    // running. Throws std::system_error when the thread cannot be created (the engine then stays
    // stopped and refuses commands).
    void Start(const CameraConfig& config, FrameSink sink);
    // Runs everything queued so far, ends the worker and joins it; nothing when not running.
    void Shutdown();

    PlaybackStatus GetStatus() const;

    // Posting operations: queue a command and return at once; dropped while not running.
    void Play(std::optional<uint64_t> index = std::nullopt);
    void Pause();
    void Stop();
    void Next();
    void Prev();
    void Seek(double seconds);
    void SetPlaylist(std::vector<std::string> items,
                     std::optional<uint64_t> start_index = std::nullopt);
    void SetLoop(LoopMode loop);
    void SetAudioDevice(std::string device);
    void SetVolume(int32_t volume);
    void SetMuted(bool muted);
    void SetAutoplay(bool autoplay);
    // A media source client started streaming; called from a pipe reader thread.
    void OnConsumerActive();

    // Keeps the newest framed JPEG for the next live tick; the first one after Start switches the
    // engine to live mode. False when not running or not framed as a JPEG.
    bool PushLiveFrame(std::vector<uint8_t> jpeg);

  private:
    using Clock = std::chrono::steady_clock;

    void Enqueue(EngineCommand command);
    void WorkerLoop();
    // The idle wait, on the steady clock.
    bool WaitForCommandUntil(Clock::time_point deadline);
    // The pacing waits of the live tick and of file frames, on the engine clock.
    bool WaitForCommandUntilNs(int64_t deadline_ns);
    void HandleCommand(EngineCommand& command);
    void HandlePlay(const EngineCommand& command);
    void HandleNextPrev(bool next);
    void HandleSetPlaylist(EngineCommand& command);
    void HandleSetAudioDevice(const EngineCommand& command);
    void HandleStartLive();
    void SetState(PlaybackState state);
    void SetError(const std::string& text);
    void OpenAudio();
    void CloseItem();
    // Closes an item left open in Idle or Error when the index or the playlist moves past it.
    void CloseStaleItem();
    // The caller holds stateMutex_.
    void AssignPlaylist(std::vector<std::string> items);
    // The next item after the end of one or a read error, by loop mode.
    void Advance();

    // The file path.
    bool OpenItem(bool keep_position, PlaybackState target);
    void PumpSample();
    // The end of the open item once its last frame's time has run out.
    void FinishItem();
    // Advance after a read error or an item without frames, within the bound of readFailures_.
    void AdvanceAfterFailure();
    void SeekTo(double seconds);

    // The live path.
    void LiveTick();

    int64_t NowNs() { return clock_->NowNs(); }

    EngineClock* clock_;
    CameraConfig config_;
    FrameSink frameSink_;
    std::unique_ptr<ItemDecoder> decoder_;
    std::vector<std::string> playlist_;
    uint64_t index_ = 0;
    LoopMode loop_ = static_cast<LoopMode>(2);
    PlaybackState state_ = PlaybackState::Idle;
    uint64_t position_ = 0;
    uint64_t duration_ = 0;
    std::string lastError_;
    bool audioWanted_ = false;
    AudioOutput audio_;

    // Pacing of file frames.
    bool anchored_ = false;
    int64_t anchorWall_ = 0;       // steady clock, ns
    int64_t anchorMedia_ = 0;      // media time, 100 ns
    int64_t frameEnd_ = 0;         // media time at which the last presented frame's time runs out
    bool framePresented_ = false;  // since the open item was opened or rewound
    int64_t nextItemDue_ = 0;      // steady ns: the first frame of an item that followed one; 0 =
                                   // at once
    uint64_t seekTarget_ = 0;
    std::shared_ptr<std::vector<uint8_t>> frameBuffer_;
    // Read failures and items ended without a frame since the last presented frame or command;
    // bounds a playlist of unreadable files under loop all.
    uint64_t readFailures_ = 0;

    // Live frames.
    std::shared_ptr<std::vector<uint8_t>> liveImage_;
    std::shared_ptr<std::vector<uint8_t>> liveDecoded_;  // decode target, swapped on success
    std::vector<uint8_t> liveJpeg_;  // the JPEG taken from latestJpeg_ by the last tick
    bool liveMode_ = false;
    int64_t nextLiveDue_ = 0;
    std::mutex liveMutex_;
    std::vector<uint8_t> latestJpeg_;
    int64_t latestJpegTime_ = 0;
    uint64_t latestJpegSeq_ = 0;
    uint64_t decodedJpegSeq_ = 0;
    bool haveLiveImage_ = false;
    std::atomic<bool> liveStartPosted_{false};

    std::mutex commandMutex_;
    std::condition_variable commandCv_;
    std::deque<EngineCommand> commands_;

    std::atomic<bool> running_{false};

    mutable std::mutex stateMutex_;

    std::thread worker_;
};
