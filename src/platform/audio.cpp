// WASAPI shared-mode audio clients: on PulseAudio sinks, and on the test endpoint.
//
// Both keep the endpoint buffer themselves: ReleaseBuffer queues frames in it, the padding is what
// it holds, and the device side takes frames out of it at its own pace and sets the buffer event
// after each take. On a sink the device side is the playback stream's write request (about every
// 10 ms); on the test endpoint it is a thread that plays 10 ms periods at real time.
#include "audio_internal.h"
#include "com_internal.h"
#include "kobject.h"

#include <audioclient.h>
#include <ksmedia.h>
#include <platform/faults.h>
#include <platform/test_audio.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::audio {
namespace {

constexpr int kConnectTimeoutMs = 1500;
constexpr int kOperationTimeoutMs = 2000;
constexpr REFERENCE_TIME kDevicePeriod = 100000;  // 10 ms
constexpr REFERENCE_TIME kMinimumPeriod = 30000;

#define CHECK_FAULT(name)                         \
    if (auto code = platform::CheckFault(name)) { \
        return static_cast<HRESULT>(*code);       \
    }

// ------------------------------------------------------------------ PulseAudio connection

class LoopLock {
  public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
        pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

// A context on its own threaded main loop.
class PulseConnection {
  public:
    PulseConnection() = default;
    ~PulseConnection() { Close(); }
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Connects to the server (PULSE_SERVER or libpulse's default); false when none is ready in
    // time. on_lost runs on the loop thread when a ready connection fails later.
    bool Connect(const char* client_name, std::function<void()> on_lost = {}) {
        on_lost_ = std::move(on_lost);
        loop_ = pa_threaded_mainloop_new();
        if (!loop_)
            return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name);
        if (!context_)
            return false;
        pa_context_set_state_callback(context_, &PulseConnection::OnState, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        if (pa_threaded_mainloop_start(loop_) < 0)
            return false;
        started_ = true;
        LoopLock lock(loop_);
        WaitFor(
            [this] {
                return pa_context_get_state(context_) != PA_CONTEXT_CONNECTING &&
                       pa_context_get_state(context_) != PA_CONTEXT_AUTHORIZING &&
                       pa_context_get_state(context_) != PA_CONTEXT_SETTING_NAME &&
                       pa_context_get_state(context_) != PA_CONTEXT_UNCONNECTED;
            },
            kConnectTimeoutMs);
        return pa_context_get_state(context_) == PA_CONTEXT_READY;
    }

    void Close() {
        if (started_) {
            {
                LoopLock lock(loop_);
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
            }
            pa_threaded_mainloop_stop(loop_);
            started_ = false;
        }
        if (context_) {
            pa_context_unref(context_);
            context_ = nullptr;
        }
        if (loop_) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    bool Good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }
    void Signal() { pa_threaded_mainloop_signal(loop_, 0); }

    // With the loop locked: waits until done() holds or the time is up; returns done().
    bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
        if (done())
            return true;
        struct Timer {
            pa_threaded_mainloop* loop;
            bool expired = false;
        } timer{loop_};
        pa_time_event* event = pa_context_rttime_new(
            context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout_ms) * 1000,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
                auto* t = static_cast<Timer*>(user);
                t->expired = true;
                pa_threaded_mainloop_signal(t->loop, 0);
            },
            &timer);
        while (!done() && !timer.expired)
            pa_threaded_mainloop_wait(loop_);
        if (event)
            pa_threaded_mainloop_get_api(loop_)->time_free(event);
        return done();
    }

    // With the loop locked: waits for an operation (its callback signals), then drops it.
    bool Finish(pa_operation* op) {
        if (!op)
            return false;
        bool done =
            WaitFor([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !Good(); },
                    kOperationTimeoutMs);
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_operation_cancel(op);
        bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return ok;
    }

