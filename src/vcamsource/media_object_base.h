// What the media source and its stream share besides their attributes: the event-generator
// methods over the owner's event queue, and an IKsControl that supports no property, method or
// event set.
#pragma once

#include <windows.h>
#include <mferror.h>
#include <mfobjects.h>
#include <ks.h>
#include <ksproxy.h>

#include <wil/resource.h>
#include <wil/result.h>
#include <winrt/base.h>

// The IMFMediaEventGenerator methods of an object whose event queue its lock guards; without a
// queue (before Initialize, after Shutdown) each answers MF_E_SHUTDOWN.
namespace event_generator {

// Waits outside the lock, on a counted reference, so that Shutdown can release the wait.
inline HRESULT GetEvent(wil::srwlock& lock, const winrt::com_ptr<IMFMediaEventQueue>& queue,
                        DWORD flags, IMFMediaEvent** event) {
    RETURN_HR_IF_NULL(E_POINTER, event);
    *event = nullptr;
    winrt::com_ptr<IMFMediaEventQueue> counted;
    {
        auto guard = lock.lock_exclusive();
        RETURN_HR_IF_NULL(MF_E_SHUTDOWN, queue.get());
        counted = queue;
    }
    return counted->GetEvent(flags, event);
}

inline HRESULT BeginGetEvent(wil::srwlock& lock, const winrt::com_ptr<IMFMediaEventQueue>& queue,
                             IMFAsyncCallback* callback, IUnknown* state) {
    auto guard = lock.lock_exclusive();
    RETURN_HR_IF_NULL(MF_E_SHUTDOWN, queue.get());
    return queue->BeginGetEvent(callback, state);
}

inline HRESULT EndGetEvent(wil::srwlock& lock, const winrt::com_ptr<IMFMediaEventQueue>& queue,
                           IMFAsyncResult* result, IMFMediaEvent** event) {
    RETURN_HR_IF_NULL(E_POINTER, event);
    *event = nullptr;
    auto guard = lock.lock_exclusive();
    RETURN_HR_IF_NULL(MF_E_SHUTDOWN, queue.get());
    return queue->EndGetEvent(result, event);
}

inline HRESULT QueueEvent(wil::srwlock& lock, const winrt::com_ptr<IMFMediaEventQueue>& queue,
                          MediaEventType type, REFGUID extendedType, HRESULT status,
                          const PROPVARIANT* value) {
    auto guard = lock.lock_exclusive();
    RETURN_HR_IF_NULL(MF_E_SHUTDOWN, queue.get());
    return queue->QueueEventParamVar(type, extendedType, status, value);
}

}  // namespace event_generator

// IKsControl without any set: every request is answered with "set not found".
class KsControlBase : public IKsControl {
  public:
    // The interface that this base implements, for the object's interface list.
    using interface_type = IKsControl;

    STDMETHODIMP KsProperty(PKSPROPERTY property, ULONG, LPVOID, ULONG,
                            ULONG* bytesReturned) override {
        RETURN_HR_IF_NULL(E_POINTER, property);
        RETURN_HR_IF_NULL(E_POINTER, bytesReturned);
        return HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
    }
    STDMETHODIMP KsMethod(PKSMETHOD method, ULONG, LPVOID, ULONG, ULONG* bytesReturned) override {
        RETURN_HR_IF_NULL(E_POINTER, method);
        RETURN_HR_IF_NULL(E_POINTER, bytesReturned);
        return HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
    }
    STDMETHODIMP KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG* bytesReturned) override {
        RETURN_HR_IF_NULL(E_POINTER, bytesReturned);
        return HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
    }

  protected:
    ~KsControlBase() = default;
};
