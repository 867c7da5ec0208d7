// The source reader for local media files, over FFmpeg: demuxing (libavformat), decoding
// (libavcodec), scaling to NV12 (libswscale) and audio conversion (libswresample); and the
// source reader over a media source.
#include "kobject.h"
#include "mf_internal.h"

#include <mfreadwrite.h>
#include <platform/faults.h>
#include <platform/mf_test.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace platform {
namespace {

// These two settings override the environment: 0 or 1 wins, a negative value leaves the choice to
// an environment variable. SourceReader::Open reads them once and keeps the result in the reader,
// so a change reaches readers opened later and not those already open.
std::atomic<int> g_contiguous{-1};  // -1: from the environment
std::atomic<int> g_scales{-1};
// Called by SourceReader::Open with the local path, on the opening thread and before the file is
// examined; null means no hook. Atomic, since one thread may set it while another opens a reader.
std::atomic<void (*)(const char*)> g_open_hook{nullptr};

// Only the exact text 1 counts as set; an unset variable, 0 or true all give false.
bool EnvIsOne(const char* name) {
    const char* value = std::getenv(name);
    return value && std::string(value) == "1";
}

// The time base of 100 ns units, for av_rescale_q: one second is 10,000,000. For example 45000
// ticks of a 1/90000 time base, half a second, become 5,000,000.
constexpr AVRational kHns = {1, 10000000};
// Demuxers of the containers Windows reads.
constexpr const char* kFormats = "mov,matroska,webm,avi,mp3,wav,aac,flac,asf,mpegts,ogg";
// Memory blocks kept per stream for reuse (samples the caller still holds plus a few).
constexpr size_t kPoolKeep = 8;

// Codecs with a Media Foundation subtype of their own return it. The integer PCM codecs share one
// subtype, so their widths differ only in the bits-per-sample attribute that DefaultTypes adds.
GUID SubtypeFor(const AVCodecParameters* par) {
    GUID g = MFVideoFormat_NV12;  // the base; Data1 is set below
    switch (par->codec_id) {
        case AV_CODEC_ID_H264:
            return MFVideoFormat_H264;
        case AV_CODEC_ID_HEVC:
            return MFVideoFormat_HEVC;
        case AV_CODEC_ID_MPEG4:
            return MFVideoFormat_MP4V;
        case AV_CODEC_ID_MJPEG:
            return MFVideoFormat_MJPG;
        case AV_CODEC_ID_AAC:
            return MFAudioFormat_AAC;
        case AV_CODEC_ID_MP3:
            return MFAudioFormat_MP3;
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_U8:
            return MFAudioFormat_PCM;
        case AV_CODEC_ID_PCM_F32LE:
            return MFAudioFormat_Float;
        default:
            // Video subtype GUIDs share everything but Data1, which holds the four-character code
            // with its first letter in the low byte; the tag vp09 gives 0x39307076. A stream
            // without a tag gets FFmpeg's codec number instead, which still keeps different codecs
            // apart.
            g.Data1 = par->codec_tag ? par->codec_tag : static_cast<uint32_t>(par->codec_id);
            return g;
    }
}

// One result waiting for ReadSample. The sample pointer is raw, so copying an Entry does not add a
// reference: whoever takes an entry out of the queue must either pass the reference on, as
// ReadSample does, or release it, as DropSamples does.
struct Entry {
    DWORD stream;
    DWORD flags;
    LONGLONG time;
    IMFSample* sample;  // owned; null for end of stream
};

// The state of one audio or video stream: its decoder, its two media types, and the converter that
// turns decoded frames into the current type. The out_ fields repeat the current type in plain
// form, so they must change together with it, as SetVideoType and SetAudioType do.
struct Stream {
    // Belongs to the format context, so it must not be used after that is closed.
    AVStream* av = nullptr;
    bool video = false;
    // Null when FFmpeg has no decoder for the codec or the decoder did not open. Such a stream is
    // still listed with its types, but its packets are skipped and its current type cannot be set.
    AVCodecContext* codec = nullptr;
    Ref<IMFMediaType> native;
    Ref<IMFMediaType> current;
    bool selected = false;
    // eos_queued means that an end-of-stream entry has been put in the queue, and keeps a second
    // one out. eos_reported means that ReadSample has handed that entry to the caller, after which
    // it repeats the end without an entry.
    bool eos_queued = false;
    bool eos_reported = false;
    // Video output.
    UINT32 out_width = 0, out_height = 0;
    SwsContext* sws = nullptr;
    // Recycles the memory blocks of video frames. It is shared because buffers are created with
    // it; SetVideoType drops it and EmitVideo makes a new one when the block size changes.
    std::shared_ptr<BlockPool> pool;
    LONGLONG frame_duration = 0;
    // Where the next frame starts if it carries no timestamp: the end of the previous one. Used
    // only as a fallback, unlike next_audio_time.
    LONGLONG next_video_time = 0;
    // Audio output.
    bool out_float = true;
    UINT32 out_rate = 0, out_channels = 0;
    SwrContext* swr = nullptr;
    // The input form for which swr was built. EmitAudio compares each frame with it and rebuilds
    // the converter on a difference; -1 matches no real sample format.
    int swr_in_rate = 0, swr_in_format = -1;
    AVChannelLayout swr_in_layout{};
    // True once next_audio_time holds a real time. While false, the next audio frame's own
    // timestamp starts the count.
    bool audio_clock = false;
    LONGLONG next_audio_time = 0;

    // The FFmpeg free functions used here accept null, so a stream that never decoded anything
    // needs no special case. The AVStream is not freed here, as the format context owns it.
    ~Stream() {
        avcodec_free_context(&codec);
        sws_freeContext(sws);
        swr_free(&swr);
        av_channel_layout_uninit(&swr_in_layout);
    }
};

// Reads a local file synchronously. ReadSample looks in queue_ first and calls Pump while nothing
// fits; Pump reads one packet, Decode sends it to the stream's decoder, and Emit converts each
// frame to the current type and queues it through QueueSample. The private methods expect mutex_
// to be held, and the public ones hold it throughout, decoding included, so a Flush or seek from
// another thread waits until a running ReadSample returns.
class SourceReader : public ComObject<IMFSourceReader> {
  public:
    HRESULT Open(const std::string& path, IMFAttributes* attributes);

    STDMETHODIMP GetStreamSelection(DWORD index, BOOL* selected) override;
    STDMETHODIMP SetStreamSelection(DWORD index, BOOL selected) override;
    STDMETHODIMP GetNativeMediaType(DWORD index, DWORD type_index, IMFMediaType** type) override;
    STDMETHODIMP GetCurrentMediaType(DWORD index, IMFMediaType** type) override;
    STDMETHODIMP SetCurrentMediaType(DWORD index, DWORD* reserved, IMFMediaType* type) override;
    STDMETHODIMP SetCurrentPosition(REFGUID format, REFPROPVARIANT position) override;
    STDMETHODIMP ReadSample(DWORD index, DWORD control, DWORD* actual, DWORD* flags,
                            LONGLONG* timestamp, IMFSample** sample) override;
    STDMETHODIMP Flush(DWORD index) override;
    STDMETHODIMP GetServiceForStream(DWORD index, REFGUID service, REFIID riid,
                                     LPVOID* ppv) override;
    STDMETHODIMP GetPresentationAttribute(DWORD index, REFGUID key, PROPVARIANT* value) override;

  protected:
    ~SourceReader() override;

  private:
    // A stream index, resolving the first-video and first-audio values; -1 when invalid.
    int Resolve(DWORD index) const;
    HRESULT CopyType(IMFMediaType* type, IMFMediaType** out) const;
    HRESULT DefaultTypes(Stream& s);
    HRESULT SetVideoType(Stream& s, IMFMediaType* type);
    HRESULT SetAudioType(Stream& s, IMFMediaType* type);
    void DropSamples(DWORD stream, bool keep_eos);
    void ResetConversion(Stream& s);
    void Select(DWORD index, bool selected);

    HRESULT Pump();
    HRESULT Decode(DWORD index, const AVPacket* packet);
    HRESULT Emit(DWORD index, AVFrame* frame);
    HRESULT EmitVideo(DWORD index, AVFrame* frame);
    HRESULT EmitAudio(DWORD index, AVFrame* frame);
    HRESULT QueueAudio(DWORD index, const uint8_t** input, int input_samples, LONGLONG in_time);
    HRESULT QueueSample(DWORD index, IMFMediaBuffer* buffer, LONGLONG time, LONGLONG duration);
    LONGLONG ToHns(int64_t ts, AVRational tb) const;
    bool Truncated() const;

