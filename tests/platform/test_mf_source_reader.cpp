// The stand-in's source reader over real media files made at test time: start-up, opening,
// stream types, scaling to NV12, float audio, timestamps, end of stream, seeking, duration.
#include <gtest/gtest.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <platform/faults.h>
#include <platform/mf_test.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <winrt/base.h>

#include "helpers.h"
#include "media_fixtures.h"
#include "test_support.h"

namespace {

// Media Foundation counts time in units of 100 ns, so a second is 10,000,000 of them. Sample
// times, durations and seek targets below are all in this unit.
constexpr LONGLONG kSecond = 10000000;

// Keeps Media Foundation started for the life of a test. Tests declare it first, so it is
// destroyed last, after the readers and samples declared below it are released.
class MfStarted {
  public:
    MfStarted() { EXPECT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK); }
    // Runs also when an ASSERT_* leaves the test early, so the startup count is balanced for the
    // next test, which may rely on it being zero.
    ~MfStarted() { MFShutdown(); }
};

// Returns the open result instead of checking it, so tests can expect failures too. The checks
// inside are EXPECT_* because ASSERT_* needs a function that returns void.
HRESULT OpenReader(const std::string& url, winrt::com_ptr<IMFSourceReader>* reader,
                   bool advanced = true) {
    winrt::com_ptr<IMFAttributes> attributes;
    EXPECT_EQ(MFCreateAttributes(attributes.put(), 2), S_OK);
    // Without this attribute the reader still gets an attribute store, but an empty one, and then
    // it refuses to scale video to another size.
    if (advanced)
        attributes->SetUINT32(MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 1);
    return MFCreateSourceReaderFromURL(Utf8ToWide(url).c_str(), attributes.get(), reader->put());
}

winrt::com_ptr<IMFSourceReader> Open(const std::filesystem::path& clip, bool advanced = true) {
    winrt::com_ptr<IMFSourceReader> reader;
    EXPECT_EQ(OpenReader(clip.string(), &reader, advanced), S_OK) << clip;
    return reader;
}

// Asks for NV12 at the given size and returns the reader's own answer, so the same helper serves
// accepted and refused sizes. Only major type, subtype and frame size are set.
HRESULT SetNv12(IMFSourceReader* reader, DWORD stream, UINT32 width, UINT32 height) {
    winrt::com_ptr<IMFMediaType> type;
    EXPECT_EQ(MFCreateMediaType(type.put()), S_OK);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    MFSetAttributeSize(type.get(), MF_MT_FRAME_SIZE, width, height);
    return reader->SetCurrentMediaType(stream, nullptr, type.get());
}

// The audio type the playback engine asks for.
HRESULT SetFloatStereo(IMFSourceReader* reader, DWORD stream) {
    winrt::com_ptr<IMFMediaType> type;
    EXPECT_EQ(MFCreateMediaType(type.put()), S_OK);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
    type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000);
    type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
    type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 32);
    // The layout fields must agree with each other: 2 channels of 32 bits make 2 * 4 = 8 bytes per
    // frame, and 48000 frames of 8 bytes make 384000 bytes per second.
    type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 8);
    type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 384000);
    return reader->SetCurrentMediaType(stream, nullptr, type.get());
}

// Everything one ReadSample call reports. A successful call can still carry no sample, as at the
// end of a stream, so callers look at hr, flags and sample separately.
struct Read {
    HRESULT hr;
    DWORD stream;
    DWORD flags;
    LONGLONG time;
    winrt::com_ptr<IMFSample> sample;
};

// Reads one sample synchronously. With the default index the reader picks the stream, and the
// stream field tells which one it was.
Read ReadOne(IMFSourceReader* reader, DWORD index = MF_SOURCE_READER_ANY_STREAM) {
    // Zeroing first gives each field a defined value even where a failing call does not fill it
    // in.
    Read r{};
    r.hr = reader->ReadSample(index, 0, &r.stream, &r.flags, &r.time, r.sample.put());
    return r;
}

// Reads until every selected stream has ended (or a read fails).
std::vector<Read> ReadToEnd(IMFSourceReader* reader, int streams) {
    std::vector<Read> reads;
    // Counts end flags, not distinct streams, so the streams argument must equal the number of
    // selected streams. A larger number would count the repeated end reports of a finished reader,
    // and a smaller one would stop before the other stream is read out.
    int ended = 0;
    // The cap turns a reader that never reports its end into a failed check instead of a hang.
    while (ended < streams && reads.size() < 20000) {
        reads.push_back(ReadOne(reader));
        const Read& r = reads.back();
        // The failed read is already in the list, so the caller finds its hr in the last element.
        if (FAILED(r.hr))
            break;
        if (r.flags & MF_SOURCE_READERF_ENDOFSTREAM)
            ++ended;
    }
    return reads;
}

