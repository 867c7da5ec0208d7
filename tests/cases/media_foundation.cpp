// Media Foundation objects as the media source and its hosts rely on them: attribute stores,
// event queues, stream and presentation descriptors and the video sample allocator.
#include <gtest/gtest.h>

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfobjects.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Media Foundation started for one case.
class MediaFoundation : public ::testing::Test {
  protected:
    // A fatal failure here keeps the case's body from running. COM comes first, then Media
    // Foundation. CoInitializeEx also succeeds with S_FALSE where the thread already has COM,
    // hence the test for SUCCEEDED and not for S_OK.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
    }
    // The reverse order of SetUp: Media Foundation goes while COM is still there. A case has to
    // release its objects before it ends, as this runs after its body.
    void TearDown() override {
        MFShutdown();
        CoUninitialize();
    }
};

// An NV12 or RGB32 video type of the given size.
IMFMediaType* VideoType(const GUID& subtype, UINT32 width, UINT32 height) {
    // The caller owns the one reference it gets and releases it; null means the type could not be
    // made, so the cases check for it before use.
    IMFMediaType* type = nullptr;
    if (FAILED(MFCreateMediaType(&type)))
        return nullptr;
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    // Width in the upper 32 bits, height in the lower: 64 by 48 gives 0x0000004000000030. The cast
    // has to come before the shift, as a 32-bit value cannot be shifted by 32.
    type->SetUINT64(MF_MT_FRAME_SIZE, (static_cast<UINT64>(width) << 32) | height);
    // A ratio packed the same way, numerator above denominator: 30/1 frames a second.
    type->SetUINT64(MF_MT_FRAME_RATE, (30ull << 32) | 1);
    return type;
}

// A callback that ends each asynchronous read of the queue it is given and keeps what it got.
class EventReader : public IMFAsyncCallback {
  public:
    // The event resets itself, so each successful Invoked uses up one call of Invoke and the next
    // read starts unsignalled. The queue is kept without a reference: the case has to hold it
    // until the reader is let go.
    explicit EventReader(IMFMediaEventQueue* queue)
        : queue_(queue), done_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    // Invoke signals this handle, so the reader may go only once Released has returned true.
    ~EventReader() { CloseHandle(done_); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFAsyncCallback)) {
            *ppv = static_cast<IMFAsyncCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts only tell Released who still holds the reader. Release deletes nothing at zero,
    // because the object is not on the heap.
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }
    // E_NOTIMPL is an accepted answer: Media Foundation then calls back with its default settings.
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    // Runs on a thread of the queue's side. EndGetEvent fetches the outcome of the read that
    // BeginGetEvent started, and gives no event when the read failed.
    STDMETHODIMP Invoke(IMFAsyncResult* result) override {
        IMFMediaEvent* event = nullptr;
        ended = queue_->EndGetEvent(result, &event);
        // Set back for each read, so that one ended by shutdown does not show the event type of
        // the read before it.
        type = MEUnknown;
        if (event) {
            event->GetType(&type);
            event->Release();
        }
        // Comes last: the case reads ended and type once Invoked returns true, so both must be
        // written before the signal.
        SetEvent(done_);
        return S_OK;
    }
    // Whether Invoke ran within the time.
    bool Invoked(DWORD ms) { return WaitForSingleObject(done_, ms) == WAIT_OBJECT_0; }
    // Whether the queue let go of the reader within the time (only then may the case end: the
    // reader lives on its stack). A queue calls back on a thread of its own and releases the
    // callback after Invoke has returned.
    bool Released(DWORD ms) {
        // One reference is the reader's own from its construction; more means that the queue still
        // holds it. The count is looked at before the time: with 25 ms it is checked after 0, 10,
        // 20 and 30 ms of sleep, and only the last check can give false. With 0 ms it is checked
        // once.
        for (DWORD waited = 0; refs_ != 1; waited += 10) {
            if (waited >= ms)
                return false;
            Sleep(10);
        }
        return true;
    }

    // Neither S_OK nor MF_E_SHUTDOWN, so a case that looks at it without a finished read fails.
    HRESULT ended = E_FAIL;
    MediaEventType type = MEUnknown;

  private:
    IMFMediaEventQueue* queue_;
    HANDLE done_;
    // Atomic, as the queue changes it from its thread while Released polls it from the case's.
    std::atomic<ULONG> refs_{1};  // on the stack of the case
};