    std::mutex mutex_;
    AVFormatContext* format_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::vector<std::unique_ptr<Stream>> streams_;
    // Maps FFmpeg's stream number to an index in streams_, or -1 for streams that are not exposed.
    // With video 0, subtitles 1 and audio 2 it holds 0, -1, 1, and callers see the audio as stream
    // 1.
    std::vector<int> by_av_index_;
    // Results of all streams in the order in which they were decoded. Reading one stream passes
    // over the entries of the others, which stay here until they are read or dropped.
    std::deque<Entry> queue_;
    // Set when the demuxer has reached the end and every selected stream gets its end entry. Only
    // a seek clears it.
    bool demux_eof_ = false;
    // The failure that ReadSample returns again on each later call, until a successful
    // SetCurrentPosition clears it.
    HRESULT read_error_ = S_OK;
    LONGLONG start_offset_ = 0;  // 100 ns, subtracted from every timestamp
    // Whether the caller enabled advanced video processing, without which SetVideoType refuses a
    // size other than the native one.
    bool advanced_ = false;
    // Chooses plain memory buffers with unpadded rows instead of 2D buffers with aligned rows.
    bool contiguous_ = false;
    // When false, a valid requested size is accepted but replaced by the native size, so the
    // caller must read the current type back to learn the real one.
    bool scales_ = true;
};

// The order matters: queued samples hold references that only DropSamples releases, and the
// streams point into the format context, so they go before it is closed. Also runs after an Open
// that failed halfway, when some of these pointers are still null, which the free functions
// accept.
SourceReader::~SourceReader() {
    DropSamples(MF_SOURCE_READER_ALL_STREAMS, false);
    streams_.clear();
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avformat_close_input(&format_);
}

// Checks the path, opens the container, and builds one Stream for each usable audio or video
// stream. A failure at any step returns at once without undoing earlier steps; the caller then
// releases the reader and the destructor frees what was made.
HRESULT SourceReader::Open(const std::string& path, IMFAttributes* attributes) {
    if (auto hook = g_open_hook.load())
        hook(path.c_str());
    struct stat st;
    // The file type is settled before FFmpeg opens anything. A denied path or a folder gives
    // E_ACCESSDENIED, while other stat failures are translated from errno.
    if (stat(path.c_str(), &st) != 0) {
        int e = errno;
        return e == EACCES ? E_ACCESSDENIED : HRESULT_FROM_WIN32(Win32ErrorFromErrno(e, path));
    }
    if (S_ISDIR(st.st_mode))
        return E_ACCESSDENIED;
    // As CreateFileW: what is neither a file nor a folder (a FIFO would block the open until a
    // writer comes) cannot be opened.
    if (!S_ISREG(st.st_mode))
        return HRESULT_FROM_WIN32(ERROR_CANT_ACCESS_FILE);

    if (attributes) {
        advanced_ = MFGetAttributeUINT32(attributes,
                                         MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 0) != 0;
    }
    int contiguous = g_contiguous.load(), scales = g_scales.load();
    // An explicit 0 or 1 is taken as it is; otherwise the variable decides. The second variable
    // has the opposite sense: setting it to 1 turns scaling off.
    contiguous_ = contiguous >= 0 ? contiguous == 1 : EnvIsOne("PLATFORM_MF_CONTIGUOUS_BUFFERS");
    scales_ = scales >= 0 ? scales == 1 : !EnvIsOne("PLATFORM_MF_READER_NO_SCALE");

    // This level applies to the whole process, not only to this reader.
    av_log_set_level(AV_LOG_FATAL);
    AVDictionary* options = nullptr;
    // FFmpeg may use only its file protocol and the demuxers listed in kFormats. Both limits must
    // be passed as options of the open call, since the container is probed during it.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kFormats, 0);
    // The explicit protocol keeps a colon in a file name from being read as one: without it,
    // a:b.mp4 would look like a protocol named a.
    std::string url = "file:" + path;
    int ret = avformat_open_input(&format_, url.c_str(), nullptr, &options);
    // The open call leaves the options it did not use in the dictionary, so it must be freed on
    // success and on failure alike. A failed open also frees the context and leaves format_ null.
    av_dict_free(&options);
    if (ret < 0)
        return ret == AVERROR(EACCES) ? E_ACCESSDENIED : MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    if (avformat_find_stream_info(format_, nullptr) < 0)
        return MF_E_INVALID_FILE_FORMAT;

    // Files need not start at zero. A start time of 1,400,000 microseconds gives an offset of
    // 14,000,000, which ToHns subtracts so that the first sample lies near 0, and which
    // SetCurrentPosition adds back before seeking. A negative or unknown start leaves the offset
    // at 0.
    if (format_->start_time != AV_NOPTS_VALUE && format_->start_time > 0)
        start_offset_ = av_rescale_q(format_->start_time, AV_TIME_BASE_Q, kHns);
    by_av_index_.assign(format_->nb_streams, -1);
    bool have_video = false, have_audio = false;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        AVStream* av = format_->streams[i];
        AVMediaType kind = av->codecpar->codec_type;
        // Subtitles, data and attached cover pictures are not exposed. Cover art is a video stream
        // to FFmpeg, so without the disposition test a music file could appear to have video.
        // Discarding tells the demuxer not to return their packets.
        if ((kind != AVMEDIA_TYPE_VIDEO && kind != AVMEDIA_TYPE_AUDIO) ||
            (av->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            av->discard = AVDISCARD_ALL;
            continue;
        }
        auto s = std::make_unique<Stream>();
        s->av = av;
        s->video = kind == AVMEDIA_TYPE_VIDEO;
        if (const AVCodec* decoder = avcodec_find_decoder(av->codecpar->codec_id)) {
            s->codec = avcodec_alloc_context3(decoder);
            if (!s->codec)
                return E_OUTOFMEMORY;
            // Lets the decoder interpret packet timestamps in the stream's own time base.
            s->codec->pkt_timebase = av->time_base;
            if (avcodec_parameters_to_context(s->codec, av->codecpar) < 0 ||
                avcodec_open2(s->codec, decoder, nullptr) < 0) {
                // A decoder that cannot be opened does not fail the file: freeing the context sets
                // the pointer to null, and the stream is handled like one without a decoder.
                avcodec_free_context(&s->codec);
            }
        }
        // The source's default selection: the first stream of each kind.
        bool& first = s->video ? have_video : have_audio;
        // first refers to the flag of this kind and tells whether one was already seen. With
        // streams video, audio, audio, the first two are selected and the third is not.
        s->selected = !first;
        first = true;
        HRESULT hr = DefaultTypes(*s);
        if (FAILED(hr))
            return hr;
        // Filled in only now because skipped streams take no place in streams_; the two numberings
        // drift apart after the first skipped one.
        by_av_index_[i] = static_cast<int>(streams_.size());
        streams_.push_back(std::move(s));
    }
    if (streams_.empty())
        return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!packet_ || !frame_)
        return E_OUTOFMEMORY;

    return S_OK;
}

// The native type describes the file's stream; the current type starts as the decoded form:
// NV12 at the frame size (rounded down to even) or float audio at the stream's rate and channels.
HRESULT SourceReader::DefaultTypes(Stream& s) {
    const AVCodecParameters* par = s.av->codecpar;
    HRESULT hr = CreateMediaTypeObject(s.native.put());
    if (FAILED(hr))
        return hr;
    IMFMediaType* n = s.native.get();
    n->SetGUID(MF_MT_SUBTYPE, SubtypeFor(par));
    if (s.video) {
        n->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        MFSetAttributeSize(n, MF_MT_FRAME_SIZE, static_cast<UINT32>(par->width),
                           static_cast<UINT32>(par->height));
        // The average rate is preferred, with FFmpeg's guess at the base rate when there is none.
        AVRational rate = s.av->avg_frame_rate.num > 0 ? s.av->avg_frame_rate : s.av->r_frame_rate;
        if (rate.num > 0 && rate.den > 0) {
            MFSetAttributeRatio(n, MF_MT_FRAME_RATE, static_cast<UINT32>(rate.num),
                                static_cast<UINT32>(rate.den));
            // The length of one frame is the inverse of the rate: 30/1 gives 333333 and 25/1 gives
            // 400000. It stays 0 without a usable rate, and EmitVideo uses it for frames without a
            // duration of their own.
            s.frame_duration = av_rescale_q(1, av_inv_q(rate), kHns);
        }
        AVRational par_ratio = par->sample_aspect_ratio;
        // An unset ratio is 0/1 in FFmpeg, so it is replaced with square pixels.
        if (par_ratio.num <= 0 || par_ratio.den <= 0)
            par_ratio = {1, 1};
        MFSetAttributeRatio(n, MF_MT_PIXEL_ASPECT_RATIO, static_cast<UINT32>(par_ratio.num),
                            static_cast<UINT32>(par_ratio.den));
        n->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    } else {
        n->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
        n->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, static_cast<UINT32>(par->ch_layout.nb_channels));
        n->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, static_cast<UINT32>(par->sample_rate));
        if (par->bits_per_coded_sample > 0) {
            n->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE,
                         static_cast<UINT32>(par->bits_per_coded_sample));
        }
    }
    if (par->bit_rate > 0) {
        if (s.video) {
            n->SetUINT32(MF_MT_AVG_BITRATE, static_cast<UINT32>(par->bit_rate));
        } else {
            // FFmpeg counts bits per second, this attribute bytes: 128000 becomes 16000.
            n->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, static_cast<UINT32>(par->bit_rate / 8));
        }
    }

    Ref<IMFMediaType> decoded;
    hr = CreateMediaTypeObject(decoded.put());
    if (FAILED(hr))
        return hr;
    if (s.video) {
        decoded->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        decoded->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
        // NV12 stores one colour sample for each 2x2 block, so both sides must be even. Clearing
        // the lowest bit turns 1921 into 1920, and the minimum of 2 keeps a width of 1 from
        // becoming 0.
        MFSetAttributeSize(decoded.get(), MF_MT_FRAME_SIZE,
                           static_cast<UINT32>(std::max(par->width & ~1, 2)),
                           static_cast<UINT32>(std::max(par->height & ~1, 2)));
        return SetVideoType(s, decoded.get());
    }
    // Rate, channels and bits are left out on purpose: SetAudioType fills them in from the stream.
    // Going through the same setter as a caller's request keeps the current type and the out_
    // fields in step from the start.
    decoded->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    decoded->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
    return SetAudioType(s, decoded.get());
}

// Accepts only NV12 and stores a complete type of its own instead of the caller's object, which
// may lack attributes. Nothing in the stream changes until all checks have passed and the new type
// exists, so a refused type leaves the old one working.
HRESULT SourceReader::SetVideoType(Stream& s, IMFMediaType* type) {
    GUID major = GUID_NULL, subtype = GUID_NULL;
    type->GetGUID(MF_MT_MAJOR_TYPE, &major);
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    if (major != MFMediaType_Video || subtype != MFVideoFormat_NV12)
        return MF_E_INVALIDMEDIATYPE;
    UINT32 native_w = static_cast<UINT32>(std::max(s.av->codecpar->width & ~1, 2));
    UINT32 native_h = static_cast<UINT32>(std::max(s.av->codecpar->height & ~1, 2));
    UINT32 w = native_w, h = native_h;
    if (SUCCEEDED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h))) {
        // The limit also keeps the sample size below within 32 bits: 8192 * 8192 * 3 is
        // 201,326,592 before the division.
        if (w == 0 || h == 0 || w % 2 || h % 2 || w > 8192 || h > 8192)
            return MF_E_INVALIDMEDIATYPE;
        if (!scales_) {
            w = native_w;
            h = native_h;
        } else if ((w != native_w || h != native_h) && !advanced_) {
            return MF_E_INVALIDMEDIATYPE;  // resizing needs the video processor
        }
    }
    Ref<IMFMediaType> current;
    HRESULT hr = CreateMediaTypeObject(current.put());
    if (FAILED(hr))
        return hr;
    IMFMediaType* c = current.get();
    c->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    c->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    MFSetAttributeSize(c, MF_MT_FRAME_SIZE, w, h);
    UINT64 rate = 0;
    if (SUCCEEDED(s.native->GetUINT64(MF_MT_FRAME_RATE, &rate)))
        c->SetUINT64(MF_MT_FRAME_RATE, rate);
    // Always reported as square pixels, whatever ratio the native type gives.
    MFSetAttributeRatio(c, MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    c->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    c->SetUINT32(MF_MT_DEFAULT_STRIDE, w);
    c->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1);
    // NV12 takes a full plane of brightness and half as much again for colour: 1920 * 1080 * 3 / 2
    // is 3,110,400 bytes.
    c->SetUINT32(MF_MT_SAMPLE_SIZE, w * h * 3 / 2);
    c->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
    s.current = std::move(current);
    s.out_width = w;
    s.out_height = h;
    // Blocks of the old size are of no use. The scaler is kept, since sws_getCachedContext in
    // EmitVideo replaces it when the size differs.
    s.pool.reset();
    return S_OK;
}

