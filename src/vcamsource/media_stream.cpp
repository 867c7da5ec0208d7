#include "media_stream.h"

#include <ksmedia.h>

#include <algorithm>
#include <limits>

#include "fine_timer_ticks.h"
#include "source_log.h"

namespace {

// MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES: a colour camera stream.
constexpr UINT32 kColourFrames = 1;

bool SameGuid(const GUID& a, const GUID& b) {
    return IsEqualGUID(a, b) != 0;
}

UINT64 Pack(UINT32 high, UINT32 low) {
    return (static_cast<UINT64>(high) << 32) | low;
}

// A media type of the stream: NV12 or RGB32 at width x height and numerator / denominator.
HRESULT MakeMediaType(const GUID& format, UINT32 width, UINT32 height, UINT32 numerator,
                      UINT32 denominator, IMFMediaType** type) {
    const bool nv12 = SameGuid(format, MFVideoFormat_NV12);
    const UINT32 pixels = width * height;
    const UINT64 bits =
        nv12 ? static_cast<UINT64>(numerator) * ((static_cast<UINT64>(pixels) * 3) / 2) * 8
             : static_cast<UINT64>(numerator) * pixels * 32;
    const UINT64 bitRate = denominator == 0 ? 0 : bits / denominator;

    winrt::com_ptr<IMFMediaType> made;
    RETURN_IF_FAILED(MFCreateMediaType(made.put()));
    RETURN_IF_FAILED(made->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
    RETURN_IF_FAILED(made->SetGUID(MF_MT_SUBTYPE, format));
    RETURN_IF_FAILED(made->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive));
    RETURN_IF_FAILED(made->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE));
    RETURN_IF_FAILED(made->SetUINT64(MF_MT_FRAME_SIZE, Pack(width, height)));
    RETURN_IF_FAILED(made->SetUINT32(MF_MT_DEFAULT_STRIDE, nv12 ? width : 4 * width));
    RETURN_IF_FAILED(made->SetUINT64(MF_MT_FRAME_RATE, Pack(numerator, denominator)));
    RETURN_IF_FAILED(made->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, Pack(1, 1)));
    // The attribute is 32 bits wide: larger rates are stored as the largest value.
    RETURN_IF_FAILED(made->SetUINT32(
        MF_MT_AVG_BITRATE,
        static_cast<UINT32>(std::min<UINT64>(bitRate, std::numeric_limits<UINT32>::max()))));
    *type = made.detach();
    return S_OK;
}

}  // namespace

MediaStream::~MediaStream() {
    StopWorker();
}

HRESULT MediaStream::query_interface_tearoff(GUID const& id, void** out) noexcept {
    if (SameGuid(id, __uuidof(IMFMediaStream)) || SameGuid(id, __uuidof(IMFMediaEventGenerator))) {
        *out = static_cast<IMFMediaStream2*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT MediaStream::Initialize(IMFMediaSourceEx* parentSource, DWORD streamIdentifier,
                                FrameStore* store, UINT32 frameWidth, UINT32 frameHeight,
                                UINT32 numerator, UINT32 denominator,
                                std::function<void(bool)> callback) {
    RETURN_HR_IF_NULL(E_POINTER, parentSource);
    RETURN_HR_IF_NULL(E_POINTER, store);

    parent.copy_from(parentSource);
    streamId = streamIdentifier;
    frameStore = store;
    width = frameWidth;
    height = frameHeight;
    onStreamingChanged = std::move(callback);
    if (numerator != 0 && denominator != 0)
        frameDuration =
            static_cast<LONGLONG>(static_cast<UINT64>(denominator) * 10000000 / numerator);

    RETURN_IF_FAILED(SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, PINNAME_VIDEO_CAPTURE));
    RETURN_IF_FAILED(SetUINT32(MF_DEVICESTREAM_STREAM_ID, streamId));
    RETURN_IF_FAILED(SetUINT32(MF_DEVICESTREAM_FRAMESERVER_SHARED, 1));
    RETURN_IF_FAILED(SetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, kColourFrames));

    eventQueue = nullptr;
    RETURN_IF_FAILED(MFCreateEventQueue(eventQueue.put()));

    winrt::com_ptr<IMFMediaType> types[2];
    RETURN_IF_FAILED(
        MakeMediaType(MFVideoFormat_NV12, width, height, numerator, denominator, types[0].put()));
    RETURN_IF_FAILED(
        MakeMediaType(MFVideoFormat_RGB32, width, height, numerator, denominator, types[1].put()));
    IMFMediaType* list[2] = {types[0].get(), types[1].get()};

    streamDescriptor = nullptr;
    RETURN_IF_FAILED(MFCreateStreamDescriptor(streamId, 2, list, streamDescriptor.put()));
    winrt::com_ptr<IMFMediaTypeHandler> handler;
    RETURN_IF_FAILED(streamDescriptor->GetMediaTypeHandler(handler.put()));
    RETURN_IF_FAILED(handler->SetCurrentMediaType(types[0].get()));
    return S_OK;
}

