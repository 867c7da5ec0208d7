// The Media Foundation video sample allocator: a fixed pool of NV12 or RGB32 samples.
#include "mf_internal.h"

#include <mfidl.h>
#include <platform/faults.h>

HRESULT STDAPICALLTYPE MFCreateVideoSampleAllocatorEx(REFIID, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
}
