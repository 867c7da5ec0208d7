// The stand-in's Media Foundation objects that a media source is built from and that its host
// inspects: stream and presentation descriptors with their media type handlers, the video sample
// allocator, sensor profiles, the system clock, and their refusal before MFStartup.
#include <gtest/gtest.h>

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <ksmedia.h>
#include <platform/sensor_profiles.h>
#include <winrt/base.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using winrt::com_ptr;

namespace {

class MfObjects : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(MFStartup(MF_VERSION), S_OK); }
    void TearDown() override { MFShutdown(); }
};

com_ptr<IMFMediaType> VideoType(REFGUID subtype, UINT32 width, UINT32 height, UINT32 fps = 30) {
    com_ptr<IMFMediaType> t;
    EXPECT_EQ(MFCreateMediaType(t.put()), S_OK);
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    t->SetGUID(MF_MT_SUBTYPE, subtype);
    MFSetAttributeSize(t.get(), MF_MT_FRAME_SIZE, width, height);
    MFSetAttributeRatio(t.get(), MF_MT_FRAME_RATE, fps, 1);
    return t;
}

com_ptr<IMFStreamDescriptor> Descriptor(DWORD id, std::vector<IMFMediaType*> types) {
    com_ptr<IMFStreamDescriptor> sd;
    EXPECT_EQ(
        MFCreateStreamDescriptor(id, static_cast<DWORD>(types.size()), types.data(), sd.put()),
        S_OK);
    return sd;
}

com_ptr<IMFMediaTypeHandler> HandlerOf(IMFStreamDescriptor* sd) {
    com_ptr<IMFMediaTypeHandler> h;
    EXPECT_EQ(sd->GetMediaTypeHandler(h.put()), S_OK);
    return h;
}

}  // namespace

TEST_F(MfObjects, AStreamDescriptorHoldsItsMediaTypesByReference) {
    auto nv12 = VideoType(MFVideoFormat_NV12, 1280, 720);
    auto rgb = VideoType(MFVideoFormat_RGB32, 1280, 720);
    auto sd = Descriptor(7, {nv12.get(), rgb.get()});
    DWORD id = 0;
    ASSERT_EQ(sd->GetStreamIdentifier(&id), S_OK);
    EXPECT_EQ(id, 7u);
    auto handler = HandlerOf(sd.get());
    EXPECT_EQ(handler.get(), HandlerOf(sd.get()).get());  // one handler per descriptor

    DWORD count = 0;
    ASSERT_EQ(handler->GetMediaTypeCount(&count), S_OK);
    EXPECT_EQ(count, 2u);
    com_ptr<IMFMediaType> t;
    ASSERT_EQ(handler->GetMediaTypeByIndex(1, t.put()), S_OK);
    EXPECT_EQ(t.get(), rgb.get());
    EXPECT_EQ(handler->GetMediaTypeByIndex(2, t.put()), MF_E_NO_MORE_TYPES);
    EXPECT_FALSE(t);

    EXPECT_EQ(handler->GetCurrentMediaType(t.put()), MF_E_NOT_INITIALIZED);
    ASSERT_EQ(handler->SetCurrentMediaType(nv12.get()), S_OK);
    ASSERT_EQ(handler->GetCurrentMediaType(t.put()), S_OK);
    EXPECT_EQ(t.get(), nv12.get());
    GUID major = GUID_NULL;
    ASSERT_EQ(handler->GetMajorType(&major), S_OK);
    EXPECT_EQ(major, MFMediaType_Video);

    com_ptr<IMFMediaType> partial;
    ASSERT_EQ(MFCreateMediaType(partial.put()), S_OK);
    partial->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    partial->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    auto small = VideoType(MFVideoFormat_NV12, 640, 360);
    auto h264 = VideoType(MFVideoFormat_H264, 1280, 720);
    struct {
        const char* what;
        IMFMediaType* type;
        HRESULT hr;
    } rows[] = {
        {"a listed type", rgb.get(), S_OK},
        {"major type and subtype only", partial.get(), S_OK},
        {"another size", small.get(), MF_E_INVALIDMEDIATYPE},
        {"another subtype", h264.get(), MF_E_INVALIDMEDIATYPE},
    };
    for (const auto& row : rows)
        EXPECT_EQ(handler->IsMediaTypeSupported(row.type, nullptr), row.hr) << row.what;
    EXPECT_EQ(handler->IsMediaTypeSupported(nullptr, nullptr), E_POINTER);

    IMFMediaType* none[] = {nullptr};
    com_ptr<IMFStreamDescriptor> bad;
    EXPECT_EQ(MFCreateStreamDescriptor(0, 0, none, bad.put()), E_INVALIDARG);
    EXPECT_EQ(MFCreateStreamDescriptor(0, 1, none, bad.put()), E_INVALIDARG);
    EXPECT_EQ(MFCreateStreamDescriptor(0, 1, none, nullptr), E_POINTER);
}