// The four keys differ in their last byte alone. kMissing is not set in the store under test, only
// in the copy's destination, where it has to vanish.
const GUID kNumber = {0x8d1f4a10, 0x3c0b, 0x4e5a, {0x9b, 0x61, 0x27, 0x0c, 0x5e, 0x11, 0x42, 0x01}};
const GUID kText = {0x8d1f4a10, 0x3c0b, 0x4e5a, {0x9b, 0x61, 0x27, 0x0c, 0x5e, 0x11, 0x42, 0x02}};
const GUID kBytes = {0x8d1f4a10, 0x3c0b, 0x4e5a, {0x9b, 0x61, 0x27, 0x0c, 0x5e, 0x11, 0x42, 0x03}};
const GUID kMissing = {
    0x8d1f4a10, 0x3c0b, 0x4e5a, {0x9b, 0x61, 0x27, 0x0c, 0x5e, 0x11, 0x42, 0x04}};

TEST_F(MediaFoundation, AttributesRefuseMissingItemsOtherTypesAndShortBuffers) {
    IMFAttributes* attributes = nullptr;
    ASSERT_EQ(MFCreateAttributes(&attributes, 0), S_OK);
    ASSERT_EQ(attributes->SetUINT32(kNumber, 7), S_OK);
    ASSERT_EQ(attributes->SetString(kText, L"abc"), S_OK);
    const UINT8 bytes[3] = {1, 2, 3};
    ASSERT_EQ(attributes->SetBlob(kBytes, bytes, 3), S_OK);

    UINT32 number = 0;
    UINT64 wide = 0;
    GUID guid{};
    EXPECT_EQ(attributes->GetUINT32(kNumber, &number), S_OK);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(attributes->GetUINT32(kMissing, &number), MF_E_ATTRIBUTENOTFOUND);
    // Getters do not convert: even a 32-bit 7, which would fit into 64 bits, is refused.
    EXPECT_EQ(attributes->GetUINT64(kNumber, &wide), MF_E_INVALIDTYPE);
    EXPECT_EQ(attributes->GetGUID(kText, &guid), MF_E_INVALIDTYPE);
    EXPECT_EQ(attributes->GetStringLength(kNumber, &number), MF_E_INVALIDTYPE);

    // A text needs room for its terminating zero.
    wchar_t text[4] = {};
    UINT32 length = 0;
    // The size counts characters with the zero, so "abc" needs 4, while the length given back is
    // 3, without it.
    EXPECT_EQ(attributes->GetString(kText, text, 3, &length), E_NOT_SUFFICIENT_BUFFER);
    EXPECT_EQ(attributes->GetString(kText, text, 4, &length), S_OK);
    EXPECT_EQ(std::wstring(text), L"abc");
    EXPECT_EQ(length, 3u);
    UINT8 blob[3] = {};
    // A blob has no terminator: 3 bytes fit into exactly 3.
    EXPECT_EQ(attributes->GetBlob(kBytes, blob, 2, &length), E_NOT_SUFFICIENT_BUFFER);
    EXPECT_EQ(attributes->GetBlob(kBytes, blob, 3, &length), S_OK);
    EXPECT_EQ(length, 3u);

    UINT32 count = 0;
    ASSERT_EQ(attributes->GetCount(&count), S_OK);
    EXPECT_EQ(count, 3u);
    GUID key{};
    // Valid indexes run from 0 to count - 1, so count itself is the first one refused.
    EXPECT_EQ(attributes->GetItemByIndex(count, &key, nullptr), E_INVALIDARG);
    // Deleting what is not there counts as success; a caller need not look for the item first.
    EXPECT_EQ(attributes->DeleteItem(kMissing), S_OK);

    // A copy replaces everything the destination held.
    IMFAttributes* copy = nullptr;
    // The 1 is only the initial room, not a limit: the store takes three items below.
    ASSERT_EQ(MFCreateAttributes(&copy, 1), S_OK);
    // An item the source lacks tells replacing from merging: a merge would leave four items, not
    // three.
    ASSERT_EQ(copy->SetUINT32(kMissing, 1), S_OK);
    ASSERT_EQ(attributes->CopyAllItems(copy), S_OK);
    EXPECT_EQ(copy->GetUINT32(kMissing, &number), MF_E_ATTRIBUTENOTFOUND);
    ASSERT_EQ(copy->GetCount(&count), S_OK);
    EXPECT_EQ(count, 3u);
    BOOL same = FALSE;
    EXPECT_EQ(attributes->Compare(copy, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
    EXPECT_TRUE(same);
    copy->Release();
    attributes->Release();
}

TEST_F(MediaFoundation, EventQueueKeepsOrderAndShutdownEndsEveryWait) {
    IMFMediaEventQueue* queue = nullptr;
    ASSERT_EQ(MFCreateEventQueue(&queue), S_OK);
    IMFMediaEvent* event = nullptr;
    // Without MF_EVENT_FLAG_NO_WAIT this call would block for good, as nothing has been queued
    // yet.
    EXPECT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_NO_EVENTS_AVAILABLE);

    IMFAttributes* object = nullptr;
    ASSERT_EQ(MFCreateAttributes(&object, 0), S_OK);
    ASSERT_EQ(queue->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, nullptr), S_OK);
    // E_FAIL is the status carried by the event, not a failure of the queue: GetEvent still
    // returns S_OK and only GetStatus shows it.
    ASSERT_EQ(queue->QueueEventParamUnk(MENewStream, GUID_NULL, E_FAIL, object), S_OK);
    struct Expected {
        MediaEventType type;
        HRESULT status;
        VARTYPE vt;
    } expected[] = {{MEStreamStarted, S_OK, VT_EMPTY}, {MENewStream, E_FAIL, VT_UNKNOWN}};
    for (const Expected& e : expected) {
        // May block, but both events are already queued, so each pass takes the next one in the
        // order of queuing.
        ASSERT_EQ(queue->GetEvent(0, &event), S_OK);
        MediaEventType type = MEUnknown;
        HRESULT status = S_OK;
        PROPVARIANT value;
        // Makes the value valid to clear below even if GetValue fails.
        PropVariantInit(&value);
        EXPECT_EQ(event->GetType(&type), S_OK);
        EXPECT_EQ(type, e.type);
        EXPECT_EQ(event->GetStatus(&status), S_OK);
        EXPECT_EQ(status, e.status);
        EXPECT_EQ(event->GetValue(&value), S_OK);
        EXPECT_EQ(value.vt, e.vt);
        if (value.vt == VT_UNKNOWN) {
            IMFAttributes* back = nullptr;
            // The event carries the object itself: asking for the same interface gives the same
            // pointer. It comes with a reference of its own, apart from the one PropVariantClear
            // drops.
            EXPECT_EQ(value.punkVal->QueryInterface(IID_PPV_ARGS(&back)), S_OK);
            EXPECT_EQ(back, object);
            if (back)
                back->Release();
        }
        PropVariantClear(&value);
        event->Release();
    }

    // A blocked wait ends with the queue's shutdown; every later call is refused.
    HRESULT waited = S_OK;
    // The thread writes waited through a reference, so it is read only after the join.
    std::thread waiter([&] {
        IMFMediaEvent* late = nullptr;
        waited = queue->GetEvent(0, &late);
        if (late)
            late->Release();
    });
    // Gives the thread time to block in GetEvent. Should it come later than the shutdown, it is
    // refused with the same code, so a slow start does not fail the case.
    Sleep(50);
    EXPECT_EQ(queue->Shutdown(), S_OK);
    waiter.join();
    EXPECT_EQ(waited, MF_E_SHUTDOWN);
    EXPECT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_SHUTDOWN);
    EXPECT_EQ(queue->QueueEventParamVar(MEStreamStopped, GUID_NULL, S_OK, nullptr), MF_E_SHUTDOWN);
    // Shutting down twice is allowed, unlike any other use after the first time.
    EXPECT_EQ(queue->Shutdown(), S_OK);
    object->Release();
    queue->Release();
}

