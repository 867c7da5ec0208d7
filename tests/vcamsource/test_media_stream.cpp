// The media stream and its sample worker through the loaded library: interfaces, the stream-state
// table, pacing against the system clock, the request cap and tokens, the frame store's picture in
// both formats, both buffer paths with a host-supplied allocator, and the faults of switching
// formats, foreign media types and concurrent control calls.
#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <ks.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interface_ids.h"
#include "raw_pipe_client.h"
#include "slot_pipe_server.h"
#include "source_host.h"

using namespace std::chrono_literals;
using winrt::com_ptr;

namespace {

constexpr uint8_t kGuard = 0xEE;
// kYuy2, a format the stream does not offer.
constexpr GUID kYuy2 = {
    0x32595559, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

MF_STREAM_STATE StateOf(IMFMediaStream2* stream) {
    MF_STREAM_STATE state = static_cast<MF_STREAM_STATE>(-1);
    stream->GetStreamState(&state);
    return state;
}

com_ptr<IMFMediaTypeHandler> HandlerOf(IMFMediaStream* stream) {
    com_ptr<IMFStreamDescriptor> descriptor;
    com_ptr<IMFMediaTypeHandler> handler;
    EXPECT_EQ(stream->GetStreamDescriptor(descriptor.put()), S_OK);
    EXPECT_EQ(descriptor->GetMediaTypeHandler(handler.put()), S_OK);
    return handler;
}

// Makes the stream's offered type at index (0 NV12, 1 RGB32) the current one.
void UseOfferedType(IMFMediaStream* stream, DWORD index) {
    com_ptr<IMFMediaTypeHandler> handler = HandlerOf(stream);
    com_ptr<IMFMediaType> type;
    ASSERT_EQ(handler->GetMediaTypeByIndex(index, type.put()), S_OK);
    ASSERT_EQ(handler->SetCurrentMediaType(type.get()), S_OK);
}

// A frame whose rows alternate black (Y 16) and white (Y 235), neutral chroma.
std::vector<uint8_t> StripedFrame(uint32_t width, uint32_t height) {
    std::vector<uint8_t> frame(size_t{width} * height * 3 / 2, 0x80);
    for (uint32_t row = 0; row < height; ++row)
        std::memset(frame.data() + size_t{row} * width, row % 2 ? 235 : 16, width);
    return frame;
}

// A buffer of the host with a chosen layout: Lock2DSize reports scanLine and pitch inside
// [start, start + length); the bytes around it are guards that nothing may write.
class HostBuffer : public winrt::implements<HostBuffer, IMFMediaBuffer>, public IMF2DBuffer2 {
  public:
    using Base = winrt::implements<HostBuffer, IMFMediaBuffer>;
    HostBuffer(bool twoD, size_t length, ptrdiff_t scanLine, LONG pitch)
        : twoD_(twoD),
          length_(length),
          scanLine_(scanLine),
          pitch_(pitch),
          bytes_(length + 2 * kSlack, kGuard) {}

    // The bytes the buffer reports, and whether the guards around them are untouched.
    const uint8_t* data() const { return bytes_.data() + kSlack; }
    bool GuardsIntact() const {
        for (size_t i = 0; i < kSlack; ++i) {
            if (bytes_[i] != kGuard || bytes_[kSlack + length_ + i] != kGuard)
                return false;
        }
        return true;
    }
    DWORD current() const { return current_; }

    // One identity for both bases; the 2D interfaces are answered only by a 2D buffer.
    STDMETHODIMP QueryInterface(REFIID id, void** out) noexcept override {
        return Base::QueryInterface(id, out);
    }
    STDMETHODIMP_(ULONG) AddRef() noexcept override { return Base::AddRef(); }
    STDMETHODIMP_(ULONG) Release() noexcept override { return Base::Release(); }

    STDMETHODIMP Lock(BYTE** buffer, DWORD* maxLength, DWORD* currentLength) override {
        *buffer = bytes_.data() + kSlack;
        if (maxLength)
            *maxLength = static_cast<DWORD>(length_);
        if (currentLength)
            *currentLength = current_;
        return S_OK;
    }
    STDMETHODIMP Unlock() override { return S_OK; }
    STDMETHODIMP GetCurrentLength(DWORD* length) override {
        *length = current_;
        return S_OK;
    }
    STDMETHODIMP SetCurrentLength(DWORD length) override {
        if (length > length_)
            return E_INVALIDARG;
        current_ = length;
        return S_OK;
    }
    STDMETHODIMP GetMaxLength(DWORD* length) override {
        *length = static_cast<DWORD>(length_);
        return S_OK;
    }
    STDMETHODIMP Lock2D(BYTE** scanLine, LONG* pitch) override {
        *scanLine = bytes_.data() + kSlack + scanLine_;
        *pitch = pitch_;
        return S_OK;
    }
    STDMETHODIMP Unlock2D() override { return S_OK; }
    STDMETHODIMP GetScanline0AndPitch(BYTE** scanLine, LONG* pitch) override {
        return Lock2D(scanLine, pitch);
    }
    STDMETHODIMP IsContiguousFormat(BOOL* contiguous) override {
        *contiguous = FALSE;
        return S_OK;
    }
    STDMETHODIMP GetContiguousLength(DWORD* length) override { return GetMaxLength(length); }
    STDMETHODIMP ContiguousCopyTo(BYTE*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP ContiguousCopyFrom(const BYTE*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Lock2DSize(MF2DBuffer_LockFlags, BYTE** scanLine, LONG* pitch, BYTE** start,
                            DWORD* length) override {
        *scanLine = bytes_.data() + kSlack + scanLine_;
        *pitch = pitch_;
        *start = bytes_.data() + kSlack;
        *length = static_cast<DWORD>(length_);
        return S_OK;
    }
    STDMETHODIMP Copy2DTo(IMF2DBuffer2*) override { return E_NOTIMPL; }

  protected:
    HRESULT query_interface_tearoff(GUID const& id, void** out) noexcept override {
        if (!twoD_ || (id != __uuidof(IMF2DBuffer) && id != __uuidof(IMF2DBuffer2)))
            return E_NOINTERFACE;
        *out = static_cast<IMF2DBuffer2*>(this);
        AddRef();
        return S_OK;
    }

  private:
    static constexpr size_t kSlack = 4096;
    bool twoD_;
    size_t length_;
    ptrdiff_t scanLine_;
    LONG pitch_;
    DWORD current_ = 0;
    std::vector<uint8_t> bytes_;
};

// A sample allocator of the host that hands out samples over HostBuffers of one layout.
class HostAllocator : public winrt::implements<HostAllocator, IMFVideoSampleAllocatorEx> {
  public:
    HostAllocator(bool twoD, size_t length, ptrdiff_t scanLine, LONG pitch)
        : twoD_(twoD), length_(length), scanLine_(scanLine), pitch_(pitch) {}

    std::atomic<int> initialized{0};

    // The buffer of the last sample handed out.
    com_ptr<HostBuffer> Last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }

    STDMETHODIMP SetDirectXManager(IUnknown*) override { return S_OK; }
    STDMETHODIMP UninitializeSampleAllocator() override { return S_OK; }
    STDMETHODIMP InitializeSampleAllocator(DWORD, IMFMediaType*) override {
        ++initialized;
        return S_OK;
    }
    STDMETHODIMP InitializeSampleAllocatorEx(DWORD, DWORD, IMFAttributes*, IMFMediaType*) override {
        ++initialized;
        return S_OK;
    }
    STDMETHODIMP AllocateSample(IMFSample** out) override {
        com_ptr<IMFSample> sample;
        HRESULT hr = MFCreateSample(sample.put());
        if (FAILED(hr))
            return hr;
        com_ptr<HostBuffer> buffer =
            winrt::make_self<HostBuffer>(twoD_, length_, scanLine_, pitch_);
        hr = sample->AddBuffer(buffer.get());
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = buffer;
        if (FAILED(hr))
            return hr;
        *out = sample.detach();
        return S_OK;
    }

  private:
    bool twoD_;
    size_t length_;
    ptrdiff_t scanLine_;
    LONG pitch_;
    std::mutex mutex_;
    com_ptr<HostBuffer> last_;
};

class MediaStreamHost : public ::testing::Test {
  protected:
    void Serve(ConfigPayload config) {
        config_ = config;
        std::string error;
        ASSERT_TRUE(server.Start(kSlot, config, [](bool) {}, error)) << error;
        const std::wstring name = test::SlotPipeNameText(kSlot);
        ASSERT_TRUE(test::WaitUntil([&] { return WaitNamedPipeW(name.c_str(), 0) != FALSE; }));
    }
    // The slot's source, activated, and its stream started (NV12 unless the host picks RGB32).
    com_ptr<IMFMediaStream2> Activate() {
        EXPECT_EQ(slot.Activate(library, kSlot), S_OK);
        if (!slot.source)
            return nullptr;
        return test::StartStream(slot.source.get());
    }
    // Publishes the frame until a sample of the stream shows it (NV12 samples only).
    bool WaitForFrame(IMFMediaStream* stream, const std::vector<uint8_t>& frame) {
        return test::WaitUntil([&] {
            server.Publish(frame.data(), frame.size(), 0);
            com_ptr<IMFSample> sample = test::PullSample(stream);
            return sample && test::SampleBytes(sample.get()) == frame;
        });
    }
    void TearDown() override { slot.Release(); }

    static constexpr int kSlot = 11;
    ConfigPayload config_{};
    test::DebugLines log;
    test::MfSession mf;
    test::SourceLibrary library;
    SlotPipeServer server;
    test::SlotSource slot;
};

TEST_F(MediaStreamHost, TheStreamAnswersItsInterfacesAndKnowsItsSourceAndDescriptor) {
    Serve({64, 48, 30, 1});
    com_ptr<IMFMediaStream2> stream = Activate();
    ASSERT_TRUE(stream);
    struct Case {
        const char* name;
        GUID iid;
        HRESULT result;
        bool sameAsStream2;
    };
    const Case cases[] = {
        {"IMFMediaStream2", __uuidof(IMFMediaStream2), S_OK, true},
        {"IMFMediaStream", __uuidof(IMFMediaStream), S_OK, true},
        {"IMFMediaEventGenerator", __uuidof(IMFMediaEventGenerator), S_OK, true},
        {"IMFAttributes", __uuidof(IMFAttributes), S_OK, false},
        {"IKsControl", __uuidof(IKsControl), S_OK, false},
        {"IMarshal", test::kMarshal, S_OK, false},
        {"IAgileObject", test::kAgileObject, S_OK, false},
        {"IMFMediaSource", __uuidof(IMFMediaSource), E_NOINTERFACE, false},
        {"IInspectable", test::kInspectable, E_NOINTERFACE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        com_ptr<IUnknown> out;
        EXPECT_EQ(stream->QueryInterface(c.iid, out.put_void()), c.result);
        EXPECT_EQ(out != nullptr, c.result == S_OK);
        if (c.sameAsStream2) {
            EXPECT_EQ(static_cast<void*>(out.get()), static_cast<void*>(stream.get()));
        }
    }
    // A stream's misses are not logged; only the source logs them.
    EXPECT_EQ(log.Count("QI miss"), 0u);

    com_ptr<IMFMediaSource> parent;
    ASSERT_EQ(stream->GetMediaSource(parent.put()), S_OK);
    com_ptr<IUnknown> a, b;
    parent->QueryInterface(IID_PPV_ARGS(a.put()));
    slot.source->QueryInterface(IID_PPV_ARGS(b.put()));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(stream->GetMediaSource(nullptr), E_POINTER);
    EXPECT_EQ(stream->GetStreamState(nullptr), E_POINTER);
}

// Each step applies one state to the stream that walks through every transition.
TEST_F(MediaStreamHost, SetStreamStateFollowsItsTable) {
    Serve({64, 48, 30, 1});
    ASSERT_EQ(slot.Activate(library, kSlot), S_OK);
    com_ptr<IMFAttributes> attributes;
    ASSERT_EQ(slot.source->GetStreamAttributes(0, attributes.put()), S_OK);
    com_ptr<IMFMediaStream2> stream;
    ASSERT_EQ(attributes->QueryInterface(IID_PPV_ARGS(stream.put())), S_OK);
    // Before any start there is no allocator to fill a sample from.
    EXPECT_EQ(stream->RequestSample(nullptr), MF_E_INVALIDREQUEST);

    using Events = std::vector<MediaEventType>;
    const auto stopped = MF_STREAM_STATE_STOPPED;
    const auto paused = MF_STREAM_STATE_PAUSED;
    const auto running = MF_STREAM_STATE_RUNNING;
    struct Step {
        MF_STREAM_STATE value;
        HRESULT result;
        Events events;
        MF_STREAM_STATE after;
        bool delivers;  // a request made now is answered
    };
    const Step steps[] = {
        {stopped, S_OK, {}, stopped, false},
        {paused, MF_E_INVALID_STATE_TRANSITION, {}, stopped, false},
        {running, S_OK, {MEStreamStarted}, running, true},
        {running, S_OK, {}, running, true},
        {paused, S_OK, {}, paused, false},
        {paused, S_OK, {}, paused, false},
        {static_cast<MF_STREAM_STATE>(7), MF_E_INVALID_STATE_TRANSITION, {}, paused, false},
        {running, S_OK, {MEStreamStarted}, running, true},
        {stopped, S_OK, {MEStreamStopped}, stopped, false},
        {running, S_OK, {MEStreamStarted}, running, true},
        {paused, S_OK, {}, paused, false},
        {stopped, S_OK, {MEStreamStopped}, stopped, false},
        {static_cast<MF_STREAM_STATE>(-1), MF_E_INVALID_STATE_TRANSITION, {}, stopped, false},
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        EXPECT_EQ(stream->SetStreamState(step.value), step.result);
        EXPECT_EQ(test::QueuedEvents(stream.get()), step.events);
        EXPECT_EQ(StateOf(stream.get()), step.after);
        com_ptr<IMFSample> sample =
            test::PullSample(stream.get(), nullptr, step.delivers ? 10s : 300ms);
        EXPECT_EQ(sample != nullptr, step.delivers);
        test::QueuedEvents(stream.get());
    }
    EXPECT_EQ(log.Count("[Start] stream started, format NV12=1\r\n"), 3u);
    EXPECT_EQ(log.Count("[Stop] stream stopped\r\n"), 2u);
}

// Samples follow the frame rate of the system clock: never two within one frame duration of
// each other beyond the one-millisecond pacing slack, and each stamped with its delivery time.
TEST_F(MediaStreamHost, SamplesArePacedByTheFrameDurationOfTheSystemClock) {
    Serve({64, 48, 30, 1});
    com_ptr<IMFMediaStream2> stream = Activate();
    ASSERT_TRUE(stream);
    const LONGLONG duration = 333333;
    const LONGLONG slack = 20000;  // 2 ms: the worker stops sleeping under 1 ms
    // Four requests always outstanding: demand never waits for the host.
    const LONGLONG start = MFGetSystemTime();
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(stream->RequestSample(nullptr), S_OK);
    std::vector<LONGLONG> times;
    while (times.size() < 31) {
        com_ptr<IMFMediaEvent> event = test::NextEvent(stream.get(), 5s);
        ASSERT_TRUE(event);
        if (test::TypeOf(event.get()) != MEMediaSample)
            continue;
        const LONGLONG received = MFGetSystemTime();
        com_ptr<IMFSample> sample = test::EventObject<IMFSample>(event.get());
        LONGLONG time = 0, length = 0;
        ASSERT_EQ(sample->GetSampleTime(&time), S_OK);
        ASSERT_EQ(sample->GetSampleDuration(&length), S_OK);
        EXPECT_EQ(length, duration);
        EXPECT_GE(time, start);
        EXPECT_LE(time, received);
        times.push_back(time);
        ASSERT_EQ(stream->RequestSample(nullptr), S_OK);
    }
    const LONGLONG elapsed = MFGetSystemTime() - start;
    for (size_t i = 2; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 2], duration - slack) << i;
    // 30 intervals of a frame duration: not faster, and not far slower on a busy machine.
    EXPECT_GE(times.back() - times.front(), 29 * duration);
    EXPECT_LT(elapsed, 30 * duration * 6);
}

TEST_F(MediaStreamHost, ANinthWaitingRequestDropsTheOldestAndTokensRideOnTheirSamples) {
    Serve({64, 48, 5, 1});  // 200 ms a frame: time to queue requests while the worker waits
    com_ptr<IMFMediaStream2> stream = Activate();
    ASSERT_TRUE(stream);
    const LONGLONG duration = 2000000;

    std::vector<com_ptr<IMFAttributes>> tokens(11);
    for (auto& token : tokens)
        ASSERT_EQ(MFCreateAttributes(token.put(), 0), S_OK);
    const auto references = [](IUnknown* object) {
        object->AddRef();
        return object->Release();
    };

    // The first answers at once and sets the pace; the worker then holds the second while it
    // waits out the frame duration, and eight more wait behind it: the ninth drops the third.
    com_ptr<IMFSample> first = test::PullSample(stream.get(), tokens[0].get());
    ASSERT_TRUE(first);
    ASSERT_EQ(stream->RequestSample(tokens[1].get()), S_OK);
    Sleep(100);
    for (size_t i = 2; i < tokens.size(); ++i)
        ASSERT_EQ(stream->RequestSample(tokens[i].get()), S_OK);
    EXPECT_EQ(references(tokens[2].get()), 1u);  // released at once, never answered

    std::vector<size_t> answered;
    std::vector<LONGLONG> times;
    while (answered.size() < 9) {
        com_ptr<IMFMediaEvent> event = test::NextEvent(stream.get(), 5s);
        ASSERT_TRUE(event) << answered.size();
        com_ptr<IMFSample> sample = test::EventObject<IMFSample>(event.get());
        if (!sample)
            continue;
        com_ptr<IUnknown> token;
        ASSERT_EQ(sample->GetUnknown(MFSampleExtension_Token, IID_PPV_ARGS(token.put())), S_OK);
        for (size_t i = 0; i < tokens.size(); ++i) {
            com_ptr<IUnknown> identity;
            tokens[i]->QueryInterface(IID_PPV_ARGS(identity.put()));
            if (identity.get() == token.get())
                answered.push_back(i);
        }
        LONGLONG time = 0;
        sample->GetSampleTime(&time);
        times.push_back(time);
    }
    EXPECT_EQ(answered, (std::vector<size_t>{1, 3, 4, 5, 6, 7, 8, 9, 10}));
    for (size_t i = 2; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 2], duration - 20000) << i;

    // A request without a token still gets a sample, without the token attribute.
    com_ptr<IMFSample> plain = test::PullSample(stream.get(), nullptr);
    ASSERT_TRUE(plain);
    com_ptr<IUnknown> none;
    EXPECT_EQ(plain->GetUnknown(MFSampleExtension_Token, IID_PPV_ARGS(none.put())),
              MF_E_ATTRIBUTENOTFOUND);

    // A stopped stream takes requests and answers none.
    first = nullptr;
    plain = nullptr;
    ASSERT_EQ(slot.source->Stop(), S_OK);
    EXPECT_FALSE(test::PullSample(stream.get(), tokens[0].get(), 500ms));
    for (auto& token : tokens)
        EXPECT_EQ(references(token.get()), 1u);
}

// Without a control server the samples hold the frame store's dark grey in either format.
TEST_F(MediaStreamHost, WithoutAServerSamplesHoldTheGreyPictureInBothFormats) {
    com_ptr<IMFMediaStream2> stream = Activate();
    ASSERT_TRUE(stream);
    com_ptr<IMFSample> sample = test::PullSample(stream.get());
    ASSERT_TRUE(sample);
    std::vector<uint8_t> grey(1280 * 720 * 3 / 2, 0x80);
    std::memset(grey.data(), 0x20, 1280 * 720);
    EXPECT_EQ(test::SampleBytes(sample.get()), grey);

    ASSERT_EQ(stream->SetStreamState(MF_STREAM_STATE_STOPPED), S_OK);
    UseOfferedType(stream.get(), 1);
    ASSERT_EQ(stream->SetStreamState(MF_STREAM_STATE_RUNNING), S_OK);
    sample = test::PullSample(stream.get());
    ASSERT_TRUE(sample);
    const std::vector<uint8_t> bytes = test::SampleBytes(sample.get());
    ASSERT_EQ(bytes.size(), 1280u * 720 * 4);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        if (bytes[i] != 19 || bytes[i + 1] != 19 || bytes[i + 2] != 19 || bytes[i + 3] != 255)
            FAIL() << "pixel " << i / 4;
    }
    EXPECT_EQ(log.Count("[Start] stream started, format NV12=0\r\n"), 1u);
}

// Switching the format between a stop and a restart without a media type: the samples follow the
// descriptor's current type, not the format of the earlier start.
TEST_F(MediaStreamHost, ARestartWithoutAMediaTypeUsesTheCurrentFormat) {
    Serve({64, 48, 30, 1});
    const std::vector<uint8_t> frame = StripedFrame(64, 48);
    struct Case {
        DWORD first;
        DWORD second;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 0}}) {
        SCOPED_TRACE(c.first);
        ASSERT_EQ(slot.Activate(library, kSlot), S_OK);
        com_ptr<IMFAttributes> attributes;
        ASSERT_EQ(slot.source->GetStreamAttributes(0, attributes.put()), S_OK);
        com_ptr<IMFMediaStream2> stream;
        ASSERT_EQ(attributes->QueryInterface(IID_PPV_ARGS(stream.put())), S_OK);
        UseOfferedType(stream.get(), c.first);
        ASSERT_EQ(stream->SetStreamState(MF_STREAM_STATE_RUNNING), S_OK);
        ASSERT_TRUE(test::PullSample(stream.get()));
        ASSERT_EQ(stream->SetStreamState(MF_STREAM_STATE_STOPPED), S_OK);
        UseOfferedType(stream.get(), c.second);
        ASSERT_EQ(stream->SetStreamState(MF_STREAM_STATE_RUNNING), S_OK);

        if (c.second == 0) {
            EXPECT_TRUE(WaitForFrame(stream.get(), frame));
        } else {
            ASSERT_TRUE(test::WaitUntil([&] {
                server.Publish(frame.data(), frame.size(), 0);
                com_ptr<IMFSample> sample = test::PullSample(stream.get());
                const std::vector<uint8_t> bytes =
                    sample ? test::SampleBytes(sample.get()) : std::vector<uint8_t>();
                // Row 1 is white: 255, 255, 255, 255 in B, G, R, A.
                return bytes.size() == 64u * 48 * 4 && bytes[64 * 4] == 255 && bytes[0] == 0 &&
                       bytes[3] == 255;
            }));
        }
        stream = nullptr;
        slot.Release();
    }
}

