#include "activator.h"

#include <mftransform.h>

#include "slot_clsids.h"
#include "source_log.h"

namespace {

// Asks the platform for the physical cameras associated with the software camera (UINT32).
constexpr GUID kProvideAssociatedCameraSources = {
    0xF0273718, 0x4A4D, 0x4AC5, {0xA1, 0x5D, 0x30, 0x5E, 0xB5, 0xE9, 0x06, 0x67}};

}  // namespace

Activator::~Activator() {
    winrt::com_ptr<MediaSource> released;
    auto guard = lock.lock_exclusive();
    released = std::move(source);
}

HRESULT Activator::query_interface_tearoff(GUID const& id, void** out) noexcept {
    if (IsEqualGUID(id, __uuidof(IMFAttributes))) {
        *out = static_cast<IMFActivate*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT Activator::Initialize(int32_t slotIndex) {
    RETURN_HR_IF(E_INVALIDARG, slotIndex < 0 || slotIndex >= SlotCount);
    slot = slotIndex;
    RETURN_IF_FAILED(SetUINT32(kProvideAssociatedCameraSources, 1));
    RETURN_IF_FAILED(SetGUID(MFT_TRANSFORM_CLSID_Attribute, SlotClsids[slot]));

    winrt::com_ptr<MediaSource> made;
    try {
        made = winrt::make_self<MediaSource>();
    } catch (...) {
        RETURN_HR(winrt::to_hresult());
    }
    RETURN_IF_FAILED(made->Initialize(slot, static_cast<IMFActivate*>(this)));
    winrt::com_ptr<MediaSource> previous;
    auto guard = lock.lock_exclusive();
    previous = std::move(source);
    source = std::move(made);
    return S_OK;
}

HRESULT Activator::ActivateObject(REFIID riid, void** object) {
    RETURN_HR_IF_NULL(E_POINTER, object);
    *object = nullptr;
    auto guard = lock.lock_exclusive();
    RETURN_HR_IF_NULL(MF_E_SHUTDOWN, source.get());
    RETURN_IF_FAILED(source->QueryInterface(riid, object));
    return S_OK;
}

HRESULT Activator::ShutdownObject() {
    SourceLog(L"[%hs] slot %d", "ShutdownObject", slot);
    return S_OK;
}

HRESULT Activator::DetachObject() {
    SourceLog(L"[%hs] slot %d", "DetachObject", slot);
    winrt::com_ptr<MediaSource> released;
    auto guard = lock.lock_exclusive();
    released = std::move(source);
    return S_OK;
}
