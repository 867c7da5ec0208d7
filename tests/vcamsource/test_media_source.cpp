// The activator and the media source through the loaded library, as the camera frame server
// drives them: activation, attributes and sensor profiles, the Config from the slot pipe, the
// (state, call) table of Start, Stop, Pause and Shutdown with the events on both queues, and the
// failures that must leave nothing behind.
#include <windows.h>
#include <ksmedia.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>

#include <platform/faults.h>
#include <platform/sensor_profiles.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "interface_ids.h"
#include "raw_slot_server.h"
#include "raw_pipe_client.h"
#include "slot_clsids.h"
#include "slot_pipe_server.h"
#include "source_host.h"

using namespace std::chrono_literals;
using winrt::com_ptr;

namespace {

// An attribute the tests find on the source without setting it themselves: it reads 1 while the
// source is alive and answers MF_E_SHUTDOWN once the source is shut down.
constexpr GUID kProvideAssociatedCameraSources = {
    0xF0273718, 0x4A4D, 0x4AC5, {0xA1, 0x5D, 0x30, 0x5E, 0xB5, 0xE9, 0x06, 0x67}};
// An arbitrary key that the tests write to the activator after activation. Finding it on the
// source would mean that the two share one attribute store instead of the source holding a copy.
constexpr GUID kSomeKey = {
    0x0A0B0C0D, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

// COM promises that asking one object for IUnknown gives the same pointer whichever interface is
// asked, so two results can be compared to tell whether two interfaces belong to one object. The
// reference is dropped on return, so the result is good for comparing only, and only while the
// caller still holds the object.
IUnknown* Identity(IUnknown* object) {
    com_ptr<IUnknown> identity;
    object->QueryInterface(IID_PPV_ARGS(identity.put()));
    return identity.get();
}

// The stream of a source that has not been started, through its attributes.
com_ptr<IMFMediaStream2> StreamOf(IMFMediaSourceEx* source) {
    // This works because the attributes that the source hands out for stream 0 answer a query for
    // IMFMediaStream2, so no MENewStream event is needed to reach the stream. If either step fails
    // the result is null, which callers have to check before use.
    com_ptr<IMFAttributes> attributes;
    com_ptr<IMFMediaStream2> stream;
    if (SUCCEEDED(source->GetStreamAttributes(0, attributes.put())))
        attributes->QueryInterface(IID_PPV_ARGS(stream.put()));
    return stream;
}

MF_STREAM_STATE StateOf(IMFMediaStream2* stream) {
    // The start value is no real stream state, so if GetStreamState fails without writing, the
    // comparison in the test fails instead of matching a state by chance.
    MF_STREAM_STATE state = static_cast<MF_STREAM_STATE>(-1);
    stream->GetStreamState(&state);
    return state;
}

// Whether the source's own presentation descriptor has its stream selected.
bool SelectedIn(IMFMediaSource* source) {
    com_ptr<IMFPresentationDescriptor> presentation;
    com_ptr<IMFStreamDescriptor> descriptor;
    BOOL selected = FALSE;
    // A failure here is recorded but does not stop the test. The result is then false, so a case
    // that expects a deselected stream still fails through this expectation.
    EXPECT_EQ(source->CreatePresentationDescriptor(presentation.put()), S_OK);
    if (presentation) {
        EXPECT_EQ(presentation->GetStreamDescriptorByIndex(0, &selected, descriptor.put()), S_OK);
    }
    return selected != FALSE;
}

// Members are destroyed in reverse order: the server goes first, then the library, then the Media
// Foundation session, and the log last, so lines written during teardown still have somewhere to
// go. Sources are locals of the tests and are gone before any of these members.
class MediaSourceHost : public ::testing::Test {
  protected:
    // A control server for the slot, so that sources start without the Config wait.
    void Serve(int slot, ConfigPayload config) {
        // A fatal assertion in this helper marks the test as failed but returns only from Serve,
        // not from the test that called it.
        std::string error;
        ASSERT_TRUE(server.Start(slot, config, [](bool) {}, error)) << error;
        // The accept thread makes the first instance: a source's first attempt must find it.
        const std::wstring name = test::SlotPipeNameText(slot);
        // WaitNamedPipeW fails at once while the pipe has no instance at all, whatever its
        // time-out, so it has to be polled. It does not open the pipe, so the instance is still
        // free for the source that connects next.
        ASSERT_TRUE(test::WaitUntil([&] { return WaitNamedPipeW(name.c_str(), 0) != FALSE; }));
    }

    test::DebugLines log;
    test::MfSession mf;
    test::SourceLibrary library;
    SlotPipeServer server;
};

TEST_F(MediaSourceHost, ActivatorHandsOutOneSourceWithTheCopiedAttributesAndSensorProfiles) {
    const auto before = std::chrono::steady_clock::now();
    test::SlotSource slot;
    ASSERT_EQ(slot.Activate(library, 7), S_OK);
    // No control server: about the 500 ms Config wait, then the defaults.
    const auto took = std::chrono::steady_clock::now() - before;
    // The lower bound proves that the source really waited for a Config, with 50 ms of slack for
    // timer rounding. The upper bound is wide so that a slow machine does not fail the test.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(log.Count("[Initialize] no control server on slot 7, using defaults\r\n"), 1u);
    EXPECT_EQ(log.Count("[Initialize] media source initialized, slot 7, 1280x720\r\n"), 1u);

    com_ptr<IMFAttributes> asAttributes;
    ASSERT_EQ(slot.activator->QueryInterface(IID_PPV_ARGS(asAttributes.put())), S_OK);
    // IMFActivate derives from IMFAttributes, so the activator is its own attribute store, and the
    // query has to return the very same pointer instead of a separate object.
    EXPECT_EQ(static_cast<void*>(asAttributes.get()), static_cast<void*>(slot.activator.get()));
    GUID clsid = GUID_NULL;
    EXPECT_EQ(slot.activator->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid), S_OK);
    EXPECT_EQ(clsid, SlotClsids[7]);

    // Every activation gives the same source, under each of its interfaces.
    const GUID same[] = {__uuidof(IMFMediaSource), __uuidof(IMFMediaSourceEx),
                         __uuidof(IMFAttributes), __uuidof(IMFMediaEventGenerator)};
    for (const GUID& iid : same) {
        com_ptr<IUnknown> object;
        ASSERT_EQ(slot.activator->ActivateObject(iid, object.put_void()), S_OK);
        EXPECT_EQ(Identity(object.get()), Identity(slot.source.get()));
    }
    // The pointer starts out non-null so that the check for nullptr proves that the failing call
    // cleared it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(slot.activator->ActivateObject(__uuidof(IMFMediaStream), &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(log.Count("[LogUnknownIid] QI miss {D182108F-4EC6-443F-AA42-A71106EC825F}\r\n"), 1u);
    EXPECT_EQ(slot.source->QueryInterface(test::kInspectable, &out), E_NOINTERFACE);
    EXPECT_EQ(log.Count("QI miss {AF86E2E0-B12D-4C6A-9C5A-D7AA65101E90}"), 1u);

    // The source copied the activator's items at creation and carries its two sensor profiles.
    ASSERT_EQ(slot.activator->SetUINT32(kSomeKey, 5), S_OK);
    com_ptr<IMFAttributes> attributes;
    ASSERT_EQ(slot.source->GetSourceAttributes(attributes.put()), S_OK);
    UINT32 value = 0;
    EXPECT_EQ(attributes->GetUINT32(kProvideAssociatedCameraSources, &value), S_OK);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(attributes->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid), S_OK);
    EXPECT_EQ(clsid, SlotClsids[7]);
    EXPECT_EQ(attributes->GetUINT32(kSomeKey, &value), MF_E_ATTRIBUTENOTFOUND);
    com_ptr<IMFSensorProfileCollection> profiles;
    ASSERT_EQ(
        attributes->GetUnknown(MF_DEVICEMFT_SENSORPROFILE_COLLECTION, IID_PPV_ARGS(profiles.put())),
        S_OK);
    ASSERT_EQ(profiles->GetProfileCount(), 2u);
    const struct {
        GUID type;
        const wchar_t* filter;
    } expected[] = {{KSCAMERAPROFILE_Legacy, L"((RES==;FRT<=30,1;SUT==))"},
                    {KSCAMERAPROFILE_HighFrameRate, L"((RES==;FRT>=60,1;SUT==))"}};
    // Both profiles have index 0 and differ by type, so type and index together identify each one.
    // The comparison with a vector of one string also fails if the profile has a second filter for
    // the stream.
    for (DWORD i = 0; i < 2; ++i) {
        com_ptr<IMFSensorProfile> profile;
        ASSERT_EQ(profiles->GetProfile(i, profile.put()), S_OK);
        SENSORPROFILEID id{};
        ASSERT_EQ(profile->GetProfileId(&id), S_OK);
        EXPECT_EQ(id.Type, expected[i].type);
        EXPECT_EQ(id.Index, 0u);
        EXPECT_EQ(platform::SensorProfileFilters(profile.get(), 0),
                  std::vector<std::wstring>{expected[i].filter});
    }