TEST_F(MediaFoundation, EventQueueServesOneAsynchronousReaderAtATime) {
    IMFMediaEventQueue* queue = nullptr;
    ASSERT_EQ(MFCreateEventQueue(&queue), S_OK);
    EventReader reader(queue), other(queue);
    IMFAttributes* state = nullptr;
    ASSERT_EQ(MFCreateAttributes(&state, 0), S_OK);

    // A waiting read: the same callback and state again is a harmless repeat, anything else is
    // refused, and a blocking read is refused too.
    ASSERT_EQ(queue->BeginGetEvent(&reader, nullptr), S_OK);
    // A success code: the first read stays the only one, and one event will end it with one call
    // of Invoke.
    EXPECT_EQ(queue->BeginGetEvent(&reader, nullptr), MF_S_MULTIPLE_BEGIN);
    EXPECT_EQ(queue->BeginGetEvent(&reader, state), MF_E_MULTIPLE_BEGIN);
    EXPECT_EQ(queue->BeginGetEvent(&other, nullptr), MF_E_MULTIPLE_SUBSCRIBERS);
    IMFMediaEvent* event = nullptr;
    EXPECT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_MULTIPLE_SUBSCRIBERS);
    // The refused calls must not have called back either; a signal left over here would also
    // satisfy the wait for the real event below.
    EXPECT_FALSE(reader.Invoked(50));

    // The next event ends the read; then the queue takes a new one.
    ASSERT_EQ(queue->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, nullptr), S_OK);
    ASSERT_TRUE(reader.Invoked(5000));
    EXPECT_EQ(reader.ended, S_OK);
    EXPECT_EQ(reader.type, MEStreamStarted);
    // The other order: the event is there before the read begins and ends it without a further
    // one. The reader refused above is now accepted, since the first one's read is over.
    ASSERT_EQ(queue->QueueEventParamVar(MEStreamStopped, GUID_NULL, S_OK, nullptr), S_OK);
    ASSERT_EQ(queue->BeginGetEvent(&other, nullptr), S_OK);
    ASSERT_TRUE(other.Invoked(5000));
    EXPECT_EQ(other.ended, S_OK);
    EXPECT_EQ(other.type, MEStreamStopped);

    // Left waiting on purpose, so that the shutdown finds a read in progress.
    ASSERT_EQ(queue->BeginGetEvent(&reader, nullptr), S_OK);
    EXPECT_EQ(queue->Shutdown(), S_OK);
    EXPECT_EQ(queue->BeginGetEvent(&other, nullptr), MF_E_SHUTDOWN);
    // A call back on shutdown is not required, but if it comes within the second it has to report
    // the shutdown.
    if (reader.Invoked(1000))
        EXPECT_EQ(reader.ended, MF_E_SHUTDOWN);
    // A reader still held would be called on after the case's stack is gone, and its call needs
    // the queue.
    if (!reader.Released(60000) || !other.Released(60000)) {
        // Ends the process instead of returning, since a return would destroy the readers on the
        // stack.
        ADD_FAILURE() << "the queue still holds a reader";
        std::abort();
    }
    // Released only now, as Invoke uses the queue through a plain pointer.
    state->Release();
    queue->Release();
}

