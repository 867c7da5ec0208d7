#include "playback_engine.h"

#include <windows.h>
#include <objbase.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <utility>

#include "fine_timer_ticks.h"

namespace {

constexpr auto kIdleWait = std::chrono::milliseconds(200);

bool IsPlayingOrPaused(PlaybackState s) {
    return s == PlaybackState::Playing || s == PlaybackState::Paused;
}

class SteadyClock : public EngineClock {
  public:
    int64_t NowNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   int64_t deadline_ns, const std::function<bool()>& ready) override {
        return cv.wait_until(
            lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns)),
            ready);
    }
};

EngineClock& DefaultClock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace

std::vector<uint8_t>& Unshared(std::shared_ptr<std::vector<uint8_t>>& buffer) {
    if (buffer && buffer.use_count() == 1) {
        // The other holders' releases happen before the writes that follow.
        std::atomic_thread_fence(std::memory_order_acquire);
        return *buffer;
    }
    buffer = std::make_shared<std::vector<uint8_t>>();
    return *buffer;
}

int64_t NextTickDue(int64_t due, int64_t period, int64_t now) {
    int64_t next = due + period;
    if (period > 0 && now - next >= period)
        next += (now - next) / period * period;
    return next;
}

const char* PlaybackStateText(PlaybackState state) {
    switch (state) {
        case PlaybackState::Idle:
            return "idle";
        case PlaybackState::Playing:
            return "playing";
        case PlaybackState::Paused:
            return "paused";
        case PlaybackState::Ended:
            return "ended";
        default:
            return "error";
    }
}

const char* EngineCommandName(EngineCommandType type) {
    static const char* const kNames[] = {
        "play",
        "pause",
        "stop",
        "next",
        "prev",
        "seek",
        "set-playlist",
        "set-loop",
        "set-audio-device",
        "set-volume",
        "set-muted",
        "set-autoplay",
        "start-live",
        "consumer-active",
    };
    auto i = static_cast<int32_t>(type);
    if (i < 0 || i > static_cast<int32_t>(EngineCommandType::ConsumerActive))
        return "quit";
    return kNames[i];
}

PlaybackEngine::PlaybackEngine() : clock_(&DefaultClock()) {}

PlaybackEngine::PlaybackEngine(EngineClock& clock) : clock_(&clock) {}

PlaybackEngine::~PlaybackEngine() {
    Shutdown();
}

// ---------------------------------------------------------------- lifecycle

void PlaybackEngine::Start(const CameraConfig& config, FrameSink sink) {
    {
        std::lock_guard lock(commandMutex_);
        commands_.clear();
    }
    config_ = config;
    frameSink_ = std::move(sink);
    audioWanted_ = !config_.audio_device.empty();
    readFailures_ = 0;

    liveStartPosted_ = false;
    liveMode_ = false;
    haveLiveImage_ = false;
    nextLiveDue_ = 0;
    {
        std::lock_guard lock(liveMutex_);
        latestJpeg_.clear();
        latestJpegTime_ = 0;
        latestJpegSeq_ = 0;
        decodedJpegSeq_ = 0;
    }
    liveImage_.reset();

    {
        std::lock_guard lock(stateMutex_);
        AssignPlaylist(config_.playlist);
        loop_ = config_.loop;
        state_ = PlaybackState::Idle;
        position_ = 0;
        duration_ = 0;
        lastError_.clear();
    }

    running_ = true;
    try {
        worker_ = std::thread(&PlaybackEngine::WorkerLoop, this);
    } catch (...) {
        // No worker: refuse commands and live frames instead of queueing them for nobody.
        running_ = false;
        throw;
    }
}

void PlaybackEngine::Shutdown() {
    if (!worker_.joinable())
        return;
    EngineCommand quit;
    quit.type = EngineCommandType::Quit;
    Enqueue(std::move(quit));
    // A worker waiting in Write for room in the sound ring (a device that stopped taking sound)
    // would hold quit back for as long as the device stalls; flushed, the Write gives up, and quit
    // closes the output anyway.
    audio_.Flush();
    worker_.join();
    running_ = false;
}

PlaybackStatus PlaybackEngine::GetStatus() const {
    PlaybackStatus status;
    {
        std::lock_guard lock(stateMutex_);
        status.state = PlaybackStateText(state_);
        status.index = static_cast<int32_t>(static_cast<uint32_t>(index_));
        status.items = playlist_.size();
        if (index_ < playlist_.size())
            status.current_item = playlist_[index_];
        status.position_sec = static_cast<double>(position_) / 10000000.0;
        status.duration_sec = static_cast<double>(duration_) / 10000000.0;
        status.last_error = lastError_;
    }
    status.audio_active = audio_.running;
    return status;
}