    // ShutdownObject changes nothing; DetachObject lets go of the source.
    EXPECT_EQ(slot.activator->ShutdownObject(), S_OK);
    EXPECT_EQ(log.Count("[ShutdownObject] slot 7\r\n"), 1u);
    com_ptr<IMFMediaSource> again;
    ASSERT_EQ(slot.activator->ActivateObject(IID_PPV_ARGS(again.put())), S_OK);
    EXPECT_EQ(Identity(again.get()), Identity(slot.source.get()));
    EXPECT_EQ(slot.activator->DetachObject(), S_OK);
    EXPECT_EQ(log.Count("[DetachObject] slot 7\r\n"), 1u);
    EXPECT_EQ(slot.activator->ActivateObject(IID_PPV_ARGS(again.put())), MF_E_SHUTDOWN);
    EXPECT_FALSE(again);

    // The source lives on with the frame server's reference and its stream's until Shutdown.
    asAttributes = nullptr;
    attributes = nullptr;
    again = nullptr;
    EXPECT_EQ(library.canUnloadNow(), S_FALSE);
    // With the activator gone, S_FALSE can only come from the source and its stream. S_OK after
    // slot.Release() then shows that no reference between those two was left over.
    slot.activator = nullptr;
    EXPECT_EQ(library.canUnloadNow(), S_FALSE);
    slot.Release();
    EXPECT_EQ(library.canUnloadNow(), S_OK);
}

