#include "audio_output.h"

#include <windows.h>
#include <objbase.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <mmreg.h>
#include <ksmedia.h>

#include <spdlog/spdlog.h>
#include <wil/result.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <winrt/base.h>

#include "helpers.h"

struct AudioSession {
    winrt::com_ptr<IMMDevice> device;
    winrt::com_ptr<IAudioClient> audio_client;
    winrt::com_ptr<IAudioRenderClient> render_client;
    HANDLE buffer_event = nullptr;
    UINT32 buffer_frames = 0;

    AudioSession() = default;
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;
    // Event first, then the render client, the audio client and the device (member order).
    ~AudioSession() {
        if (buffer_event)
            CloseHandle(buffer_event);
    }
};

namespace {

constexpr DWORD kStreamFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                               AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                               AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;  // 0x88040000
constexpr REFERENCE_TIME kBufferDuration = 2000000;                      // 200 ms
constexpr DWORD kEventWaitMs = 200;
constexpr auto kPausedSleep = std::chrono::milliseconds(50);
constexpr auto kWriteWait = std::chrono::milliseconds(100);

WAVEFORMATEXTENSIBLE StreamFormat() {
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = 48000;
    f.Format.nAvgBytesPerSec = 384000;
    f.Format.nBlockAlign = 8;
    f.Format.wBitsPerSample = 32;
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return f;
}

}  // namespace

HRESULT GetAudioEndpoint(const std::string& device, IMMDevice** endpoint) {
    winrt::com_ptr<IMMDeviceEnumerator> enumerator;
    RETURN_IF_FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                      IID_PPV_ARGS(enumerator.put())));
    if (device.empty() || device == "default")
        return enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, endpoint);
    return enumerator->GetDevice(Utf8ToWide(device).c_str(), endpoint);
}

AudioOutput::AudioOutput() = default;

AudioOutput::~AudioOutput() {
    Close();
}

bool AudioOutput::Open(const std::string& device, std::string& error) {
    if (running || render_thread_.joinable())
        Close();

    auto session = std::make_unique<AudioSession>();
    HRESULT hr = GetAudioEndpoint(device, session->device.put());
    if (FAILED(hr)) {
        error = "audio device not found: " + HResultToString(hr);
        return false;
    }
    hr = session->device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void**>(session->audio_client.put()));
    if (FAILED(hr)) {
        error = "IAudioClient activate failed: " + HResultToString(hr);
        return false;
    }
    WAVEFORMATEXTENSIBLE format = StreamFormat();
    hr = session->audio_client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, kBufferDuration,
                                           0, &format.Format, nullptr);
    if (FAILED(hr)) {
        error = "IAudioClient initialize failed: " + HResultToString(hr);
        return false;
    }
    session->buffer_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!session->buffer_event ||
        FAILED(session->audio_client->SetEventHandle(session->buffer_event))) {
        error = "audio event setup failed";
        return false;
    }
    hr = session->audio_client->GetBufferSize(&session->buffer_frames);
    if (SUCCEEDED(hr))
        hr = session->audio_client->GetService(IID_PPV_ARGS(session->render_client.put()));
    if (FAILED(hr)) {
        error = "audio render client failed: " + HResultToString(hr);
        return false;
    }
    hr = session->audio_client->Start();
    if (FAILED(hr)) {
        error = "audio start failed: " + HResultToString(hr);
        return false;
    }
    {
        std::lock_guard lock(ring_mutex_);
        ring_.assign(kRingSamples, 0.0f);
        read_position_ = 0;
        fill_ = 0;
    }
    session_ = std::move(session);
    running = true;
    try {
        render_thread_ = std::thread(&AudioOutput::RenderLoop, this);
    } catch (const std::system_error&) {
        running = false;
        session_->audio_client->Stop();
        session_.reset();
        error = "audio render thread failed to start";
        return false;
    }
    return true;
}

void AudioOutput::RenderLoop() {
    AudioSession& session = *session_;
    bool acted_paused = false;
    while (running) {
        bool now_paused = paused;
        if (now_paused != acted_paused) {
            acted_paused = now_paused;
            if (now_paused) {
                session.audio_client->Stop();
                std::this_thread::sleep_for(kPausedSleep);
                continue;
            }
            session.audio_client->Start();
        } else if (now_paused) {
            std::this_thread::sleep_for(kPausedSleep);
            continue;
        }

        DWORD wait = WaitForSingleObject(session.buffer_event, kEventWaitMs);
        if (!running)
            break;
        // The padding is read after a time-out too: a lost device stops signalling, and only
        // its calls tell that it is gone.
        UINT32 padding = 0;
        HRESULT hr = session.audio_client->GetCurrentPadding(&padding);
        if (FAILED(hr)) {
            if (hr == AUDCLNT_E_DEVICE_INVALIDATED)
                spdlog::warn("audio device invalidated, output stops");
            break;
        }
        if (wait != WAIT_OBJECT_0)
            continue;
        UINT32 free_frames = session.buffer_frames - std::min(padding, session.buffer_frames);
        if (free_frames == 0)
            continue;

        BYTE* data = nullptr;
        hr = session.render_client->GetBuffer(free_frames, &data);
        if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
            spdlog::warn("audio device invalidated, output stops");
            break;
        }
        if (FAILED(hr))
            continue;

        const float gain = muted ? 0.0f : volume.load();
        auto* out = reinterpret_cast<float*>(data);
        const uint64_t wanted = uint64_t{free_frames} * 2;
        {
            std::lock_guard lock(ring_mutex_);
            const uint64_t size = ring_.size();
            const uint64_t taken = std::min(wanted, fill_);
            for (uint64_t i = 0; i < taken; ++i)
                out[i] = gain * ring_[(read_position_ + i) % size];
            fill_ -= taken;
            read_position_ = (read_position_ + taken) % size;
            std::fill(out + taken, out + wanted, 0.0f);
        }
        ring_space_.notify_all();
        session.render_client->ReleaseBuffer(free_frames, 0);
    }
    running = false;
}

bool AudioOutput::Write(const float* samples, size_t count) {
    std::unique_lock lock(ring_mutex_);
    const uint64_t generation = generation_;
    while (count > 0) {
        if (!running || generation_ != generation)
            return false;
        const uint64_t size = ring_.size();
        if (fill_ == size) {
            ring_space_.wait_for(lock, kWriteWait);
            continue;
        }
        const uint64_t n = std::min<uint64_t>(count, size - fill_);
        const uint64_t write_position = (read_position_ + fill_) % size;
        const uint64_t first = std::min(n, size - write_position);
        std::copy(samples, samples + first, ring_.begin() + static_cast<ptrdiff_t>(write_position));
        std::copy(samples + first, samples + n, ring_.begin());
        fill_ += n;
        samples += n;
        count -= n;
    }
    return true;
}

void AudioOutput::Flush() {
    {
        std::lock_guard lock(ring_mutex_);
        ++generation_;
        read_position_ = 0;
        fill_ = 0;
    }
    ring_space_.notify_all();
}

void AudioOutput::Close() {
    if (!running && !render_thread_.joinable())
        return;
    {
        std::lock_guard lock(ring_mutex_);
        running = false;
    }
    ring_space_.notify_all();
    if (session_ && session_->buffer_event)
        SetEvent(session_->buffer_event);
    if (render_thread_.joinable())
        render_thread_.join();
    if (session_) {
        session_->audio_client->Stop();
        session_.reset();
    }
}