// Accepts 32-bit float or 16-bit PCM, with the stream's own channel count and rate where the
// request names none. As with video, a full type is built and checked before anything in the
// stream is replaced.
HRESULT SourceReader::SetAudioType(Stream& s, IMFMediaType* type) {
    GUID major = GUID_NULL, subtype = GUID_NULL;
    type->GetGUID(MF_MT_MAJOR_TYPE, &major);
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    if (major != MFMediaType_Audio ||
        (subtype != MFAudioFormat_Float && subtype != MFAudioFormat_PCM)) {
        return MF_E_INVALIDMEDIATYPE;
    }
    bool is_float = subtype == MFAudioFormat_Float;
    const AVCodecParameters* par = s.av->codecpar;
    UINT32 channels = MFGetAttributeUINT32(type, MF_MT_AUDIO_NUM_CHANNELS,
                                           static_cast<UINT32>(par->ch_layout.nb_channels));
    UINT32 rate = MFGetAttributeUINT32(type, MF_MT_AUDIO_SAMPLES_PER_SECOND,
                                       static_cast<UINT32>(par->sample_rate));
    UINT32 bits = MFGetAttributeUINT32(type, MF_MT_AUDIO_BITS_PER_SAMPLE, is_float ? 32 : 16);
    if (channels < 1 || channels > 8 || rate < 8000 || rate > 192000 ||
        bits != (is_float ? 32u : 16u)) {
        return MF_E_INVALIDMEDIATYPE;
    }
    // One sample for all channels: stereo float gives 2 * 32 / 8 = 8 bytes, or 384,000 bytes a
    // second at 48000. The caller may leave these two attributes out, but values that contradict
    // this arithmetic are refused.
    UINT32 block = channels * bits / 8;
    if (MFGetAttributeUINT32(type, MF_MT_AUDIO_BLOCK_ALIGNMENT, block) != block ||
        MFGetAttributeUINT32(type, MF_MT_AUDIO_AVG_BYTES_PER_SECOND, block * rate) !=
            block * rate) {
        return MF_E_INVALIDMEDIATYPE;
    }
    Ref<IMFMediaType> current;
    HRESULT hr = CreateMediaTypeObject(current.put());
    if (FAILED(hr))
        return hr;
    IMFMediaType* c = current.get();
    c->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    c->SetGUID(MF_MT_SUBTYPE, subtype);
    c->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
    c->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
    c->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, bits);
    c->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, block);
    c->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, block * rate);
    c->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
    s.current = std::move(current);
    s.out_float = is_float;
    s.out_rate = rate;
    s.out_channels = channels;
    // The existing converter was built for the old output form, so it must go before the next
    // frame arrives.
    ResetConversion(s);
    return S_OK;
}

// Other special values, such as those for all streams or any stream, are far larger than any index
// and end up as -1. Callers that accept them must test for them first.
int SourceReader::Resolve(DWORD index) const {
    if (index == MF_SOURCE_READER_FIRST_VIDEO_STREAM ||
        index == MF_SOURCE_READER_FIRST_AUDIO_STREAM) {
        bool video = index == MF_SOURCE_READER_FIRST_VIDEO_STREAM;
        for (size_t i = 0; i < streams_.size(); ++i) {
            if (streams_[i]->video == video)
                return static_cast<int>(i);
        }
        return -1;
    }
    return index < streams_.size() ? static_cast<int>(index) : -1;
}

// Callers get a copy, so changing the returned type cannot alter the reader's own. On failure the
// out pointer is left untouched.
HRESULT SourceReader::CopyType(IMFMediaType* type, IMFMediaType** out) const {
    Ref<IMFMediaType> copy;
    HRESULT hr = CreateMediaTypeObject(copy.put());
    if (SUCCEEDED(hr))
        hr = type->CopyAllItems(copy.get());
    if (SUCCEEDED(hr))
        *out = copy.detach();
    return hr;
}

