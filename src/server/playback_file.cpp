// The engine's file path: opening the current item, reading and pacing samples, seeking.
#include "playback_engine.h"

#include <algorithm>

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>

#include <spdlog/spdlog.h>

#include "helpers.h"

bool PlaybackEngine::OpenItem(bool keep_position, PlaybackState target) {
    std::string path;
    uint64_t start = 0;
    {
        std::lock_guard lock(stateMutex_);
        if (playlist_.empty()) {
            state_ = PlaybackState::Idle;
            return false;
        }
        path = playlist_[index_];
        if (keep_position)
            start = position_;
    }

    CloseItem();
    audio_.Flush();

    auto decoder = std::make_unique<ItemDecoder>();
    const bool want_audio = audioWanted_ && audio_.running;
    std::string error;
    HRESULT hr = decoder->Open(Utf8ToWide(path), config_.width, config_.height, want_audio, error);
    if (FAILED(hr)) {
        SetError(path + ": " + error);
        return false;
    }

    decoder_ = std::move(decoder);
    {
        std::lock_guard lock(stateMutex_);
        duration_ = decoder_->duration;
        position_ = 0;
        lastError_.clear();
    }
    seekTarget_ = 0;
    framePresented_ = false;
    if (start != 0) {
        SeekReader(*decoder_, start);
        seekTarget_ = start;
        std::lock_guard lock(stateMutex_);
        position_ = start;
    }

    anchored_ = false;
    audio_.paused = target == PlaybackState::Paused;
    SetState(target);
    spdlog::info("[{}] opened '{}' ({}s, audio={})", config_.id, path,
                 static_cast<double>(decoder_->duration) / 10000000.0, decoder_->hasAudio);
    return true;
}

void PlaybackEngine::PumpSample() {
    ItemDecoder& item = *decoder_;
    DWORD stream = 0;
    DWORD flags = 0;
    LONGLONG timestamp = 0;
    winrt::com_ptr<IMFSample> sample;
    HRESULT hr = item.reader->ReadSample(MF_SOURCE_READER_ANY_STREAM, 0, &stream, &flags,
                                         &timestamp, sample.put());

    if (FAILED(hr) || (flags & MF_SOURCE_READERF_ERROR)) {
        SetError("decode error: " + HResultToString(static_cast<uint32_t>(hr)));
        AdvanceAfterFailure();
        return;
    }

    if (flags & MF_SOURCE_READERF_ENDOFSTREAM) {
        if (stream == item.videoStream)
            item.videoEnded = true;
        if (stream == item.audioStream)
            item.audioEnded = true;
        if (item.videoEnded && (!item.hasAudio || item.audioEnded))
            FinishItem();
        return;
    }

    if (!sample)
        return;

    if (stream == item.audioStream && item.hasAudio) {
        if (!audio_.running)
            return;
        if (timestamp >= 0 && static_cast<uint64_t>(timestamp) < seekTarget_)
            return;
        winrt::com_ptr<IMFMediaBuffer> buffer;
        if (FAILED(sample->ConvertToContiguousBuffer(buffer.put())))
            return;
        BYTE* data = nullptr;
        DWORD length = 0;
        if (FAILED(buffer->Lock(&data, nullptr, &length)))
            return;
        audio_.Write(reinterpret_cast<const float*>(data), length / 4);
        buffer->Unlock();
        return;
    }

    if (stream != item.videoStream)
        return;

    const int64_t now = NowNs();
    const int64_t media = timestamp < 0 ? 0 : timestamp;
    if (static_cast<uint64_t>(media) < seekTarget_)
        return;
    seekTarget_ = 0;
    if (!anchored_ && nextItemDue_ != 0) {
        // The first frame of an item that follows a finished one: due when the last frame of
        // that one ran out, on that item's clock.
        anchorWall_ = nextItemDue_;
        anchorMedia_ = media;
        anchored_ = true;
        nextItemDue_ = 0;
        if (anchorWall_ > now && WaitForCommandUntilNs(anchorWall_))
            return;
    } else if (!anchored_) {
        anchorWall_ = now;
        anchorMedia_ = media;
        anchored_ = true;
    } else {
        const int64_t due = anchorWall_ + (media - anchorMedia_) * 100;
        if (due > now && WaitForCommandUntilNs(due))
            return;
    }
    LONGLONG length = 0;
    frameEnd_ =
        SUCCEEDED(sample->GetSampleDuration(&length)) && length > 0 ? media + length : media;

    if (FAILED(
            CopySampleToNV12(sample.get(), config_.width, config_.height, Unshared(frameBuffer_))))
        return;
    if (frameSink_)
        frameSink_(frameBuffer_, static_cast<uint64_t>(media));
    readFailures_ = 0;
    framePresented_ = true;
    std::lock_guard lock(stateMutex_);
    position_ = static_cast<uint64_t>(media);
}

// The reader reports the end of an item right after its last frame; the item ends when that
// frame's time has run out. The next item (or the rewound one) is opened at once, while that
// frame is shown, and its first frame is due when the time runs out: presented at once, a looped
// item of one frame would be presented again as fast as it decodes, and an open after the wait
// would add its own time to every loop.
void PlaybackEngine::FinishItem() {
    if (!framePresented_) {
        // Ended without a frame: looped, it would be rewound or reopened without pause.
        AdvanceAfterFailure();
        return;
    }
    const int64_t now = NowNs();
    int64_t end = now;
    if (anchored_ && frameEnd_ > anchorMedia_)
        end = std::max(now, anchorWall_ + (frameEnd_ - anchorMedia_) * 100);
    Advance();
    if (decoder_)
        nextItemDue_ = end;
}

// Every item of the list failed to read or ended without a frame since the last presented frame:
// stop here instead of reopening such files for ever.
void PlaybackEngine::AdvanceAfterFailure() {
    size_t n;
    {
        std::lock_guard lock(stateMutex_);
        n = playlist_.size();
    }
    if (++readFailures_ > n) {
        CloseItem();
        audio_.Flush();
        SetError("no playable item in playlist");
        return;
    }
    Advance();
}

void PlaybackEngine::SeekTo(double seconds) {
    if (!decoder_)
        return;
    if (!(seconds >= 0))
        seconds = 0;
    if (seconds > 4000000000.0)
        seconds = 4000000000.0;
    uint64_t t = static_cast<uint64_t>(seconds * 10000000.0);
    if (decoder_->duration != 0 && t > decoder_->duration)
        t = decoder_->duration;

    audio_.Flush();
    HRESULT hr = SeekReader(*decoder_, t);
    if (FAILED(hr)) {
        SetError("seek failed: " + HResultToString(static_cast<uint32_t>(hr)));
        return;
    }
    seekTarget_ = t;
    {
        std::lock_guard lock(stateMutex_);
        position_ = t;
    }
    anchored_ = false;
    nextItemDue_ = 0;
}
