#include "class_factory.h"

#include <wil/result.h>

#include "activator.h"

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** out) {
    RETURN_HR_IF_NULL(E_POINTER, out);
    *out = nullptr;
    RETURN_HR_IF(CLASS_E_NOAGGREGATION, outer != nullptr);

    winrt::com_ptr<Activator> activator;
    try {
        activator = winrt::make_self<Activator>();
    } catch (...) {
        RETURN_HR(winrt::to_hresult());
    }
    RETURN_IF_FAILED(activator->Initialize(slot));
    RETURN_IF_FAILED(activator->QueryInterface(riid, out));
    return S_OK;
}

HRESULT ClassFactory::LockServer(BOOL) {
    return S_OK;
}
