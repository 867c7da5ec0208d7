// The stand-in's source reader over a media source, driven against a small scripted media source:
// native and current types of the first video stream, stream selection, synchronous reads that
// start the source and follow its events (samples, ticks, end of stream, errors), flushing, and
// the source's shutdown when the reader goes.
#include <gtest/gtest.h>

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <winrt/base.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using winrt::com_ptr;

namespace {

// What a scripted stream does for one sample request.
struct Answer {
    enum Kind { Sample, Tick, EndOfStream, Error, Nothing } kind;
    LONGLONG time = 0;
    HRESULT hr = S_OK;
};

// An event generator on a stand-in event queue.
template <class D, class I>
struct Generator : winrt::implements<D, I> {
    Generator() { EXPECT_EQ(MFCreateEventQueue(queue.put()), S_OK); }
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** e) override {
        return queue->GetEvent(flags, e);
    }
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
        return queue->BeginGetEvent(callback, state);
    }
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** e) override {
        return queue->EndGetEvent(result, e);
    }
    STDMETHODIMP QueueEvent(MediaEventType type, REFGUID ext, HRESULT hr,
                            const PROPVARIANT* value) override {
        return queue->QueueEventParamVar(type, ext, hr, value);
    }
    com_ptr<IMFMediaEventQueue> queue;
};

struct TestSource;

struct TestStream : Generator<TestStream, IMFMediaStream> {
    TestStream(TestSource* source, IMFStreamDescriptor* descriptor) : parent(source) {
        sd.copy_from(descriptor);
    }

    STDMETHODIMP GetMediaSource(IMFMediaSource** out) override;
    STDMETHODIMP GetStreamDescriptor(IMFStreamDescriptor** out) override {
        sd.copy_to(out);
        return S_OK;
    }
    STDMETHODIMP RequestSample(IUnknown*) override {
        std::lock_guard lock(mutex);
        ++requests;
        // Ticks come before the answer: they do not complete a request.
        while (!script.empty() && script.front().kind == Answer::Tick) {
            PROPVARIANT v;
            PropVariantInit(&v);
            v.vt = VT_I8;
            v.hVal.QuadPart = script.front().time;
            script.pop_front();
            queue->QueueEventParamVar(MEStreamTick, GUID_NULL, S_OK, &v);
        }
        if (script.empty())
            return S_OK;  // answered never
        Answer a = script.front();
        script.pop_front();
        switch (a.kind) {
            case Answer::Sample: {
                com_ptr<IMFSample> sample;
                MFCreateSample(sample.put());
                sample->SetSampleTime(a.time);
                samples.push_back(sample);
                return queue->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, sample.get());
            }
            case Answer::Tick:
                return S_OK;  // queued above
            case Answer::EndOfStream:
                return queue->QueueEventParamVar(MEEndOfStream, GUID_NULL, S_OK, nullptr);
            case Answer::Error:
                return queue->QueueEventParamVar(MEError, GUID_NULL, a.hr, nullptr);
            case Answer::Nothing:
                return S_OK;
        }
        return S_OK;
    }

    TestSource* parent;
    com_ptr<IMFStreamDescriptor> sd;
    std::mutex mutex;
    std::deque<Answer> script;
    std::vector<com_ptr<IMFSample>> samples;
    int requests = 0;
};

// Two streams: audio (id 10, deselected) and video (id 20, NV12 then RGB32, selected).
struct TestSource : Generator<TestSource, IMFMediaSource> {
    TestSource() {
        com_ptr<IMFMediaType> audio;
        MFCreateMediaType(audio.put());
        audio->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
        audio->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
        for (const GUID& subtype : {MFVideoFormat_NV12, MFVideoFormat_RGB32}) {
            com_ptr<IMFMediaType> t;
            MFCreateMediaType(t.put());
            t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
            t->SetGUID(MF_MT_SUBTYPE, subtype);
            MFSetAttributeSize(t.get(), MF_MT_FRAME_SIZE, 640, 360);
            video_types.push_back(t);
        }
        IMFMediaType* a[] = {audio.get()};
        IMFMediaType* v[] = {video_types[0].get(), video_types[1].get()};
        com_ptr<IMFStreamDescriptor> asd, vsd;
        EXPECT_EQ(MFCreateStreamDescriptor(10, 1, a, asd.put()), S_OK);
        EXPECT_EQ(MFCreateStreamDescriptor(20, 2, v, vsd.put()), S_OK);
        IMFStreamDescriptor* both[] = {asd.get(), vsd.get()};
        EXPECT_EQ(MFCreatePresentationDescriptor(2, both, pd.put()), S_OK);
        pd->SelectStream(1);
        pd->SetUINT64(MF_PD_DURATION, 777);
        streams.push_back(winrt::make_self<TestStream>(this, asd.get()));
        streams.push_back(winrt::make_self<TestStream>(this, vsd.get()));
    }