// Releases the queued samples of one stream or of all. With keep_eos the end entries survive,
// which matters when the read position does not move: Pump will not queue an end twice, so a
// dropped one would be lost.
void SourceReader::DropSamples(DWORD stream, bool keep_eos) {
    for (auto it = queue_.begin(); it != queue_.end();) {
        bool match = stream == MF_SOURCE_READER_ALL_STREAMS || it->stream == stream;
        if (match && !(keep_eos && !it->sample)) {
            if (it->sample)
                it->sample->Release();
            // erase returns the next entry, so the iterator advances only in the other branch.
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
}

// Needed after a seek, a flush or a type change. The next frame builds a new converter, and its
// timestamp restarts the audio clock; audio still held by the old converter is discarded.
void SourceReader::ResetConversion(Stream& s) {
    swr_free(&s.swr);
    s.swr_in_format = -1;
    s.audio_clock = false;
}

// The index must be valid. Deselecting drops everything queued, the end included, and clears the
// decoder, so that a later selection starts without old frames. Selecting a stream does not move
// the read position: it begins with the packets that come next.
void SourceReader::Select(DWORD index, bool selected) {
    Stream& s = *streams_[index];
    if (s.selected == selected)
        return;
    s.selected = selected;
    if (!selected) {
        DropSamples(index, false);
        if (s.codec)
            avcodec_flush_buffers(s.codec);
        ResetConversion(s);
        // Both flags go with the dropped entries. Otherwise a stream selected again after a seek
        // would still count as ended.
        s.eos_queued = s.eos_reported = false;
    } else if (demux_eof_) {
        // The file has already been read to its end, so no packet will come for this stream and
        // Pump will not run for it. Without this entry, ReadSample would find nothing queued and
        // Pump would return E_UNEXPECTED.
        queue_.push_back({index, MF_SOURCE_READERF_ENDOFSTREAM, 0, nullptr});
        s.eos_queued = true;
    }
}

HRESULT SourceReader::GetStreamSelection(DWORD index, BOOL* selected) {
    if (!selected)
        return E_POINTER;
    std::lock_guard lock(mutex_);
    int i = Resolve(index);
    if (i < 0)
        return MF_E_INVALIDSTREAMNUMBER;
    *selected = streams_[i]->selected;
    return S_OK;
}

HRESULT SourceReader::SetStreamSelection(DWORD index, BOOL selected) {
    std::lock_guard lock(mutex_);
    if (index == MF_SOURCE_READER_ALL_STREAMS) {
        for (DWORD i = 0; i < streams_.size(); ++i)
            Select(i, selected != FALSE);
        return S_OK;
    }
    int i = Resolve(index);
    if (i < 0)
        return MF_E_INVALIDSTREAMNUMBER;
    Select(static_cast<DWORD>(i), selected != FALSE);
    return S_OK;
}

HRESULT SourceReader::GetNativeMediaType(DWORD index, DWORD type_index, IMFMediaType** type) {
    if (!type)
        return E_POINTER;
    *type = nullptr;
    if (auto code = CheckFault("IMFSourceReader::GetNativeMediaType"))
        return static_cast<HRESULT>(*code);
    std::lock_guard lock(mutex_);
    int i = Resolve(index);
    if (i < 0)
        return MF_E_INVALIDSTREAMNUMBER;
    // A file stream has exactly one native type, so index 1 already ends the caller's enumeration.
    if (type_index > 0)
        return MF_E_NO_MORE_TYPES;
    return CopyType(streams_[i]->native.get(), type);
}

HRESULT SourceReader::GetCurrentMediaType(DWORD index, IMFMediaType** type) {
    if (!type)
        return E_POINTER;
    *type = nullptr;
    std::lock_guard lock(mutex_);
    int i = Resolve(index);
    if (i < 0)
        return MF_E_INVALIDSTREAMNUMBER;
    return CopyType(streams_[i]->current.get(), type);
}

HRESULT SourceReader::SetCurrentMediaType(DWORD index, DWORD*, IMFMediaType* type) {
    if (!type)
        return E_POINTER;
    if (auto code = CheckFault("IMFSourceReader::SetCurrentMediaType"))
        return static_cast<HRESULT>(*code);
    std::lock_guard lock(mutex_);
    int i = Resolve(index);
    if (i < 0)
        return MF_E_INVALIDSTREAMNUMBER;
    Stream& s = *streams_[i];
    if (!s.codec)
        return MF_E_INVALIDMEDIATYPE;  // no decoder for this stream
    HRESULT hr = s.video ? SetVideoType(s, type) : SetAudioType(s, type);
    // Samples converted to the old type must not follow the change. The end entry stays, because
    // the file position is unchanged and it would not be queued again.
    if (SUCCEEDED(hr))
        DropSamples(static_cast<DWORD>(i), true);
    return hr;
}

// Moves the demuxer first and clears state only after that succeeded; if both seeks fail, the
// queued samples and the decoders are as before. Reading then resumes at a key frame, so the first
// samples can be earlier than the requested time.
HRESULT SourceReader::SetCurrentPosition(REFGUID format, REFPROPVARIANT position) {
    if (format != GUID_NULL)
        return MF_E_UNSUPPORTED_TIME_FORMAT;
    if (position.vt != VT_I8)
        return MF_E_INVALIDTYPE;
    if (position.hVal.QuadPart < 0)
        return E_INVALIDARG;
    if (auto code = CheckFault("IMFSourceReader::SetCurrentPosition"))
        return static_cast<HRESULT>(*code);
    std::lock_guard lock(mutex_);
    // The caller's time counts from the start of the presentation, so the file's own start is
    // added before conversion to microseconds. With an offset of 14,000,000, position 10,000,000
    // seeks to 2,400,000.
    int64_t target = av_rescale_q(position.hVal.QuadPart + start_offset_, kHns, AV_TIME_BASE_Q);
    // The key frame at or before the target; the samples before the target are decoded too.
    if (avformat_seek_file(format_, -1, INT64_MIN, target, target, 0) < 0 &&
        av_seek_frame(format_, -1, target, AVSEEK_FLAG_BACKWARD) < 0) {
        return MF_E_INVALIDREQUEST;
    }
    // After the seek even the end entries are stale, so all go. The decoders must be flushed too,
    // or frames from the old position would come out before the new ones.
    DropSamples(MF_SOURCE_READER_ALL_STREAMS, false);
    for (auto& s : streams_) {
        if (s->codec)
            avcodec_flush_buffers(s->codec);
        ResetConversion(*s);
        s->eos_queued = s->eos_reported = false;
    }
    demux_eof_ = false;
    // The only place that lifts a stored read error.
    read_error_ = S_OK;
    return S_OK;
}

// Discards decoded samples and what the decoders and converters hold, but leaves the demuxer where
// it is: the next ReadSample goes on with later packets and does not repeat the dropped ones. End
// flags and end entries stay, so an ended stream remains ended.
HRESULT SourceReader::Flush(DWORD index) {
    if (auto code = CheckFault("IMFSourceReader::Flush"))
        return static_cast<HRESULT>(*code);
    std::lock_guard lock(mutex_);
    if (index != MF_SOURCE_READER_ALL_STREAMS) {
        int i = Resolve(index);
        if (i < 0)
            return MF_E_INVALIDSTREAMNUMBER;
        index = static_cast<DWORD>(i);
    }
    DropSamples(index, true);
    for (DWORD i = 0; i < streams_.size(); ++i) {
        if (index != MF_SOURCE_READER_ALL_STREAMS && index != i)
            continue;
        if (streams_[i]->codec)
            avcodec_flush_buffers(streams_[i]->codec);
        ResetConversion(*streams_[i]);
    }
    return S_OK;
}

HRESULT SourceReader::GetServiceForStream(DWORD, REFGUID, REFIID, LPVOID* ppv) {
    if (ppv)
        *ppv = nullptr;
    return MF_E_UNSUPPORTED_SERVICE;
}

HRESULT SourceReader::GetPresentationAttribute(DWORD index, REFGUID key, PROPVARIANT* value) {
    if (!value)
        return E_POINTER;
    PropVariantInit(value);
    std::lock_guard lock(mutex_);
    if (index == MF_SOURCE_READER_MEDIASOURCE) {
        // The duration is the only attribute offered, and only for the source as a whole. FFmpeg
        // gives microseconds: 2,500,000 becomes 25,000,000.
        if (key == MF_PD_DURATION && format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
            value->vt = VT_UI8;
            value->uhVal.QuadPart =
                static_cast<ULONGLONG>(av_rescale_q(format_->duration, AV_TIME_BASE_Q, kHns));
            return S_OK;
        }
        return MF_E_ATTRIBUTENOTFOUND;
    }
    if (Resolve(index) < 0)
        return MF_E_INVALIDSTREAMNUMBER;
    return MF_E_ATTRIBUTENOTFOUND;
}

// Returns the first queued entry that fits, pumping packets until there is one. All outputs are
// set before the first check that can fail after them, so a caller sees a null sample on an error.
// An end of stream is a success with a flag and no sample.
HRESULT SourceReader::ReadSample(DWORD index, DWORD, DWORD* actual, DWORD* flags,
                                 LONGLONG* timestamp, IMFSample** sample) {
    if (!flags || !sample)
        return E_POINTER;
    *flags = 0;
    *sample = nullptr;
    if (actual)
        *actual = index;
    if (timestamp)
        *timestamp = 0;
    if (auto code = CheckFault("IMFSourceReader::ReadSample")) {
        *flags = MF_SOURCE_READERF_ERROR;
        return static_cast<HRESULT>(*code);
    }
    std::lock_guard lock(mutex_);
    bool any = index == MF_SOURCE_READER_ANY_STREAM;
    int wanted = -1;
    if (any) {
        bool some = false;
        for (const auto& s : streams_)
            some = some || s->selected;
        // With nothing selected, no entry could ever arrive.
        if (!some)
            return MF_E_INVALIDREQUEST;
    } else {
        wanted = Resolve(index);
        if (wanted < 0)
            return MF_E_INVALIDSTREAMNUMBER;
        if (!streams_[wanted]->selected)
            return MF_E_INVALIDREQUEST;
        if (actual)
            *actual = static_cast<DWORD>(wanted);
    }
    for (;;) {
        if (FAILED(read_error_)) {
            *flags = MF_SOURCE_READERF_ERROR;
            return read_error_;
        }
        // The first match is the oldest, because entries are appended in decoding order. For any
        // stream this gives file order after decoding, not strict time order between audio and
        // video.
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (!any && it->stream != static_cast<DWORD>(wanted))
                continue;
            Entry e = *it;
            queue_.erase(it);
            if (!e.sample)
                streams_[e.stream]->eos_reported = true;
            if (actual)
                *actual = e.stream;
            *flags = e.flags;
            if (timestamp)
                *timestamp = e.time;
            *sample = e.sample;
            return S_OK;
        }
        // Nothing queued: a stream that has ended keeps reporting its end.
        int ended = -1;
        // For any stream, the end is repeated only once all selected streams have reported theirs,
        // and then under the number of the first selected one. A stream whose end is still queued
        // is found by the search above instead.
        if (any) {
            bool all = true;
            for (size_t i = 0; i < streams_.size(); ++i) {
                if (!streams_[i]->selected)
                    continue;
                all = all && streams_[i]->eos_reported;
                if (ended < 0)
                    ended = static_cast<int>(i);
            }
            if (!all)
                ended = -1;
        } else if (streams_[wanted]->eos_reported) {
            ended = wanted;
        }
        if (ended >= 0) {
            if (actual)
                *actual = static_cast<DWORD>(ended);
            *flags = MF_SOURCE_READERF_ENDOFSTREAM;
            return S_OK;
        }
        // One packet may give no frame at all, since decoders hold frames back, so the loop simply
        // tries again. A failure is stored and returned at the top of the next round.
        HRESULT hr = Pump();
        if (FAILED(hr))
            read_error_ = hr;
    }
}

// Reads one packet and queues what it decodes to; at the end of the file, drains the decoders
// and queues the end of every selected stream.
HRESULT SourceReader::Pump() {
    if (demux_eof_)
        return E_UNEXPECTED;  // every selected stream has its end queued
    int ret = av_read_frame(format_, packet_);
    if (ret == AVERROR_EOF) {
        // Checked before demux_eof_ is set: a cut-off file gives a read error instead of a normal
        // end.
        if (Truncated())
            return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
        demux_eof_ = true;
        for (DWORD i = 0; i < streams_.size(); ++i) {
            Stream& s = *streams_[i];
            if (!s.selected || s.eos_queued)
                continue;
            // A null packet makes the decoder give out the frames it still holds. They, and then
            // the converter's remaining audio, must be queued before the end entry, since the
            // queue order is the order the caller sees.
            HRESULT hr = Decode(i, nullptr);
            if (FAILED(hr))
                return hr;
            if (!s.video && s.swr)
                QueueAudio(i, nullptr, 0, 0);
            queue_.push_back({i, MF_SOURCE_READERF_ENDOFSTREAM, 0, nullptr});
            s.eos_queued = true;
        }
        return S_OK;
    }
    if (ret < 0)
        return ret == AVERROR(ENOMEM) ? E_OUTOFMEMORY : MF_E_INVALID_STREAM_DATA;
    // Some containers announce streams while being read, so a packet can carry a number beyond the
    // map made in Open. Such packets are ignored, like those of skipped streams.
    int index = packet_->stream_index < static_cast<int>(by_av_index_.size())
                    ? by_av_index_[packet_->stream_index]
                    : -1;
    HRESULT hr = S_OK;
    if (index >= 0 && streams_[index]->selected && streams_[index]->codec)
        hr = Decode(static_cast<DWORD>(index), packet_);
    // The packet object is reused, so its data is released after each round, also when decoding
    // failed.
    av_packet_unref(packet_);
    return hr;
}

// Sends one packet and takes out every frame that is ready. Taking frames until the decoder asks
// for more input is what lets the next send succeed. A null packet drains the decoder at the end
// of the file.
HRESULT SourceReader::Decode(DWORD index, const AVPacket* packet) {
    Stream& s = *streams_[index];
    if (!s.codec)
        return S_OK;
    int ret = avcodec_send_packet(s.codec, packet);
    if (ret < 0 && ret != AVERROR_EOF) {
        // A damaged packet is skipped, as decoders conceal errors.
        return ret == AVERROR(ENOMEM) ? E_OUTOFMEMORY : S_OK;
    }
    for (;;) {
        ret = avcodec_receive_frame(s.codec, frame_);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            break;
        if (ret < 0)
            return ret == AVERROR(ENOMEM) ? E_OUTOFMEMORY : S_OK;
        HRESULT hr = Emit(index, frame_);
        // Emit has converted the picture or sound into a buffer of its own, so the shared frame
        // can be emptied for the next round.
        av_frame_unref(frame_);
        if (FAILED(hr))
            return hr;
    }
    if (!packet)
        avcodec_flush_buffers(s.codec);  // ready to decode again after a later seek
    return S_OK;
}

// The file ends before data that its index lists (a cut-off download or copy).
bool SourceReader::Truncated() const {
    // An unknown size, reported as zero or less, proves nothing and counts as not truncated.
    int64_t size = avio_size(format_->pb);
    if (size <= 0)
        return false;
    for (const auto& s : streams_) {
        int n = avformat_index_get_entries_count(s->av);
        if (!s->selected || n <= 0)
            continue;
        const AVIndexEntry* last = avformat_index_get_entry(s->av, n - 1);
        // In a file of 1,000,000 bytes, a last entry at 990,000 with 20,000 bytes would end at
        // 1,010,000, so the data cannot all be there. Streams that are not selected or have no
        // index are not judged.
        if (last && last->pos + last->size > size)
            return true;
    }
    return false;
}

// Ticks of the stream's time base become 100 ns units counted from the start of the file. With a
// start of 14,000,000, tick 135000 at 1/90000 is 15,000,000 and gives 1,000,000.
LONGLONG SourceReader::ToHns(int64_t ts, AVRational tb) const {
    return av_rescale_q(ts, tb, kHns) - start_offset_;
}

HRESULT SourceReader::Emit(DWORD index, AVFrame* frame) {
    return streams_[index]->video ? EmitVideo(index, frame) : EmitAudio(index, frame);
}

// Allocates an output buffer, scales the frame straight into it and queues it. The scaler also
// converts the pixel format, so it runs even when the size is unchanged.
HRESULT SourceReader::EmitVideo(DWORD index, AVFrame* frame) {
    Stream& s = *streams_[index];
    Layout2D layout{PixelFormat::NV12, s.out_width, s.out_height};
    DWORD pitch = contiguous_ ? layout.row_bytes() : AlignUp(layout.row_bytes(), kPitchAlignment);
    size_t block = static_cast<size_t>(pitch) * layout.rows();
    // The block size depends on the output size and the pitch; a pool of another size is replaced.
    if (!s.pool || s.pool->size() != block)
        s.pool = std::make_shared<BlockPool>(block, kPoolKeep);
    Ref<IMFMediaBuffer> buffer;
    BYTE* data = nullptr;
    HRESULT hr = contiguous_
                     ? CreateMemoryBuffer(layout.contiguous_length(), s.pool, buffer.put(), &data)
                     : Create2DBuffer(layout, pitch, false, s.pool, buffer.put(), &data);
    if (FAILED(hr))
        return hr;
    if (contiguous_)
        buffer->SetCurrentLength(layout.contiguous_length());

    // Reuses the scaler while input and output stay the same and builds a new one when they do
    // not, so a frame size or format that changes within the stream needs no other handling.
    s.sws = sws_getCachedContext(s.sws, frame->width, frame->height,
                                 static_cast<AVPixelFormat>(frame->format),
                                 static_cast<int>(s.out_width), static_cast<int>(s.out_height),
                                 AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!s.sws)
        return MF_E_INVALIDMEDIATYPE;
    // The interleaved colour plane begins right after out_height rows of brightness and uses the
    // same pitch, as each of its rows holds half as many samples of two bytes.
    uint8_t* planes[4] = {data, data + static_cast<size_t>(pitch) * s.out_height, nullptr, nullptr};
    int strides[4] = {static_cast<int>(pitch), static_cast<int>(pitch), 0, 0};
    sws_scale(s.sws, frame->data, frame->linesize, 0, frame->height, planes, strides);

    LONGLONG time = frame->best_effort_timestamp != AV_NOPTS_VALUE
                        ? ToHns(frame->best_effort_timestamp, s.av->time_base)
                        : s.next_video_time;
    LONGLONG duration = frame->duration > 0 ? av_rescale_q(frame->duration, s.av->time_base, kHns)
                                            : s.frame_duration;
    // At 25 frames a second, a frame at 800,000 puts the next one without a timestamp at
    // 1,200,000.
    s.next_video_time = time + duration;
    return QueueSample(index, buffer.get(), time, duration);
}

// Builds the converter on the first frame after a reset and again whenever the frame's rate,
// format or channel layout differs from the one it was built for. The audio clock is not reset by
// such a change, so times keep running on.
HRESULT SourceReader::EmitAudio(DWORD index, AVFrame* frame) {
    Stream& s = *streams_[index];
    if (!s.swr || s.swr_in_rate != frame->sample_rate || s.swr_in_format != frame->format ||
        av_channel_layout_compare(&s.swr_in_layout, &frame->ch_layout) != 0) {
        swr_free(&s.swr);
        AVChannelLayout out_layout;
        av_channel_layout_default(&out_layout, static_cast<int>(s.out_channels));
        // Both output formats are the interleaved ones, which is why QueueAudio needs only one
        // output pointer.
        int ret = swr_alloc_set_opts2(
            &s.swr, &out_layout, s.out_float ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16,
            static_cast<int>(s.out_rate), &frame->ch_layout,
            static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&out_layout);
        if (ret < 0 || swr_init(s.swr) < 0) {
            swr_free(&s.swr);
            return MF_E_INVALIDMEDIATYPE;
        }
        s.swr_in_rate = frame->sample_rate;
        s.swr_in_format = frame->format;
        av_channel_layout_uninit(&s.swr_in_layout);
        av_channel_layout_copy(&s.swr_in_layout, &frame->ch_layout);
    }
    LONGLONG time = frame->best_effort_timestamp != AV_NOPTS_VALUE
                        ? ToHns(frame->best_effort_timestamp, s.av->time_base)
                        : s.next_audio_time;
    // extended_data reaches the planes of all channels, while data has only a fixed number of
    // slots.
    return QueueAudio(index, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples,
                      time);
}

// Converts (or with no input, drains) audio; times run on from the first frame after a reset.
HRESULT SourceReader::QueueAudio(DWORD index, const uint8_t** input, int input_samples,
                                 LONGLONG in_time) {
    Stream& s = *streams_[index];
    if (!s.audio_clock) {
        s.next_audio_time = in_time;
        s.audio_clock = true;
    }
    // An upper bound for what this call can produce, including audio held from earlier calls, so
    // the real count is known only after converting and the length is set then.
    int capacity = swr_get_out_samples(s.swr, input_samples);
    if (capacity <= 0)
        return S_OK;
    DWORD block = s.out_channels * (s.out_float ? 4 : 2);
    Ref<IMFMediaBuffer> buffer;
    BYTE* data = nullptr;
    HRESULT hr =
        CreateMemoryBuffer(static_cast<DWORD>(capacity) * block, nullptr, buffer.put(), &data);
    if (FAILED(hr))
        return hr;
    uint8_t* out[1] = {data};
    int got = swr_convert(s.swr, out, capacity, input, input_samples);
    if (got <= 0)
        return S_OK;
    buffer->SetCurrentLength(static_cast<DWORD>(got) * block);
    LONGLONG time = s.next_audio_time;
    // Time follows the number of samples produced, not the frame timestamps, so consecutive
    // buffers join without gaps or overlaps: 1024 samples at 48000 last 213,333.
    LONGLONG duration = av_rescale(got, 10000000, s.out_rate);
    s.next_audio_time += duration;
    return QueueSample(index, buffer.get(), time, duration);
}

// Wraps a filled buffer in a sample and appends it. detach hands the sample's reference to the
// queue entry, which is then responsible for it.
HRESULT SourceReader::QueueSample(DWORD index, IMFMediaBuffer* buffer, LONGLONG time,
                                  LONGLONG duration) {
    Ref<IMFSample> sample;
    HRESULT hr = CreateSampleObject(sample.put());
    if (FAILED(hr))
        return hr;
    sample->AddBuffer(buffer);
    sample->SetSampleTime(time);
    sample->SetSampleDuration(duration);
    queue_.push_back({index, 0, time, sample.detach()});
    return S_OK;
}

// The local path of a URL: a path as it is, or a file: URL; empty for other schemes.
bool LocalPath(const std::string& url, std::string* path) {
    std::string rest = url;
    // Compares without regard to case. The prefix itself must be written in lower case, as only
    // the input is converted.
    auto lower_prefix = [&](const char* prefix) {
        size_t n = std::strlen(prefix);
        if (rest.size() < n)
            return false;
        for (size_t i = 0; i < n; ++i) {
            if (std::tolower(static_cast<unsigned char>(rest[i])) != prefix[i])
                return false;
        }
        return true;
    };
    if (lower_prefix("file:")) {
        rest = rest.substr(5);
        if (rest.rfind("//", 0) == 0) {
            rest = rest.substr(2);
            if (lower_prefix("localhost/"))
                rest = rest.substr(9);
        }
        std::string decoded;
        for (size_t i = 0; i < rest.size(); ++i) {
            // Both hex digits must be present; a percent sign that is not followed by two of them
            // is kept as it stands.
            if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(rest[i + 1]) &&
                std::isxdigit(rest[i + 2])) {
                decoded += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += rest[i];
            }
        }
        *path = decoded;
        return true;
    }
    // A scheme is two or more letters, digits, '+', '-' or '.' before a colon, starting with a
    // letter; one letter is a drive.
    size_t colon = url.find(':');
    if (colon != std::string::npos && colon >= 2 &&
        std::isalpha(static_cast<unsigned char>(url[0]))) {
        bool scheme = true;
        for (size_t i = 1; i < colon; ++i) {
            char c = url[i];
            scheme = scheme && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
                                c == '-' || c == '.');
        }
        if (scheme)
            return false;
    }
    *path = url;
    return true;
}

}  // namespace