HRESULT MediaStream::Start(IMFMediaType* mediaType) {
    std::lock_guard<std::mutex> control(controlLock);
    return StartLocked(mediaType);
}

HRESULT MediaStream::StartLocked(IMFMediaType* mediaType) {
    winrt::com_ptr<IMFMediaType> type;
    type.copy_from(mediaType);
    if (!type) {
        winrt::com_ptr<IMFStreamDescriptor> descriptor;
        {
            auto guard = lock.lock_exclusive();
            RETURN_HR_IF_NULL(MF_E_SHUTDOWN, eventQueue.get());
            descriptor = streamDescriptor;
        }
        RETURN_HR_IF_NULL(MF_E_SHUTDOWN, descriptor.get());
        winrt::com_ptr<IMFMediaTypeHandler> handler;
        RETURN_IF_FAILED(descriptor->GetMediaTypeHandler(handler.put()));
        RETURN_IF_FAILED(handler->GetCurrentMediaType(type.put()));
    }

    // Only the two offered formats at the stream's size: the worker writes exactly those.
    GUID major = GUID_NULL;
    GUID format = GUID_NULL;
    UINT64 size = 0;
    RETURN_IF_FAILED(type->GetGUID(MF_MT_SUBTYPE, &format));
    RETURN_HR_IF(MF_E_INVALIDMEDIATYPE, FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) ||
                                            !SameGuid(major, MFMediaType_Video));
    RETURN_HR_IF(MF_E_INVALIDMEDIATYPE,
                 !SameGuid(format, MFVideoFormat_NV12) && !SameGuid(format, MFVideoFormat_RGB32));
    RETURN_HR_IF(MF_E_INVALIDMEDIATYPE,
                 FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size)) || size != Pack(width, height));

    winrt::com_ptr<IMFVideoSampleAllocatorEx> sampleAllocator;
    {
        auto guard = lock.lock_exclusive();
        RETURN_HR_IF_NULL(MF_E_SHUTDOWN, eventQueue.get());
        if (!allocator)
            RETURN_IF_FAILED(MFCreateVideoSampleAllocatorEx(IID_PPV_ARGS(allocator.put())));
        sampleAllocator = allocator;
    }
    RETURN_IF_FAILED(sampleAllocator->InitializeSampleAllocator(AllocatorSampleCount, type.get()));

    {
        auto guard = lock.lock_exclusive();
        RETURN_HR_IF_NULL(MF_E_SHUTDOWN, eventQueue.get());
        RETURN_IF_FAILED(eventQueue->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, nullptr));
        subtype = format;
        state = MF_STREAM_STATE_RUNNING;
    }

    StopWorker();
    {
        std::lock_guard<std::mutex> guard(workerMutex);
        running = true;
        pendingTokens.clear();
    }
    try {
        worker = std::thread(&MediaStream::WorkerLoop, this);
    } catch (...) {
        const HRESULT hr = winrt::to_hresult();
        {
            std::lock_guard<std::mutex> guard(workerMutex);
            running = false;
        }
        auto guard = lock.lock_exclusive();
        state = MF_STREAM_STATE_STOPPED;
        RETURN_HR(hr);
    }

    SourceLog(L"[%hs] stream started, format NV12=%d", "Start",
              SameGuid(format, MFVideoFormat_NV12) ? 1 : 0);
    if (onStreamingChanged)
        onStreamingChanged(true);
    return S_OK;
}