    STDMETHODIMP GetCharacteristics(DWORD* c) override {
        *c = MFMEDIASOURCE_IS_LIVE;
        return S_OK;
    }
    STDMETHODIMP CreatePresentationDescriptor(IMFPresentationDescriptor** out) override {
        if (shutdowns > 0)
            return MF_E_SHUTDOWN;
        return pd->Clone(out);
    }
    STDMETHODIMP Start(IMFPresentationDescriptor* descriptor, const GUID*,
                       const PROPVARIANT*) override {
        ++starts;
        if (FAILED(fail_start))
            return fail_start;
        for (DWORD i = 0; i < 2; ++i) {
            BOOL selected = FALSE;
            com_ptr<IMFStreamDescriptor> sd;
            descriptor->GetStreamDescriptorByIndex(i, &selected, sd.put());
            if (!selected)
                continue;
            com_ptr<IMFMediaTypeHandler> handler;
            sd->GetMediaTypeHandler(handler.put());
            com_ptr<IMFMediaType> current;
            handler->GetCurrentMediaType(current.put());
            started_types.push_back(current);
            queue->QueueEventParamUnk(MENewStream, GUID_NULL, S_OK,
                                      static_cast<IMFMediaStream*>(streams[i].get()));
            streams[i]->queue->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, nullptr);
        }
        return queue->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, nullptr);
    }
    STDMETHODIMP Stop() override {
        ++stops;
        return queue->QueueEventParamVar(MESourceStopped, GUID_NULL, S_OK, nullptr);
    }
    STDMETHODIMP Pause() override { return MF_E_INVALID_STATE_TRANSITION; }
    STDMETHODIMP Shutdown() override {
        ++shutdowns;
        for (auto& s : streams)
            s->queue->Shutdown();
        return queue->Shutdown();
    }

    com_ptr<IMFPresentationDescriptor> pd;
    std::vector<com_ptr<IMFMediaType>> video_types;
    std::vector<com_ptr<TestStream>> streams;
    std::vector<com_ptr<IMFMediaType>> started_types;
    std::atomic<int> starts{0}, stops{0}, shutdowns{0};
    HRESULT fail_start = S_OK;
};

STDMETHODIMP TestStream::GetMediaSource(IMFMediaSource** out) {
    *out = parent;
    parent->AddRef();
    return S_OK;
}

struct Read {
    HRESULT hr;
    DWORD actual;
    DWORD flags;
    LONGLONG time;
    com_ptr<IMFSample> sample;
};

Read ReadOne(IMFSourceReader* reader, DWORD index = MF_SOURCE_READER_FIRST_VIDEO_STREAM) {
    Read r{};
    r.hr = reader->ReadSample(index, 0, &r.actual, &r.flags, &r.time, r.sample.put());
    return r;
}

class MfMediaSourceReader : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
        source = winrt::make_self<TestSource>();
    }
    void TearDown() override {
        reader = nullptr;
        if (source && source->shutdowns == 0)
            source->Shutdown();  // breaks the stream-source cycle of the test source
        source = nullptr;
        MFShutdown();
    }
    void Open(IMFAttributes* attributes = nullptr) {
        ASSERT_EQ(MFCreateSourceReaderFromMediaSource(source.get(), attributes, reader.put()),
                  S_OK);
    }
    com_ptr<TestSource> source;
    com_ptr<IMFSourceReader> reader;
};

}  // namespace