// Affects readers opened afterwards and replaces the environment setting; from then on the
// environment variable is not consulted.
void SetMfContiguousBuffers(bool contiguous) {
    g_contiguous = contiguous ? 1 : 0;
}

void SetMfReaderScales(bool scales) {
    g_scales = scales ? 1 : 0;
}

// Passing null removes the hook, since Open tests the pointer before calling it.
void SetMfOpenHook(void (*hook)(const char* path)) {
    g_open_hook = hook;
}

}  // namespace platform

// Creates a reader for a local file. The URL is reduced to a path, converted to the system's
// native form and opened; the out pointer is set only when all of this succeeded.
HRESULT STDAPICALLTYPE MFCreateSourceReaderFromURL(LPCWSTR url, IMFAttributes* attributes,
                                                   IMFSourceReader** out) {
    if (!url || !out)
        return E_POINTER;
    *out = nullptr;
    if (auto code = platform::CheckFault("MFCreateSourceReaderFromURL"))
        return static_cast<HRESULT>(*code);
    if (!platform::MfStarted())
        return MF_E_PLATFORM_NOT_INITIALIZED;
    std::string path;
    if (!platform::LocalPath(platform::ToUtf8(url), &path))
        return MF_E_UNSUPPORTED_SCHEME;
    if (path.empty())
        return E_INVALIDARG;
    std::wstring wide = platform::FromUtf8(path);
    path = platform::NativePath(wide.c_str());
    auto* reader = new (std::nothrow) platform::SourceReader();
    if (!reader)
        return E_OUTOFMEMORY;
    HRESULT hr = reader->Open(path, attributes);
    if (FAILED(hr)) {
        // Releasing the only reference destroys the half-opened reader, and its destructor frees
        // what Open had made.
        reader->Release();
        return hr;
    }
    *out = reader;
    return S_OK;
}