TEST_F(MediaSourceHost, TheStreamOffersNv12AndRgb32AtTheDefaults) {
    test::SlotSource slot;
    ASSERT_EQ(slot.Activate(library, 1), S_OK);
    com_ptr<IMFPresentationDescriptor> presentation;
    ASSERT_EQ(slot.source->CreatePresentationDescriptor(presentation.put()), S_OK);
    DWORD count = 0;
    ASSERT_EQ(presentation->GetStreamDescriptorCount(&count), S_OK);
    ASSERT_EQ(count, 1u);
    // The out values here start at the opposite of what is expected, TRUE for the selection and 1
    // for the identifier, so a call that succeeds without writing is noticed.
    BOOL selected = TRUE;
    com_ptr<IMFStreamDescriptor> descriptor;
    ASSERT_EQ(presentation->GetStreamDescriptorByIndex(0, &selected, descriptor.put()), S_OK);
    EXPECT_FALSE(selected);
    DWORD id = 1;
    ASSERT_EQ(descriptor->GetStreamIdentifier(&id), S_OK);
    EXPECT_EQ(id, 0u);

    com_ptr<IMFMediaTypeHandler> handler;
    ASSERT_EQ(descriptor->GetMediaTypeHandler(handler.put()), S_OK);
    ASSERT_EQ(handler->GetMediaTypeCount(&count), S_OK);
    ASSERT_EQ(count, 2u);
    // The numbers follow from 1280x720 at 30 frames a second, which is 921600 pixels a frame. NV12
    // has 12 bits a pixel: 921600 * 12 * 30 = 331776000, with one byte a pixel in a luma row.
    // RGB32 has 32 bits: 921600 * 32 * 30 = 884736000, with rows of 1280 * 4 = 5120 bytes.
    const struct {
        GUID subtype;
        UINT32 stride;
        UINT32 bitRate;
    } types[] = {{MFVideoFormat_NV12, 1280, 331776000}, {MFVideoFormat_RGB32, 5120, 884736000}};
    for (DWORD i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        com_ptr<IMFMediaType> type;
        ASSERT_EQ(handler->GetMediaTypeByIndex(i, type.put()), S_OK);
        GUID guid = GUID_NULL;
        EXPECT_EQ(type->GetGUID(MF_MT_MAJOR_TYPE, &guid), S_OK);
        EXPECT_EQ(guid, MFMediaType_Video);
        EXPECT_EQ(type->GetGUID(MF_MT_SUBTYPE, &guid), S_OK);
        EXPECT_EQ(guid, types[i].subtype);
        EXPECT_EQ(MFGetAttributeUINT32(type.get(), MF_MT_INTERLACE_MODE, 0), 2u);
        EXPECT_EQ(MFGetAttributeUINT32(type.get(), MF_MT_ALL_SAMPLES_INDEPENDENT, 0), 1u);
        // Sizes and ratios are packed into 64 bits, with the width or numerator in the high half
        // and the height or denominator in the low half. The 1:1 pixel aspect ratio below is
        // therefore 0x100000001. The fallback of 0 makes a missing attribute fail the comparison.
        EXPECT_EQ(MFGetAttributeUINT64(type.get(), MF_MT_FRAME_SIZE, 0), (1280ull << 32) | 720);
        EXPECT_EQ(MFGetAttributeUINT32(type.get(), MF_MT_DEFAULT_STRIDE, 0), types[i].stride);
        EXPECT_EQ(MFGetAttributeUINT64(type.get(), MF_MT_FRAME_RATE, 0), (30ull << 32) | 1);
        EXPECT_EQ(MFGetAttributeUINT64(type.get(), MF_MT_PIXEL_ASPECT_RATIO, 0), 0x100000001ull);
        EXPECT_EQ(MFGetAttributeUINT32(type.get(), MF_MT_AVG_BITRATE, 0), types[i].bitRate);
    }
    com_ptr<IMFMediaType> current;
    // Nothing has set a current type yet, so this checks that the source itself chose one, and
    // that it is the first in the list.
    ASSERT_EQ(handler->GetCurrentMediaType(current.put()), S_OK);
    GUID subtype = GUID_NULL;
    current->GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_EQ(subtype, MFVideoFormat_NV12);

    com_ptr<IMFAttributes> stream;
    ASSERT_EQ(slot.source->GetStreamAttributes(0, stream.put()), S_OK);
    GUID category = GUID_NULL;
    EXPECT_EQ(stream->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category), S_OK);
    EXPECT_EQ(category, PINNAME_VIDEO_CAPTURE);
    // Zero is the expected value here, so the fallback is 9: with 0 a missing attribute would pass
    // unnoticed.
    EXPECT_EQ(MFGetAttributeUINT32(stream.get(), MF_DEVICESTREAM_STREAM_ID, 9), 0u);
    EXPECT_EQ(MFGetAttributeUINT32(stream.get(), MF_DEVICESTREAM_FRAMESERVER_SHARED, 0), 1u);
    EXPECT_EQ(MFGetAttributeUINT32(stream.get(), MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, 0),
              1u);
    EXPECT_EQ(slot.source->GetStreamAttributes(1, stream.put()), E_INVALIDARG);
    EXPECT_FALSE(stream);
    slot.Release();
}

