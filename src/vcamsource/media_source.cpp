#include "media_source.h"

#include <ksmedia.h>

#include "source_log.h"

namespace {

bool SameGuid(const GUID& a, const GUID& b) {
    return IsEqualGUID(a, b) != 0;
}

// The control server's own limits for a camera: even sizes up to 4096, 1 to 120 frames a second.
constexpr UINT32 kMaxFrameDimension = 4096;
constexpr UINT64 kMaxFrameRate = 120;

bool IsUsableConfig(const ConfigPayload& config) {
    const auto dimensionOk = [](UINT32 value) {
        return value != 0 && value <= kMaxFrameDimension && value % 2 == 0;
    };
    const UINT64 numerator = config.fpsNumerator;
    const UINT64 denominator = config.fpsDenominator;
    return dimensionOk(config.width) && dimensionOk(config.height) && numerator != 0 &&
           denominator != 0 && numerator >= denominator && numerator <= kMaxFrameRate * denominator;
}

}  // namespace

MediaSource::~MediaSource() {
    pipeClient.Stop();
    presentationDescriptor = nullptr;
    eventQueue = nullptr;
    FreeStreams();
}

HRESULT MediaSource::query_interface_tearoff(GUID const& id, void** out) noexcept {
    if (SameGuid(id, __uuidof(IMFMediaSource)) || SameGuid(id, __uuidof(IMFMediaEventGenerator))) {
        *out = static_cast<IMFMediaSourceEx*>(this);
        AddRef();
        return S_OK;
    }
    LogUnknownIid(id);
    return E_NOINTERFACE;
}

void MediaSource::LogUnknownIid(const GUID& iid) {
    wchar_t text[64];
    if (StringFromGUID2(iid, text, ARRAYSIZE(text)) == 0)
        text[0] = L'\0';
    SourceLog(L"[%hs] QI miss %s", "LogUnknownIid", text);
}

void MediaSource::FreeStreams() {
    if (!streams)
        return;
    for (DWORD i = 0; i < streamCount; ++i) {
        if (streams[i])
            streams[i]->Release();
    }
    CoTaskMemFree(streams);
    streams = nullptr;
    streamCount = 0;
}

void MediaSource::OnConnected() {
    if (!initialized)
        return;
    for (DWORD i = 0; i < streamCount; ++i) {
        MF_STREAM_STATE state;
        if (streams[i] && SUCCEEDED(streams[i]->GetStreamState(&state)) &&
            state == MF_STREAM_STATE_RUNNING)
            pipeClient.SendStreaming(true);
    }
}