// The frame number drawn into a video sample, through whichever buffer it holds.
int FrameNumber(IMFSample* sample, UINT32 width, UINT32 height) {
    winrt::com_ptr<IMFMediaBuffer> buffer;
    EXPECT_EQ(sample->ConvertToContiguousBuffer(buffer.put()), S_OK);
    winrt::com_ptr<IMF2DBuffer2> two_d;
    // A 2D buffer may have padding after each row, so its real pitch must be used. A buffer
    // without this interface falls through to the plain lock below.
    if (SUCCEEDED(buffer->QueryInterface(IID_PPV_ARGS(two_d.put())))) {
        BYTE *scan0 = nullptr, *start = nullptr;
        LONG pitch = 0;
        DWORD length = 0;
        EXPECT_EQ(two_d->Lock2DSize(MF2DBuffer_LockFlags_Read, &scan0, &pitch, &start, &length),
                  S_OK);
        int n = test::FrameNumberFromLuma(scan0, static_cast<int>(width), static_cast<int>(height),
                                          pitch);
        // The number is worked out before unlocking because scan0 may be used only while the lock
        // is held.
        two_d->Unlock2D();
        return n;
    }
    // In a plain buffer the rows follow each other without padding, so the width serves as the
    // pitch. NV12 stores the luma plane first, so data already points at the top row.
    BYTE* data = nullptr;
    DWORD length = 0;
    EXPECT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
    int n = test::FrameNumberFromLuma(data, static_cast<int>(width), static_cast<int>(height),
                                      static_cast<int>(width));
    buffer->Unlock();
    return n;
}

// Returns the size as the attribute stores it, width in the upper 32 bits and height in the lower,
// ready to compare with Pack2UINT32AsUINT64. If there is no type or no size the result is 0, which
// matches no real size.
UINT64 FrameSize(IMFSourceReader* reader, DWORD stream, bool native) {
    winrt::com_ptr<IMFMediaType> type;
    HRESULT hr = native ? reader->GetNativeMediaType(stream, 0, type.put())
                        : reader->GetCurrentMediaType(stream, type.put());
    EXPECT_EQ(hr, S_OK);
    UINT64 size = 0;
    if (type)
        type->GetUINT64(MF_MT_FRAME_SIZE, &size);
    return size;
}

}  // namespace

// Handles startup by hand instead of through MfStarted, because it checks the count itself. It
// needs the count to be zero on entry, or the first open would succeed.
TEST(MfSourceReader, NeedsMediaFoundationStartedAndCountsStartups) {
    std::string clip = test::StandardClip().string();
    const std::wstring url = Utf8ToWide(clip);
    winrt::com_ptr<IMFSourceReader> reader;
    EXPECT_EQ(MFCreateSourceReaderFromURL(url.c_str(), nullptr, reader.put()),
              MF_E_PLATFORM_NOT_INITIALIZED);
    // A startup refused for its version must not count, which the open that follows proves by
    // failing just as before.
    EXPECT_EQ(MFStartup(0x00030070), MF_E_BAD_STARTUP_VERSION);
    EXPECT_EQ(MFCreateSourceReaderFromURL(url.c_str(), nullptr, reader.put()),
              MF_E_PLATFORM_NOT_INITIALIZED);

    // Two startups and one shutdown leave the count at 1, so opening still works. The second
    // shutdown brings it to 0 and opening fails again. The lite startup counts like the full one.
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_LITE), S_OK);
    ASSERT_EQ(MFShutdown(), S_OK);
    EXPECT_EQ(OpenReader(clip, &reader), S_OK);
    ASSERT_EQ(MFShutdown(), S_OK);
    EXPECT_EQ(MFCreateSourceReaderFromURL(url.c_str(), nullptr, reader.put()),
              MF_E_PLATFORM_NOT_INITIALIZED);
}