// ---------------------------------------------------------------- reader over a media source

namespace platform {
namespace {

// What the source and its streams report, as the reader's subscriptions receive it.
struct SourceEvent {
    int from;  // -1: the source, else the stream index
    Ref<IMFMediaEvent> event;
    HRESULT failure;  // the subscription ended with this failure
};

// The meeting point between callback threads and the reader. It is held by shared pointer because
// a pending read can outlive the reader: a late callback then finds closed set instead of a
// destroyed object.
struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<SourceEvent> events;
    bool closed = false;  // the reader is gone: events are dropped
};

// One event generator's events, read asynchronously into the reader's inbox: each callback ends
// the read and begins the next. Holds the generator until its events end or the reader goes.
class Subscription : public ComObject<IMFAsyncCallback> {
  public:
    Subscription(std::shared_ptr<Inbox> inbox, int from, IMFMediaEventGenerator* generator)
        : inbox_(std::move(inbox)), from_(from), generator_(generator) {
        generator->AddRef();
    }

    // Starts the first read. If that fails, no callback will come, so the generator is let go
    // here.
    HRESULT Begin() {
        HRESULT hr = generator_->BeginGetEvent(this, nullptr);
        if (FAILED(hr))
            generator_.reset();
        return hr;
    }

    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    // The subscription holds the generator, and the generator holds the subscription while a read
    // is pending. Every way of stopping therefore resets generator_, which breaks the cycle. At
    // most one read is pending at a time, so events enter the inbox in the order they were taken.
    STDMETHODIMP Invoke(IMFAsyncResult* result) override {
        if (!generator_)
            return S_OK;
        if (Closed()) {
            generator_.reset();  // the reader is gone: nothing more to read
            return S_OK;
        }
        Ref<IMFMediaEvent> event;
        HRESULT hr = generator_->EndGetEvent(result, event.put());
        if (!Deliver(std::move(event), hr) || FAILED(hr)) {
            generator_.reset();
            return S_OK;
        }
        hr = generator_->BeginGetEvent(this, nullptr);
        if (FAILED(hr)) {
            // No further events will come from this generator. Passing the failure on wakes a
            // reader that would otherwise wait forever.
            Deliver({}, hr);
            generator_.reset();
        }
        return S_OK;
    }

  private:
    bool Closed() {
        std::lock_guard lock(inbox_->mutex);
        return inbox_->closed;
    }
    // Returns false once the reader is gone, which tells Invoke to stop reading. The check and the
    // append share one lock, so nothing is added after the destructor has emptied the inbox.
    bool Deliver(Ref<IMFMediaEvent> event, HRESULT hr) {
        std::lock_guard lock(inbox_->mutex);
        if (inbox_->closed)
            return false;
        inbox_->events.push_back({from_, std::move(event), SUCCEEDED(hr) ? S_OK : hr});
        inbox_->arrived.notify_all();
        return true;
    }

    std::shared_ptr<Inbox> inbox_;
    const int from_;
    Ref<IMFMediaEventGenerator> generator_;
};

HRESULT CopyMediaType(IMFMediaType* from, IMFMediaType** out) {
    Ref<IMFMediaType> copy;
    HRESULT hr = CreateMediaTypeObject(copy.put());
    if (SUCCEEDED(hr))
        hr = from->CopyAllItems(copy.get());
    if (SUCCEEDED(hr))
        *out = copy.detach();
    return hr;
}

struct ReaderEntry {
    DWORD flags;
    LONGLONG time;
    Ref<IMFSample> sample;  // null for a tick or the end of the stream
    // Taken from one counter for all streams, so the oldest entry can be found across their
    // separate queues.
    uint64_t order;
};

// One stream of the presentation. The object in stream is known only after the source has started
// and announced it, while the descriptor and type handler are available from Open on.
struct SourceStream {
    DWORD id = 0;
    GUID major = GUID_NULL;
    bool selected = false;
    Ref<IMFStreamDescriptor> descriptor;
    Ref<IMFMediaTypeHandler> handler;
    Ref<IMFMediaStream> stream;  // from MENewStream
    // Keeps a stream that the source announces again from getting a second reader of its events,
    // which would split them between the two.
    bool subscribed = false;
    int outstanding = 0;  // sample requests not yet answered
    int discard = 0;      // answers to requests made before a flush
    bool ended = false;
    DWORD pending_flags = 0;  // for the next entry
    std::deque<ReaderEntry> entries;
};

// A synchronous source reader over any media source. The source starts at the first ReadSample;
// its streams' events arrive through asynchronous reads and are turned into ReadSample results:
// samples with their times, stream ticks, ends of stream and errors. No decoders or converters:
// a stream's output type is one of its native types.
class MediaSourceReader : public ComObject<IMFSourceReader> {
  public:
    HRESULT Open(IMFMediaSource* source, IMFAttributes* attributes);

    STDMETHODIMP GetStreamSelection(DWORD index, BOOL* selected) override;
    STDMETHODIMP SetStreamSelection(DWORD index, BOOL selected) override;
    STDMETHODIMP GetNativeMediaType(DWORD index, DWORD type_index, IMFMediaType** type) override;
    STDMETHODIMP GetCurrentMediaType(DWORD index, IMFMediaType** type) override;
    STDMETHODIMP SetCurrentMediaType(DWORD index, DWORD* reserved, IMFMediaType* type) override;
    STDMETHODIMP SetCurrentPosition(REFGUID format, REFPROPVARIANT position) override;
    STDMETHODIMP ReadSample(DWORD index, DWORD control, DWORD* actual, DWORD* flags,
                            LONGLONG* timestamp, IMFSample** sample) override;
    STDMETHODIMP Flush(DWORD index) override;
    STDMETHODIMP GetServiceForStream(DWORD index, REFGUID service, REFIID riid,
                                     LPVOID* ppv) override;
    STDMETHODIMP GetPresentationAttribute(DWORD index, REFGUID key, PROPVARIANT* value) override;

  protected:
    ~MediaSourceReader() override;