TEST_F(MediaFoundation, DescriptorsHoldTheirTypesAndTheSelection) {
    IMFMediaType* types[2] = {VideoType(MFVideoFormat_NV12, 64, 48),
                              VideoType(MFVideoFormat_RGB32, 64, 48)};
    ASSERT_TRUE(types[0] && types[1]);
    IMFStreamDescriptor* stream = nullptr;
    // Identifier 5, two types. The identifier is the caller's number for the stream and not its
    // index, which is 0 in the presentation below.
    ASSERT_EQ(MFCreateStreamDescriptor(5, 2, types, &stream), S_OK);
    DWORD id = 0;
    EXPECT_EQ(stream->GetStreamIdentifier(&id), S_OK);
    EXPECT_EQ(id, 5u);

    IMFMediaTypeHandler* handler = nullptr;
    ASSERT_EQ(stream->GetMediaTypeHandler(&handler), S_OK);
    DWORD count = 0;
    EXPECT_EQ(handler->GetMediaTypeCount(&count), S_OK);
    EXPECT_EQ(count, 2u);
    IMFMediaType* type = nullptr;
    EXPECT_EQ(handler->GetMediaTypeByIndex(2, &type), MF_E_NO_MORE_TYPES);
    // Offering types chooses none: there is no current type until SetCurrentMediaType, though the
    // major type is already known.
    EXPECT_EQ(handler->GetCurrentMediaType(&type), MF_E_NOT_INITIALIZED);
    GUID major = GUID_NULL;
    EXPECT_EQ(handler->GetMajorType(&major), S_OK);
    EXPECT_TRUE(major == MFMediaType_Video);
    // The handler keeps the types themselves, not copies.
    ASSERT_EQ(handler->GetMediaTypeByIndex(1, &type), S_OK);
    EXPECT_EQ(type, types[1]);
    type->Release();
    ASSERT_EQ(handler->SetCurrentMediaType(types[1]), S_OK);
    ASSERT_EQ(handler->GetCurrentMediaType(&type), S_OK);
    EXPECT_EQ(type, types[1]);
    type->Release();
    handler->Release();

    // A new presentation descriptor selects nothing; a clone keeps the selection and the streams.
    IMFPresentationDescriptor* presentation = nullptr;
    ASSERT_EQ(MFCreatePresentationDescriptor(1, &stream, &presentation), S_OK);
    // Starts as the opposite of what is expected, so that a call that leaves it alone is noticed.
    BOOL selected = TRUE;
    IMFStreamDescriptor* held = nullptr;
    ASSERT_EQ(presentation->GetStreamDescriptorByIndex(0, &selected, &held), S_OK);
    EXPECT_FALSE(selected);
    EXPECT_EQ(held, stream);
    held->Release();
    EXPECT_EQ(presentation->SelectStream(1), E_INVALIDARG);
    EXPECT_EQ(presentation->GetStreamDescriptorByIndex(1, &selected, &held), E_INVALIDARG);
    ASSERT_EQ(presentation->SelectStream(0), S_OK);
    IMFPresentationDescriptor* clone = nullptr;
    ASSERT_EQ(presentation->Clone(&clone), S_OK);
    // Changed after the cloning: the clone still shows the stream selected, so the selection is
    // its own, while the stream descriptor is shared.
    ASSERT_EQ(presentation->DeselectStream(0), S_OK);
    ASSERT_EQ(clone->GetStreamDescriptorByIndex(0, &selected, &held), S_OK);
    EXPECT_TRUE(selected);
    EXPECT_EQ(held, stream);
    held->Release();
    clone->Release();
    presentation->Release();
    stream->Release();
    types[0]->Release();
    types[1]->Release();
}