// Checks which names open and that each kind of failure has its own error code, since callers can
// tell them apart only by that code.
TEST(MfSourceReader, OpensLocalFilesOnly) {
    MfStarted mf;
    test::TempDir dir;
    // Plain text under a media file name: the content has to decide, not the extension.
    test::WriteFile(dir / "notes.mp4", "these are not media\n");
    // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
    // reader that simply opened the path would hang instead of returning an error.
    ASSERT_EQ(mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
    std::string clip = test::StandardClip().string();
    std::string backslashed = clip;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');

    struct Case {
        std::string url;
        HRESULT expected;
    };
    // A missing file and a missing folder give different errors. The concat: entry is refused
    // although the path behind the prefix is a valid clip, so a prefix cannot be used to reach a
    // file.
    const Case cases[] = {
        {clip, S_OK},
        {backslashed, S_OK},
        {"file://" + clip, S_OK},
        {(dir / "missing.mp4").string(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {(dir / "no-folder" / "missing.mp4").string(), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
        {dir.str(), E_ACCESSDENIED},
        {(dir / "pipe.mp4").string(), HRESULT_FROM_WIN32(ERROR_CANT_ACCESS_FILE)},
        {(dir / "notes.mp4").string(), MF_E_UNSUPPORTED_BYTESTREAM_TYPE},
        {"http://127.0.0.1:1/clip.mp4", MF_E_UNSUPPORTED_SCHEME},
        {"rtsp://camera/stream", MF_E_UNSUPPORTED_SCHEME},
        {"concat:" + clip, MF_E_UNSUPPORTED_SCHEME},
    };
    for (const auto& c : cases) {
        winrt::com_ptr<IMFSourceReader> reader;
        EXPECT_EQ(OpenReader(c.url, &reader), c.expected) << c.url;
        // The out pointer must be set exactly when the call succeeds, so a refused open leaves no
        // half-made reader behind.
        EXPECT_EQ(static_cast<bool>(reader), c.expected == S_OK) << c.url;
    }
    // The same clip has just opened in the loop, so the error that follows can come only from the
    // injected fault.
    platform::InjectFault("MFCreateSourceReaderFromURL", 1, static_cast<uint32_t>(E_OUTOFMEMORY));
    winrt::com_ptr<IMFSourceReader> reader;
    EXPECT_EQ(OpenReader(clip, &reader), E_OUTOFMEMORY);
}

TEST(MfSourceReader, DescribesStreamsAndDuration) {
    MfStarted mf;
    struct Case {
        std::filesystem::path clip;
        std::vector<GUID> majors;
        LONGLONG duration;
    };
    // The order of the major types is the order of the stream indexes, video before audio.
    // AudioLongerClip has 1 s of video and 2 s of audio, so its 2 s show that the duration follows
    // the longest stream.
    const Case cases[] = {
        {test::StandardClip(), {MFMediaType_Video, MFMediaType_Audio}, 2 * kSecond},
        {test::AudioLongerClip(), {MFMediaType_Video, MFMediaType_Audio}, 2 * kSecond},
        {test::AudioOnlyClip(), {MFMediaType_Audio}, 2 * kSecond},
        {test::VideoOnlyClip(), {MFMediaType_Video}, 2 * kSecond},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip.string());
        auto reader = Open(c.clip);
        for (DWORD i = 0; i < c.majors.size(); ++i) {
            winrt::com_ptr<IMFMediaType> type;
            ASSERT_EQ(reader->GetNativeMediaType(i, 0, type.put()), S_OK);
            GUID major = GUID_NULL, subtype = GUID_NULL;
            type->GetMajorType(&major);
            type->GetGUID(MF_MT_SUBTYPE, &subtype);
            EXPECT_EQ(major, c.majors[i]);
            EXPECT_EQ(subtype, major == MFMediaType_Video ? MFVideoFormat_H264 : MFAudioFormat_AAC);
            // Type index 1 is already past the end: each stream offers a single native type, the
            // one it is stored in.
            EXPECT_EQ(reader->GetNativeMediaType(i, 1, type.put()), MF_E_NO_MORE_TYPES);
        }
        winrt::com_ptr<IMFMediaType> type;
        // The count of streams is the first invalid index, for example 2 for a clip with video and
        // audio and 1 for one with audio alone. Describing, selecting and reading must all refuse
        // it.
        DWORD past = static_cast<DWORD>(c.majors.size());
        EXPECT_EQ(reader->GetNativeMediaType(past, 0, type.put()), MF_E_INVALIDSTREAMNUMBER);
        EXPECT_EQ(reader->SetStreamSelection(past, TRUE), MF_E_INVALIDSTREAMNUMBER);
        EXPECT_EQ(ReadOne(reader.get(), past).hr, MF_E_INVALIDSTREAMNUMBER);

        PROPVARIANT duration;
        ASSERT_EQ(reader->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION,
                                                   &duration),
                  S_OK);
        EXPECT_EQ(duration.vt, VT_UI8);
        // Anything from 1.9 s to 2.1 s passes, since encoded audio comes in whole frames and
        // rarely ends exactly on the second.
        EXPECT_NEAR(static_cast<double>(duration.uhVal.QuadPart), c.duration, 0.1 * kSecond);
        PropVariantClear(&duration);
    }
    // The first-stream values name the native streams.
    auto reader = Open(test::StandardClip());
    EXPECT_EQ(FrameSize(reader.get(), MF_SOURCE_READER_FIRST_VIDEO_STREAM, true),
              Pack2UINT32AsUINT64(320, 240));
    winrt::com_ptr<IMFMediaType> audio;
    ASSERT_EQ(reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, audio.put()),
              S_OK);
    // The native type describes the file, so this is the stored 44100 Hz, not the 48000 Hz that
    // other tests ask for as output.
    EXPECT_EQ(MFGetAttributeUINT32(audio.get(), MF_MT_AUDIO_SAMPLES_PER_SECOND, 0), 44100u);
    auto audio_only = Open(test::AudioOnlyClip());
    EXPECT_EQ(audio_only->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, audio.put()),
              MF_E_INVALIDSTREAMNUMBER);
}