// What the control server announces decides the formats; anything it would never send (odd,
// zero or oversized sizes, rates outside 1..120 a second) gives all four defaults.
TEST_F(MediaSourceHost, TheConfigSetsSizeAndRateAndAnUnusableOneGivesTheDefaults) {
    // The duration is in units of 100 ns and is cut, not rounded: 10000000 * denominator /
    // numerator. At 30000/1001 that is 10010000000 / 30000 = 333666.67, giving 333666, and at 60/1
    // it is 166666.67, giving 166666.
    struct Case {
        ConfigPayload sent;
        ConfigPayload used;
        LONGLONG frameDuration;
    };
    const ConfigPayload defaults{1280, 720, 30, 1};
    // The rows sit close to the limits: 4096 wide and 120 a second are taken, 4098 and 121 are
    // not, and 1/2 is a rate below one a second. For 65536x65536 the pixel count is 2^32, which
    // wraps to 0 in 32 bits, so a check on the product alone could miss it. A bad rate also
    // discards a good size, and the other way round.
    const Case cases[] = {
        {{640, 480, 25, 1}, {640, 480, 25, 1}, 400000},
        {{4096, 2160, 60, 1}, {4096, 2160, 60, 1}, 166666},
        {{640, 480, 30000, 1001}, {640, 480, 30000, 1001}, 333666},
        {{640, 480, 120, 1}, {640, 480, 120, 1}, 83333},
        {{640, 0, 30, 1}, defaults, 333333},
        {{0, 480, 30, 1}, defaults, 333333},
        {{640, 480, 0, 1}, defaults, 333333},
        {{640, 480, 30, 0}, defaults, 333333},
        {{641, 480, 30, 1}, defaults, 333333},
        {{640, 481, 30, 1}, defaults, 333333},
        {{4098, 480, 30, 1}, defaults, 333333},
        {{65536, 65536, 30, 1}, defaults, 333333},
        {{640, 480, 121, 1}, defaults, 333333},
        {{640, 480, 1, 2}, defaults, 333333},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sent.width) + "x" + std::to_string(c.sent.height) + " @" +
                     std::to_string(c.sent.fpsNumerator) + "/" +
                     std::to_string(c.sent.fpsDenominator));
        Serve(2, c.sent);
        const std::string initialized = "[Initialize] media source initialized, slot 2, " +
                                        std::to_string(c.used.width) + "x" +
                                        std::to_string(c.used.height) + "\r\n";
        // The log keeps the lines of earlier rounds, and the rounds that fall back to the defaults
        // write the same text, so only the increase by one says something about this source.
        const size_t before = log.Count(initialized);
        test::SlotSource slot;
        ASSERT_EQ(slot.Activate(library, 2), S_OK);
        EXPECT_EQ(log.Count(initialized), before + 1);
        com_ptr<IMFMediaStream2> stream = test::StartStream(slot.source.get());
        ASSERT_TRUE(stream);
        com_ptr<IMFStreamDescriptor> descriptor;
        ASSERT_EQ(stream->GetStreamDescriptor(descriptor.put()), S_OK);
        com_ptr<IMFMediaTypeHandler> handler;
        ASSERT_EQ(descriptor->GetMediaTypeHandler(handler.put()), S_OK);
        com_ptr<IMFMediaType> type;
        ASSERT_EQ(handler->GetCurrentMediaType(type.put()), S_OK);
        EXPECT_EQ(MFGetAttributeUINT64(type.get(), MF_MT_FRAME_SIZE, 0),
                  (UINT64(c.used.width) << 32) | c.used.height);
        EXPECT_EQ(MFGetAttributeUINT64(type.get(), MF_MT_FRAME_RATE, 0),
                  (UINT64(c.used.fpsNumerator) << 32) | c.used.fpsDenominator);

        com_ptr<IMFSample> sample = test::PullSample(stream.get());
        ASSERT_TRUE(sample);
        LONGLONG duration = 0;
        EXPECT_EQ(sample->GetSampleDuration(&duration), S_OK);
        EXPECT_EQ(duration, c.frameDuration);
        // NV12 stores a full luma plane and half as many chroma bytes, so 640x480 gives 307200 * 3
        // / 2 = 460800 bytes. The width is widened to size_t first so that the whole product is
        // computed in that type.
        EXPECT_EQ(test::SampleBytes(sample.get()).size(),
                  size_t{c.used.width} * c.used.height * 3 / 2);
        // The sample and the stream are dropped before the source is released, and the server
        // stops last, so the next round can start a new one on the same slot with another Config.
        sample = nullptr;
        stream = nullptr;
        slot.Release();
        server.Stop();
    }
}

enum class Call { StartSelected, StartDeselected, Stop, Pause, Shutdown };

HRESULT Perform(IMFMediaSource* source, Call call) {
    switch (call) {
        case Call::StartSelected:
            return test::StartSource(source, true);
        case Call::StartDeselected:
            return test::StartSource(source, false);
        case Call::Stop:
            return source->Stop();
        case Call::Pause:
            return source->Pause();
        case Call::Shutdown:
            return source->Shutdown();
    }
    // Reached only for a value outside the enum. No row of the table expects E_FAIL, so a Call
    // added without its own case would make its row fail.
    return E_FAIL;
}