TEST_F(MfMediaSourceReader, TypesAndSelectionOfTheSourcesStreamsBeforeAnyRead) {
    Open();
    BOOL selected = TRUE;
    ASSERT_EQ(reader->GetStreamSelection(0, &selected), S_OK);
    EXPECT_FALSE(selected);  // as the source's presentation descriptor has it
    ASSERT_EQ(reader->GetStreamSelection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &selected), S_OK);
    EXPECT_TRUE(selected);
    EXPECT_EQ(reader->GetStreamSelection(2, &selected), MF_E_INVALIDSTREAMNUMBER);

    com_ptr<IMFMediaType> type;
    ASSERT_EQ(reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 1, type.put()), S_OK);
    GUID subtype = GUID_NULL;
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_EQ(subtype, MFVideoFormat_RGB32);
    EXPECT_NE(type.get(), source->video_types[1].get());  // a copy
    EXPECT_EQ(reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 2, type.put()),
              MF_E_NO_MORE_TYPES);

    // No current type set on the source: the first native type.
    ASSERT_EQ(reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, type.put()), S_OK);
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_EQ(subtype, MFVideoFormat_NV12);
    UINT32 w = 0, h = 0;
    MFGetAttributeSize(type.get(), MF_MT_FRAME_SIZE, &w, &h);
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 360u);

    // A partial type picks the native type it describes; one that needs a converter is refused.
    com_ptr<IMFMediaType> want;
    ASSERT_EQ(MFCreateMediaType(want.put()), S_OK);
    want->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    want->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    ASSERT_EQ(reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, want.get()),
              S_OK);
    ASSERT_EQ(reader->GetCurrentMediaType(1, type.put()), S_OK);
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_EQ(subtype, MFVideoFormat_RGB32);
    want->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    EXPECT_EQ(reader->SetCurrentMediaType(1, nullptr, want.get()), MF_E_INVALIDMEDIATYPE);
    MFSetAttributeSize(want.get(), MF_MT_FRAME_SIZE, 1280, 720);
    want->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    EXPECT_EQ(reader->SetCurrentMediaType(1, nullptr, want.get()), MF_E_INVALIDMEDIATYPE);

    // The audio stream is not selected: reading it is refused, and nothing has started the source.
    DWORD flags = 0;
    com_ptr<IMFSample> sample;
    EXPECT_EQ(reader->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, &flags, nullptr,
                                 sample.put()),
              MF_E_INVALIDREQUEST);
    EXPECT_EQ(reader->ReadSample(7, 0, nullptr, &flags, nullptr, sample.put()),
              MF_E_INVALIDSTREAMNUMBER);
    EXPECT_EQ(source->starts.load(), 0);

    PROPVARIANT value;
    ASSERT_EQ(
        reader->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &value),
        S_OK);
    EXPECT_EQ(value.uhVal.QuadPart, 777u);
}

TEST_F(MfMediaSourceReader, ReadsStartTheSourceOnceAndFollowItsStreamEvents) {
    auto& video = *source->streams[1];
    video.script = {{Answer::Sample, 1000},
                    {Answer::Tick, 2000},
                    {Answer::Sample, 3000},
                    {Answer::EndOfStream}};
    Open();
    com_ptr<IMFMediaType> rgb;
    ASSERT_EQ(MFCreateMediaType(rgb.put()), S_OK);
    rgb->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    rgb->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    ASSERT_EQ(reader->SetCurrentMediaType(1, nullptr, rgb.get()), S_OK);

    struct {
        DWORD flags;
        LONGLONG time;
        bool sample;
    } expected[] = {
        {0, 1000, true},
        {MF_SOURCE_READERF_STREAMTICK, 2000, false},
        {0, 3000, true},
        {MF_SOURCE_READERF_ENDOFSTREAM, 0, false},
        {MF_SOURCE_READERF_ENDOFSTREAM, 0, false},  // and so on after the end
    };
    size_t samples = 0;
    for (size_t i = 0; i < std::size(expected); ++i) {
        Read r = ReadOne(reader.get());
        ASSERT_EQ(r.hr, S_OK) << i;
        EXPECT_EQ(r.actual, 1u) << i;
        EXPECT_EQ(r.flags, expected[i].flags) << i;
        EXPECT_EQ(r.time, expected[i].time) << i;
        EXPECT_EQ(static_cast<bool>(r.sample), expected[i].sample) << i;
        if (r.sample) {
            std::lock_guard lock(video.mutex);
            EXPECT_EQ(r.sample.get(), video.samples[samples++].get()) << i;  // the source's own
        }
    }
    EXPECT_EQ(source->starts.load(), 1);
    ASSERT_EQ(source->started_types.size(), 1u);  // only the selected stream
    GUID subtype = GUID_NULL;
    source->started_types[0]->GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_EQ(subtype, MFVideoFormat_RGB32);  // started with the type the reader set
    EXPECT_EQ(video.requests, 3);             // a tick answers no request: it needs none
    EXPECT_EQ(source->streams[0]->requests, 0);
}