// Checks the two buffer layouts and the picture itself, so that a frame of the right size with
// wrong rows or from the wrong position also fails.
TEST(MfSourceReader, DeliversNv12AtTheRequestedSize) {
    MfStarted mf;
    struct Case {
        std::filesystem::path clip;
        UINT32 width, height;
        bool contiguous;
    };
    // The standard clip is 320x240, so it is covered both enlarged, with a change of shape from
    // 4:3 to 16:9, and unscaled.
    const Case cases[] = {
        {test::FullHdClip(), 1280, 720, false},
        {test::StandardClip(), 1280, 720, true},
        {test::OddSizeClip(), 640, 360, false},
        {test::StandardClip(), 320, 240, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip.string() + " to " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + (c.contiguous ? " contiguous" : " 2D"));
        // Set on every pass, so a case does not inherit the layout of the one before it, and set
        // before the reader is opened.
        platform::SetMfContiguousBuffers(c.contiguous);
        auto reader = Open(c.clip);
        // Switching everything off and then stream 0 on leaves no audio to be delivered, so each
        // read from any stream must yield a video frame.
        ASSERT_EQ(reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE), S_OK);
        ASSERT_EQ(reader->SetStreamSelection(0, TRUE), S_OK);
        ASSERT_EQ(SetNv12(reader.get(), 0, c.width, c.height), S_OK);
        EXPECT_EQ(FrameSize(reader.get(), 0, false), Pack2UINT32AsUINT64(c.width, c.height));

        // NV12 takes 12 bits per pixel: a full luma plane plus a chroma plane of half that size.
        // For 1280x720 this is 921600 + 460800 = 1382400 bytes.
        const DWORD frame_bytes = c.width * c.height * 3 / 2;
        for (int frame = 0; frame < 12; ++frame) {
            Read r = ReadOne(reader.get());
            ASSERT_EQ(r.hr, S_OK);
            ASSERT_EQ(r.flags, 0u);
            ASSERT_TRUE(r.sample);
            winrt::com_ptr<IMFMediaBuffer> buffer;
            ASSERT_EQ(r.sample->ConvertToContiguousBuffer(buffer.put()), S_OK);
            winrt::com_ptr<IMF2DBuffer2> two_d;
            HRESULT qi = buffer->QueryInterface(IID_PPV_ARGS(two_d.put()));
            if (c.contiguous) {
                // The missing interface is what makes callers take the plain path. The length must
                // then be exact, because there is no pitch to describe any padding.
                EXPECT_EQ(qi, E_NOINTERFACE);
                DWORD length = 0;
                buffer->GetCurrentLength(&length);
                EXPECT_EQ(length, frame_bytes);
            } else {
                ASSERT_EQ(qi, S_OK);
                BYTE *scan0 = nullptr, *start = nullptr;
                LONG pitch = 0;
                DWORD length = 0;
                ASSERT_EQ(
                    two_d->Lock2DSize(MF2DBuffer_LockFlags_Read, &scan0, &pitch, &start, &length),
                    S_OK);
                // Unlocked before the checks because FrameNumber takes its own lock below. Pitch
                // and length are copies and stay usable.
                two_d->Unlock2D();
                EXPECT_EQ(pitch % 64, 0);
                EXPECT_GE(pitch, static_cast<LONG>(c.width));
                // The chroma rows use the same pitch as the luma rows, so the buffer must hold
                // height * 3 / 2 rows of pitch bytes. At 640x360 with a pitch of 640 that is 540
                // rows, or 345600 bytes.
                EXPECT_GE(length, static_cast<DWORD>(pitch) * c.height * 3 / 2);
            }
            // The picture is the clip's, in order, at the new size.
            EXPECT_EQ(FrameNumber(r.sample.get(), c.width, c.height), frame);
        }
    }
}

