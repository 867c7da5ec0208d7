// The doctor command: a step-by-step self check of what a software camera needs on this machine,
// with a real test camera that the frame server must activate and list among the capture devices.
#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfvirtualcamera.h>
#include <objbase.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <winrt/base.h>

#include "audio_devices.h"
#include "commands.h"
#include "helpers.h"
#include "registry_text.h"
#include "slot_clsids.h"
#include "virtual_camera.h"

namespace {

using RtlGetVersionFunction = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);

// Prints one check line for the HRESULT; true when it is a success.
bool PrintCheck(const char* step, HRESULT hr) {
    const bool ok = hr >= 0;
    std::printf("  [%s] %s : %s\n", ok ? "ok" : "FAIL", step,
                HResultToString(static_cast<uint32_t>(hr)).c_str());
    return ok;
}

// The build number from ntdll's RtlGetVersion, looked up at run time; 0 when it is missing.
DWORD WindowsBuild() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return 0;
    auto get_version = reinterpret_cast<RtlGetVersionFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (!get_version)
        return 0;
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    get_version(&info);
    return info.dwBuildNumber;
}

// The registered library of slot 0: the current user's registration, else the machine's.
bool CheckRegistration() {
    const std::wstring clsid = GuidToString(SlotClsids[0]);
    struct Scope {
        HKEY root;
        const wchar_t* base;
        const char* word;
    };
    const Scope scopes[] = {{HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\", "current-user"},
                            {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID\\", "all-users"}};
    for (const Scope& scope : scopes) {
        const std::wstring key = scope.base + clsid + L"\\InprocServer32";
        wchar_t path[MAX_PATH] = {};
        DWORD size = RegistryTextBytes(MAX_PATH - 1);
        if (RegGetValueW(scope.root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &size) !=
            ERROR_SUCCESS) {
            continue;
        }
        const bool exists = GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
        std::printf("  [%s] media source registered (%s): %s%s\n", exists ? "ok" : "FAIL",
                    scope.word, WideToUtf8(path).c_str(), exists ? "" : " (file missing)");
        return exists;
    }
    std::printf("  [FAIL] media source not registered (run 'talmox install-user')\n");
    return false;
}

// Whether a capture device whose name contains "talmox doctor" is listed; nothing (and no line)
// when the enumeration itself cannot run.
std::optional<bool> CheckEnumeration() {
    winrt::com_ptr<IMFAttributes> attributes;
    if (FAILED(MFCreateAttributes(attributes.put(), 1)) ||
        FAILED(attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                                   MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID))) {
        return std::nullopt;
    }
    IMFActivate** devices = nullptr;
    UINT32 count = 0;
    if (FAILED(MFEnumDeviceSources(attributes.get(), &devices, &count)))
        return std::nullopt;
    bool found = false;
    for (UINT32 i = 0; i < count; ++i) {
        winrt::com_ptr<IMFActivate> device;
        device.attach(devices[i]);
        wchar_t* name = nullptr;
        UINT32 length = 0;
        if (SUCCEEDED(
                device->GetAllocatedString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, &name, &length))) {
            if (std::wstring(name, length).find(L"talmox doctor") != std::wstring::npos)
                found = true;
            CoTaskMemFree(name);
        }
    }
    CoTaskMemFree(devices);
    std::printf("  [%s] camera visible in device enumeration (%u capture devices)\n",
                found ? "ok" : "FAIL", static_cast<unsigned>(count));
    return found;
}

}  // namespace

int RunDoctor() {
    std::printf("talmox doctor\n");
    const DWORD build = WindowsBuild();
    bool ok = build >= 22000;
    std::printf("  [%s] Windows build %u (virtual cameras need 22000+)\n", ok ? "ok" : "FAIL",
                static_cast<unsigned>(build));
    ok = CheckRegistration() && ok;

    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const HRESULT started = MFStartup(MF_VERSION);
    ok = PrintCheck("MFStartup", started) && ok;
    if (SUCCEEDED(started)) {
        winrt::com_ptr<IMFVirtualCamera> camera;
        const std::wstring source_id = GuidToString(SlotClsids[15]);
        const HRESULT created = MFCreateVirtualCamera(
            MFVirtualCameraType_SoftwareCameraSource, MFVirtualCameraLifetime_Session,
            MFVirtualCameraAccess_CurrentUser, L"talmox doctor", source_id.c_str(), nullptr, 0,
            camera.put());
        ok = PrintCheck("MFCreateVirtualCamera", created) && ok;
        if (SUCCEEDED(created)) {
            ok = PrintCheck("IMFVirtualCamera::Start (activates media source)",
                            camera->Start(nullptr)) &&
                 ok;
            if (std::optional<bool> visible = CheckEnumeration())
                ok = *visible && ok;
            camera->Remove();
        }
        MFShutdown();
        camera = nullptr;
    }

    const std::vector<AudioDeviceInfo> outputs = ListAudioDevices();
    std::printf("  [%s] %zu audio render devices\n", outputs.empty() ? "warn" : "ok",
                outputs.size());
    for (const AudioDeviceInfo& output : outputs)
        std::printf("      %s %s\n", output.is_default ? "*" : " ", output.name.c_str());
    std::fflush(stdout);
    if (SUCCEEDED(com))
        CoUninitialize();
    return ok ? 0 : 1;
}