// Every (state, call) pair of the source: the result, the events on the source's and the stream's
// queues in order, the stream's state after it, and whether the source's own descriptor then has
// the stream selected (its copies start from that).
TEST_F(MediaSourceHost, EachCallInEachStateGivesItsResultAndEvents) {
    Serve(4, {64, 48, 30, 1});
    using Events = std::vector<MediaEventType>;
    struct Case {
        const char* name;
        std::vector<Call> before;
        Call call;
        HRESULT result;
        Events sourceEvents;
        Events streamEvents;
        MF_STREAM_STATE after;
        bool selected;  // unread once shut down: there is no descriptor
    };
    const MF_STREAM_STATE stopped = MF_STREAM_STATE_STOPPED;
    const MF_STREAM_STATE running = MF_STREAM_STATE_RUNNING;
    // MENewStream comes when the stream goes from deselected to selected, so it appears again on a
    // start after a stop. Starting a running stream again gives only MESourceStarted, and
    // deselecting it gives MEStreamStopped. Stop reports both stopped events even if nothing ran.
    // Pause is refused with the same code in the states listed, even after a shutdown, where Start
    // and Stop give MF_E_SHUTDOWN.
    const Case cases[] = {
        {"new: start",
         {},
         Call::StartSelected,
         S_OK,
         {MENewStream, MESourceStarted},
         {MEStreamStarted},
         running,
         true},
        {"new: start deselected",
         {},
         Call::StartDeselected,
         S_OK,
         {MESourceStarted},
         {},
         stopped,
         false},
        {"new: stop", {}, Call::Stop, S_OK, {MESourceStopped}, {MEStreamStopped}, stopped, false},
        {"new: pause", {}, Call::Pause, MF_E_INVALID_STATE_TRANSITION, {}, {}, stopped, false},
        {"new: shutdown", {}, Call::Shutdown, S_OK, {}, {}, stopped, false},
        {"running: start",
         {Call::StartSelected},
         Call::StartSelected,
         S_OK,
         {MESourceStarted},
         {},
         running,
         true},
        {"running: start deselected",
         {Call::StartSelected},
         Call::StartDeselected,
         S_OK,
         {MESourceStarted},
         {MEStreamStopped},
         stopped,
         false},
        {"running: stop",
         {Call::StartSelected},
         Call::Stop,
         S_OK,
         {MESourceStopped},
         {MEStreamStopped},
         stopped,
         false},
        {"running: pause",
         {Call::StartSelected},
         Call::Pause,
         MF_E_INVALID_STATE_TRANSITION,
         {},
         {},
         running,
         true},
        {"running: shutdown", {Call::StartSelected}, Call::Shutdown, S_OK, {}, {}, stopped, false},
        {"stopped: start",
         {Call::StartSelected, Call::Stop},
         Call::StartSelected,
         S_OK,
         {MENewStream, MESourceStarted},
         {MEStreamStarted},
         running,
         true},
        {"stopped: stop",
         {Call::StartSelected, Call::Stop},
         Call::Stop,
         S_OK,
         {MESourceStopped},
         {MEStreamStopped},
         stopped,
         false},
        {"shut down: start",
         {Call::Shutdown},
         Call::StartSelected,
         MF_E_SHUTDOWN,
         {},
         {},
         stopped,
         false},
        {"shut down: stop", {Call::Shutdown}, Call::Stop, MF_E_SHUTDOWN, {}, {}, stopped, false},
        {"shut down: pause",
         {Call::Shutdown},
         Call::Pause,
         MF_E_INVALID_STATE_TRANSITION,
         {},
         {},
         stopped,
         false},
        {"shut down: shutdown",
         {Call::Shutdown},
         Call::Shutdown,
         MF_E_SHUTDOWN,
         {},
         {},
         stopped,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SlotSource slot;
        ASSERT_EQ(slot.Activate(library, 4), S_OK);
        // Taken before the preparing calls, so that rows whose source is already shut down, or
        // whose stream is never announced, still have a stream to ask for its events and state.
        com_ptr<IMFMediaStream2> stream = StreamOf(slot.source.get());
        ASSERT_TRUE(stream);
        for (Call call : c.before)
            ASSERT_EQ(Perform(slot.source.get(), call), S_OK);
        // Throws away the events of the preparing calls, so that the lists compared below contain
        // only what the tested call queued.
        test::QueuedEvents(slot.source.get());
        test::QueuedEvents(stream.get());

        EXPECT_EQ(Perform(slot.source.get(), c.call), c.result);
        // The source can be shut down by the tested call or by the last preparing one. The check
        // for an empty list has to come first, because back() on an empty vector is undefined.
        const bool shutDown =
            c.call == Call::Shutdown || (!c.before.empty() && c.before.back() == Call::Shutdown);
        if (shutDown) {
            com_ptr<IMFMediaEvent> event;
            // Once shut down, the queues refuse to be read, so the empty event lists in those rows
            // cannot be compared. That both queues refuse is checked instead.
            EXPECT_EQ(slot.source->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()), MF_E_SHUTDOWN);
            EXPECT_EQ(stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()), MF_E_SHUTDOWN);
        } else {
            EXPECT_EQ(test::QueuedEvents(slot.source.get()), c.sourceEvents);
            EXPECT_EQ(test::QueuedEvents(stream.get()), c.streamEvents);
        }
        EXPECT_EQ(StateOf(stream.get()), c.after);
        if (!shutDown) {
            EXPECT_EQ(SelectedIn(slot.source.get()), c.selected);
        }
        stream = nullptr;
        slot.Release();
    }
    // One line for each source: a second Shutdown must not log again, and a source that its row
    // left alive has to be shut down by slot.Release().
    EXPECT_EQ(log.Count("[Shutdown] media source shut down, slot 4\r\n"), std::size(cases));
}