// Covers requests that must be refused and, at the end, a request that is accepted but not
// honoured.
TEST(MfSourceReader, RefusesVideoTypesItCannotDeliver) {
    MfStarted mf;
    auto plain = Open(test::StandardClip(), false);
    // Without the video processor only the file's own size is possible.
    EXPECT_EQ(SetNv12(plain.get(), 0, 1280, 720), MF_E_INVALIDMEDIATYPE);
    EXPECT_EQ(SetNv12(plain.get(), 0, 320, 240), S_OK);

    auto reader = Open(test::StandardClip());
    // NV12 stores one chroma pair for each 2x2 block of pixels, so an odd width such as 641 has no
    // valid layout.
    EXPECT_EQ(SetNv12(reader.get(), 0, 641, 360), MF_E_INVALIDMEDIATYPE);
    EXPECT_EQ(SetNv12(reader.get(), 0, 0, 0), MF_E_INVALIDMEDIATYPE);
    EXPECT_EQ(SetNv12(reader.get(), 5, 640, 360), MF_E_INVALIDSTREAMNUMBER);
    EXPECT_EQ(SetNv12(reader.get(), 1, 640, 360), MF_E_INVALIDMEDIATYPE);  // the audio stream
    winrt::com_ptr<IMFMediaType> rgb;
    ASSERT_EQ(MFCreateMediaType(rgb.put()), S_OK);
    rgb->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    rgb->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    EXPECT_EQ(reader->SetCurrentMediaType(0, nullptr, rgb.get()), MF_E_INVALIDMEDIATYPE);
    // None of the refused requests may have changed the current type, so it still shows the file's
    // own size.
    EXPECT_EQ(FrameSize(reader.get(), 0, false), Pack2UINT32AsUINT64(320, 240));

    // The test switch: a reader that accepts any size but keeps the file's.
    platform::SetMfReaderScales(false);
    auto stubborn = Open(test::StandardClip());
    // Success here does not mean the size was granted: the current type stays at 320x240. Code
    // that uses a reader must therefore read the type back after setting it.
    EXPECT_EQ(SetNv12(stubborn.get(), 0, 1280, 720), S_OK);
    EXPECT_EQ(FrameSize(stubborn.get(), 0, false), Pack2UINT32AsUINT64(320, 240));
}

TEST(MfSourceReader, ContiguousBuffersFromTheEnvironment) {
    MfStarted mf;
    // Set before the reader is opened and held until the test ends. This is the second way to get
    // plain buffers, next to the switch used in the size test.
    test::ScopedEnv env("PLATFORM_MF_CONTIGUOUS_BUFFERS", "1");
    auto reader = Open(test::StandardClip());
    // With audio off, the first read is sure to be a video frame.
    ASSERT_EQ(reader->SetStreamSelection(1, FALSE), S_OK);
    ASSERT_EQ(SetNv12(reader.get(), 0, 640, 480), S_OK);
    Read r = ReadOne(reader.get());
    ASSERT_EQ(r.hr, S_OK);
    ASSERT_TRUE(r.sample);
    winrt::com_ptr<IMFMediaBuffer> buffer;
    // Takes the sample's own buffer rather than a converted one, so the check covers what the
    // reader itself delivered.
    ASSERT_EQ(r.sample->GetBufferByIndex(0, buffer.put()), S_OK);
    winrt::com_ptr<IMF2DBuffer> two_d;
    EXPECT_EQ(buffer->QueryInterface(IID_PPV_ARGS(two_d.put())), E_NOINTERFACE);
    EXPECT_EQ(FrameNumber(r.sample.get(), 640, 480), 0);
}

// Reads the whole audio stream and checks the conversion from 44.1 kHz mono: type, continuity,
// amount of sound, level and both channels.
TEST(MfSourceReader, DeliversFloatStereoAt48kHz) {
    MfStarted mf;
    auto reader = Open(test::StandardClip());  // 44.1 kHz mono AAC
    ASSERT_EQ(reader->SetStreamSelection(0, FALSE), S_OK);
    ASSERT_EQ(SetFloatStereo(reader.get(), 1), S_OK);
    winrt::com_ptr<IMFMediaType> current;
    ASSERT_EQ(reader->GetCurrentMediaType(1, current.put()), S_OK);
    GUID subtype = GUID_NULL;
    current->GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_EQ(subtype, MFAudioFormat_Float);
    EXPECT_EQ(MFGetAttributeUINT32(current.get(), MF_MT_AUDIO_BLOCK_ALIGNMENT, 0), 8u);

    auto reads = ReadToEnd(reader.get(), 1);
    ASSERT_FALSE(reads.empty());
    ASSERT_EQ(reads.back().flags, static_cast<DWORD>(MF_SOURCE_READERF_ENDOFSTREAM));
    size_t frames = 0;
    float peak = 0;
    bool channels_equal = true;
    // Starts from the first sample's own time, so a small offset at the start is not taken for a
    // gap.
    LONGLONG expected_time = reads.front().time;
    for (const auto& r : reads) {
        if (!r.sample)
            continue;
        EXPECT_EQ(r.stream, 1u);
        // Samples follow each other without gaps.
        EXPECT_NEAR(static_cast<double>(r.time), static_cast<double>(expected_time), 300.0);
        LONGLONG duration = 0;
        r.sample->GetSampleDuration(&duration);
        // The next sample is measured against the end of this one, so rounding does not add up
        // over the clip. The tolerance of 300 units is 30 microseconds, about one and a half
        // frames at 48 kHz.
        expected_time = r.time + duration;
        winrt::com_ptr<IMFMediaBuffer> buffer;
        ASSERT_EQ(r.sample->ConvertToContiguousBuffer(buffer.put()), S_OK);
        BYTE* data = nullptr;
        DWORD length = 0;
        ASSERT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
        // A stereo float frame is 8 bytes. A remainder would mean a frame split across two
        // samples, and the channel comparison below would go out of step.
        ASSERT_EQ(length % 8, 0u);
        const float* values = reinterpret_cast<const float*>(data);
        for (DWORD i = 0; i + 1 < length / 4; i += 2) {
            peak = std::max(peak, std::fabs(values[i]));
            // The source is mono, so left and right must be exactly equal, not merely close.
            channels_equal = channels_equal && values[i] == values[i + 1];
        }
        frames += length / 8;
        buffer->Unlock();
    }
    // 2 s at 48000 Hz are 96000 frames. The 5% margin, 4800 frames or 0.1 s, leaves room for what
    // the codec and the resampler add or drop at the ends.
    EXPECT_NEAR(static_cast<double>(frames), 96000.0, 96000.0 * 0.05);
    EXPECT_GT(peak, 0.1f);  // the tone, not silence
    EXPECT_TRUE(channels_equal);
}