  private:
    static void OnState(pa_context* c, void* user) {
        auto* self = static_cast<PulseConnection*>(user);
        pa_context_state_t state = pa_context_get_state(c);
        if (state == PA_CONTEXT_READY)
            self->was_ready_ = true;
        if (!PA_CONTEXT_IS_GOOD(state) && self->was_ready_ && self->on_lost_)
            self->on_lost_();
        self->Signal();
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool started_ = false;
    bool was_ready_ = false;
    std::function<void()> on_lost_;
};

// ------------------------------------------------------------------ formats

struct StreamFormat {
    UINT32 rate = 0;
    UINT32 channels = 0;
    UINT32 bits = 0;
    bool is_float = false;
    UINT32 block_align = 0;
};

bool ParseFormat(const WAVEFORMATEX* f, StreamFormat* out) {
    WAVEFORMATEX base;
    std::memcpy(&base, f, sizeof(base));
    StreamFormat s;
    s.rate = base.nSamplesPerSec;
    s.channels = base.nChannels;
    s.bits = base.wBitsPerSample;
    s.block_align = base.nBlockAlign;
    if (base.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (base.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
            return false;
        WAVEFORMATEXTENSIBLE x;
        std::memcpy(&x, f, sizeof(x));
        if (x.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
            s.is_float = true;
        } else if (x.SubFormat != KSDATAFORMAT_SUBTYPE_PCM) {
            return false;
        }
        if (x.Samples.wValidBitsPerSample != s.bits)
            return false;
    } else if (base.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        s.is_float = true;
    } else if (base.wFormatTag != WAVE_FORMAT_PCM) {
        return false;
    }
    bool bits_ok = s.is_float ? s.bits == 32 : (s.bits == 16 || s.bits == 24 || s.bits == 32);
    if (!bits_ok || s.channels < 1 || s.channels > 8 || s.rate < 8000 || s.rate > 192000 ||
        s.block_align != s.channels * s.bits / 8 ||
        base.nAvgBytesPerSec != s.rate * s.block_align) {
        return false;
    }
    *out = s;
    return true;
}

// The shared-mode mix format of every endpoint: 48 kHz stereo float.
WAVEFORMATEXTENSIBLE MixFormat() {
    WAVEFORMATEXTENSIBLE x;
    std::memset(&x, 0, sizeof(x));
    x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    x.Format.nChannels = 2;
    x.Format.nSamplesPerSec = 48000;
    x.Format.nAvgBytesPerSec = 48000 * 8;
    x.Format.nBlockAlign = 8;
    x.Format.wBitsPerSample = 32;
    x.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    x.Samples.wValidBitsPerSample = 32;
    x.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    x.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return x;
}

// The mix format, as an extensible format or as the plain float format of the same layout.
bool IsMixFormat(const WAVEFORMATEX* f) {
    StreamFormat s;
    if (!ParseFormat(f, &s) || !s.is_float || s.rate != 48000 || s.channels != 2)
        return false;
    if (f->wFormatTag != WAVE_FORMAT_EXTENSIBLE)
        return true;
    WAVEFORMATEXTENSIBLE x;
    std::memcpy(&x, f, sizeof(x));
    return x.dwChannelMask == (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT);
}

// ------------------------------------------------------------------ endpoint buffer

class EndpointBuffer {
  public:
    EndpointBuffer(UINT32 frames, UINT32 frame_bytes)
        : frames_(frames),
          frame_bytes_(frame_bytes),
          ring_(size_t{frames} * frame_bytes),
          staging_(size_t{frames} * frame_bytes) {}

    UINT32 frames() const { return frames_; }
    bool invalidated() const { return invalidated_; }
    void Invalidate() { invalidated_ = true; }

    void SetEvent(HANDLE event) {
        std::lock_guard lock(mutex_);
        event_ = event;
    }
    // Room has appeared: wake the client.
    void Signal() {
        HANDLE event;
        {
            std::lock_guard lock(mutex_);
            event = event_;
        }
        if (event)
            ::SetEvent(event);
    }

    UINT32 Padding() {
        std::lock_guard lock(mutex_);
        return fill_;
    }

    HRESULT GetBuffer(UINT32 frames, BYTE** data) {
        std::lock_guard lock(mutex_);
        if (invalidated_)
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (out_)
            return AUDCLNT_E_OUT_OF_ORDER;
        if (frames > frames_ - fill_)
            return AUDCLNT_E_BUFFER_TOO_LARGE;
        if (frames == 0) {
            *data = nullptr;
            return S_OK;
        }
        out_ = true;
        requested_ = frames;
        *data = staging_.data();
        return S_OK;
    }

    HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) {
        std::lock_guard lock(mutex_);
        if (invalidated_)
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!out_)
            return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
        if (frames > requested_)
            return AUDCLNT_E_INVALID_SIZE;
        out_ = false;
        if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
            std::memset(staging_.data(), 0, size_t{frames} * frame_bytes_);
        UINT32 write = (read_ + fill_) % frames_;
        UINT32 first = std::min(frames, frames_ - write);
        std::memcpy(&ring_[size_t{write} * frame_bytes_], staging_.data(),
                    size_t{first} * frame_bytes_);
        std::memcpy(ring_.data(), &staging_[size_t{first} * frame_bytes_],
                    size_t{frames - first} * frame_bytes_);
        fill_ += frames;
        return S_OK;
    }