  private:
    int Resolve(DWORD index) const;
    HRESULT Subscribe(int from, IMFMediaEventGenerator* generator);
    // Moves what has arrived into the streams' state; with `wait`, first waits for something.
    void TakeEvents(bool wait);
    void Handle(const SourceEvent& e);
    void HandleSourceEvent(MediaEventType type, IMFMediaEvent* event);
    void HandleStreamEvent(SourceStream& s, MediaEventType type, IMFMediaEvent* event);
    void Fail(HRESULT hr);
    HRESULT StartSource();
    void StopSource();

    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::mutex op_mutex_;  // one reader call at a time; guards everything below
    // Callback threads never touch these fields; they only write to the inbox, and TakeEvents
    // applies the events on the calling thread under op_mutex_.
    Ref<IMFMediaSource> source_;
    Ref<IMFPresentationDescriptor> descriptor_;
    std::vector<SourceStream> streams_;
    bool disconnect_ = false;  // leave the source running when the reader goes
    bool starting_ = false;    // Start called, MESourceStarted not seen
    bool started_ = false;
    bool restart_ = false;  // selection or type changed while started
    PROPVARIANT position_;  // where the next start begins (VT_EMPTY: the current position)
    HRESULT error_ = S_OK;
    uint64_t order_ = 0;
};

// Copies the source's description of its streams and subscribes to its events, but does not start
// it. The position is initialised first because the destructor clears it even when a later step
// fails.
HRESULT MediaSourceReader::Open(IMFMediaSource* source, IMFAttributes* attributes) {
    PropVariantInit(&position_);
    source->AddRef();
    source_ = Ref<IMFMediaSource>(source);
    if (attributes) {
        disconnect_ =
            MFGetAttributeUINT32(attributes, MF_SOURCE_READER_DISCONNECT_MEDIASOURCE_ON_SHUTDOWN,
                                 FALSE) != FALSE;
    }
    HRESULT hr = source->CreatePresentationDescriptor(descriptor_.put());
    if (FAILED(hr))
        return hr;
    DWORD count = 0;
    hr = descriptor_->GetStreamDescriptorCount(&count);
    for (DWORD i = 0; SUCCEEDED(hr) && i < count; ++i) {
        SourceStream s;
        BOOL selected = FALSE;
        hr = descriptor_->GetStreamDescriptorByIndex(i, &selected, s.descriptor.put());
        if (SUCCEEDED(hr))
            hr = s.descriptor->GetStreamIdentifier(&s.id);
        if (SUCCEEDED(hr))
            hr = s.descriptor->GetMediaTypeHandler(s.handler.put());
        if (FAILED(hr))
            break;
        s.handler->GetMajorType(&s.major);
        // The source's own default selection is taken over.
        s.selected = selected != FALSE;
        streams_.push_back(std::move(s));
    }
    if (SUCCEEDED(hr) && streams_.empty())
        hr = MF_E_INVALIDREQUEST;  // nothing to read
    // Done last, so that a source whose description cannot be read is never subscribed to.
    if (SUCCEEDED(hr))
        hr = Subscribe(-1, source);
    if (FAILED(hr)) {
        disconnect_ = true;  // a reader that was never made leaves the source alone
        return hr;
    }
    return S_OK;
}

// The inbox is closed before the source is shut down, so events caused by the shutdown are
// dropped. The lock is released in between, because callbacks running at that moment need it.
MediaSourceReader::~MediaSourceReader() {
    {
        std::lock_guard lock(inbox_->mutex);
        inbox_->closed = true;
        inbox_->events.clear();
    }
    if (source_ && !disconnect_)
        source_->Shutdown();
    PropVariantClear(&position_);
}

HRESULT MediaSourceReader::Subscribe(int from, IMFMediaEventGenerator* generator) {
    auto* subscription = new (std::nothrow) Subscription(inbox_, from, generator);
    if (!subscription)
        return E_OUTOFMEMORY;
    HRESULT hr = subscription->Begin();
    subscription->Release();  // the generator holds it while the read is pending
    return hr;
}

int MediaSourceReader::Resolve(DWORD index) const {
    if (index == MF_SOURCE_READER_FIRST_VIDEO_STREAM ||
        index == MF_SOURCE_READER_FIRST_AUDIO_STREAM) {
        const GUID& major =
            index == MF_SOURCE_READER_FIRST_VIDEO_STREAM ? MFMediaType_Video : MFMediaType_Audio;
        for (size_t i = 0; i < streams_.size(); ++i) {
            if (streams_[i].major == major)
                return static_cast<int>(i);
        }
        return -1;
    }
    return index < streams_.size() ? static_cast<int>(index) : -1;
}

// The first failure is kept, since later ones are often only its consequences. Nothing resets it,
// so each later ReadSample on this reader reports it.
void MediaSourceReader::Fail(HRESULT hr) {
    if (SUCCEEDED(error_))
        error_ = hr;
}

// Waiting needs no timeout, because a subscription that fails also puts an entry in the inbox. The
// condition is tested under the lock, so an event that came before the wait is not missed.
void MediaSourceReader::TakeEvents(bool wait) {
    std::deque<SourceEvent> events;
    {
        std::unique_lock lock(inbox_->mutex);
        if (wait)
            inbox_->arrived.wait(lock, [this] { return !inbox_->events.empty(); });
        // The events are taken out in one step and handled without the inbox lock: handling one
        // can begin a new read through Subscribe, and callbacks must be able to deliver meanwhile.
        events.swap(inbox_->events);
    }
    for (const auto& e : events)
        Handle(e);
}

void MediaSourceReader::Handle(const SourceEvent& e) {
    if (FAILED(e.failure)) {
        Fail(e.failure);  // the source or a stream went away (shut down) or stopped answering
        return;
    }
    MediaEventType type = MEUnknown;
    HRESULT status = S_OK;
    e.event->GetType(&type);
    e.event->GetStatus(&status);
    if (type == MENonFatalError)
        return;
    // An event can report a failure through its status whatever its type is, so the status is
    // checked for all of them before their content is used.
    if (FAILED(status) || type == MEError) {
        Fail(FAILED(status) ? status : E_FAIL);
        return;
    }
    if (e.from < 0) {
        HandleSourceEvent(type, e.event.get());
    } else if (static_cast<size_t>(e.from) < streams_.size()) {
        HandleStreamEvent(streams_[e.from], type, e.event.get());
    }
}

void MediaSourceReader::HandleSourceEvent(MediaEventType type, IMFMediaEvent* event) {
    switch (type) {
        case MESourceStarted:
            starting_ = false;
            started_ = true;
            break;
        case MENewStream:
        case MEUpdatedStream: {
            PROPVARIANT value;
            PropVariantInit(&value);
            Ref<IMFMediaStream> stream;
            Ref<IMFStreamDescriptor> descriptor;
            DWORD id = 0;
            HRESULT hr = event->GetValue(&value);
            if (SUCCEEDED(hr))
                hr = value.vt == VT_UNKNOWN && value.punkVal
                         ? value.punkVal->QueryInterface(IID_PPV_ARGS(stream.put()))
                         : E_INVALIDARG;
            // Clearing the value drops its reference; the stream stays alive through the one that
            // QueryInterface added.
            PropVariantClear(&value);
            if (SUCCEEDED(hr))
                hr = stream->GetStreamDescriptor(descriptor.put());
            if (SUCCEEDED(hr))
                hr = descriptor->GetStreamIdentifier(&id);
            if (FAILED(hr)) {
                Fail(hr);
                return;
            }
            // The source names streams by identifier, the reader by position. Identifiers 1 and 2,
            // for example, may belong to indexes 0 and 1, so the match is searched for.
            for (size_t i = 0; i < streams_.size(); ++i) {
                SourceStream& s = streams_[i];
                if (s.id != id)
                    continue;
                // After a restart the source may announce the same object, whose event reading
                // still runs, or a new one, which needs its own subscription.
                if (s.stream.get() != stream.get()) {
                    s.stream = std::move(stream);
                    s.subscribed = false;
                }
                if (!s.subscribed) {
                    hr = Subscribe(static_cast<int>(i), s.stream.get());
                    if (FAILED(hr)) {
                        Fail(hr);
                        return;
                    }
                    s.subscribed = true;
                }
                return;
            }
            Fail(MF_E_INVALIDSTREAMNUMBER);  // a stream the presentation does not have
            break;
        }
        case MEEndOfPresentation:
            // Ends the selected streams that have not sent an end themselves. The ended flag keeps
            // a stream that did from getting two end entries.
            for (auto& s : streams_) {
                if (s.selected && !s.ended) {
                    s.ended = true;
                    s.entries.push_back({MF_SOURCE_READERF_ENDOFSTREAM, 0, {}, ++order_});
                }
            }
            break;
        default:
            break;
    }
}

void MediaSourceReader::HandleStreamEvent(SourceStream& s, MediaEventType type,
                                          IMFMediaEvent* event) {
    PROPVARIANT value;
    PropVariantInit(&value);
    switch (type) {
        case MEMediaSample: {
            Ref<IMFSample> sample;
            if (SUCCEEDED(event->GetValue(&value)) && value.vt == VT_UNKNOWN && value.punkVal)
                value.punkVal->QueryInterface(IID_PPV_ARGS(sample.put()));
            PropVariantClear(&value);
            // An event that carries no sample is treated as a failure of the source, as its
            // request would otherwise stay unanswered.
            if (!sample) {
                Fail(E_INVALIDARG);
                return;
            }
            if (s.outstanding > 0)
                --s.outstanding;
            if (s.discard > 0) {
                --s.discard;  // requested before a flush
                return;
            }
            LONGLONG time = 0;
            sample->GetSampleTime(&time);
            // A format change noted earlier is attached to this entry and cleared by the same
            // step, so it is reported exactly once, with the first sample or tick in the new
            // format.
            s.entries.push_back(
                {std::exchange(s.pending_flags, 0), time, std::move(sample), ++order_});
            break;
        }
        case MEStreamTick: {
            LONGLONG time = 0;
            // A tick marks a gap in the stream. If its event has no time of the expected type, the
            // entry keeps time 0.
            if (SUCCEEDED(event->GetValue(&value)) && value.vt == VT_I8)
                time = value.hVal.QuadPart;
            PropVariantClear(&value);
            s.entries.push_back({MF_SOURCE_READERF_STREAMTICK | std::exchange(s.pending_flags, 0),
                                 time,
                                 {},
                                 ++order_});
            break;
        }
        case MEEndOfStream:
            if (!s.ended) {
                s.ended = true;
                s.entries.push_back({MF_SOURCE_READERF_ENDOFSTREAM, 0, {}, ++order_});
            }
            break;
        case MEStreamFormatChanged:
            // Nothing is queued yet: the flag waits for the next sample or tick.
            s.pending_flags |= MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED;
            break;
        default:
            break;
    }
}

// Copies the selection into the presentation descriptor, then starts the source with it. Start
// only begins the work; starting_ stays set until MESourceStarted arrives through the inbox.
HRESULT MediaSourceReader::StartSource() {
    for (size_t i = 0; i < streams_.size(); ++i) {
        HRESULT hr = streams_[i].selected ? descriptor_->SelectStream(static_cast<DWORD>(i))
                                          : descriptor_->DeselectStream(static_cast<DWORD>(i));
        if (FAILED(hr))
            return hr;
    }
    HRESULT hr = source_->Start(descriptor_.get(), &GUID_NULL, &position_);
    // The position is used for one start only, so a later restart caused by a selection or type
    // change does not seek to it again.
    PropVariantClear(&position_);
    if (FAILED(hr))
        return hr;
    starting_ = true;
    return S_OK;
}

// Drops everything read so far and forgets ended streams, so that they can deliver again after the
// next start. The stream objects and their subscriptions are kept.
void MediaSourceReader::StopSource() {
    source_->Stop();
    started_ = starting_ = false;
    for (auto& s : streams_) {
        s.entries.clear();
        s.outstanding = s.discard = 0;  // a stopped stream drops its requests
        s.ended = false;
        s.pending_flags = 0;
    }
}

HRESULT MediaSourceReader::GetStreamSelection(DWORD index, BOOL* selected) {
    if (!selected)
        return E_POINTER;
    std::lock_guard lock(op_mutex_);
    int i = Resolve(index);
    if (i < 0)
        return MF_E_INVALIDSTREAMNUMBER;
    *selected = streams_[i].selected;
    return S_OK;
}

HRESULT MediaSourceReader::SetStreamSelection(DWORD index, BOOL selected) {
    std::lock_guard lock(op_mutex_);
    if (index == MF_SOURCE_READER_ALL_STREAMS) {
        for (auto& s : streams_) {
            // Only a real change on a started source asks for a restart; setting the same
            // selection again costs nothing. The restart itself is left to the next ReadSample, so
            // several changes in a row lead to one.
            restart_ = restart_ || (started_ && s.selected != (selected != FALSE));
            s.selected = selected != FALSE;
        }
        return S_OK;
    }
    int i = Resolve(index);
    if (i < 0)
        return MF_E_INVALIDSTREAMNUMBER;
    restart_ = restart_ || (started_ && streams_[i].selected != (selected != FALSE));
    streams_[i].selected = selected != FALSE;
    return S_OK;
}

HRESULT MediaSourceReader::GetNativeMediaType(DWORD index, DWORD type_index, IMFMediaType** type) {
    if (!type)
        return E_POINTER;
    *type = nullptr;
    std::lock_guard lock(op_mutex_);
    int i = Resolve(index);
    if (i < 0)
        return MF_E_INVALIDSTREAMNUMBER;
    Ref<IMFMediaType> native;
    HRESULT hr = type_index == MF_SOURCE_READER_CURRENT_TYPE_INDEX
                     ? streams_[i].handler->GetCurrentMediaType(native.put())
                     : streams_[i].handler->GetMediaTypeByIndex(type_index, native.put());
    // A handler without a current type reports this code; the first native type then stands in for
    // it.
    if (hr == MF_E_NOT_INITIALIZED)
        hr = streams_[i].handler->GetMediaTypeByIndex(0, native.put());
    if (FAILED(hr))
        return hr;
    return CopyMediaType(native.get(), type);
}

HRESULT MediaSourceReader::GetCurrentMediaType(DWORD index, IMFMediaType** type) {
    // Takes no lock here, because the method it calls takes op_mutex_, which must not be locked
    // twice by one thread.
    return GetNativeMediaType(index, MF_SOURCE_READER_CURRENT_TYPE_INDEX, type);
}

HRESULT MediaSourceReader::SetCurrentMediaType(DWORD index, DWORD*, IMFMediaType* type) {
    if (!type)
        return E_POINTER;
    std::lock_guard lock(op_mutex_);
    int i = Resolve(index);
    if (i < 0)
        return MF_E_INVALIDSTREAMNUMBER;
    SourceStream& s = streams_[i];
    GUID major = GUID_NULL, subtype = GUID_NULL;
    if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) ||
        FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype))) {
        return MF_E_INVALIDMEDIATYPE;
    }
    // The first native type that has every attribute of the requested type with its value.
    DWORD count = 0;
    s.handler->GetMediaTypeCount(&count);
    // A request with only a major type and a subtype takes the first native type with that
    // subtype, whatever its size or rate; more attributes narrow the choice.
    for (DWORD n = 0; n < count; ++n) {
        Ref<IMFMediaType> native;
        BOOL match = FALSE;
        if (FAILED(s.handler->GetMediaTypeByIndex(n, native.put())) ||
            FAILED(native->Compare(type, MF_ATTRIBUTES_MATCH_THEIR_ITEMS, &match)) || !match) {
            continue;
        }
        Ref<IMFMediaType> current;
        s.handler->GetCurrentMediaType(current.put());
        // Choosing the type that is already current succeeds without a restart, so queued samples
        // are kept.
        if (current.get() == native.get())
            return S_OK;
        HRESULT hr = s.handler->SetCurrentMediaType(native.get());
        if (SUCCEEDED(hr))
            restart_ = restart_ || started_ || starting_;
        return hr;
    }
    return MF_E_INVALIDMEDIATYPE;  // would need a decoder or a video processor
}