TEST(MfSourceReader, RefusesAudioTypesItCannotDeliver) {
    MfStarted mf;
    auto reader = Open(test::StandardClip());
    // Builds a 48 kHz stereo type in which bits and block size can be made to disagree, and
    // returns the reader's answer for stream 1.
    auto audio_type = [&](GUID subtype, UINT32 bits, UINT32 block) {
        winrt::com_ptr<IMFMediaType> type;
        EXPECT_EQ(MFCreateMediaType(type.put()), S_OK);
        type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
        type->SetGUID(MF_MT_SUBTYPE, subtype);
        type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000);
        type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
        type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, bits);
        type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, block);
        return reader->SetCurrentMediaType(1, nullptr, type.get());
    };
    // This block size fits 2 channels of 16 bits, so it is the 16-bit float that is refused. The
    // next request has valid 32-bit floats but a block of 4 where 2 * 4 = 8 is needed.
    EXPECT_EQ(audio_type(MFAudioFormat_Float, 16, 4), MF_E_INVALIDMEDIATYPE);
    EXPECT_EQ(audio_type(MFAudioFormat_Float, 32, 4), MF_E_INVALIDMEDIATYPE);
    EXPECT_EQ(audio_type(MFAudioFormat_AAC, 32, 8), MF_E_INVALIDMEDIATYPE);
    // Here the numbers agree, 2 * 2 = 4, so uncompressed integer audio is accepted as well as
    // float.
    EXPECT_EQ(audio_type(MFAudioFormat_PCM, 16, 4), S_OK);
    EXPECT_EQ(SetFloatStereo(reader.get(), 0), MF_E_INVALIDMEDIATYPE);  // the video stream

    // The fault hits one call: the first request below fails and the same request right after it
    // succeeds, so a failed change does not spoil the reader.
    platform::InjectFault("IMFSourceReader::SetCurrentMediaType", 1,
                          static_cast<uint32_t>(MF_E_INVALIDMEDIATYPE));
    EXPECT_EQ(SetFloatStereo(reader.get(), 1), MF_E_INVALIDMEDIATYPE);
    EXPECT_EQ(SetFloatStereo(reader.get(), 1), S_OK);
}