TEST_F(MediaFoundation, VideoSampleAllocatorHandsOutItsPoolAndTakesSamplesBack) {
    IMFVideoSampleAllocatorEx* allocator = nullptr;
    ASSERT_EQ(MFCreateVideoSampleAllocatorEx(IID_PPV_ARGS(&allocator)), S_OK);
    IMFSample* samples[3] = {};
    // Without InitializeSampleAllocator there is no pool and no format to allocate from.
    EXPECT_EQ(allocator->AllocateSample(&samples[0]), MF_E_NOT_INITIALIZED);

    IMFMediaType* type = VideoType(MFVideoFormat_NV12, 64, 48);
    ASSERT_TRUE(type);
    ASSERT_EQ(allocator->InitializeSampleAllocator(2, type), S_OK);
    ASSERT_EQ(allocator->AllocateSample(&samples[0]), S_OK);
    ASSERT_EQ(allocator->AllocateSample(&samples[1]), S_OK);
    // The pool of two does not grow: a third sample is refused while both are out.
    EXPECT_EQ(allocator->AllocateSample(&samples[2]), MF_E_SAMPLEALLOCATOR_EMPTY);
    EXPECT_EQ(samples[2], nullptr);

    // One two-dimensional buffer with room for the frame.
    DWORD buffers = 0;
    EXPECT_EQ(samples[0]->GetBufferCount(&buffers), S_OK);
    EXPECT_EQ(buffers, 1u);
    IMFMediaBuffer* buffer = nullptr;
    ASSERT_EQ(samples[0]->GetBufferByIndex(0, &buffer), S_OK);
    DWORD most = 0;
    EXPECT_EQ(buffer->GetMaxLength(&most), S_OK);
    // NV12 takes 64 * 48 = 3072 bytes of brightness and half as many of colour, 4608 in all. More
    // is allowed, as rows may be padded.
    EXPECT_GE(most, 64u * 48u * 3u / 2u);
    IMF2DBuffer* planes = nullptr;
    EXPECT_EQ(buffer->QueryInterface(IID_PPV_ARGS(&planes)), S_OK);
    if (planes)
        planes->Release();
    // Dropped before the sample itself, so that the case holds nothing of it when it should return
    // to the pool.
    buffer->Release();

    // A released sample goes back to the pool (under Wine a moment later, not at once).
    samples[0]->Release();
    HRESULT again = E_FAIL;
    // Tries for about 5 seconds (500 times 10 ms) and only while the pool is empty; success or
    // another error ends the loop at once.
    for (int i = 0;
         i < 500 && (again = allocator->AllocateSample(&samples[2])) == MF_E_SAMPLEALLOCATOR_EMPTY;
         ++i) {
        Sleep(10);
    }
    ASSERT_EQ(again, S_OK);
    samples[1]->Release();
    samples[2]->Release();
    // Called once both samples are back; the allocator is then as before its initialization and
    // refuses again.
    EXPECT_EQ(allocator->UninitializeSampleAllocator(), S_OK);
    EXPECT_EQ(allocator->AllocateSample(&samples[0]), MF_E_NOT_INITIALIZED);
    type->Release();
    allocator->Release();
}

