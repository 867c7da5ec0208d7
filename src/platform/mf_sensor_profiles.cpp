// Sensor profiles and profile collections (mfsensorgroup).
#include "mf_internal.h"

#include <mfidl.h>
#include <platform/faults.h>

HRESULT STDAPICALLTYPE MFCreateSensorProfile(REFGUID, UINT32, LPCWSTR, IMFSensorProfile** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
}

HRESULT STDAPICALLTYPE MFCreateSensorProfileCollection(IMFSensorProfileCollection** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
}