HRESULT MediaStream::Stop() {
    std::lock_guard<std::mutex> control(controlLock);
    return StopLocked();
}

HRESULT MediaStream::StopLocked() {
    winrt::com_ptr<IMFMediaEventQueue> queue;
    winrt::com_ptr<IMFVideoSampleAllocatorEx> sampleAllocator;
    {
        auto guard = lock.lock_exclusive();
        RETURN_HR_IF_NULL(MF_E_SHUTDOWN, eventQueue.get());
        queue = eventQueue;
        sampleAllocator = allocator;
        state = MF_STREAM_STATE_STOPPED;
    }

    StopWorker();
    if (sampleAllocator)
        RETURN_IF_FAILED(sampleAllocator->UninitializeSampleAllocator());
    RETURN_IF_FAILED(queue->QueueEventParamVar(MEStreamStopped, GUID_NULL, S_OK, nullptr));
    SourceLog(L"[%hs] stream stopped", "Stop");
    if (onStreamingChanged)
        onStreamingChanged(false);
    return S_OK;
}

void MediaStream::Shutdown() {
    std::lock_guard<std::mutex> control(controlLock);
    StopWorker();

    // Released after the lock: the parent's last reference may go with them.
    winrt::com_ptr<IMFMediaEventQueue> queue;
    winrt::com_ptr<IMFStreamDescriptor> descriptor;
    winrt::com_ptr<IMFMediaSourceEx> source;
    winrt::com_ptr<IMFVideoSampleAllocatorEx> sampleAllocator;
    {
        auto guard = lock.lock_exclusive();
        queue = std::move(eventQueue);
        if (queue) {
            const HRESULT hr = queue->Shutdown();
            if (FAILED(hr))
                LOG_HR(hr);
        }
        descriptor = std::move(streamDescriptor);
        source = std::move(parent);
        ReleaseAttributeStore();
        sampleAllocator = std::move(allocator);
        state = MF_STREAM_STATE_STOPPED;
    }
}

HRESULT MediaStream::SetAllocator(IUnknown* sampleAllocator) {
    RETURN_HR_IF_NULL(E_POINTER, sampleAllocator);
    winrt::com_ptr<IMFVideoSampleAllocatorEx> previous;
    auto guard = lock.lock_exclusive();
    previous = std::move(allocator);
    RETURN_IF_FAILED(sampleAllocator->QueryInterface(IID_PPV_ARGS(allocator.put())));
    return S_OK;
}

HRESULT MediaStream::SetD3DManager(IUnknown* manager) {
    RETURN_HR_IF_NULL(E_POINTER, manager);
    winrt::com_ptr<IMFVideoSampleAllocatorEx> sampleAllocator;
    {
        auto guard = lock.lock_exclusive();
        sampleAllocator = allocator;
    }
    if (!sampleAllocator)
        return S_OK;
    RETURN_IF_FAILED(sampleAllocator->SetDirectXManager(manager));
    return S_OK;
}

void MediaStream::StopWorker() {
    {
        std::unique_lock<std::mutex> guard(workerMutex);
        if (!running && !worker.joinable())
            return;
        running = false;
        pendingTokens.clear();
    }
    workerCv.notify_all();
    if (worker.joinable())
        worker.join();
}