TEST_F(MediaSourceHost, StartChecksItsArgumentsBeforeAnyEvent) {
    Serve(5, {64, 48, 30, 1});
    test::SlotSource slot;
    ASSERT_EQ(slot.Activate(library, 5), S_OK);
    com_ptr<IMFPresentationDescriptor> own;
    ASSERT_EQ(slot.source->CreatePresentationDescriptor(own.put()), S_OK);
    // An empty PROPVARIANT asks to start from the current position, which is why it serves the
    // rejected and the accepted calls alike.
    PROPVARIANT start;
    PropVariantInit(&start);
    // Any GUID other than GUID_NULL would do here. It stands for a time format that the source
    // does not support, and its meaning as a video format plays no part.
    const GUID otherFormat = MFVideoFormat_NV12;

    // Descriptors of the host's own: two streams, or one stream with an identifier the source
    // does not have.
    com_ptr<IMFMediaType> type;
    ASSERT_EQ(MFCreateMediaType(type.put()), S_OK);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    IMFMediaType* types[] = {type.get()};
    com_ptr<IMFStreamDescriptor> zero, five;
    ASSERT_EQ(MFCreateStreamDescriptor(0, 1, types, zero.put()), S_OK);
    ASSERT_EQ(MFCreateStreamDescriptor(5, 1, types, five.put()), S_OK);
    IMFStreamDescriptor* two[] = {zero.get(), five.get()};
    IMFStreamDescriptor* one[] = {five.get()};
    com_ptr<IMFPresentationDescriptor> twoStreams, unknownStream;
    ASSERT_EQ(MFCreatePresentationDescriptor(2, two, twoStreams.put()), S_OK);
    ASSERT_EQ(MFCreatePresentationDescriptor(1, one, unknownStream.put()), S_OK);
    // SelectStream takes an index, not an identifier: index 0 here is the stream with identifier
    // 5.
    unknownStream->SelectStream(0);

    EXPECT_EQ(slot.source->Start(nullptr, nullptr, &start), E_POINTER);
    EXPECT_EQ(slot.source->Start(own.get(), nullptr, nullptr), E_POINTER);
    EXPECT_EQ(slot.source->Start(own.get(), &otherFormat, &start), E_INVALIDARG);
    EXPECT_EQ(slot.source->Start(twoStreams.get(), nullptr, &start), E_INVALIDARG);
    EXPECT_EQ(slot.source->Start(unknownStream.get(), nullptr, &start), E_FAIL);
    // The five refused calls must not have queued anything. The source must also still be in a
    // state from which the starts below succeed.
    EXPECT_TRUE(test::QueuedEvents(slot.source.get()).empty());

    // A null or GUID_NULL time format is accepted; a second start reports a later time.
    EXPECT_EQ(slot.source->Start(own.get(), nullptr, &start), S_OK);
    EXPECT_EQ(slot.source->Start(own.get(), &GUID_NULL, &start), S_OK);
    std::vector<LONGLONG> times;
    // A wait of 0 ms ends the loop as soon as the queue is empty. Other event types are passed
    // over, so only the two start times are collected.
    while (com_ptr<IMFMediaEvent> event = test::NextEvent(slot.source.get(), 0ms)) {
        if (test::TypeOf(event.get()) != MESourceStarted)
            continue;
        PROPVARIANT value;
        PropVariantInit(&value);
        ASSERT_EQ(event->GetValue(&value), S_OK);
        // The start time travels as a 64-bit integer inside the event. Such a PROPVARIANT owns no
        // memory, so it needs no clearing before it goes out of scope.
        EXPECT_EQ(value.vt, VT_I8);
        times.push_back(value.hVal.QuadPart);
    }
    ASSERT_EQ(times.size(), 2u);
    EXPECT_GT(times[1], times[0]);
    slot.Release();
}

TEST_F(MediaSourceHost, ShutdownReleasesBlockedReadersAndLeavesOnlyTheStatelessAnswers) {
    Serve(6, {64, 48, 30, 1});
    test::SlotSource slot;
    ASSERT_EQ(slot.Activate(library, 6), S_OK);
    // The source may have its Config before the server has counted the client, so the count is
    // polled. The check for the disconnect line further down needs a connection that really
    // existed.
    ASSERT_TRUE(test::WaitUntil([&] { return server.ClientCount() == 1; }));
    com_ptr<IMFMediaStream2> stream = test::StartStream(slot.source.get());
    ASSERT_TRUE(stream);
    // Empties the stream's queue; with an event still waiting there, the reader below would return
    // with that event instead of blocking.
    test::QueuedEvents(stream.get());

    std::atomic<HRESULT> sourceRead{S_OK}, streamRead{S_OK};
    // Without the no-wait flag GetEvent blocks until an event arrives or the queue is shut down.
    // Both threads use locals of this test by reference and are joined before those go out of
    // scope.
    std::thread sourceReader([&] {
        com_ptr<IMFMediaEvent> event;
        sourceRead = slot.source->GetEvent(0, event.put());
    });
    std::thread streamReader([&] {
        com_ptr<IMFMediaEvent> event;
        streamRead = stream->GetEvent(0, event.put());
    });
    // Gives both readers time to block. If Shutdown came first, GetEvent would return
    // MF_E_SHUTDOWN at once and the test would pass without trying the release of a blocked
    // reader.
    Sleep(100);
    EXPECT_EQ(slot.source->Shutdown(), S_OK);
    sourceReader.join();
    streamReader.join();
    EXPECT_EQ(sourceRead.load(), MF_E_SHUTDOWN);
    EXPECT_EQ(streamRead.load(), MF_E_SHUTDOWN);
    // The pipe thread has ended.
    EXPECT_EQ(log.Count("[ThreadLoop] disconnected from \\\\.\\pipe\\talmox.slot06\r\n"), 1u);

    EXPECT_EQ(slot.source->Shutdown(), MF_E_SHUTDOWN);
    com_ptr<IMFPresentationDescriptor> descriptor;
    EXPECT_EQ(slot.source->CreatePresentationDescriptor(descriptor.put()), MF_E_SHUTDOWN);
    EXPECT_EQ(slot.source->QueueEvent(MEUnknown, GUID_NULL, S_OK, nullptr), MF_E_SHUTDOWN);
    // GetCharacteristics depends on no state that Shutdown releases, so it still succeeds, whereas
    // the attributes, the descriptor and the queue of the source are refused.
    DWORD characteristics = 0;
    EXPECT_EQ(slot.source->GetCharacteristics(&characteristics), S_OK);
    EXPECT_EQ(characteristics, static_cast<DWORD>(MFMEDIASOURCE_IS_LIVE));
    UINT32 value = 0;
    com_ptr<IMFAttributes> sourceAttributes = slot.source.as<IMFAttributes>();
    EXPECT_EQ(sourceAttributes->GetUINT32(kProvideAssociatedCameraSources, &value), MF_E_SHUTDOWN);

    // The test still holds the stream, which therefore outlives the shutdown of its source. Its
    // methods have to refuse by themselves and not reach for the released source, while its state
    // can still be read as stopped.
    com_ptr<IMFMediaSource> parent;
    EXPECT_EQ(stream->GetMediaSource(parent.put()), MF_E_SHUTDOWN);
    com_ptr<IMFStreamDescriptor> streamDescriptor;
    EXPECT_EQ(stream->GetStreamDescriptor(streamDescriptor.put()), MF_E_SHUTDOWN);
    EXPECT_EQ(stream->RequestSample(nullptr), MF_E_SHUTDOWN);
    EXPECT_EQ(stream.as<IMFAttributes>()->GetUINT32(MF_DEVICESTREAM_STREAM_ID, &value),
              MF_E_SHUTDOWN);
    EXPECT_EQ(StateOf(stream.get()), MF_STREAM_STATE_STOPPED);
    EXPECT_EQ(stream->SetStreamState(MF_STREAM_STATE_RUNNING), MF_E_SHUTDOWN);
    stream = nullptr;
    slot.Release();
}