    // The device side: takes up to `frames` queued frames into out; returns how many it took.
    UINT32 Consume(BYTE* out, UINT32 frames) {
        std::lock_guard lock(mutex_);
        UINT32 taken = std::min(frames, fill_);
        UINT32 first = std::min(taken, frames_ - read_);
        std::memcpy(out, &ring_[size_t{read_} * frame_bytes_], size_t{first} * frame_bytes_);
        std::memcpy(out + size_t{first} * frame_bytes_, ring_.data(),
                    size_t{taken - first} * frame_bytes_);
        read_ = (read_ + taken) % frames_;
        fill_ -= taken;
        return taken;
    }

    void Clear() {
        std::lock_guard lock(mutex_);
        read_ = 0;
        fill_ = 0;
    }

  private:
    const UINT32 frames_;
    const UINT32 frame_bytes_;
    std::atomic<bool> invalidated_{false};
    std::mutex mutex_;
    std::vector<BYTE> ring_;
    std::vector<BYTE> staging_;
    UINT32 read_ = 0;
    UINT32 fill_ = 0;
    bool out_ = false;
    UINT32 requested_ = 0;
    HANDLE event_ = nullptr;
};

// ------------------------------------------------------------------ the clients

class AudioClientBase;

class RenderClient final : public platform::ComObject<IAudioRenderClient> {
  public:
    RenderClient(IAudioClient* owner, std::shared_ptr<EndpointBuffer> buffer)
        : owner_(owner), buffer_(std::move(buffer)) {
        owner_->AddRef();
    }

    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override {
        CHECK_FAULT("IAudioRenderClient::GetBuffer");
        if (!data)
            return E_POINTER;
        return buffer_->GetBuffer(frames, data);
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override {
        CHECK_FAULT("IAudioRenderClient::ReleaseBuffer");
        return buffer_->ReleaseBuffer(frames, flags);
    }

  private:
    ~RenderClient() override { owner_->Release(); }

    IAudioClient* owner_;
    std::shared_ptr<EndpointBuffer> buffer_;
};

// What both clients share: the calls' checks and the endpoint buffer. The device side is the
// subclass's: OpenStream at Initialize, StartStream/StopStream at Start/Stop.
class AudioClientBase : public platform::ComObject<IAudioClient> {
  public:
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE share_mode, DWORD stream_flags,
                                         REFERENCE_TIME buffer_duration, REFERENCE_TIME,
                                         const WAVEFORMATEX* format, LPCGUID) override {
        CHECK_FAULT("IAudioClient::Initialize");
        if (!format)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        if (buffer_)
            return AUDCLNT_E_ALREADY_INITIALIZED;
        if (share_mode != AUDCLNT_SHAREMODE_SHARED)
            return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
        if (stream_flags & AUDCLNT_STREAMFLAGS_LOOPBACK)
            return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
        StreamFormat f;
        if (!ParseFormat(format, &f))
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        // Shared mode plays the mix format; another one only with the engine's conversion.
        if (!IsMixFormat(format) && !(stream_flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM))
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        UINT32 minimum = f.rate / 100;
        REFERENCE_TIME duration = std::max<REFERENCE_TIME>(buffer_duration, 0);
        UINT32 frames =
            static_cast<UINT32>(std::min<REFERENCE_TIME>(duration * f.rate / 10000000, f.rate * 2));
        frames = BufferFrames(std::max(frames, minimum));
        auto buffer = std::make_shared<EndpointBuffer>(frames, f.block_align);
        HRESULT hr = OpenStream(f, buffer);
        if (FAILED(hr))
            return hr;
        format_ = f;
        buffer_ = std::move(buffer);
        event_driven_ = (stream_flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
        CHECK_FAULT("IAudioClient::GetBufferSize");
        if (!frames)
            return E_POINTER;
        auto buffer = Buffer();
        if (!buffer)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (buffer->invalidated())
            return AUDCLNT_E_DEVICE_INVALIDATED;
        *frames = buffer->frames();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override {
        if (!latency)
            return E_POINTER;
        if (!Buffer())
            return AUDCLNT_E_NOT_INITIALIZED;
        *latency = kDevicePeriod;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override {
        CHECK_FAULT("IAudioClient::GetCurrentPadding");
        if (!frames)
            return E_POINTER;
        auto buffer = Buffer();
        if (!buffer)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (buffer->invalidated())
            return AUDCLNT_E_DEVICE_INVALIDATED;
        *frames = buffer->Padding();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE share_mode,
                                                const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closest) override {
        if (closest)
            *closest = nullptr;
        if (share_mode != AUDCLNT_SHAREMODE_SHARED && share_mode != AUDCLNT_SHAREMODE_EXCLUSIVE)
            return E_INVALIDARG;
        if (!format || (share_mode == AUDCLNT_SHAREMODE_SHARED && !closest))
            return E_POINTER;
        if (share_mode != AUDCLNT_SHAREMODE_SHARED)
            return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
        StreamFormat f;
        if (!ParseFormat(format, &f))
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        if (IsMixFormat(format))
            return S_OK;
        // Any other format: the closest one the engine plays, the mix format.
        return GetMixFormat(closest) == S_OK ? S_FALSE : E_OUTOFMEMORY;
    }

    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
        if (!format)
            return E_POINTER;
        auto* x = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
        if (!x)
            return E_OUTOFMEMORY;
        *x = MixFormat();
        *format = &x->Format;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* default_period,
                                              REFERENCE_TIME* minimum_period) override {
        if (!default_period && !minimum_period)
            return E_POINTER;
        if (default_period)
            *default_period = kDevicePeriod;
        if (minimum_period)
            *minimum_period = kMinimumPeriod;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Start() override {
        CHECK_FAULT("IAudioClient::Start");
        std::lock_guard lock(mutex_);
        if (!buffer_)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (buffer_->invalidated())
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (event_driven_ && !event_set_)
            return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        if (started_)
            return AUDCLNT_E_NOT_STOPPED;
        HRESULT hr = StartStream();
        if (SUCCEEDED(hr))
            started_ = true;
        return hr;
    }

    HRESULT STDMETHODCALLTYPE Stop() override {
        CHECK_FAULT("IAudioClient::Stop");
        std::lock_guard lock(mutex_);
        if (!buffer_)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (!started_)
            return buffer_->invalidated() ? AUDCLNT_E_DEVICE_INVALIDATED : S_FALSE;
        StopStream();
        started_ = false;
        return buffer_->invalidated() ? AUDCLNT_E_DEVICE_INVALIDATED : S_OK;
    }

    HRESULT STDMETHODCALLTYPE Reset() override {
        std::lock_guard lock(mutex_);
        if (!buffer_)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (buffer_->invalidated())
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (started_)
            return AUDCLNT_E_NOT_STOPPED;
        buffer_->Clear();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
        CHECK_FAULT("IAudioClient::SetEventHandle");
        std::lock_guard lock(mutex_);
        if (!buffer_)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (!event_driven_)
            return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
        if (!event || event == INVALID_HANDLE_VALUE)
            return E_INVALIDARG;
        buffer_->SetEvent(event);
        event_set_ = true;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** ppv) override {
        CHECK_FAULT("IAudioClient::GetService");
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        auto buffer = Buffer();
        if (!buffer)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (buffer->invalidated())
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (riid != __uuidof(IAudioRenderClient))
            return E_NOINTERFACE;
        *ppv = static_cast<IAudioRenderClient*>(new RenderClient(this, buffer));
        return S_OK;
    }

  protected:
    virtual UINT32 BufferFrames(UINT32 requested) { return requested; }
    virtual HRESULT OpenStream(const StreamFormat& format,
                               const std::shared_ptr<EndpointBuffer>& buffer) = 0;
    virtual HRESULT StartStream() = 0;
    virtual void StopStream() = 0;

    std::shared_ptr<EndpointBuffer> Buffer() {
        std::lock_guard lock(mutex_);
        return buffer_;
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<EndpointBuffer> buffer_;
    StreamFormat format_;
    bool event_driven_ = false;
    bool event_set_ = false;
    bool started_ = false;
};

// A playback stream on one sink. The stream may not move: when its sink goes away the server
// kills it, and the client is invalidated.
class SinkClient final : public AudioClientBase {
  public:
    explicit SinkClient(std::string sink) : sink_(std::move(sink)) {}

  protected:
    ~SinkClient() override { Disconnect(); }

    HRESULT OpenStream(const StreamFormat& f,
                       const std::shared_ptr<EndpointBuffer>& buffer) override {
        Disconnect();
        buffer_ = buffer;
        frame_bytes_ = f.block_align;
        pulse_ = std::make_unique<PulseConnection>();
        if (!pulse_->Connect("talmox playback", [this] { Lost(); }))
            return AUDCLNT_E_DEVICE_INVALIDATED;
        pa_sample_spec spec;
        spec.format = f.is_float     ? PA_SAMPLE_FLOAT32LE
                      : f.bits == 16 ? PA_SAMPLE_S16LE
                      : f.bits == 24 ? PA_SAMPLE_S24LE
                                     : PA_SAMPLE_S32LE;
        spec.rate = f.rate;
        spec.channels = static_cast<uint8_t>(f.channels);
        pa_channel_map map;
        pa_channel_map_init_extend(&map, f.channels, PA_CHANNEL_MAP_WAVEEX);

        LoopLock lock(pulse_->loop());
        stream_ = pa_stream_new(pulse_->context(), "talmox playback", &spec, &map);
        if (!stream_)
            return AUDCLNT_E_DEVICE_INVALIDATED;
        pa_stream_set_state_callback(stream_, &SinkClient::OnState, this);
        pa_stream_set_write_callback(stream_, &SinkClient::OnWrite, this);
        pa_stream_set_moved_callback(stream_, &SinkClient::OnMoved, this);
        UINT32 period_bytes = f.rate / 100 * frame_bytes_;
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = 2 * period_bytes;
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = period_bytes;
        attr.fragsize = static_cast<uint32_t>(-1);
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED |
                                                    PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_playback(stream_, sink_.c_str(), &attr, flags, nullptr, nullptr) < 0)
            return AUDCLNT_E_DEVICE_INVALIDATED;
        pulse_->WaitFor([this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; },
                        kOperationTimeoutMs);
        return pa_stream_get_state(stream_) == PA_STREAM_READY ? S_OK
                                                               : AUDCLNT_E_DEVICE_INVALIDATED;
    }

    HRESULT StartStream() override { return Cork(false); }
    void StopStream() override { Cork(true); }

  private:
    HRESULT Cork(bool cork) {
        LoopLock lock(pulse_->loop());
        consuming_ = !cork;
        pulse_->Finish(pa_stream_cork(
            stream_, cork ? 1 : 0,
            [](pa_stream*, int, void* user) { static_cast<SinkClient*>(user)->pulse_->Signal(); },
            this));
        if (!cork) {
            size_t writable = pa_stream_writable_size(stream_);
            if (writable != static_cast<size_t>(-1) && writable > 0)
                Feed(writable);
        }
        return buffer_->invalidated() ? AUDCLNT_E_DEVICE_INVALIDATED : S_OK;
    }

    // On the loop thread (or with the loop locked): hands the server what it asks for, from the
    // endpoint buffer and, past what it holds, silence.
    void Feed(size_t bytes) {
        if (!consuming_ || buffer_->invalidated())
            return;
        while (bytes >= frame_bytes_) {
            void* data = nullptr;
            size_t n = bytes;
            if (pa_stream_begin_write(stream_, &data, &n) < 0 || !data)
                return;
            n -= n % frame_bytes_;
            if (n == 0) {
                pa_stream_cancel_write(stream_);
                return;
            }
            auto* out = static_cast<BYTE*>(data);
            UINT32 frames = static_cast<UINT32>(n / frame_bytes_);
            UINT32 taken = buffer_->Consume(out, frames);
            std::memset(out + size_t{taken} * frame_bytes_, 0,
                        size_t{frames - taken} * frame_bytes_);
            if (pa_stream_write(stream_, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                return;
            bytes -= n;
        }
        buffer_->Signal();
    }

    // On the loop thread: the stream or the connection is gone.
    void Lost() {
        consuming_ = false;
        buffer_->Invalidate();
    }

    void Disconnect() {
        if (!pulse_)
            return;
        if (stream_) {
            LoopLock lock(pulse_->loop());
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_moved_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        pulse_.reset();
    }

    static void OnState(pa_stream* s, void* user) {
        auto* self = static_cast<SinkClient*>(user);
        pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
            self->Lost();
        self->pulse_->Signal();
    }
    static void OnWrite(pa_stream*, size_t bytes, void* user) {
        static_cast<SinkClient*>(user)->Feed(bytes);
    }
    static void OnMoved(pa_stream*, void* user) { static_cast<SinkClient*>(user)->Lost(); }

    const std::string sink_;
    std::unique_ptr<PulseConnection> pulse_;
    pa_stream* stream_ = nullptr;
    std::shared_ptr<EndpointBuffer> buffer_;
    UINT32 frame_bytes_ = 0;
    std::atomic<bool> consuming_{false};
};

// ------------------------------------------------------------------ the test endpoint

struct TestEndpoint {
    std::mutex mutex;
    HRESULT refuse_activation = S_OK;
    HRESULT refuse_initialize = S_OK;
    UINT32 buffer_frames = 0;
    std::atomic<bool> signalling{true};
    bool invalidated = false;
    std::vector<std::weak_ptr<EndpointBuffer>> buffers;
    std::vector<float> played;
    int consuming = 0;
};

TestEndpoint& Test() {
    static TestEndpoint endpoint;
    return endpoint;
}

class TestClient final : public AudioClientBase {
  protected:
    ~TestClient() override { StopStream(); }

    UINT32 BufferFrames(UINT32 requested) override {
        std::lock_guard lock(Test().mutex);
        return Test().buffer_frames ? Test().buffer_frames : requested;
    }

    HRESULT OpenStream(const StreamFormat& f,
                       const std::shared_ptr<EndpointBuffer>& buffer) override {
        std::lock_guard lock(Test().mutex);
        if (FAILED(Test().refuse_initialize))
            return Test().refuse_initialize;
        if (Test().invalidated)
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!f.is_float)
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        Test().buffers.push_back(buffer);
        buffer_ = buffer;
        rate_ = f.rate;
        channels_ = f.channels;
        return S_OK;
    }

    HRESULT StartStream() override {
        std::lock_guard lock(mutex_);
        running_ = true;
        thread_ = std::thread(&TestClient::Play, this);
        std::lock_guard test_lock(Test().mutex);
        ++Test().consuming;
        return S_OK;
    }

    void StopStream() override {
        {
            std::lock_guard lock(mutex_);
            if (!running_)
                return;
            running_ = false;
        }
        wake_.notify_all();
        thread_.join();
        std::lock_guard test_lock(Test().mutex);
        --Test().consuming;
    }

  private:
    // Plays 10 ms periods at real time: each one takes the frames due since the start, records
    // them and sets the buffer event.
    void Play() {
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        uint64_t played_frames = 0;
        std::vector<float> period;
        std::unique_lock lock(mutex_);
        while (running_) {
            wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return !running_; });
            if (!running_)
                continue;
            if (buffer_->invalidated()) {
                if (Test().signalling)
                    buffer_->Signal();
                continue;
            }
            auto elapsed =
                std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start);
            uint64_t due_total = static_cast<uint64_t>(elapsed.count()) * rate_ / 1000000;
            auto due = static_cast<UINT32>(
                std::min<uint64_t>(due_total - played_frames, buffer_->frames()));
            played_frames = due_total;
            period.resize(size_t{due} * channels_);
            UINT32 taken = buffer_->Consume(reinterpret_cast<BYTE*>(period.data()), due);
            {
                std::lock_guard test_lock(Test().mutex);
                Test().played.insert(Test().played.end(), period.begin(),
                                     period.begin() + size_t{taken} * channels_);
            }
            if (Test().signalling)
                buffer_->Signal();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    std::thread thread_;
    std::shared_ptr<EndpointBuffer> buffer_;
    UINT32 rate_ = 48000;
    UINT32 channels_ = 2;
};

}  // namespace

// ------------------------------------------------------------------ entry points

bool QuerySinks(std::vector<SinkInfo>* sinks, std::string* default_sink) {
    PulseConnection pulse;
    if (!pulse.Connect("talmox endpoints"))
        return false;
    struct Query {
        PulseConnection* pulse;
        std::vector<SinkInfo> sinks;
        std::string default_sink;
        bool failed = false;
    } query{&pulse, {}, {}, false};
    LoopLock lock(pulse.loop());
    bool ok = pulse.Finish(pa_context_get_server_info(
        pulse.context(),
        [](pa_context*, const pa_server_info* info, void* user) {
            auto* q = static_cast<Query*>(user);
            if (info && info->default_sink_name)
                q->default_sink = info->default_sink_name;
            q->pulse->Signal();
        },
        &query));
    ok = ok && pulse.Finish(pa_context_get_sink_info_list(
                   pulse.context(),
                   [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                       auto* q = static_cast<Query*>(user);
                       if (eol < 0)
                           q->failed = true;
                       if (info && eol == 0) {
                           q->sinks.push_back({info->name ? info->name : "",
                                               info->description ? info->description : ""});
                       }
                       if (eol)
                           q->pulse->Signal();
                   },
                   &query));
    if (!ok || query.failed)
        return false;
    *sinks = std::move(query.sinks);
    *default_sink = std::move(query.default_sink);
    return true;
}

bool TestEndpointEnabled() {
    const char* value = std::getenv("PLATFORM_TEST_AUDIO_ENDPOINT");
    return value && std::strcmp(value, "1") == 0;
}

HRESULT ActivateSinkClient(const std::string& sink, REFIID riid, void** ppv) {
    if (riid != __uuidof(IAudioClient))
        return E_NOINTERFACE;
    *ppv = static_cast<IAudioClient*>(new SinkClient(sink));
    return S_OK;
}

HRESULT ActivateTestClient(REFIID riid, void** ppv) {
    {
        std::lock_guard lock(Test().mutex);
        if (FAILED(Test().refuse_activation))
            return Test().refuse_activation;
    }
    if (riid != __uuidof(IAudioClient))
        return E_NOINTERFACE;
    *ppv = static_cast<IAudioClient*>(new TestClient());
    return S_OK;
}

}  // namespace platform::audio

namespace platform::test_audio {

using platform::audio::Test;

void Reset() {
    std::lock_guard lock(Test().mutex);
    Test().refuse_activation = S_OK;
    Test().refuse_initialize = S_OK;
    Test().buffer_frames = 0;
    Test().signalling = true;
    Test().invalidated = false;
    Test().buffers.clear();
    Test().played.clear();
}

void RefuseActivation(int32_t hr) {
    std::lock_guard lock(Test().mutex);
    Test().refuse_activation = hr;
}

void RefuseInitialize(int32_t hr) {
    std::lock_guard lock(Test().mutex);
    Test().refuse_initialize = hr;
}

void SetBufferFrames(uint32_t frames) {
    std::lock_guard lock(Test().mutex);
    Test().buffer_frames = frames;
}

void SetSignalling(bool on) {
    Test().signalling = on;
}

void Invalidate() {
    std::lock_guard lock(Test().mutex);
    Test().invalidated = true;
    for (auto& weak : Test().buffers) {
        if (auto buffer = weak.lock())
            buffer->Invalidate();
    }
}

std::vector<float> Played() {
    std::lock_guard lock(Test().mutex);
    return Test().played;
}

int Consuming() {
    std::lock_guard lock(Test().mutex);
    return Test().consuming;
}

}  // namespace platform::test_audio