HRESULT MediaSource::Initialize(int sourceSlot, IMFAttributes* activatorAttributes) {
    slot = sourceSlot;
    if (activatorAttributes) {
        winrt::com_ptr<IMFAttributes> store = Store();
        RETURN_HR_IF_NULL(MF_E_SHUTDOWN, store.get());
        RETURN_IF_FAILED(activatorAttributes->CopyAllItems(store.get()));
    }

    try {
        pipeClient.Start(slot, &frameStore, [this] { OnConnected(); });
    } catch (...) {
        RETURN_HR(winrt::to_hresult());
    }

    ConfigPayload config = DefaultSourceConfig;
    if (!pipeClient.WaitForConfig(config, ConfigWaitMs))
        SourceLog(L"[%hs] no control server on slot %d, using defaults", "Initialize", slot);
    // An odd, zero or oversized size or an absurd rate would break the frame arithmetic.
    if (!IsUsableConfig(config))
        config = DefaultSourceConfig;
    try {
        frameStore.Resize(config.width, config.height);
    } catch (...) {
        RETURN_HR(winrt::to_hresult());
    }

    winrt::com_ptr<IMFSensorProfileCollection> profiles;
    RETURN_IF_FAILED(MFCreateSensorProfileCollection(profiles.put()));
    {
        winrt::com_ptr<IMFSensorProfile> profile;
        RETURN_IF_FAILED(MFCreateSensorProfile(KSCAMERAPROFILE_Legacy, 0, nullptr, profile.put()));
        RETURN_IF_FAILED(profile->AddProfileFilter(0, LegacyProfileFilter));
        RETURN_IF_FAILED(profiles->AddProfile(profile.get()));
    }
    {
        winrt::com_ptr<IMFSensorProfile> profile;
        RETURN_IF_FAILED(
            MFCreateSensorProfile(KSCAMERAPROFILE_HighFrameRate, 0, nullptr, profile.put()));
        RETURN_IF_FAILED(profile->AddProfileFilter(0, HighFrameRateProfileFilter));
        RETURN_IF_FAILED(profiles->AddProfile(profile.get()));
    }
    RETURN_IF_FAILED(SetUnknown(MF_DEVICEMFT_SENSORPROFILE_COLLECTION, profiles.get()));

    auto* array = static_cast<MediaStream**>(CoTaskMemAlloc(sizeof(MediaStream*)));
    RETURN_HR_IF_NULL(E_OUTOFMEMORY, array);
    array[0] = nullptr;
    FreeStreams();
    streams = array;
    streamCount = 1;

    winrt::com_ptr<MediaStream> stream;
    try {
        stream = winrt::make_self<MediaStream>();
    } catch (...) {
        RETURN_HR(winrt::to_hresult());
    }
    RETURN_IF_FAILED(stream->Initialize(static_cast<IMFMediaSourceEx*>(this), 0, &frameStore,
                                        config.width, config.height, config.fpsNumerator,
                                        config.fpsDenominator,
                                        [this](bool on) { pipeClient.SendStreaming(on); }));
    if (streams[0])
        streams[0]->Release();
    streams[0] = stream.detach();

    // From here the stream holds this source: a failure must break that cycle again, or the
    // source and its pipe thread would live on.
    const HRESULT hr = [&]() -> HRESULT {
        winrt::com_ptr<IMFStreamDescriptor> descriptors[1];
        IMFStreamDescriptor* list[1] = {};
        for (DWORD i = 0; i < streamCount; ++i) {
            RETURN_IF_FAILED(streams[i]->GetStreamDescriptor(descriptors[i].put()));
            list[i] = descriptors[i].get();
        }
        presentationDescriptor = nullptr;
        RETURN_IF_FAILED(
            MFCreatePresentationDescriptor(streamCount, list, presentationDescriptor.put()));
        eventQueue = nullptr;
        RETURN_IF_FAILED(MFCreateEventQueue(eventQueue.put()));
        return S_OK;
    }();
    if (FAILED(hr)) {
        for (DWORD i = 0; i < streamCount; ++i) {
            if (streams[i])
                streams[i]->Shutdown();
        }
        return hr;
    }

    initialized.exchange(true);
    SourceLog(L"[%hs] media source initialized, slot %d, %ux%u", "Initialize", slot, config.width,
              config.height);
    return S_OK;
}

HRESULT MediaSource::GetEvent(DWORD flags, IMFMediaEvent** event) {
    return event_generator::GetEvent(lock, eventQueue, flags, event);
}

HRESULT MediaSource::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
    return event_generator::BeginGetEvent(lock, eventQueue, callback, state);
}

HRESULT MediaSource::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
    return event_generator::EndGetEvent(lock, eventQueue, result, event);
}

HRESULT MediaSource::QueueEvent(MediaEventType type, REFGUID extendedType, HRESULT status,
                                const PROPVARIANT* value) {
    return event_generator::QueueEvent(lock, eventQueue, type, extendedType, status, value);
}

HRESULT MediaSource::GetCharacteristics(DWORD* characteristics) {
    RETURN_HR_IF_NULL(E_POINTER, characteristics);
    *characteristics = MFMEDIASOURCE_IS_LIVE;
    return S_OK;
}