TEST_F(MediaFoundation, SamplesAndBuffersKeepTimesLengthsAndLocks) {
    IMFSample* sample = nullptr;
    ASSERT_EQ(MFCreateSample(&sample), S_OK);
    LONGLONG time = 0;
    // A time not set is an error and not 0, which would be a valid time.
    EXPECT_EQ(sample->GetSampleTime(&time), MF_E_NO_SAMPLE_TIMESTAMP);
    EXPECT_EQ(sample->GetSampleDuration(&time), MF_E_NO_SAMPLE_DURATION);
    ASSERT_EQ(sample->SetSampleTime(1234), S_OK);
    // In units of 100 ns: 333333 is about 33.3 ms, one frame at 30 a second.
    ASSERT_EQ(sample->SetSampleDuration(333333), S_OK);
    EXPECT_EQ(sample->GetSampleTime(&time), S_OK);
    EXPECT_EQ(time, 1234);
    EXPECT_EQ(sample->GetSampleDuration(&time), S_OK);
    EXPECT_EQ(time, 333333);
    IMFMediaBuffer* none = nullptr;
    EXPECT_EQ(sample->GetBufferByIndex(0, &none), E_INVALIDARG);

    // A flat buffer: its current length stays within its maximum.
    IMFMediaBuffer* flat = nullptr;
    ASSERT_EQ(MFCreateMemoryBuffer(100, &flat), S_OK);
    DWORD length = 1;
    EXPECT_EQ(flat->GetCurrentLength(&length), S_OK);
    EXPECT_EQ(length, 0u);
    // One byte beyond the 100 allocated is refused; the full 100 is taken.
    EXPECT_EQ(flat->SetCurrentLength(101), E_INVALIDARG);
    EXPECT_EQ(flat->SetCurrentLength(100), S_OK);
    BYTE* data = nullptr;
    DWORD most = 0;
    ASSERT_EQ(flat->Lock(&data, &most, &length), S_OK);
    EXPECT_EQ(most, 100u);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(flat->Unlock(), S_OK);
    ASSERT_EQ(sample->AddBuffer(flat), S_OK);
    DWORD total = 0;
    // Adds up the current lengths of the buffers, not their maximums; both are 100 here.
    EXPECT_EQ(sample->GetTotalLength(&total), S_OK);
    EXPECT_EQ(total, 100u);
    flat->Release();

    // A two-dimensional NV12 buffer: a locked scan line with a pitch of at least the width, and
    // a contiguous length of the whole frame.
    IMFMediaBuffer* frame = nullptr;
    // The format is given as a FOURCC, which is the first field of the subtype's GUID. FALSE asks
    // for rows from the top down.
    ASSERT_EQ(MFCreate2DMediaBuffer(64, 48, MFVideoFormat_NV12.Data1, FALSE, &frame), S_OK);
    IMF2DBuffer2* planes = nullptr;
    ASSERT_EQ(frame->QueryInterface(IID_PPV_ARGS(&planes)), S_OK);
    BYTE* line = nullptr;
    BYTE* start = nullptr;
    LONG pitch = 0;
    DWORD size = 0;
    ASSERT_EQ(planes->Lock2DSize(MF2DBuffer_LockFlags_Write, &line, &pitch, &start, &size), S_OK);
    EXPECT_GE(pitch, 64);
    // Holds for a top-down image, whose first row is at the start of the memory; a bottom-up one
    // would have a negative pitch.
    EXPECT_EQ(line, start);
    EXPECT_GE(size, 64u * 48u * 3u / 2u);
    EXPECT_EQ(planes->Unlock2D(), S_OK);
    DWORD contiguous = 0;
    EXPECT_EQ(planes->GetContiguousLength(&contiguous), S_OK);
    // Exactly 4608 here, where the locked size may be more: the contiguous form has no padding
    // between rows.
    EXPECT_EQ(contiguous, 64u * 48u * 3u / 2u);
    planes->Release();
    frame->Release();
    sample->Release();
}

