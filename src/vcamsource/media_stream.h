// The one video stream of a media source: its NV12 and RGB32 formats, its state, event queue,
// descriptor and sample allocator, and the sample worker that answers each request with a copy of
// the newest frame, at most one sample per frame duration.
#pragma once

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>

#include <wil/resource.h>
#include <winrt/base.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "attributes_base.h"
#include "frame_store.h"
#include "media_object_base.h"

class MediaStream : public winrt::implements<MediaStream, BaseAttributes<IMFAttributes>,
                                             IMFMediaStream2, KsControlBase> {
  public:
    static constexpr LONGLONG DefaultFrameDuration = 333333;
    static constexpr size_t MaxPendingRequests = 8;
    static constexpr DWORD AllocatorSampleCount = 10;
    static constexpr DWORD MaxWorkerSleepMs = 200;

    MediaStream() = default;
    ~MediaStream() override;

    // Called once by the source. The callback is always consumed.
    HRESULT Initialize(IMFMediaSourceEx* parentSource, DWORD streamIdentifier, FrameStore* store,
                       UINT32 frameWidth, UINT32 frameHeight, UINT32 numerator, UINT32 denominator,
                       std::function<void(bool)> callback);
    // Starts the stream with the media type, or with the descriptor's current type when null.
    HRESULT Start(IMFMediaType* mediaType);
    HRESULT Stop();
    // Ends the worker and releases the queue, descriptor, parent, attributes and allocator.
    void Shutdown();
    HRESULT SetAllocator(IUnknown* sampleAllocator);
    HRESULT SetD3DManager(IUnknown* manager);

    // IMFMediaEventGenerator
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override;
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
    STDMETHODIMP QueueEvent(MediaEventType type, REFGUID extendedType, HRESULT status,
                            const PROPVARIANT* value) override;

    // IMFMediaStream
    STDMETHODIMP GetMediaSource(IMFMediaSource** source) override;
    STDMETHODIMP GetStreamDescriptor(IMFStreamDescriptor** descriptor) override;
    STDMETHODIMP RequestSample(IUnknown* token) override;

    // IMFMediaStream2
    STDMETHODIMP SetStreamState(MF_STREAM_STATE value) override;
    STDMETHODIMP GetStreamState(MF_STREAM_STATE* value) override;

  protected:
    HRESULT query_interface_tearoff(GUID const& id, void** out) noexcept override;

  private:
    // The Start and Stop steps; the caller holds controlLock.
    HRESULT StartLocked(IMFMediaType* mediaType);
    HRESULT StopLocked();
    void StopWorker();
    void WorkerLoop();
    // Copies the newest frame into the sample's first buffer in the given format.
    HRESULT FillSample(IMFSample* sample, const GUID& format);

    // Serialises Start, Stop, Shutdown and SetStreamState (after the source's lock, before lock).
    std::mutex controlLock;
    // Guards state, subtype, streamDescriptor, eventQueue, parent and allocator.
    wil::srwlock lock;
    MF_STREAM_STATE state = MF_STREAM_STATE_STOPPED;
    GUID subtype = GUID_NULL;
    std::thread worker;
    std::mutex workerMutex;  // guards pendingTokens and running
    std::condition_variable workerCv;
    std::deque<winrt::com_ptr<IUnknown>> pendingTokens;
    bool running = false;
    UINT32 width = 0;
    UINT32 height = 0;
    LONGLONG frameDuration = DefaultFrameDuration;
    FrameStore* frameStore = nullptr;
    std::function<void(bool)> onStreamingChanged;
    winrt::com_ptr<IMFStreamDescriptor> streamDescriptor;
    winrt::com_ptr<IMFMediaEventQueue> eventQueue;
    winrt::com_ptr<IMFMediaSourceEx> parent;
    winrt::com_ptr<IMFVideoSampleAllocatorEx> allocator;
    DWORD streamId = 0;
};
