// The media source of one camera slot: its pipe client and frame store, its one video stream, the
// presentation descriptor, the event queue and the two sensor profiles in its attributes.
#pragma once

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>

#include <wil/resource.h>
#include <winrt/base.h>

#include <atomic>
#include <cstdint>

#include "attributes_base.h"
#include "frame_store.h"
#include "media_object_base.h"
#include "media_stream.h"
#include "slot_pipe_client.h"
#include "slot_pipe_protocol.h"

class MediaSource
    : public winrt::implements<MediaSource, BaseAttributes<IMFAttributes>, IMFMediaSourceEx,
                               IMFGetService, KsControlBase, IMFSampleAllocatorControl> {
  public:
    static constexpr ConfigPayload DefaultSourceConfig = {1280, 720, 30, 1};
    static constexpr DWORD ConfigWaitMs = 500;
    static constexpr const wchar_t* LegacyProfileFilter = L"((RES==;FRT<=30,1;SUT==))";
    static constexpr const wchar_t* HighFrameRateProfileFilter = L"((RES==;FRT>=60,1;SUT==))";

    MediaSource() = default;
    ~MediaSource() override;

    // Called once by the activator, before any other caller can reach the source.
    HRESULT Initialize(int slot, IMFAttributes* activatorAttributes);

    // IMFMediaEventGenerator
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override;
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
    STDMETHODIMP QueueEvent(MediaEventType type, REFGUID extendedType, HRESULT status,
                            const PROPVARIANT* value) override;

    // IMFMediaSource
    STDMETHODIMP GetCharacteristics(DWORD* characteristics) override;
    STDMETHODIMP CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) override;
    STDMETHODIMP Start(IMFPresentationDescriptor* descriptor, const GUID* timeFormat,
                       const PROPVARIANT* startPosition) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Shutdown() override;

    // IMFMediaSourceEx
    STDMETHODIMP GetSourceAttributes(IMFAttributes** attributes) override;
    STDMETHODIMP GetStreamAttributes(DWORD index, IMFAttributes** attributes) override;
    STDMETHODIMP SetD3DManager(IUnknown* manager) override;

    // IMFGetService
    STDMETHODIMP GetService(REFGUID service, REFIID iid, LPVOID* out) override;

    // IMFSampleAllocatorControl
    STDMETHODIMP SetDefaultAllocator(DWORD outputStreamId, IUnknown* allocator) override;
    STDMETHODIMP GetAllocatorUsage(DWORD outputStreamId, DWORD* inputStreamId,
                                   MFSampleAllocatorUsage* usage) override;

  protected:
    HRESULT query_interface_tearoff(GUID const& id, void** out) noexcept override;

  private:
    // The index of the stream with that identifier, or -1. The caller holds lock.
    int StreamIndexById(DWORD streamIdentifier);
    // Empties and frees the streams array.
    void FreeStreams();
    // On the pipe thread after every connect: reports each running stream.
    void OnConnected();
    static void LogUnknownIid(const GUID& iid);

    // Guards streams, streamCount, eventQueue and presentationDescriptor once the source is used.
    wil::srwlock lock;
    int32_t slot = -1;
    FrameStore frameStore;
    SlotPipeClient pipeClient;
    std::atomic<bool> initialized{false};
    // Allocated with the COM task allocator; each element holds one reference or is null.
    MediaStream** streams = nullptr;
    DWORD streamCount = 0;
    winrt::com_ptr<IMFMediaEventQueue> eventQueue;
    winrt::com_ptr<IMFPresentationDescriptor> presentationDescriptor;
};