void MediaStream::WorkerLoop() {
    const FineTimerTicks fine_ticks;  // Sleep to the frame's time, above 64 fps too
    LONGLONG deadline = MFGetSystemTime();
    const LONGLONG duration = frameDuration;

    std::unique_lock<std::mutex> guard(workerMutex);
    for (;;) {
        if (!running)
            return;
        if (pendingTokens.empty()) {
            workerCv.wait(guard);
            continue;
        }
        winrt::com_ptr<IUnknown> token = std::move(pendingTokens.front());
        pendingTokens.pop_front();
        guard.unlock();

        LONGLONG now = MFGetSystemTime();
        while (deadline > now) {
            const LONGLONG ms = (deadline - now) / 10000;
            if (ms == 0)
                break;
            Sleep(static_cast<DWORD>(std::min<LONGLONG>(ms, MaxWorkerSleepMs)));
            {
                std::lock_guard<std::mutex> check(workerMutex);
                if (!running)
                    return;
            }
            now = MFGetSystemTime();
        }
        const LONGLONG now2 = MFGetSystemTime();
        deadline = deadline + duration > now2 ? deadline + duration : now2 + duration;

        winrt::com_ptr<IMFMediaEventQueue> queue;
        winrt::com_ptr<IMFVideoSampleAllocatorEx> sampleAllocator;
        GUID format = GUID_NULL;
        {
            auto objects = lock.lock_exclusive();
            if (eventQueue && allocator && state == MF_STREAM_STATE_RUNNING) {
                queue = eventQueue;
                sampleAllocator = allocator;
                format = subtype;
            }
        }
        if (queue) {
            winrt::com_ptr<IMFSample> sample;
            if (SUCCEEDED(sampleAllocator->AllocateSample(sample.put())) &&
                SUCCEEDED(sample->SetSampleTime(MFGetSystemTime())) &&
                SUCCEEDED(sample->SetSampleDuration(duration)) &&
                SUCCEEDED(FillSample(sample.get(), format)) &&
                (!token || SUCCEEDED(sample->SetUnknown(MFSampleExtension_Token, token.get()))))
                queue->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, sample.get());
        }
        token = nullptr;
        guard.lock();
    }
}

HRESULT MediaStream::FillSample(IMFSample* sample, const GUID& format) {
    const bool nv12 = SameGuid(format, MFVideoFormat_NV12);
    RETURN_HR_IF(MF_E_INVALIDMEDIATYPE, !nv12 && !SameGuid(format, MFVideoFormat_RGB32));
    const UINT64 rowBytes = nv12 ? width : 4ull * width;
    const UINT64 rows = nv12 ? height + height / 2 : height;

    winrt::com_ptr<IMFMediaBuffer> buffer;
    RETURN_IF_FAILED(sample->GetBufferByIndex(0, buffer.put()));

    if (auto buffer2d = buffer.try_as<IMF2DBuffer2>()) {
        BYTE* scanLine = nullptr;
        LONG pitch = 0;
        BYTE* bufferStart = nullptr;
        DWORD bufferLength = 0;
        RETURN_IF_FAILED(buffer2d->Lock2DSize(MF2DBuffer_LockFlags_Write, &scanLine, &pitch,
                                              &bufferStart, &bufferLength));
        HRESULT hr = S_OK;
        // Every row written lies inside the locked buffer.
        const INT64 first = scanLine - bufferStart;
        const INT64 span = static_cast<INT64>(pitch) * static_cast<INT64>(rows == 0 ? 0 : rows - 1);
        const INT64 lowest = first + std::min<INT64>(span, 0);
        const INT64 end = first + std::max<INT64>(span, 0) + static_cast<INT64>(rowBytes);
        if (nv12 && pitch < 0) {
            hr = E_UNEXPECTED;
        } else if (static_cast<UINT64>(pitch < 0 ? -static_cast<INT64>(pitch) : pitch) < rowBytes ||
                   lowest < 0 || end > static_cast<INT64>(bufferLength)) {
            hr = E_INVALIDARG;
        } else if (nv12) {
            frameStore->CopyNV12(scanLine, pitch);
        } else {
            frameStore->ToRGB32(scanLine, pitch);
        }
        const HRESULT unlock = buffer2d->Unlock2D();
        RETURN_IF_FAILED(hr);
        return unlock;
    }

    BYTE* data = nullptr;
    DWORD maxLength = 0;
    RETURN_IF_FAILED(buffer->Lock(&data, &maxLength, nullptr));
    const UINT64 needed = nv12 ? static_cast<UINT64>(width) * height * 3 / 2
                               : static_cast<UINT64>(width) * height * 4;
    if (maxLength < needed) {
        buffer->Unlock();
        RETURN_HR(E_INVALIDARG);
    }
    if (nv12)
        frameStore->CopyNV12(data, static_cast<int32_t>(width));
    else
        frameStore->ToRGB32(data, static_cast<int32_t>(4 * width));
    buffer->Unlock();
    return buffer->SetCurrentLength(static_cast<DWORD>(needed));
}