// ---------------------------------------------------------------- posting

void PlaybackEngine::Enqueue(EngineCommand command) {
    if (!running_)
        return;
    {
        std::lock_guard lock(commandMutex_);
        commands_.push_back(std::move(command));
    }
    commandCv_.notify_all();
}

void PlaybackEngine::Play(std::optional<uint64_t> index) {
    EngineCommand c;
    c.type = EngineCommandType::Play;
    c.index = index;
    Enqueue(std::move(c));
}

void PlaybackEngine::Pause() {
    EngineCommand c;
    c.type = EngineCommandType::Pause;
    Enqueue(std::move(c));
}

void PlaybackEngine::Stop() {
    EngineCommand c;
    c.type = EngineCommandType::Stop;
    Enqueue(std::move(c));
}

void PlaybackEngine::Next() {
    EngineCommand c;
    c.type = EngineCommandType::Next;
    Enqueue(std::move(c));
}

void PlaybackEngine::Prev() {
    EngineCommand c;
    c.type = EngineCommandType::Prev;
    Enqueue(std::move(c));
}

void PlaybackEngine::Seek(double seconds) {
    EngineCommand c;
    c.type = EngineCommandType::Seek;
    c.seconds = seconds;
    Enqueue(std::move(c));
}

void PlaybackEngine::SetPlaylist(std::vector<std::string> items,
                                 std::optional<uint64_t> start_index) {
    EngineCommand c;
    c.type = EngineCommandType::SetPlaylist;
    c.items = std::move(items);
    c.index = start_index;
    Enqueue(std::move(c));
}

void PlaybackEngine::SetLoop(LoopMode loop) {
    EngineCommand c;
    c.type = EngineCommandType::SetLoop;
    c.loop = loop;
    Enqueue(std::move(c));
}

void PlaybackEngine::SetAudioDevice(std::string device) {
    EngineCommand c;
    c.type = EngineCommandType::SetAudioDevice;
    c.audio_device = std::move(device);
    Enqueue(std::move(c));
}

void PlaybackEngine::SetVolume(int32_t volume) {
    EngineCommand c;
    c.type = EngineCommandType::SetVolume;
    c.volume = volume;
    Enqueue(std::move(c));
}

void PlaybackEngine::SetMuted(bool muted) {
    EngineCommand c;
    c.type = EngineCommandType::SetMuted;
    c.flag = muted;
    Enqueue(std::move(c));
}

void PlaybackEngine::SetAutoplay(bool autoplay) {
    EngineCommand c;
    c.type = EngineCommandType::SetAutoplay;
    c.flag = autoplay;
    Enqueue(std::move(c));
}

void PlaybackEngine::OnConsumerActive() {
    EngineCommand c;
    c.type = EngineCommandType::ConsumerActive;
    Enqueue(std::move(c));
}

// ---------------------------------------------------------------- worker

void PlaybackEngine::WorkerLoop() {
    const FineTimerTicks fine_ticks;  // ticks and frames fall due on time, above 64 fps too
    const bool com_ok = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    OpenAudio();
    audio_.volume = static_cast<float>(config_.volume) / 100.0f;
    audio_.muted = config_.muted;

    for (;;) {
        std::unique_lock lock(commandMutex_);
        if (!commands_.empty()) {
            EngineCommand command = std::move(commands_.front());
            commands_.pop_front();
            lock.unlock();
            if (command.type == EngineCommandType::Quit) {
                CloseItem();
                audio_.Close();
                if (com_ok)
                    CoUninitialize();
                return;
            }
            HandleCommand(command);
            continue;
        }
        lock.unlock();

        PlaybackState state;
        {
            std::lock_guard state_lock(stateMutex_);
            state = state_;
        }
        if (liveMode_) {
            LiveTick();
        } else if (state == PlaybackState::Playing && decoder_) {
            PumpSample();
        } else {
            auto now = Clock::now();
            auto deadline = now < Clock::time_point::max() - kIdleWait ? now + kIdleWait
                                                                       : Clock::time_point::max();
            WaitForCommandUntil(deadline);
        }
    }
}

bool PlaybackEngine::WaitForCommandUntil(Clock::time_point deadline) {
    std::unique_lock lock(commandMutex_);
    return commandCv_.wait_until(lock, deadline, [this] { return !commands_.empty(); });
}