TEST_F(MediaFoundation, DeviceEnumerationNeedsTheSourceType) {
    IMFAttributes* attributes = nullptr;
    ASSERT_EQ(MFCreateAttributes(&attributes, 1), S_OK);
    // Neither start value looks like an empty result, so the 0 devices expected below must come
    // from the successful call.
    IMFActivate** devices = reinterpret_cast<IMFActivate**>(1);
    UINT32 count = 7;
    // Refused; the documentation names no code (the stand-in gives E_INVALIDARG, Wine the
    // missing attribute's MF_E_ATTRIBUTENOTFOUND).
    EXPECT_TRUE(FAILED(MFEnumDeviceSources(attributes, &devices, &count)));
    ASSERT_EQ(attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                                  MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID),
              S_OK);
    // With it: the capture devices, none here.
    ASSERT_EQ(MFEnumDeviceSources(attributes, &devices, &count), S_OK);
    EXPECT_EQ(count, 0u);
    // Does nothing for the expected count of 0, but releases devices found on a machine that has
    // some, as the check above does not end the case.
    for (UINT32 i = 0; i < count; ++i)
        devices[i]->Release();
    // The array is the caller's to free, apart from the references in it; null is allowed.
    CoTaskMemFree(devices);
    attributes->Release();
}

}  // namespace