TEST_F(MfObjects, PresentationStreamsStartDeselectedAndACloneSharesTheirDescriptors) {
    auto nv12 = VideoType(MFVideoFormat_NV12, 640, 360);
    auto first = Descriptor(0, {nv12.get()});
    auto second = Descriptor(1, {nv12.get()});
    IMFStreamDescriptor* streams[] = {first.get(), second.get()};
    com_ptr<IMFPresentationDescriptor> pd;
    ASSERT_EQ(MFCreatePresentationDescriptor(2, streams, pd.put()), S_OK);
    DWORD count = 0;
    ASSERT_EQ(pd->GetStreamDescriptorCount(&count), S_OK);
    EXPECT_EQ(count, 2u);
    BOOL selected = TRUE;
    com_ptr<IMFStreamDescriptor> sd;
    for (DWORD i = 0; i < 2; ++i) {
        ASSERT_EQ(pd->GetStreamDescriptorByIndex(i, &selected, sd.put()), S_OK);
        EXPECT_FALSE(selected) << i;
        EXPECT_EQ(sd.get(), streams[i]);
    }
    ASSERT_EQ(pd->SelectStream(1), S_OK);
    ASSERT_EQ(pd->SetUINT64(MF_PD_DURATION, 42), S_OK);

    com_ptr<IMFPresentationDescriptor> clone;
    ASSERT_EQ(pd->Clone(clone.put()), S_OK);
    EXPECT_NE(clone.get(), pd.get());
    ASSERT_EQ(clone->GetStreamDescriptorByIndex(1, &selected, sd.put()), S_OK);
    EXPECT_TRUE(selected);
    EXPECT_EQ(sd.get(), second.get());  // shared, not copied
    EXPECT_EQ(MFGetAttributeUINT64(clone.get(), MF_PD_DURATION, 0), 42u);
    // Selection is per descriptor.
    ASSERT_EQ(clone->DeselectStream(1), S_OK);
    ASSERT_EQ(pd->GetStreamDescriptorByIndex(1, &selected, sd.put()), S_OK);
    EXPECT_TRUE(selected);

    EXPECT_EQ(pd->SelectStream(2), E_INVALIDARG);
    EXPECT_EQ(pd->DeselectStream(2), E_INVALIDARG);
    EXPECT_EQ(pd->GetStreamDescriptorByIndex(2, &selected, sd.put()), E_INVALIDARG);
    EXPECT_FALSE(sd);
    EXPECT_EQ(pd->GetStreamDescriptorByIndex(0, nullptr, sd.put()), E_POINTER);
}