// A server of the slot's name that takes the connection and never reads: once its buffer is
// full, Start or Stop blocks in its report of the stream's state, under the source's locks.
// Shutdown still returns: the client's stop ends that write.
TEST_F(MediaSourceHost, ShutdownEndsACallStuckWritingToAServerThatNeverReads) {
    test::RawSlotServer squatter(10, 4096);
    test::SlotSource slot;
    ASSERT_EQ(slot.Activate(library, 10), S_OK);
    ASSERT_TRUE(squatter.Accept());
    std::atomic<int> calls{0};
    // Even counts start and odd counts stop, so each call changes the state and causes a report.
    // The count rises only after a call has returned, so a count that stands still means a call is
    // stuck. Once Shutdown has run, the next call fails and the thread ends.
    std::thread cycler([&] {
        // Each call reports the stream's state in 24 bytes; some call blocks.
        while (calls < 2000) {
            IMFMediaSource* source = slot.source.get();
            if (FAILED(calls % 2 == 0 ? test::StartSource(source) : source->Stop()))
                return;
            ++calls;
        }
    });
    // The start value of -1 differs from any count, so at least one wait takes place. The loop
    // also ends if all 2000 calls went through, which the expectation after it catches. At 24
    // bytes a report, 4096 bytes are used up after about 170 calls.
    for (int seen = -1; seen != calls;) {  // until no call ends for half a second
        seen = calls;
        Sleep(500);
    }
    EXPECT_LT(calls.load(), 2000) << "no call blocked";
    // Shutdown runs on a thread of its own so that a deadlock shows as a time-out instead of
    // hanging the test. The async policy is needed: a deferred call would not run before get(),
    // and wait_for would never report it as ready.
    auto shutdown = std::async(std::launch::async, [&] { return slot.source->Shutdown(); });
    const bool ended = shutdown.wait_for(10s) == std::future_status::ready;
    // If Shutdown is stuck, joining the cycler would hang too, and so would the destructor of the
    // future. Closing the pipe breaks the circle, and the test then reports its failure through
    // the expectation on ended.
    if (!ended)
        squatter.Close();  // the write fails, and the test can end
    cycler.join();
    EXPECT_TRUE(ended) << "Shutdown waits for the blocked call, which waits for Shutdown";
    EXPECT_EQ(shutdown.get(), S_OK);
    slot.Release();
}

TEST_F(MediaSourceHost, ServiceKsAndAllocatorControlAnswers) {
    Serve(8, {64, 48, 30, 1});
    test::SlotSource slot;
    ASSERT_EQ(slot.Activate(library, 8), S_OK);
    com_ptr<IMFMediaStream2> stream = StreamOf(slot.source.get());
    ASSERT_TRUE(stream);
    const HRESULT notFound = HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
    // ERROR_SET_NOT_FOUND is 1170, or 0x492, and HRESULT_FROM_WIN32 puts it into the Win32
    // facility, which gives 0x80070492.
    EXPECT_EQ(notFound, static_cast<HRESULT>(0x80070492));

    // The source and the stream each answer IKsControl and have to give the same results, so one
    // loop covers both. A null property or method is an error, while a null event is accepted and
    // answered as not found; a null result length is refused for properties and events alike.
    for (IUnknown* object :
         {static_cast<IUnknown*>(slot.source.get()), static_cast<IUnknown*>(stream.get())}) {
        com_ptr<IKsControl> ks;
        ASSERT_EQ(object->QueryInterface(IID_PPV_ARGS(ks.put())), S_OK);
        KSPROPERTY property{};
        ULONG returned = 0;
        EXPECT_EQ(ks->KsProperty(&property, sizeof(property), nullptr, 0, &returned), notFound);
        EXPECT_EQ(ks->KsProperty(nullptr, 0, nullptr, 0, &returned), E_POINTER);
        EXPECT_EQ(ks->KsProperty(&property, sizeof(property), nullptr, 0, nullptr), E_POINTER);
        EXPECT_EQ(ks->KsMethod(&property, sizeof(property), nullptr, 0, &returned), notFound);
        EXPECT_EQ(ks->KsMethod(nullptr, 0, nullptr, 0, &returned), E_POINTER);
        EXPECT_EQ(ks->KsEvent(nullptr, 0, nullptr, 0, &returned), notFound);
        EXPECT_EQ(ks->KsEvent(&property, sizeof(property), nullptr, 0, nullptr), E_POINTER);
    }

    com_ptr<IMFGetService> service;
    ASSERT_EQ(slot.source->QueryInterface(IID_PPV_ARGS(service.put())), S_OK);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(service->GetService(GUID_NULL, IID_IUnknown, &out), MF_E_UNSUPPORTED_SERVICE);
    EXPECT_EQ(out, nullptr);

    com_ptr<IMFSampleAllocatorControl> control;
    ASSERT_EQ(slot.source->QueryInterface(IID_PPV_ARGS(control.put())), S_OK);
    // Both values start out different from the expected answer, so the checks prove that the call
    // wrote them.
    DWORD input = 7;
    MFSampleAllocatorUsage usage = MFSampleAllocatorUsage_DoesNotAllocate;
    EXPECT_EQ(control->GetAllocatorUsage(0, &input, &usage), S_OK);
    EXPECT_EQ(input, 0u);
    EXPECT_EQ(usage, MFSampleAllocatorUsage_UsesProvidedAllocator);
    EXPECT_EQ(control->GetAllocatorUsage(1, &input, &usage), E_INVALIDARG);
    EXPECT_EQ(control->GetAllocatorUsage(0, nullptr, &usage), E_POINTER);
    EXPECT_EQ(control->GetAllocatorUsage(0, &input, nullptr), E_POINTER);

    com_ptr<IMFVideoSampleAllocatorEx> allocator;
    ASSERT_EQ(MFCreateVideoSampleAllocatorEx(IID_PPV_ARGS(allocator.put())), S_OK);
    EXPECT_EQ(control->SetDefaultAllocator(0, nullptr), E_POINTER);
    EXPECT_EQ(control->SetDefaultAllocator(1, allocator.get()), E_INVALIDARG);
    // The activator is a convenient live COM object that is not a sample allocator. The source has
    // to query the object for the interface it needs and pass on the failure of that query.
    EXPECT_EQ(control->SetDefaultAllocator(0, slot.activator.get()), E_NOINTERFACE);
    // Without an allocator a sample request is refused.
    EXPECT_EQ(stream->RequestSample(nullptr), MF_E_INVALIDREQUEST);
    EXPECT_EQ(control->SetDefaultAllocator(0, allocator.get()), S_OK);

    EXPECT_EQ(slot.source->SetD3DManager(nullptr), E_POINTER);
    // The stand-in's allocator works in system memory only and refuses a device manager.
    EXPECT_EQ(slot.source->SetD3DManager(slot.activator.get()), E_NOINTERFACE);
    DWORD characteristics = 0;
    EXPECT_EQ(slot.source->GetCharacteristics(nullptr), E_POINTER);
    EXPECT_EQ(slot.source->GetCharacteristics(&characteristics), S_OK);
    stream = nullptr;
    slot.Release();
}