HRESULT MediaSource::CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) {
    RETURN_HR_IF_NULL(E_POINTER, descriptor);
    *descriptor = nullptr;
    auto guard = lock.lock_exclusive();
    RETURN_HR_IF_NULL(MF_E_SHUTDOWN, presentationDescriptor.get());
    return presentationDescriptor->Clone(descriptor);
}

HRESULT MediaSource::Start(IMFPresentationDescriptor* descriptor, const GUID* timeFormat,
                           const PROPVARIANT* startPosition) {
    RETURN_HR_IF_NULL(E_POINTER, descriptor);
    RETURN_HR_IF_NULL(E_POINTER, startPosition);
    RETURN_HR_IF(E_INVALIDARG, timeFormat && !SameGuid(*timeFormat, GUID_NULL));

    auto guard = lock.lock_exclusive();
    RETURN_HR_IF(MF_E_SHUTDOWN, !eventQueue || !presentationDescriptor);

    DWORD count = 0;
    RETURN_IF_FAILED(descriptor->GetStreamDescriptorCount(&count));
    RETURN_HR_IF(E_INVALIDARG, count != streamCount);

    PROPVARIANT time;
    PropVariantInit(&time);
    time.vt = VT_I8;
    time.hVal.QuadPart = MFGetSystemTime();

    for (DWORD i = 0; i < count; ++i) {
        BOOL selected = FALSE;
        winrt::com_ptr<IMFStreamDescriptor> streamDescriptor;
        RETURN_IF_FAILED(
            descriptor->GetStreamDescriptorByIndex(i, &selected, streamDescriptor.put()));
        DWORD id = 0;
        RETURN_IF_FAILED(streamDescriptor->GetStreamIdentifier(&id));
        const int index = StreamIndexById(id);
        RETURN_HR_IF(E_FAIL, index < 0);
        MediaStream* stream = streams[index];
        MF_STREAM_STATE state;
        RETURN_IF_FAILED(stream->GetStreamState(&state));

        if (selected && state == MF_STREAM_STATE_STOPPED) {
            RETURN_IF_FAILED(presentationDescriptor->SelectStream(static_cast<DWORD>(index)));
            IUnknown* identity = static_cast<IMFAttributes*>(stream);
            RETURN_IF_FAILED(
                eventQueue->QueueEventParamUnk(MENewStream, GUID_NULL, S_OK, identity));
            winrt::com_ptr<IMFMediaTypeHandler> handler;
            RETURN_IF_FAILED(streamDescriptor->GetMediaTypeHandler(handler.put()));
            winrt::com_ptr<IMFMediaType> type;
            RETURN_IF_FAILED(handler->GetCurrentMediaType(type.put()));
            RETURN_IF_FAILED(stream->Start(type.get()));
        } else if (!selected && state != MF_STREAM_STATE_STOPPED) {
            RETURN_IF_FAILED(presentationDescriptor->DeselectStream(static_cast<DWORD>(index)));
            RETURN_IF_FAILED(stream->Stop());
        }
    }
    RETURN_IF_FAILED(eventQueue->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, &time));
    return S_OK;
}

HRESULT MediaSource::Stop() {
    auto guard = lock.lock_exclusive();
    RETURN_HR_IF(MF_E_SHUTDOWN, !eventQueue || !presentationDescriptor);
    PROPVARIANT time;
    PropVariantInit(&time);
    time.vt = VT_I8;
    time.hVal.QuadPart = MFGetSystemTime();
    for (DWORD i = 0; i < streamCount; ++i) {
        RETURN_IF_FAILED(streams[i]->Stop());
        RETURN_IF_FAILED(presentationDescriptor->DeselectStream(i));
    }
    RETURN_IF_FAILED(eventQueue->QueueEventParamVar(MESourceStopped, GUID_NULL, S_OK, &time));
    return S_OK;
}