HRESULT MediaStream::GetEvent(DWORD flags, IMFMediaEvent** event) {
    return event_generator::GetEvent(lock, eventQueue, flags, event);
}

HRESULT MediaStream::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
    return event_generator::BeginGetEvent(lock, eventQueue, callback, state);
}

HRESULT MediaStream::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
    return event_generator::EndGetEvent(lock, eventQueue, result, event);
}

HRESULT MediaStream::QueueEvent(MediaEventType type, REFGUID extendedType, HRESULT status,
                                const PROPVARIANT* value) {
    return event_generator::QueueEvent(lock, eventQueue, type, extendedType, status, value);
}

HRESULT MediaStream::GetMediaSource(IMFMediaSource** source) {
    RETURN_HR_IF_NULL(E_POINTER, source);
    *source = nullptr;
    auto guard = lock.lock_exclusive();
    RETURN_HR_IF_NULL(MF_E_SHUTDOWN, parent.get());
    parent->AddRef();
    *source = parent.get();
    return S_OK;
}

HRESULT MediaStream::GetStreamDescriptor(IMFStreamDescriptor** descriptor) {
    RETURN_HR_IF_NULL(E_POINTER, descriptor);
    *descriptor = nullptr;
    auto guard = lock.lock_exclusive();
    RETURN_HR_IF_NULL(MF_E_SHUTDOWN, streamDescriptor.get());
    streamDescriptor.copy_to(descriptor);
    return S_OK;
}

HRESULT MediaStream::RequestSample(IUnknown* token) {
    {
        auto guard = lock.lock_exclusive();
        RETURN_HR_IF_NULL(MF_E_SHUTDOWN, eventQueue.get());
        RETURN_HR_IF_NULL(MF_E_INVALIDREQUEST, allocator.get());
    }
    winrt::com_ptr<IUnknown> dropped;
    {
        std::lock_guard<std::mutex> guard(workerMutex);
        if (!running)
            return S_OK;
        winrt::com_ptr<IUnknown> counted;
        counted.copy_from(token);
        pendingTokens.push_back(std::move(counted));
        if (pendingTokens.size() > MaxPendingRequests) {
            dropped = std::move(pendingTokens.front());
            pendingTokens.pop_front();
        }
    }
    workerCv.notify_all();
    return S_OK;
}

HRESULT MediaStream::SetStreamState(MF_STREAM_STATE value) {
    std::lock_guard<std::mutex> control(controlLock);
    MF_STREAM_STATE current;
    {
        auto guard = lock.lock_exclusive();
        current = state;
    }
    if (value == current)
        return S_OK;
    switch (value) {
        case MF_STREAM_STATE_PAUSED:
            if (current != MF_STREAM_STATE_RUNNING)
                RETURN_HR(MF_E_INVALID_STATE_TRANSITION);
            {
                auto guard = lock.lock_exclusive();
                state = MF_STREAM_STATE_PAUSED;
            }
            return S_OK;
        case MF_STREAM_STATE_RUNNING:
            return StartLocked(nullptr);
        case MF_STREAM_STATE_STOPPED:
            return StopLocked();
        default:
            RETURN_HR(MF_E_INVALID_STATE_TRANSITION);
    }
}

HRESULT MediaStream::GetStreamState(MF_STREAM_STATE* value) {
    RETURN_HR_IF_NULL(E_POINTER, value);
    auto guard = lock.lock_exclusive();
    *value = state;
    return S_OK;
}
