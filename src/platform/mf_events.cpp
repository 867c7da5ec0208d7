// Media Foundation events: event objects, event queues and asynchronous results, with the
// work-queue threads that run asynchronous callbacks.
#include "mf_internal.h"

#include <platform/faults.h>

HRESULT STDAPICALLTYPE MFCreateEventQueue(IMFMediaEventQueue** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
}

HRESULT STDAPICALLTYPE MFCreateMediaEvent(MediaEventType, REFGUID, HRESULT, const PROPVARIANT*,
                                          IMFMediaEvent** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
}

HRESULT STDAPICALLTYPE MFCreateAsyncResult(IUnknown*, IMFAsyncCallback*, IUnknown*,
                                           IMFAsyncResult** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
}

HRESULT STDAPICALLTYPE MFInvokeCallback(IMFAsyncResult*) {
    return E_NOTIMPL;
}