bool PlaybackEngine::WaitForCommandUntilNs(int64_t deadline_ns) {
    std::unique_lock lock(commandMutex_);
    return clock_->WaitUntil(commandCv_, lock, deadline_ns, [this] { return !commands_.empty(); });
}

void PlaybackEngine::SetState(PlaybackState state) {
    std::lock_guard lock(stateMutex_);
    state_ = state;
}

void PlaybackEngine::SetError(const std::string& text) {
    spdlog::error("[{}] {}", config_.id, text);
    std::lock_guard lock(stateMutex_);
    state_ = PlaybackState::Error;
    lastError_ = text;
}

void PlaybackEngine::OpenAudio() {
    if (config_.audio_device.empty()) {
        audio_.Close();
        return;
    }
    std::string error;
    if (audio_.Open(config_.audio_device, error)) {
        audio_.volume = static_cast<float>(config_.volume) / 100.0f;
        audio_.muted = config_.muted;
    } else {
        spdlog::warn("[{}] audio disabled: {}", config_.id, error);
        audio_.Close();
    }
}

void PlaybackEngine::CloseItem() {
    decoder_.reset();
    anchored_ = false;
    nextItemDue_ = 0;
    seekTarget_ = 0;
}

// The playlist or the index moved away from an item that stays open without being played (Idle or
// Error): close it, so that a later play opens the item the status names.
void PlaybackEngine::CloseStaleItem() {
    if (!decoder_)
        return;
    CloseItem();
    std::lock_guard lock(stateMutex_);
    position_ = 0;
    duration_ = 0;
}

void PlaybackEngine::AssignPlaylist(std::vector<std::string> items) {
    playlist_ = std::move(items);
    if (playlist_.empty())
        index_ = 0;
    else if (index_ >= playlist_.size())
        index_ = playlist_.size() - 1;
}

void PlaybackEngine::Advance() {
    size_t n;
    {
        std::lock_guard lock(stateMutex_);
        n = playlist_.size();
    }
    for (size_t attempt = 0; attempt < n + 1; ++attempt) {
        bool have_next = true;
        int32_t loop;
        {
            std::lock_guard lock(stateMutex_);
            loop = static_cast<int32_t>(loop_);
            if (playlist_.empty()) {
                have_next = false;
            } else if (loop == 2) {
                index_ = (index_ + 1) % playlist_.size();
            } else if (loop == 1) {
                // the same item again
            } else if (index_ + 1 < playlist_.size()) {
                ++index_;
            } else {
                have_next = false;
            }
        }
        if (!have_next) {
            CloseItem();
            audio_.Flush();
            SetState(PlaybackState::Ended);
            return;
        }
        if (loop == 1 && decoder_) {
            if (SUCCEEDED(SeekReader(*decoder_, 0))) {
                audio_.Flush();
                anchored_ = false;
                seekTarget_ = 0;
                framePresented_ = false;
                std::lock_guard lock(stateMutex_);
                position_ = 0;
                return;
            }
        }
        if (OpenItem(false, PlaybackState::Playing))
            return;
    }
    SetError("no playable item in playlist");
}

// ---------------------------------------------------------------- commands

void PlaybackEngine::HandleCommand(EngineCommand& command) {
    spdlog::debug("[{}] cmd {} (index={}, seconds={:.3f}, items={})", config_.id,
                  EngineCommandName(command.type),
                  command.index ? static_cast<int64_t>(*command.index) : int64_t{-1},
                  command.seconds, command.items.size());
    readFailures_ = 0;

    switch (command.type) {
        case EngineCommandType::Play:
            HandlePlay(command);
            break;
        case EngineCommandType::Pause: {
            PlaybackState state;
            {
                std::lock_guard lock(stateMutex_);
                state = state_;
            }
            if (state == PlaybackState::Playing) {
                audio_.paused = true;
                SetState(PlaybackState::Paused);
            }
            break;
        }
        case EngineCommandType::Stop: {
            CloseItem();
            audio_.Flush();
            std::lock_guard lock(stateMutex_);
            position_ = 0;
            duration_ = 0;
            state_ = PlaybackState::Idle;
            break;
        }
        case EngineCommandType::Next:
        case EngineCommandType::Prev:
            HandleNextPrev(command.type == EngineCommandType::Next);
            break;
        case EngineCommandType::Seek:
            SeekTo(command.seconds);
            break;
        case EngineCommandType::SetPlaylist:
            HandleSetPlaylist(command);
            break;
        case EngineCommandType::SetLoop: {
            std::lock_guard lock(stateMutex_);
            loop_ = command.loop;
            break;
        }
        case EngineCommandType::SetAudioDevice:
            HandleSetAudioDevice(command);
            break;
        case EngineCommandType::SetVolume:
            config_.volume = static_cast<uint32_t>(command.volume);
            audio_.volume = static_cast<float>(command.volume) / 100.0f;
            break;
        case EngineCommandType::SetMuted:
            config_.muted = command.flag;
            audio_.muted = command.flag;
            break;
        case EngineCommandType::SetAutoplay:
            config_.autoplay = command.flag;
            break;
        case EngineCommandType::StartLive:
            HandleStartLive();
            break;
        case EngineCommandType::ConsumerActive: {
            PlaybackState state;
            bool empty;
            {
                std::lock_guard lock(stateMutex_);
                state = state_;
                empty = playlist_.empty();
            }
            if (config_.autoplay && !empty &&
                (state == PlaybackState::Idle || state == PlaybackState::Ended)) {
                EngineCommand play;
                play.type = EngineCommandType::Play;
                HandleCommand(play);
            }
            break;
        }
        default:
            break;
    }
}