// The server learns whether the stream runs, again after it reconnects.
TEST_F(MediaSourceHost, StreamingReportsReachTheServerAndFollowAReconnect) {
    Serve(9, {64, 48, 30, 1});
    test::SlotSource slot;
    ASSERT_EQ(slot.Activate(library, 9), S_OK);
    com_ptr<IMFMediaStream2> stream = test::StartStream(slot.source.get());
    ASSERT_TRUE(stream);
    EXPECT_TRUE(test::WaitUntil([&] { return server.StreamingCount() == 1; }));
    ASSERT_EQ(slot.source->Stop(), S_OK);
    EXPECT_TRUE(test::WaitUntil([&] { return server.StreamingCount() == 0; }));
    // This sets the state on the stream itself, without a Start of the source, and the server
    // still has to be told. The report therefore belongs to the change of the stream's state and
    // not to the source's calls.
    ASSERT_EQ(stream->SetStreamState(MF_STREAM_STATE_RUNNING), S_OK);
    EXPECT_TRUE(test::WaitUntil([&] { return server.StreamingCount() == 1; }));

    server.Stop();
    Serve(9, {64, 48, 30, 1});
    // The stream has been running all along, so no state change triggers this report: the client
    // has to repeat the current state when it connects again. The longer limit leaves it time to
    // notice the loss and retry.
    EXPECT_TRUE(test::WaitUntil([&] { return server.StreamingCount() == 1; }, 15s));
    // One connection to each of the two servers; a higher count would mean that the client dropped
    // a working connection and came back.
    EXPECT_EQ(log.Count("[ThreadLoop] connected to \\\\.\\pipe\\talmox.slot09\r\n"), 2u);
    stream = nullptr;
    slot.Release();
}

// A source whose descriptor or queue cannot be made after its stream holds it must not live on
// with its pipe thread: CreateInstance fails with that code and the library can unload.
TEST_F(MediaSourceHost, AFailedInitializeLeavesNoSourceOrPipeClientBehind) {
    Serve(3, {64, 48, 30, 1});
    // The nth call of the named function is made to fail, counted from the moment the fault is
    // set. Since the source makes two sensor profiles, failing the second leaves one already made
    // that has to be cleaned up.
    struct Case {
        const char* function;
        int nth;
    };
    const Case cases[] = {
        {"MFCreateSensorProfile", 2},
        {"MFCreateStreamDescriptor", 1},
        {"MFCreatePresentationDescriptor", 1},
        // The stream's queue is the first, the source's the second.
        {"MFCreateEventQueue", 2},
    };
    size_t round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        ++round;
        platform::InjectFault(c.function, c.nth, static_cast<uint32_t>(E_OUTOFMEMORY));
        test::SlotSource slot;
        EXPECT_EQ(slot.Activate(library, 3), E_OUTOFMEMORY);
        EXPECT_FALSE(slot.activator);
        // The fault is removed right after the attempt so that it cannot hit a call made later in
        // this round or in the next one.
        platform::ClearFaults();
        // The slot object is still in scope here but holds nothing after the failed activation, so
        // S_OK means that the half-built source and its stream no longer hold each other.
        EXPECT_EQ(library.canUnloadNow(), S_OK);
        // The source's pipe thread connected and has ended with it.
        EXPECT_EQ(log.Count("[ThreadLoop] connected to "), round);
        EXPECT_EQ(log.Count("[ThreadLoop] disconnected from "), round);
    }
}

}  // namespace