// Only the two offered formats at the stream's size: anything else is refused at Start.
TEST_F(MediaStreamHost, StartRefusesMediaTypesItDoesNotOffer) {
    Serve({64, 48, 30, 1});
    ASSERT_EQ(slot.Activate(library, kSlot), S_OK);
    struct Case {
        const char* name;
        GUID major;
        GUID subtype;
        UINT32 width;
        UINT32 height;
    };
    const Case cases[] = {
        {"YUY2", MFMediaType_Video, kYuy2, 64, 48},
        {"NV12 of another size", MFMediaType_Video, MFVideoFormat_NV12, 32, 24},
        {"RGB32 of another size", MFMediaType_Video, MFVideoFormat_RGB32, 128, 96},
        {"audio", MFMediaType_Audio, MFVideoFormat_NV12, 64, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The host's own descriptor for stream 0, with its own current type.
        com_ptr<IMFMediaType> type;
        ASSERT_EQ(MFCreateMediaType(type.put()), S_OK);
        type->SetGUID(MF_MT_MAJOR_TYPE, c.major);
        type->SetGUID(MF_MT_SUBTYPE, c.subtype);
        MFSetAttributeSize(type.get(), MF_MT_FRAME_SIZE, c.width, c.height);
        IMFMediaType* types[] = {type.get()};
        com_ptr<IMFStreamDescriptor> descriptor;
        ASSERT_EQ(MFCreateStreamDescriptor(0, 1, types, descriptor.put()), S_OK);
        com_ptr<IMFMediaTypeHandler> handler;
        ASSERT_EQ(descriptor->GetMediaTypeHandler(handler.put()), S_OK);
        ASSERT_EQ(handler->SetCurrentMediaType(type.get()), S_OK);
        IMFStreamDescriptor* list[] = {descriptor.get()};
        com_ptr<IMFPresentationDescriptor> presentation;
        ASSERT_EQ(MFCreatePresentationDescriptor(1, list, presentation.put()), S_OK);
        presentation->SelectStream(0);
        PROPVARIANT start;
        PropVariantInit(&start);

        EXPECT_EQ(slot.source->Start(presentation.get(), nullptr, &start), MF_E_INVALIDMEDIATYPE);
        com_ptr<IMFAttributes> attributes;
        ASSERT_EQ(slot.source->GetStreamAttributes(0, attributes.put()), S_OK);
        com_ptr<IMFMediaStream2> stream;
        ASSERT_EQ(attributes->QueryInterface(IID_PPV_ARGS(stream.put())), S_OK);
        EXPECT_EQ(StateOf(stream.get()), MF_STREAM_STATE_STOPPED);
        EXPECT_TRUE(test::QueuedEvents(stream.get()).empty());
        // The stream was announced; the source did not report a start.
        EXPECT_EQ(test::QueuedEvents(slot.source.get()), std::vector<MediaEventType>{MENewStream});
    }
    EXPECT_EQ(log.Count("[Start] stream started"), 0u);
}

// The frame server's allocator with both buffer kinds: a buffer too short or a pitch that does
// not hold the rows gets no sample and no write outside it; the others hold the frame.
TEST_F(MediaStreamHost, BothBufferPathsOfAHostAllocatorHoldTheFrameOrAreRefused) {
    const uint32_t w = 64, h = 48;
    Serve({w, h, 30, 1});
    const std::vector<uint8_t> frame = StripedFrame(w, h);
    const size_t nv12 = size_t{w} * h * 3 / 2;
    const size_t rgb = size_t{w} * h * 4;
    const LONG rgbPitch = static_cast<LONG>(4 * w);
    struct Case {
        const char* name;
        DWORD format;  // 0 NV12, 1 RGB32
        bool twoD;
        size_t length;
        ptrdiff_t scanLine;
        LONG pitch;
        bool delivered;
    };
    const Case cases[] = {
        {"NV12 1D exact", 0, false, nv12, 0, 0, true},
        {"NV12 1D longer", 0, false, nv12 + 100, 0, 0, true},
        {"NV12 1D short", 0, false, nv12 - 1, 0, 0, false},
        {"RGB32 1D exact", 1, false, rgb, 0, 0, true},
        {"RGB32 1D short", 1, false, rgb - 1, 0, 0, false},
        {"NV12 2D pitch = width", 0, true, nv12, 0, static_cast<LONG>(w), true},
        {"NV12 2D pitch > width", 0, true, size_t{w + 32} * (h * 3 / 2), 0,
         static_cast<LONG>(w + 32), true},
        {"NV12 2D pitch < 0", 0, true, nv12, static_cast<ptrdiff_t>(w) * (h * 3 / 2 - 1),
         -static_cast<LONG>(w), false},
        {"NV12 2D length short", 0, true, nv12 - 1, 0, static_cast<LONG>(w), false},
        {"NV12 2D pitch < width", 0, true, nv12, 0, static_cast<LONG>(w - 2), false},
        {"RGB32 2D pitch = 4 width", 1, true, rgb, 0, rgbPitch, true},
        {"RGB32 2D pitch > 4 width", 1, true, size_t(rgbPitch + 16) * h, 0, rgbPitch + 16, true},
        {"RGB32 2D bottom-up", 1, true, rgb, static_cast<ptrdiff_t>(rgbPitch) * (h - 1), -rgbPitch,
         true},
        {"RGB32 2D bottom-up short", 1, true, rgb - rgbPitch,
         static_cast<ptrdiff_t>(rgbPitch) * (h - 1), -rgbPitch, false},
        {"RGB32 2D length short", 1, true, rgb - 1, 0, rgbPitch, false},
        {"RGB32 2D pitch < 4 width", 1, true, rgb, 0, rgbPitch - 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(slot.Activate(library, kSlot), S_OK);
        com_ptr<HostAllocator> allocator =
            winrt::make_self<HostAllocator>(c.twoD, c.length, c.scanLine, c.pitch);
        com_ptr<IMFSampleAllocatorControl> control;
        ASSERT_EQ(slot.source->QueryInterface(IID_PPV_ARGS(control.put())), S_OK);
        ASSERT_EQ(control->SetDefaultAllocator(0, allocator.get()), S_OK);
        com_ptr<IMFAttributes> attributes;
        ASSERT_EQ(slot.source->GetStreamAttributes(0, attributes.put()), S_OK);
        com_ptr<IMFMediaStream2> stream;
        ASSERT_EQ(attributes->QueryInterface(IID_PPV_ARGS(stream.put())), S_OK);
        UseOfferedType(stream.get(), c.format);
        ASSERT_EQ(stream->SetStreamState(MF_STREAM_STATE_RUNNING), S_OK);
        EXPECT_EQ(allocator->initialized.load(), 1);

        // Until the frame arrives the samples hold grey; a refused buffer never gets one.
        bool shown = false;
        for (int attempt = 0; attempt < 200 && !shown; ++attempt) {
            server.Publish(frame.data(), frame.size(), 0);
            com_ptr<IMFSample> sample =
                test::PullSample(stream.get(), nullptr, c.delivered ? 5s : 500ms);
            com_ptr<HostBuffer> buffer = allocator->Last();
            ASSERT_TRUE(buffer);
            EXPECT_TRUE(buffer->GuardsIntact());
            EXPECT_EQ(sample != nullptr, c.delivered);
            if (!c.delivered)
                break;
            const uint8_t* data = buffer->data() + c.scanLine;
            if (c.format == 0) {
                const LONG pitch = c.twoD ? c.pitch : static_cast<LONG>(w);
                shown = data[0] == 16 && data[pitch] == 235 && data[pitch * h] == 0x80;
                if (shown) {
                    for (uint32_t row = 0; row < h * 3 / 2; ++row)
                        ASSERT_EQ(std::memcmp(data + row * pitch, frame.data() + row * w, w), 0)
                            << row;
                    if (pitch > static_cast<LONG>(w)) {  // the padding keeps its bytes
                        EXPECT_EQ(data[w], kGuard);
                    }
                }
            } else {
                const LONG pitch = c.twoD ? c.pitch : rgbPitch;
                // Row 0 black and row 1 white, one pitch on (upwards for bottom-up buffers).
                shown = data[0] == 0 && data[pitch] == 255 && data[pitch + 3] == 255;
                if (shown && pitch > rgbPitch) {
                    EXPECT_EQ(data[rgbPitch], kGuard);
                }
            }
            if (!c.twoD && shown) {
                DWORD length = buffer->current();
                EXPECT_EQ(length, c.format == 0 ? nv12 : rgb);
            }
        }
        EXPECT_EQ(shown, c.delivered);
        stream = nullptr;
        slot.Release();
    }
}

// Ends the process with `what` on standard error unless destroyed within `limit`: calls that hang
// the host would otherwise hold the test until ctest's time-out.
class Watchdog {
  public:
    Watchdog(std::string what, std::chrono::seconds limit)
        : thread_([this, what = std::move(what), limit] {
              std::unique_lock lock(mutex_);
              if (!ended_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "%s\n", what.c_str());
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

// Control calls from several threads at once: each start and stop finishes before the next
// begins, so the worker is never replaced while it runs.
TEST_F(MediaStreamHost, ConcurrentStartsAndStopsKeepOneWorker) {
    Serve({64, 48, 120, 1});
    com_ptr<IMFMediaStream2> stream = Activate();
    ASSERT_TRUE(stream);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
                HRESULT hr = S_OK;
                switch ((i + t) % 4) {
                    case 0:
                    case 1:
                        hr = stream->SetStreamState(MF_STREAM_STATE_RUNNING);
                        break;
                    case 2:
                        hr = stream->SetStreamState(MF_STREAM_STATE_STOPPED);
                        break;
                    case 3:
                        hr = test::StartSource(slot.source.get());
                        break;
                }
                stream->RequestSample(nullptr);
                if (FAILED(hr))
                    failed = true;
            }
        });
    }
    {
        // Calls that overlap the worker's replacement can hang the host.
        Watchdog watchdog("control calls did not finish within 60 s", 60s);
        for (auto& thread : threads)
            thread.join();
    }
    EXPECT_FALSE(failed);
    ASSERT_EQ(stream->SetStreamState(MF_STREAM_STATE_RUNNING), S_OK);
    test::QueuedEvents(stream.get());
    EXPECT_TRUE(test::PullSample(stream.get()));
}

// The source's Shutdown while other threads run, pause and stop the stream: it returns, the
// other calls end, no start gets in after it, and the stream is left stopped.
TEST_F(MediaStreamHost, ShutdownDuringOtherThreadsStateChangesEndsTheStream) {
    Serve({64, 48, 120, 1});
    const MF_STREAM_STATE states[] = {MF_STREAM_STATE_RUNNING, MF_STREAM_STATE_PAUSED,
                                      MF_STREAM_STATE_STOPPED};
    // A shutdown that lets a start in can leave a worker that no join ends.
    Watchdog watchdog("shutdown rounds did not finish within 60 s", 60s);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        test::SlotSource source;
        EXPECT_EQ(source.Activate(library, kSlot), S_OK);
        com_ptr<IMFMediaStream2> stream =
            source.source ? test::StartStream(source.source.get()) : nullptr;
        if (!stream) {
            ADD_FAILURE() << "no running stream";
            break;
        }
        std::atomic<bool> go{true};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                for (int i = t; go; ++i) {
                    stream->SetStreamState(states[i % 3]);
                    stream->RequestSample(nullptr);
                }
            });
        }
        Sleep(50);
        EXPECT_EQ(source.source->Shutdown(), S_OK);
        // Starts under way when Shutdown began have finished; none comes after it.
        const size_t starts = log.Count("[Start] stream started");
        Sleep(50);
        go = false;
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(log.Count("[Start] stream started"), starts);
        EXPECT_EQ(StateOf(stream.get()), MF_STREAM_STATE_STOPPED);
        EXPECT_EQ(stream->SetStreamState(MF_STREAM_STATE_RUNNING), MF_E_SHUTDOWN);
        stream = nullptr;
        source.Release();
    }
}

}  // namespace