TEST_F(MfMediaSourceReader, ErrorsEndReadingAndStayReported) {
    source->streams[1]->script = {{Answer::Sample, 5}, {Answer::Error, 0, E_ACCESSDENIED}};
    Open();
    EXPECT_EQ(ReadOne(reader.get()).hr, S_OK);
    for (int i = 0; i < 2; ++i) {
        Read r = ReadOne(reader.get());
        EXPECT_EQ(r.hr, E_ACCESSDENIED) << i;
        EXPECT_EQ(r.flags, static_cast<DWORD>(MF_SOURCE_READERF_ERROR)) << i;
        EXPECT_FALSE(r.sample) << i;
    }
}

TEST_F(MfMediaSourceReader, AFailedStartIsTheReadsError) {
    source->fail_start = MF_E_INVALIDREQUEST;
    Open();
    Read r = ReadOne(reader.get());
    EXPECT_EQ(r.hr, MF_E_INVALIDREQUEST);
    EXPECT_EQ(r.flags, static_cast<DWORD>(MF_SOURCE_READERF_ERROR));
}

TEST_F(MfMediaSourceReader, ASourceShutDownUnderABlockedReadEndsIt) {
    source->streams[1]->script = {{Answer::Nothing}};
    Open();
    Read r{};
    std::thread t([&] { r = ReadOne(reader.get()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source->Shutdown();
    t.join();
    EXPECT_EQ(r.hr, MF_E_SHUTDOWN);
    EXPECT_EQ(r.flags, static_cast<DWORD>(MF_SOURCE_READERF_ERROR));
}

TEST_F(MfMediaSourceReader, FlushDropsWhatIsQueuedAndAChangedTypeRestartsTheSource) {
    auto& audio = *source->streams[0];
    auto& video = *source->streams[1];
    audio.script = {{Answer::Sample, 10}, {Answer::Sample, 30}};
    video.script = {{Answer::Sample, 20}, {Answer::Sample, 40}, {Answer::Sample, 60}};
    Open();
    ASSERT_EQ(reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, TRUE), S_OK);
    // Both streams are asked; the first answer to arrive comes back, the other waits queued.
    Read first = ReadOne(reader.get(), MF_SOURCE_READER_ANY_STREAM);
    ASSERT_EQ(first.hr, S_OK);
    EXPECT_TRUE(first.time == 10 || first.time == 20) << first.time;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(reader->Flush(MF_SOURCE_READER_ALL_STREAMS), S_OK);
    Read next = ReadOne(reader.get(), first.actual == 0 ? 1 : 0);
    ASSERT_EQ(next.hr, S_OK);
    EXPECT_EQ(next.time, first.actual == 0 ? 40 : 30);  // the queued one was dropped

    com_ptr<IMFMediaType> rgb;
    ASSERT_EQ(MFCreateMediaType(rgb.put()), S_OK);
    rgb->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    rgb->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    ASSERT_EQ(reader->SetCurrentMediaType(1, nullptr, rgb.get()), S_OK);
    Read after = ReadOne(reader.get(), 1);
    EXPECT_EQ(after.hr, S_OK);
    EXPECT_EQ(source->stops.load(), 1);
    EXPECT_EQ(source->starts.load(), 2);
    GUID subtype = GUID_NULL;
    source->started_types.back()->GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_EQ(subtype, MFVideoFormat_RGB32);
}

TEST_F(MfMediaSourceReader, ReleasingTheReaderShutsTheSourceDownUnlessToldToDisconnect) {
    Open();
    reader = nullptr;
    EXPECT_EQ(source->shutdowns.load(), 1);

    source = winrt::make_self<TestSource>();
    com_ptr<IMFAttributes> attributes;
    ASSERT_EQ(MFCreateAttributes(attributes.put(), 1), S_OK);
    attributes->SetUINT32(MF_SOURCE_READER_DISCONNECT_MEDIASOURCE_ON_SHUTDOWN, TRUE);
    Open(attributes.get());
    reader = nullptr;
    EXPECT_EQ(source->shutdowns.load(), 0);
}

TEST_F(MfMediaSourceReader, ASourceAlreadyShutDownMakesNoReader) {
    source->Shutdown();
    com_ptr<IMFSourceReader> r;
    EXPECT_EQ(MFCreateSourceReaderFromMediaSource(source.get(), nullptr, r.put()), MF_E_SHUTDOWN);
    EXPECT_EQ(MFCreateSourceReaderFromMediaSource(nullptr, nullptr, r.put()), E_INVALIDARG);
    EXPECT_EQ(MFCreateSourceReaderFromMediaSource(source.get(), nullptr, nullptr), E_POINTER);
    MFShutdown();
    EXPECT_EQ(MFCreateSourceReaderFromMediaSource(source.get(), nullptr, r.put()),
              MF_E_PLATFORM_NOT_INITIALIZED);
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
}