TEST_F(MfObjects, TheSampleAllocatorHandsOutAFixedPoolOfFrameSizedSamples) {
    com_ptr<IMFVideoSampleAllocatorEx> allocator;
    ASSERT_EQ(MFCreateVideoSampleAllocatorEx(IID_PPV_ARGS(allocator.put())), S_OK);
    com_ptr<IMFSample> s;
    EXPECT_EQ(allocator->AllocateSample(s.put()), MF_E_NOT_INITIALIZED);

    struct {
        GUID subtype;
        DWORD length;
        LONG pitch;
    } formats[] = {
        {MFVideoFormat_NV12, 1280 * 720 * 3 / 2, 1280},
        {MFVideoFormat_RGB32, 1280 * 720 * 4, 1280 * 4},
    };
    for (const auto& f : formats) {
        ASSERT_EQ(allocator->InitializeSampleAllocator(3, VideoType(f.subtype, 1280, 720).get()),
                  S_OK);
        std::vector<com_ptr<IMFSample>> out(3);
        for (auto& sample : out)
            ASSERT_EQ(allocator->AllocateSample(sample.put()), S_OK);
        EXPECT_EQ(allocator->AllocateSample(s.put()), MF_E_SAMPLEALLOCATOR_EMPTY);
        EXPECT_FALSE(s);

        com_ptr<IMFMediaBuffer> buffer;
        ASSERT_EQ(out[0]->GetBufferByIndex(0, buffer.put()), S_OK);
        DWORD max = 0;
        ASSERT_EQ(buffer->GetMaxLength(&max), S_OK);
        EXPECT_EQ(max, f.length);
        auto buffer2d = buffer.as<IMF2DBuffer2>();
        BYTE *scanline = nullptr, *start = nullptr;
        LONG pitch = 0;
        DWORD length = 0;
        ASSERT_EQ(
            buffer2d->Lock2DSize(MF2DBuffer_LockFlags_Write, &scanline, &pitch, &start, &length),
            S_OK);
        EXPECT_EQ(pitch, f.pitch);
        EXPECT_EQ(length, f.length);
        buffer2d->Unlock2D();

        // Released, a sample is back in the pool, cleared of what its user put on it.
        IMFSample* first = out[0].get();
        first->SetSampleTime(1000);
        first->SetUnknown(MFSampleExtension_Token, allocator.get());
        out[0] = nullptr;
        ASSERT_EQ(allocator->AllocateSample(s.put()), S_OK);
        EXPECT_EQ(s.get(), first);
        LONGLONG time = 0;
        EXPECT_EQ(s->GetSampleTime(&time), MF_E_NO_SAMPLE_TIMESTAMP);
        com_ptr<IUnknown> token;
        EXPECT_EQ(s->GetUnknown(MFSampleExtension_Token, IID_PPV_ARGS(token.put())),
                  MF_E_ATTRIBUTENOTFOUND);
        s = nullptr;
        // Initialising again starts a new pool: samples of the old one are not handed out.
    }
    ASSERT_EQ(allocator->UninitializeSampleAllocator(), S_OK);
    EXPECT_EQ(allocator->AllocateSample(s.put()), MF_E_NOT_INITIALIZED);
}

TEST_F(MfObjects, SamplesOutlivingTheirAllocatorOrPoolAreFreedAtTheirLastRelease) {
    // LeakSanitizer checks that nothing stays behind.
    com_ptr<IMFSample> kept, old_pool;
    {
        com_ptr<IMFVideoSampleAllocator> allocator;
        ASSERT_EQ(MFCreateVideoSampleAllocatorEx(IID_PPV_ARGS(allocator.put())), S_OK);
        ASSERT_EQ(
            allocator->InitializeSampleAllocator(2, VideoType(MFVideoFormat_NV12, 64, 32).get()),
            S_OK);
        ASSERT_EQ(allocator->AllocateSample(old_pool.put()), S_OK);
        ASSERT_EQ(
            allocator->InitializeSampleAllocator(1, VideoType(MFVideoFormat_NV12, 64, 32).get()),
            S_OK);
        old_pool = nullptr;  // its pool is gone: the sample is deleted, not pooled
        ASSERT_EQ(allocator->AllocateSample(kept.put()), S_OK);
        com_ptr<IMFSample> extra;
        EXPECT_EQ(allocator->AllocateSample(extra.put()), MF_E_SAMPLEALLOCATOR_EMPTY);
    }
    DWORD buffers = 0;
    EXPECT_EQ(kept->GetBufferCount(&buffers), S_OK);
    EXPECT_EQ(buffers, 1u);
}