TEST(MfSourceReader, TimestampsStartAtZeroAndEachStreamEndsOnce) {
    MfStarted mf;
    auto reader = Open(test::AudioLongerClip());  // 1 s video, 2 s audio
    ASSERT_EQ(SetNv12(reader.get(), 0, 640, 360), S_OK);
    ASSERT_EQ(SetFloatStereo(reader.get(), 1), S_OK);
    // Both streams are read although none was selected by hand, so a newly opened reader has them
    // selected. That is why two ends are awaited.
    auto reads = ReadToEnd(reader.get(), 2);

    std::vector<LONGLONG> video, audio;
    int video_ends = 0, audio_ends = 0;
    for (const auto& r : reads) {
        ASSERT_EQ(r.hr, S_OK);
        ASSERT_LE(r.stream, 1u);
        bool is_video = r.stream == 0;
        // Refers to the counter of this sample's own stream. The video ends a second before the
        // audio, so audio samples after the video's end are right, but video samples are not.
        int& ends = is_video ? video_ends : audio_ends;
        if (r.flags & MF_SOURCE_READERF_ENDOFSTREAM) {
            EXPECT_FALSE(r.sample);
            ++ends;
            continue;
        }
        ASSERT_TRUE(r.sample);
        EXPECT_EQ(ends, 0) << "a sample after the end of its stream";
        LONGLONG t = 0;
        r.sample->GetSampleTime(&t);
        EXPECT_EQ(t, r.time);
        (is_video ? video : audio).push_back(t);
    }
    EXPECT_EQ(video_ends, 1);
    EXPECT_EQ(audio_ends, 1);
    // 1 s at 25 frames per second. Frames are 40 ms apart, which is 400000 units, so the last one,
    // number 24, starts at 9600000.
    ASSERT_EQ(video.size(), 25u);
    for (size_t i = 0; i < video.size(); ++i)
        EXPECT_EQ(video[i], static_cast<LONGLONG>(i) * 400000);
    ASSERT_FALSE(audio.empty());
    EXPECT_GE(audio.front(), 0);
    // Audio may start slightly late, but by less than 50 ms, and its last sample must start after
    // 1.9 s.
    EXPECT_LT(audio.front(), kSecond / 20);
    EXPECT_GT(audio.back(), 19 * kSecond / 10);
    EXPECT_TRUE(std::is_sorted(audio.begin(), audio.end()));

    // An ended stream keeps reporting its end.
    for (DWORD index : {DWORD{MF_SOURCE_READER_ANY_STREAM}, DWORD{0}, DWORD{1}}) {
        Read again = ReadOne(reader.get(), index);
        EXPECT_EQ(again.hr, S_OK);
        EXPECT_EQ(again.flags, static_cast<DWORD>(MF_SOURCE_READERF_ENDOFSTREAM));
        EXPECT_FALSE(again.sample);
    }
}

TEST(MfSourceReader, ReadsOnlySelectedStreams) {
    MfStarted mf;
    auto reader = Open(test::StandardClip());
    ASSERT_EQ(reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE), S_OK);
    // With no stream selected there is nothing to wait for, so the read must fail at once. Asking
    // by index for a stream that is switched off fails the same way further down.
    EXPECT_EQ(ReadOne(reader.get()).hr, MF_E_INVALIDREQUEST);
    ASSERT_EQ(reader->SetStreamSelection(MF_SOURCE_READER_FIRST_AUDIO_STREAM, TRUE), S_OK);
    BOOL selected = TRUE;
    ASSERT_EQ(reader->GetStreamSelection(0, &selected), S_OK);
    EXPECT_FALSE(selected);
    EXPECT_EQ(ReadOne(reader.get(), 0).hr, MF_E_INVALIDREQUEST);
    auto reads = ReadToEnd(reader.get(), 1);
    for (const auto& r : reads)
        EXPECT_EQ(r.stream, 1u);

    platform::InjectFault("IMFSourceReader::ReadSample", 1,
                          static_cast<uint32_t>(MF_E_INVALID_STREAM_DATA));
    // The audio has been read to its end, so without the fault this read would report the end of
    // the stream. The error must replace that, in both hr and flags.
    Read failed = ReadOne(reader.get());
    EXPECT_EQ(failed.hr, MF_E_INVALID_STREAM_DATA);
    EXPECT_EQ(failed.flags, static_cast<DWORD>(MF_SOURCE_READERF_ERROR));
}