void PlaybackEngine::HandlePlay(const EngineCommand& command) {
    bool open = false;
    {
        std::lock_guard lock(stateMutex_);
        if (playlist_.empty()) {
            state_ = PlaybackState::Error;
            lastError_ = "playlist is empty";
            return;
        }
        if (command.index) {
            if (*command.index >= playlist_.size()) {
                state_ = PlaybackState::Error;
                lastError_ = "index out of range";
                return;
            }
            index_ = *command.index;
            open = true;
        } else {
            open = !decoder_;
            if (state_ == PlaybackState::Ended)
                index_ = 0;
        }
    }
    // stateMutex_ is released: OpenItem takes it itself.
    if (open && !OpenItem(false, PlaybackState::Playing))
        return;
    audio_.paused = false;
    anchored_ = false;
    nextItemDue_ = 0;
    SetState(PlaybackState::Playing);
}

void PlaybackEngine::HandleNextPrev(bool next) {
    PlaybackState state;
    {
        std::lock_guard lock(stateMutex_);
        const uint64_t n = playlist_.size();
        if (n == 0)
            return;
        index_ = next ? (index_ + 1) % n : (index_ + n - 1) % n;
        state = state_;
    }
    if (IsPlayingOrPaused(state) || state == PlaybackState::Ended) {
        OpenItem(false,
                 state == PlaybackState::Paused ? PlaybackState::Paused : PlaybackState::Playing);
    } else {
        CloseStaleItem();
    }
}

void PlaybackEngine::HandleSetPlaylist(EngineCommand& command) {
    PlaybackState state;
    bool kept = false;
    bool empty;
    {
        std::lock_guard lock(stateMutex_);
        state = state_;
        std::string current;
        if (decoder_ && IsPlayingOrPaused(state) && !playlist_.empty())
            current = playlist_[index_];
        AssignPlaylist(std::move(command.items));
        if (!playlist_.empty() && !command.index && !current.empty()) {
            for (size_t i = 0; i < playlist_.size(); ++i) {
                if (playlist_[i] == current) {
                    index_ = i;
                    kept = true;
                    break;
                }
            }
        }
        empty = playlist_.empty();
    }
    if (empty) {
        CloseItem();
        SetState(PlaybackState::Idle);
        return;
    }
    if (command.index) {
        bool valid;
        {
            std::lock_guard lock(stateMutex_);
            valid = *command.index < playlist_.size();
            if (valid)
                index_ = *command.index;
        }
        if (valid) {
            OpenItem(false, PlaybackState::Playing);
        } else {
            CloseStaleItem();
            SetError("start_index out of range");
        }
        return;
    }
    if (kept)
        return;
    if (IsPlayingOrPaused(state))
        OpenItem(false, state);
    else
        CloseStaleItem();
}

void PlaybackEngine::HandleSetAudioDevice(const EngineCommand& command) {
    config_.audio_device = command.audio_device;
    const bool wanted = !config_.audio_device.empty();
    OpenAudio();
    if (wanted == audioWanted_)
        return;
    audioWanted_ = wanted;
    if (!decoder_)
        return;
    PlaybackState state;
    {
        std::lock_guard lock(stateMutex_);
        state = state_;
    }
    if (IsPlayingOrPaused(state))
        OpenItem(true, state);
}