TEST_F(MfObjects, TheSampleAllocatorRefusesWhatItCannotMake) {
    com_ptr<IMFVideoSampleAllocatorEx> allocator;
    ASSERT_EQ(MFCreateVideoSampleAllocatorEx(IID_PPV_ARGS(allocator.put())), S_OK);
    com_ptr<IMFMediaType> audio, sizeless;
    ASSERT_EQ(MFCreateMediaType(audio.put()), S_OK);
    audio->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    audio->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
    ASSERT_EQ(MFCreateMediaType(sizeless.put()), S_OK);
    sizeless->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    sizeless->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    auto odd = VideoType(MFVideoFormat_NV12, 641, 360);
    auto h264 = VideoType(MFVideoFormat_H264, 640, 360);
    auto good = VideoType(MFVideoFormat_NV12, 640, 360);
    struct {
        const char* what;
        DWORD count;
        IMFMediaType* type;
        HRESULT hr;
    } rows[] = {
        {"audio", 4, audio.get(), MF_E_INVALIDMEDIATYPE},
        {"no frame size", 4, sizeless.get(), MF_E_INVALIDMEDIATYPE},
        {"odd NV12", 4, odd.get(), MF_E_INVALIDMEDIATYPE},
        {"compressed", 4, h264.get(), MF_E_INVALIDMEDIATYPE},
        {"no samples", 0, good.get(), E_INVALIDARG},
        {"no type", 4, nullptr, E_POINTER},
    };
    for (const auto& row : rows)
        EXPECT_EQ(allocator->InitializeSampleAllocator(row.count, row.type), row.hr) << row.what;
    EXPECT_EQ(allocator->InitializeSampleAllocatorEx(4, 2, nullptr, good.get()), E_INVALIDARG);
    EXPECT_EQ(allocator->AllocateSample(nullptr), E_POINTER);
    EXPECT_EQ(allocator->SetDirectXManager(nullptr), S_OK);

    EXPECT_TRUE(allocator.try_as<IMFVideoSampleAllocator>());
    void* other = &other;
    EXPECT_EQ(MFCreateVideoSampleAllocatorEx(__uuidof(IMFMediaType), &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
}

TEST_F(MfObjects, SensorProfilesKeepTheirIdFiltersAndCollectionOrder) {
    com_ptr<IMFSensorProfile> legacy, fast;
    ASSERT_EQ(MFCreateSensorProfile(KSCAMERAPROFILE_Legacy, 0, nullptr, legacy.put()), S_OK);
    ASSERT_EQ(MFCreateSensorProfile(KSCAMERAPROFILE_HighFrameRate, 2, L"x", fast.put()), S_OK);
    ASSERT_EQ(legacy->AddProfileFilter(0, L"((RES==;FRT<=30,1;SUT==))"), S_OK);
    ASSERT_EQ(fast->AddProfileFilter(0, L"((RES==;FRT>=60,1;SUT==))"), S_OK);
    SENSORPROFILEID id{};
    ASSERT_EQ(fast->GetProfileId(&id), S_OK);
    EXPECT_EQ(id.Type, KSCAMERAPROFILE_HighFrameRate);
    EXPECT_EQ(id.Index, 2u);
    EXPECT_EQ(platform::SensorProfileFilters(legacy.get(), 0),
              std::vector<std::wstring>{L"((RES==;FRT<=30,1;SUT==))"});
    EXPECT_TRUE(platform::SensorProfileFilters(legacy.get(), 1).empty());
    EXPECT_EQ(platform::SensorProfileConstraints(fast.get()), L"x");

    struct {
        IMFSensorProfile* profile;
        UINT32 fps;
        BOOL supported;
    } rows[] = {
        {legacy.get(), 30, TRUE},
        {legacy.get(), 60, FALSE},
        {fast.get(), 60, TRUE},
        {fast.get(), 30, FALSE},
    };
    for (const auto& row : rows) {
        BOOL supported = !row.supported;
        auto type = VideoType(MFVideoFormat_NV12, 1280, 720, row.fps);
        ASSERT_EQ(row.profile->IsMediaTypeSupported(0, type.get(), &supported), S_OK);
        EXPECT_EQ(supported, row.supported) << row.fps;
    }
    const wchar_t* malformed[] = {L"", L"RES==", L"((RES==)", L"((res==))", L"((RES))", L"(())"};
    for (size_t i = 0; i < std::size(malformed); ++i)
        EXPECT_EQ(legacy->AddProfileFilter(0, malformed[i]), E_INVALIDARG) << i;
    EXPECT_EQ(legacy->AddProfileFilter(0, nullptr), E_INVALIDARG);

    com_ptr<IMFSensorProfileCollection> collection;
    ASSERT_EQ(MFCreateSensorProfileCollection(collection.put()), S_OK);
    ASSERT_EQ(collection->AddProfile(legacy.get()), S_OK);
    ASSERT_EQ(collection->AddProfile(fast.get()), S_OK);
    EXPECT_EQ(collection->GetProfileCount(), 2u);
    com_ptr<IMFSensorProfile> got;
    ASSERT_EQ(collection->GetProfile(1, got.put()), S_OK);
    EXPECT_EQ(got.get(), fast.get());
    EXPECT_EQ(collection->GetProfile(2, got.put()), E_INVALIDARG);
    ASSERT_EQ(collection->FindProfile(&id, got.put()), S_OK);
    EXPECT_EQ(got.get(), fast.get());
    collection->RemoveProfile(&id);
    EXPECT_EQ(collection->FindProfile(&id, got.put()), MF_E_NOT_FOUND);
    EXPECT_EQ(collection->GetProfileCount(), 1u);

    // A source publishes the collection as an attribute; a host reads it back.
    com_ptr<IMFAttributes> attributes;
    ASSERT_EQ(MFCreateAttributes(attributes.put(), 1), S_OK);
    ASSERT_EQ(attributes->SetUnknown(MF_DEVICEMFT_SENSORPROFILE_COLLECTION, collection.get()),
              S_OK);
    com_ptr<IMFSensorProfileCollection> read;
    ASSERT_EQ(
        attributes->GetUnknown(MF_DEVICEMFT_SENSORPROFILE_COLLECTION, IID_PPV_ARGS(read.put())),
        S_OK);
    EXPECT_EQ(read.get(), collection.get());
}

TEST(MfSystemTime, RunsMonotonicallyIn100NanosecondUnits) {
    MFTIME start = MFGetSystemTime();
    auto steady_start = std::chrono::steady_clock::now();
    MFTIME last = start;
    for (int i = 0; i < 1000; ++i) {
        MFTIME now = MFGetSystemTime();
        ASSERT_GE(now, last);
        last = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    MFTIME elapsed = MFGetSystemTime() - start;
    auto steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - steady_start)
                      .count();
    EXPECT_GE(elapsed, 200 * 10000);
    // Same span as the steady clock, in 100-ns units (generous: the two reads are not at once).
    EXPECT_NEAR(static_cast<double>(elapsed), steady / 100.0, 50 * 10000.0);
}

TEST(MfStartupNeeded, MediaSourceObjectsAreRefusedBeforeMFStartup) {
    auto junk = reinterpret_cast<void*>(0x10);
    struct {
        const char* function;
        HRESULT hr;
        void* out;
    } rows[6];
    {
        IMFMediaEventQueue* q = static_cast<IMFMediaEventQueue*>(junk);
        rows[0] = {"MFCreateEventQueue", MFCreateEventQueue(&q), q};
        IMFMediaEvent* e = static_cast<IMFMediaEvent*>(junk);
        rows[1] = {"MFCreateMediaEvent", MFCreateMediaEvent(MEError, GUID_NULL, S_OK, nullptr, &e),
                   e};
        IMFStreamDescriptor* sd = static_cast<IMFStreamDescriptor*>(junk);
        rows[2] = {"MFCreateStreamDescriptor", MFCreateStreamDescriptor(0, 0, nullptr, &sd), sd};
        IMFPresentationDescriptor* pd = static_cast<IMFPresentationDescriptor*>(junk);
        rows[3] = {"MFCreatePresentationDescriptor",
                   MFCreatePresentationDescriptor(0, nullptr, &pd), pd};
        void* a = junk;
        rows[4] = {"MFCreateVideoSampleAllocatorEx",
                   MFCreateVideoSampleAllocatorEx(__uuidof(IMFVideoSampleAllocatorEx), &a), a};
        IMFSensorProfileCollection* c = static_cast<IMFSensorProfileCollection*>(junk);
        rows[5] = {"MFCreateSensorProfileCollection", MFCreateSensorProfileCollection(&c), c};
    }
    for (const auto& row : rows) {
        EXPECT_EQ(row.hr, MF_E_PLATFORM_NOT_INITIALIZED) << row.function;
        EXPECT_EQ(row.out, nullptr) << row.function;
    }
    IMFSensorProfile* p = nullptr;
    EXPECT_EQ(MFCreateSensorProfile(KSCAMERAPROFILE_Legacy, 0, nullptr, &p),
              MF_E_PLATFORM_NOT_INITIALIZED);
}

// An allocator made while Media Foundation ran hands out the samples it has after the last
// MFShutdown, but makes no new ones until the next MFStartup.
TEST(MfStartupNeeded, AnAllocatorMakesNoSamplesAfterTheLastMFShutdown) {
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    com_ptr<IMFVideoSampleAllocatorEx> allocator;
    ASSERT_EQ(MFCreateVideoSampleAllocatorEx(IID_PPV_ARGS(allocator.put())), S_OK);
    auto type = VideoType(MFVideoFormat_NV12, 64, 32);
    ASSERT_EQ(allocator->InitializeSampleAllocatorEx(1, 2, nullptr, type.get()), S_OK);
    ASSERT_EQ(MFShutdown(), S_OK);

    com_ptr<IMFSample> pooled, fresh;
    EXPECT_EQ(allocator->AllocateSample(pooled.put()), S_OK);
    EXPECT_EQ(allocator->AllocateSample(fresh.put()), MF_E_PLATFORM_NOT_INITIALIZED);
    EXPECT_EQ(allocator->InitializeSampleAllocator(1, type.get()), MF_E_PLATFORM_NOT_INITIALIZED);
    EXPECT_FALSE(fresh);

    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    EXPECT_EQ(allocator->AllocateSample(fresh.put()), S_OK);  // the pool survived the refusals
    EXPECT_TRUE(fresh);
    MFShutdown();
}