// Only records the position. The next ReadSample stops a running source and starts it there;
// before the first read it simply becomes the starting point. Two calls in a row leave only the
// later position.
HRESULT MediaSourceReader::SetCurrentPosition(REFGUID format, REFPROPVARIANT position) {
    if (format != GUID_NULL)
        return MF_E_UNSUPPORTED_TIME_FORMAT;
    if (position.vt != VT_I8)
        return E_INVALIDARG;
    std::lock_guard lock(op_mutex_);
    DWORD characteristics = 0;
    HRESULT hr = source_->GetCharacteristics(&characteristics);
    if (FAILED(hr))
        return hr;
    if (!(characteristics & MFMEDIASOURCE_CAN_SEEK))
        return MF_E_INVALIDREQUEST;
    PropVariantClear(&position_);
    PropVariantCopy(&position_, &position);
    restart_ = restart_ || started_ || starting_;
    return S_OK;
}

HRESULT MediaSourceReader::Flush(DWORD index) {
    std::lock_guard lock(op_mutex_);
    int only = -1;
    if (index != MF_SOURCE_READER_ALL_STREAMS) {
        only = Resolve(index);
        if (only < 0)
            return MF_E_INVALIDSTREAMNUMBER;
    }
    // Events that have already arrived are applied first, so samples waiting in the inbox are
    // dropped together with the queued ones.
    TakeEvents(false);
    for (size_t i = 0; i < streams_.size(); ++i) {
        if (only >= 0 && static_cast<size_t>(only) != i)
            continue;
        SourceStream& s = streams_[i];
        // Queued samples and ticks go; an end of stream stays.
        std::deque<ReaderEntry> kept;
        for (auto& e : s.entries) {
            if (e.flags & MF_SOURCE_READERF_ENDOFSTREAM)
                kept.push_back(std::move(e));
        }
        s.entries.swap(kept);
        s.discard += s.outstanding;
    }
    return S_OK;
}

HRESULT MediaSourceReader::GetServiceForStream(DWORD index, REFGUID service, REFIID riid,
                                               LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    std::lock_guard lock(op_mutex_);
    if (index != MF_SOURCE_READER_MEDIASOURCE)
        return Resolve(index) < 0 ? MF_E_INVALIDSTREAMNUMBER : MF_E_UNSUPPORTED_SERVICE;
    // Without a service identifier the source itself is asked for the interface; otherwise it must
    // offer IMFGetService.
    if (service == GUID_NULL)
        return source_->QueryInterface(riid, ppv);
    Ref<IMFGetService> get_service;
    if (FAILED(source_->QueryInterface(IID_PPV_ARGS(get_service.put()))))
        return MF_E_UNSUPPORTED_SERVICE;
    return get_service->GetService(service, riid, ppv);
}

HRESULT MediaSourceReader::GetPresentationAttribute(DWORD index, REFGUID key, PROPVARIANT* value) {
    if (!value)
        return E_POINTER;
    PropVariantInit(value);
    std::lock_guard lock(op_mutex_);
    if (index == MF_SOURCE_READER_MEDIASOURCE)
        return descriptor_->GetItem(key, value);
    int i = Resolve(index);
    if (i < 0)
        return MF_E_INVALIDSTREAMNUMBER;
    return streams_[i].descriptor->GetItem(key, value);
}

// Each round applies arrived events, then deals with errors, a due restart and the start, and only
// then looks for a result. If there is none, it requests samples and waits for the next event. The
// order matters: a restart must empty the queues before an entry is taken from them, or data from
// before a seek would be returned.
HRESULT MediaSourceReader::ReadSample(DWORD index, DWORD, DWORD* actual, DWORD* flags,
                                      LONGLONG* timestamp, IMFSample** sample) {
    if (!flags || !sample)
        return E_POINTER;
    *flags = 0;
    *sample = nullptr;
    if (actual)
        *actual = index;
    if (timestamp)
        *timestamp = 0;
    std::lock_guard lock(op_mutex_);
    bool any = index == MF_SOURCE_READER_ANY_STREAM;
    int wanted = -1;
    if (any) {
        if (std::none_of(streams_.begin(), streams_.end(), [](auto& s) { return s.selected; }))
            return MF_E_INVALIDREQUEST;
    } else {
        wanted = Resolve(index);
        if (wanted < 0)
            return MF_E_INVALIDSTREAMNUMBER;
        if (!streams_[wanted].selected)
            return MF_E_INVALIDREQUEST;
        if (actual)
            *actual = static_cast<DWORD>(wanted);
    }
    // Records the failure and returns the stored one, which is the earliest and so may differ from
    // the one passed in.
    auto fail = [&](HRESULT hr) {
        Fail(hr);
        *flags = MF_SOURCE_READERF_ERROR;
        return error_;
    };
    bool wait = false;
    for (;;) {
        TakeEvents(wait);
        wait = false;
        if (FAILED(error_))
            return fail(error_);
        if (restart_) {
            restart_ = false;
            if (started_ || starting_)
                StopSource();
        }
        if (!started_ && !starting_) {
            HRESULT hr = StartSource();
            if (FAILED(hr))
                return fail(hr);
        }
        // No sample can be requested before the source reports that it has started, so the loop
        // waits for more events.
        if (starting_) {
            wait = true;
            continue;
        }
        // The oldest entry of the stream asked for (or of any selected stream).
        SourceStream* from = nullptr;
        for (size_t i = 0; i < streams_.size(); ++i) {
            SourceStream& s = streams_[i];
            if ((any ? !s.selected : static_cast<int>(i) != wanted) || s.entries.empty())
                continue;
            // With front entries of order 7 on video and 5 on audio, reading any stream returns
            // the audio first.
            if (!from || s.entries.front().order < from->entries.front().order)
                from = &s;
        }
        if (from) {
            ReaderEntry e = std::move(from->entries.front());
            from->entries.pop_front();
            // from points into the vector, so the difference to its start is the stream index.
            if (actual)
                *actual = static_cast<DWORD>(from - streams_.data());
            *flags = e.flags;
            if (timestamp)
                *timestamp = e.time;
            *sample = e.sample.detach();
            return S_OK;
        }
        // A stream that has ended keeps saying so (for any stream: once all have ended).
        bool all_ended = true;
        // When one stream is wanted, only its own flag counts. Its end entry was already returned
        // above, as the queues are checked first.
        for (size_t i = 0; i < streams_.size(); ++i) {
            SourceStream& s = streams_[i];
            if (any ? s.selected : static_cast<int>(i) == wanted)
                all_ended = all_ended && s.ended;
        }
        if (all_ended) {
            *flags = MF_SOURCE_READERF_ENDOFSTREAM;
            return S_OK;
        }
        // Ask for a sample where none is asked for yet, then wait for what the source sends.
        for (size_t i = 0; i < streams_.size(); ++i) {
            SourceStream& s = streams_[i];
            // At most one request per stream is open at a time, so the source delivers only as
            // fast as the caller reads. A stream that the source has not announced yet is passed
            // over until its event arrives.
            if ((any ? !s.selected : static_cast<int>(i) != wanted) || s.ended || !s.stream ||
                s.outstanding > 0) {
                continue;
            }
            HRESULT hr = s.stream->RequestSample(nullptr);
            if (FAILED(hr))
                return fail(hr);
            ++s.outstanding;
        }
        wait = true;
    }
}

}  // namespace
}  // namespace platform

// Wraps an existing media source. The reader takes its own reference to the source and, unless the
// disconnect attribute is set, shuts it down when the reader is destroyed; if creation fails, the
// source is left running for the caller.
HRESULT STDAPICALLTYPE MFCreateSourceReaderFromMediaSource(IMFMediaSource* source,
                                                           IMFAttributes* attributes,
                                                           IMFSourceReader** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!source)
        return E_INVALIDARG;
    if (auto code = platform::CheckFault("MFCreateSourceReaderFromMediaSource"))
        return static_cast<HRESULT>(*code);
    if (!platform::MfStarted())
        return MF_E_PLATFORM_NOT_INITIALIZED;
    auto* reader = new (std::nothrow) platform::MediaSourceReader();
    if (!reader)
        return E_OUTOFMEMORY;
    HRESULT hr = reader->Open(source, attributes);
    if (FAILED(hr)) {
        reader->Release();
        return hr;
    }
    *out = reader;
    return S_OK;
}
