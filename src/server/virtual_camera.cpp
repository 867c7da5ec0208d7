#include "virtual_camera.h"

#include <objbase.h>
#include <mferror.h>

#include <spdlog/spdlog.h>

#include "helpers.h"
#include "slot_clsids.h"

namespace {

// Remove, then release in any case, so that the caller never keeps a half-removed camera.
void RemoveAndRelease(winrt::com_ptr<IMFVirtualCamera>& vcam) {
    HRESULT hr = vcam->Remove();
    if (FAILED(hr))
        spdlog::warn("virtual camera Remove failed: {}",
                     HResultToString(static_cast<uint32_t>(hr)));
    vcam = nullptr;
}

}  // namespace

std::wstring GuidToString(const GUID& guid) {
    wchar_t text[64];
    if (StringFromGUID2(guid, text, 64) <= 0)
        return {};
    return text;
}

bool CreateVirtualCamera(winrt::com_ptr<IMFVirtualCamera>& vcam, int32_t slot,
                         const std::wstring& name, std::string& error) {
    if (vcam)
        RemoveAndRelease(vcam);

    // A slot outside the table gets no source id, which the system refuses.
    std::wstring source_id =
        slot >= 0 && slot < SlotCount ? GuidToString(SlotClsids[slot]) : std::wstring();
    HRESULT hr = MFCreateVirtualCamera(
        MFVirtualCameraType_SoftwareCameraSource, MFVirtualCameraLifetime_Session,
        MFVirtualCameraAccess_CurrentUser, name.c_str(), source_id.c_str(), nullptr, 0, vcam.put());
    if (FAILED(hr)) {
        vcam = nullptr;
        error = "MFCreateVirtualCamera failed: " + HResultToString(static_cast<uint32_t>(hr));
        return false;
    }

    hr = vcam->Start(nullptr);
    if (FAILED(hr)) {
        error = "virtual camera Start failed: " + HResultToString(static_cast<uint32_t>(hr));
        if (hr == REGDB_E_CLASSNOTREG || hr == E_NOINTERFACE)
            error += " (media source DLL missing or stale: run 'talmox install-user')";
        else if (hr == MF_E_INVALIDREQUEST)
            error += " (camera already registered elsewhere - another talmox serve running?)";
        vcam->Remove();
        vcam = nullptr;
        return false;
    }

    spdlog::info("virtual camera started: slot {}, name '{}'", slot, WideToUtf8(name));
    return true;
}

void RemoveVirtualCamera(winrt::com_ptr<IMFVirtualCamera>& vcam) {
    if (vcam)
        RemoveAndRelease(vcam);
}