TEST(MfSourceReader, SeeksToAKeyFrameAtOrBeforeTheTarget) {
    MfStarted mf;
    auto reader = Open(test::StandardClip());  // key frames every second
    ASSERT_EQ(SetNv12(reader.get(), 0, 320, 240), S_OK);
    ASSERT_EQ(SetFloatStereo(reader.get(), 1), S_OK);
    // Flushes first, so samples queued before the seek cannot be taken for samples at the new
    // position. The target is a signed 64-bit time, and GUID_NULL selects the 100 ns format.
    auto seek = [&](LONGLONG target) {
        EXPECT_EQ(reader->Flush(MF_SOURCE_READER_ALL_STREAMS), S_OK);
        PROPVARIANT position;
        PropVariantInit(&position);
        position.vt = VT_I8;
        position.hVal.QuadPart = target;
        return reader->SetCurrentPosition(GUID_NULL, position);
    };
    // The first video sample after a seek, and the frame at the target.
    auto video_after_seek = [&](LONGLONG target, LONGLONG* first, int* first_number,
                                int* number_at_target) {
        *first = -1;
        for (int i = 0; i < 500; ++i) {
            Read r = ReadOne(reader.get());
            // An ASSERT_* in here leaves only the lambda, not the test. The caller then goes on
            // with the values set so far, and its own checks fail as well.
            ASSERT_EQ(r.hr, S_OK);
            ASSERT_FALSE(r.flags & MF_SOURCE_READERF_ENDOFSTREAM);
            if (r.stream != 0)
                continue;
            // -1 marks that no video sample has been seen yet, which works because sample times
            // start at 0.
            if (*first < 0) {
                *first = r.time;
                *first_number = FrameNumber(r.sample.get(), 320, 240);
            }
            if (r.time >= target) {
                *number_at_target = FrameNumber(r.sample.get(), 320, 240);
                return;
            }
        }
        FAIL() << "no frame at the target";
    };

    // Read into the clip first, then seek back and forth.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(ReadOne(reader.get()).hr, S_OK);
    struct Case {
        LONGLONG target;
        LONGLONG key_frame;
    };
    for (const Case& c : {Case{13000000, 10000000}, Case{4000000, 0}, Case{10000000, 10000000}}) {
        SCOPED_TRACE(c.target);
        ASSERT_EQ(seek(c.target), S_OK);
        LONGLONG first = 0;
        int first_number = -1, at_target = -1;
        video_after_seek(c.target, &first, &first_number, &at_target);
        EXPECT_EQ(first, c.key_frame);
        EXPECT_EQ(first_number, static_cast<int>(c.key_frame / 400000));
        // Rounds up to the first frame not before the target. For 13000000, 13399999 / 400000
        // gives 33, and frame 33 starts at 13200000. For 4000000 the result is 10, a frame that
        // starts exactly there. In the first case the reader begins at key frame 25, so frames 25
        // to 32 come before the target.
        EXPECT_EQ(at_target, static_cast<int>((c.target + 399999) / 400000));
    }

    // Past the end: the reader ends; after a seek to 0 it plays again from the start.
    ASSERT_EQ(seek(100 * kSecond), S_OK);
    // Seeking past the end is not an error by itself: the seek succeeds and both streams then
    // report their end. The time limit of 2.1 s shows that no sample is stamped with the far
    // target.
    auto reads = ReadToEnd(reader.get(), 2);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back().flags, static_cast<DWORD>(MF_SOURCE_READERF_ENDOFSTREAM));
    for (const auto& r : reads)
        EXPECT_LE(r.time, 2 * kSecond + kSecond / 10);
    ASSERT_EQ(seek(0), S_OK);
    LONGLONG first = 0;
    int first_number = -1, at_target = -1;
    video_after_seek(0, &first, &first_number, &at_target);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(first_number, 0);

    PROPVARIANT wrong;
    PropVariantInit(&wrong);
    // The value is still 0, a valid position, so it is the unsigned type alone that is refused.
    wrong.vt = VT_UI8;
    EXPECT_EQ(reader->SetCurrentPosition(GUID_NULL, wrong), MF_E_INVALIDTYPE);
    wrong.vt = VT_I8;
    // Now the value is right and the format is wrong: any GUID other than GUID_NULL will do, and
    // this one is simply at hand.
    EXPECT_EQ(reader->SetCurrentPosition(MF_MT_SUBTYPE, wrong), MF_E_UNSUPPORTED_TIME_FORMAT);
}

TEST(MfSourceReader, ReadsOfACutOffFileFailUntilASeekBack) {
    MfStarted mf;
    test::TempDir dir;
    auto clip = test::StandardClip();
    // Keeps the first half of the bytes. Opening must still succeed, so the damage shows only once
    // reading reaches the cut.
    test::WriteTruncatedCopy(clip, dir / "cut.mp4", std::filesystem::file_size(clip) / 2);
    auto reader = Open(dir / "cut.mp4");
    int samples = 0;
    Read r;
    for (int i = 0; i < 500; ++i) {
        r = ReadOne(reader.get());
        // Stops at a failure or at any flag, so a wrongly reported end of stream also leaves the
        // loop and is caught by the checks below.
        if (FAILED(r.hr) || r.flags)
            break;
        ++samples;
    }
    EXPECT_GT(samples, 10);  // what lies before the cut plays
    // A cut must look different from a normal end, which would be S_OK with the end flag.
    // Otherwise a damaged file would pass for a short one.
    EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
    EXPECT_EQ(r.flags, static_cast<DWORD>(MF_SOURCE_READERF_ERROR));
    // The error stays: reading again does not skip the damage or turn into a normal end.
    EXPECT_EQ(ReadOne(reader.get()).hr, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));

    PROPVARIANT start;
    PropVariantInit(&start);
    start.vt = VT_I8;
    // PropVariantInit left the value at 0, so this seeks to the start. The seek alone clears the
    // error, without a flush or a new reader.
    ASSERT_EQ(reader->SetCurrentPosition(GUID_NULL, start), S_OK);
    r = ReadOne(reader.get());
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_TRUE(r.sample);
}
