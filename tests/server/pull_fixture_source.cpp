// A media source library for the pull command's tests: each slot fails or stays silent in its own
// way, so that every error text and every time limit of the command can be seen.
//   0  the stream takes sample requests and never answers
//   1  the source sends no event after Start
//   2  the source sends eight events, none of them MENewStream
//   3  DllGetClassObject fails
//   4  CreateInstance fails
//   5  ActivateObject fails
//   6  CreatePresentationDescriptor fails
//   7  Start fails
//   8  RequestSample fails
//   9  the stream's event requests fail
//  10  as 0, and ending an event request takes 300 ms, then writes its result to standard error
#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>

#include <winrt/base.h>

#include <cstdio>

#include "attributes_base.h"
#include "slot_clsids.h"

namespace {

using winrt::com_ptr;

// The event-generator methods of Interface over an event queue of its own.
template <class Interface>
class EventQueueBase : public Interface {
  public:
    using interface_type = Interface;

    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override {
        return queue_->GetEvent(flags, event);
    }
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
        return queue_->BeginGetEvent(callback, state);
    }
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
        return queue_->EndGetEvent(result, event);
    }
    STDMETHODIMP QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                            const PROPVARIANT* value) override {
        return queue_->QueueEventParamVar(type, extended, status, value);
    }

  protected:
    EventQueueBase() { MFCreateEventQueue(queue_.put()); }
    com_ptr<IMFMediaEventQueue> queue_;
};

class FixtureStream : public winrt::implements<FixtureStream, EventQueueBase<IMFMediaStream>> {
  public:
    explicit FixtureStream(int slot) : slot_(slot) {}
    void Shutdown() { queue_->Shutdown(); }

    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override {
        if (slot_ == 9)
            return E_UNEXPECTED;
        return EventQueueBase::GetEvent(flags, event);
    }
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
        if (slot_ == 9)
            return E_UNEXPECTED;
        return EventQueueBase::BeginGetEvent(callback, state);
    }
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
        if (slot_ != 10)
            return EventQueueBase::EndGetEvent(result, event);
        Sleep(300);
        const HRESULT hr = EventQueueBase::EndGetEvent(result, event);
        std::fprintf(stderr, "EndGetEvent: %08X\n", static_cast<unsigned>(hr));
        return hr;
    }
    STDMETHODIMP GetMediaSource(IMFMediaSource**) override { return E_NOTIMPL; }
    STDMETHODIMP GetStreamDescriptor(IMFStreamDescriptor**) override { return E_NOTIMPL; }
    STDMETHODIMP RequestSample(IUnknown*) override {
        if (slot_ == 8)
            return MF_E_INVALIDREQUEST;
        return S_OK;
    }

  private:
    int slot_;
};

class FixtureSource : public winrt::implements<FixtureSource, EventQueueBase<IMFMediaSource>> {
  public:
    explicit FixtureSource(int slot)
        : slot_(slot), stream_(winrt::make_self<FixtureStream>(slot)) {}
    STDMETHODIMP GetCharacteristics(DWORD* characteristics) override {
        *characteristics = MFMEDIASOURCE_IS_LIVE;
        return S_OK;
    }
    STDMETHODIMP CreatePresentationDescriptor(IMFPresentationDescriptor** out) override {
        *out = nullptr;
        if (slot_ == 6)
            return E_NOTIMPL;
        com_ptr<IMFMediaType> type;
        MFCreateMediaType(type.put());
        type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        IMFMediaType* types[] = {type.get()};
        com_ptr<IMFStreamDescriptor> stream;
        HRESULT hr = MFCreateStreamDescriptor(0, 1, types, stream.put());
        IMFStreamDescriptor* streams[] = {stream.get()};
        return SUCCEEDED(hr) ? MFCreatePresentationDescriptor(1, streams, out) : hr;
    }
    STDMETHODIMP Start(IMFPresentationDescriptor*, const GUID*, const PROPVARIANT*) override {
        if (slot_ == 7)
            return MF_E_INVALIDREQUEST;
        if (slot_ == 2) {
            for (int i = 0; i < 8; ++i)
                queue_->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, nullptr);
        } else if (slot_ != 1) {
            queue_->QueueEventParamUnk(MENewStream, GUID_NULL, S_OK,
                                       static_cast<IMFMediaStream*>(stream_.get()));
        }
        return S_OK;
    }
    STDMETHODIMP Stop() override { return S_OK; }
    STDMETHODIMP Pause() override { return MF_E_INVALID_STATE_TRANSITION; }
    STDMETHODIMP Shutdown() override {
        queue_->Shutdown();
        stream_->Shutdown();
        return S_OK;
    }

  private:
    int slot_;
    com_ptr<FixtureStream> stream_;
};

class FixtureActivator : public winrt::implements<FixtureActivator, BaseAttributes<IMFActivate>> {
  public:
    explicit FixtureActivator(int slot) : slot_(slot) {}
    STDMETHODIMP ActivateObject(REFIID riid, void** out) override {
        *out = nullptr;
        if (slot_ == 5)
            return MF_E_SHUTDOWN;
        if (!source_)
            source_ = winrt::make_self<FixtureSource>(slot_);
        return source_->QueryInterface(riid, out);
    }
    STDMETHODIMP ShutdownObject() override { return S_OK; }
    STDMETHODIMP DetachObject() override {
        source_ = nullptr;
        return S_OK;
    }

  private:
    int slot_;
    com_ptr<FixtureSource> source_;
};

class FixtureFactory : public winrt::implements<FixtureFactory, IClassFactory> {
  public:
    explicit FixtureFactory(int slot) : slot_(slot) {}
    STDMETHODIMP CreateInstance(IUnknown*, REFIID riid, void** out) override {
        *out = nullptr;
        if (slot_ == 4)
            return E_OUTOFMEMORY;
        return winrt::make_self<FixtureActivator>(slot_)->QueryInterface(riid, out);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

  private:
    int slot_;
};

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* out) {
    *out = nullptr;
    for (int slot = 0; slot < SlotCount; ++slot) {
        if (IsEqualGUID(rclsid, SlotClsids[slot]) && slot != 3)
            return winrt::make_self<FixtureFactory>(slot)->QueryInterface(riid, out);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}
