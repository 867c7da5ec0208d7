// The engine's live path: pushed JPEG frames, the live tick and the colour bars.
#include "playback_engine.h"

#include <spdlog/spdlog.h>

#include "live_frame.h"

bool PlaybackEngine::PushLiveFrame(std::vector<uint8_t> jpeg) {
    if (!running_ || !IsJpegFramed(jpeg))
        return false;
    {
        std::lock_guard lock(liveMutex_);
        latestJpeg_ = std::move(jpeg);
        latestJpegTime_ = NowNs();
        ++latestJpegSeq_;
    }
    if (!liveStartPosted_.exchange(true)) {
        EngineCommand start;
        start.type = EngineCommandType::StartLive;
        Enqueue(std::move(start));
    }
    // The worker's waits end only for a queued command: this wake-up goes back to waiting and the
    // next tick takes the frame up.
    commandCv_.notify_one();
    return true;
}

void PlaybackEngine::HandleStartLive() {
    CloseItem();
    audio_.Flush();
    liveMode_ = true;
    nextLiveDue_ = 0;
    MakeColourBars(config_.width, config_.height, Unshared(liveImage_));
    SetState(PlaybackState::Playing);
    spdlog::info("[{}] live frame input started", config_.id);
}

void PlaybackEngine::LiveTick() {
    int64_t now = NowNs();
    const int64_t period = 1000000000LL / (config_.fps == 0 ? 1 : config_.fps);

    if (nextLiveDue_ != 0 && now < nextLiveDue_) {
        if (WaitForCommandUntilNs(nextLiveDue_))
            return;
        now = NowNs();  // the tick begins now
    }
    bool fresh = false;
    int64_t jpeg_time;
    {
        std::lock_guard lock(liveMutex_);
        if (latestJpegSeq_ != decodedJpegSeq_) {
            // Taken, not copied: each JPEG is decoded once, and a newer push replaces it anyway.
            liveJpeg_.swap(latestJpeg_);
            latestJpeg_.clear();
            decodedJpegSeq_ = latestJpegSeq_;
            fresh = true;
        }
        jpeg_time = latestJpegTime_;
    }

    if (fresh && !liveJpeg_.empty()) {
        // liveDecoded_ is only room for the next image: what a failed decode leaves there is never
        // shown.
        if (DecodeJpegToNV12(liveJpeg_, config_.width, config_.height, Unshared(liveDecoded_),
                             DecodeOutput::Scratch)) {
            liveImage_.swap(liveDecoded_);
            haveLiveImage_ = true;
        } else {
            spdlog::debug("[{}] ignored undecodable live JPEG frame", config_.id);
        }
    }

    if ((jpeg_time == 0 || now - jpeg_time > 1000000000LL) && !haveLiveImage_ &&
        (!liveImage_ || liveImage_->empty())) {
        MakeColourBars(config_.width, config_.height, Unshared(liveImage_));
    }

    // The image itself: the sink shares it (no copy), and it is not written again while shared.
    if (frameSink_ && liveImage_ && !liveImage_->empty())
        frameSink_(liveImage_, static_cast<uint64_t>(now / 100));

    // Ticks fall due on a fixed grid. The first one runs at once; the grid behind it is set a
    // quarter period after the push that started live mode, so that a client pushing at the
    // camera's rate lands well before each tick, not on its edge where any delay of a push would
    // cost it a period (or its picture, replaced unseen by the next push).
    const int64_t due = nextLiveDue_ != 0 ? nextLiveDue_
                        : jpeg_time != 0  ? jpeg_time + period / 4
                                          : now;
    nextLiveDue_ = NextTickDue(due, period, NowNs());
}
