// Media Foundation stream and presentation descriptors and the media type handler.
#include "mf_internal.h"

#include <mfidl.h>
#include <platform/faults.h>

HRESULT STDAPICALLTYPE MFCreateStreamDescriptor(DWORD, DWORD, IMFMediaType**,
                                                IMFStreamDescriptor** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
}

HRESULT STDAPICALLTYPE MFCreatePresentationDescriptor(DWORD, IMFStreamDescriptor**,
                                                      IMFPresentationDescriptor** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
}