HRESULT MediaSource::Pause() {
    RETURN_HR(MF_E_INVALID_STATE_TRANSITION);
}

HRESULT MediaSource::Shutdown() {
    // A Start, Stop or stream state change may be stuck writing its report to a server that does
    // not read, holding the locks taken below: the client's stop, which ends that write, comes
    // first.
    pipeClient.RequestStop();
    auto guard = lock.lock_exclusive();
    RETURN_HR_IF_NULL(MF_E_SHUTDOWN, eventQueue.get());
    const HRESULT hr = eventQueue->Shutdown();
    if (FAILED(hr))
        LOG_HR(hr);
    eventQueue = nullptr;
    for (DWORD i = 0; i < streamCount; ++i) {
        if (streams[i])
            streams[i]->Shutdown();
    }
    presentationDescriptor = nullptr;
    ReleaseAttributeStore();
    pipeClient.Stop();
    SourceLog(L"[%hs] media source shut down, slot %d", "Shutdown", slot);
    return S_OK;
}

HRESULT MediaSource::GetSourceAttributes(IMFAttributes** attributes) {
    RETURN_HR_IF_NULL(E_POINTER, attributes);
    return QueryInterface(IID_PPV_ARGS(attributes));
}

HRESULT MediaSource::GetStreamAttributes(DWORD index, IMFAttributes** attributes) {
    RETURN_HR_IF_NULL(E_POINTER, attributes);
    *attributes = nullptr;
    auto guard = lock.lock_exclusive();
    RETURN_HR_IF(E_INVALIDARG, index >= streamCount);
    if (!streams[index])
        return S_OK;
    return streams[index]->QueryInterface(IID_PPV_ARGS(attributes));
}

HRESULT MediaSource::SetD3DManager(IUnknown* manager) {
    RETURN_HR_IF_NULL(E_POINTER, manager);
    auto guard = lock.lock_exclusive();
    for (DWORD i = 0; i < streamCount; ++i) {
        if (streams[i])
            RETURN_IF_FAILED(streams[i]->SetD3DManager(manager));
    }
    return S_OK;
}

HRESULT MediaSource::GetService(REFGUID, REFIID, LPVOID* out) {
    if (out)
        *out = nullptr;
    return MF_E_UNSUPPORTED_SERVICE;
}

HRESULT MediaSource::SetDefaultAllocator(DWORD outputStreamId, IUnknown* allocator) {
    RETURN_HR_IF_NULL(E_POINTER, allocator);
    auto guard = lock.lock_exclusive();
    const int index = StreamIndexById(outputStreamId);
    RETURN_HR_IF(E_INVALIDARG, index < 0);
    RETURN_IF_FAILED(streams[index]->SetAllocator(allocator));
    return S_OK;
}

HRESULT MediaSource::GetAllocatorUsage(DWORD outputStreamId, DWORD* inputStreamId,
                                       MFSampleAllocatorUsage* usage) {
    RETURN_HR_IF_NULL(E_POINTER, inputStreamId);
    RETURN_HR_IF_NULL(E_POINTER, usage);
    auto guard = lock.lock_exclusive();
    RETURN_HR_IF(E_INVALIDARG, StreamIndexById(outputStreamId) < 0);
    *inputStreamId = outputStreamId;
    *usage = MFSampleAllocatorUsage_UsesProvidedAllocator;
    return S_OK;
}

int MediaSource::StreamIndexById(DWORD streamIdentifier) {
    for (DWORD i = 0; i < streamCount; ++i) {
        if (!streams[i])
            continue;
        winrt::com_ptr<IMFStreamDescriptor> descriptor;
        DWORD id = 0;
        if (FAILED(streams[i]->GetStreamDescriptor(descriptor.put())) ||
            FAILED(descriptor->GetStreamIdentifier(&id)))
            return -1;
        if (id == streamIdentifier)
            return static_cast<int>(i);
    }
    return -1;
}
