// The library's entry points: the class objects of the 16 slot class ids, the unload check, the
// machine-wide registration and the module entry.
#include <windows.h>
#include <objbase.h>
#include <strsafe.h>

#include <wil/resource.h>
#include <wil/result.h>
#include <winrt/base.h>

#include <cstdint>

#include "class_factory.h"
#include "registry_text.h"
#include "slot_clsids.h"
#include "source_log.h"

namespace {

// The library's module handle, stored at process attach.
HMODULE ModuleHandle = nullptr;

// Live ClassFactory, Activator, MediaSource, MediaStream and weak-reference objects.
uint32_t LibraryObjectCount() {
    return winrt::get_module_lock();
}

constexpr wchar_t kClassesBase[] = L"SOFTWARE\\Classes\\CLSID\\";
constexpr wchar_t kThreadingModel[] = L"Both";

// A registry result as an HRESULT, reported with file and line when it failed.
#define RETURN_IF_WIN32_STATUS_FAILED(status_expression) \
    do {                                                 \
        const LSTATUS status_ = (status_expression);     \
        if (status_ != ERROR_SUCCESS)                    \
            RETURN_HR(HRESULT_FROM_WIN32(status_));      \
    } while (0)

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        ModuleHandle = module;
        DisableThreadLibraryCalls(module);
    } else if (reason == DLL_PROCESS_DETACH) {
        CloseSourceLog();
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    RETURN_HR_IF_NULL(E_POINTER, ppv);
    *ppv = nullptr;
    int slot = -1;
    for (int i = 0; i < SlotCount; ++i) {
        if (IsEqualGUID(rclsid, SlotClsids[i])) {
            slot = i;
            break;
        }
    }
    RETURN_HR_IF(CLASS_E_CLASSNOTAVAILABLE, slot < 0);

    SourceLog(L"[%hs] slot %d, host '%s'", "DllGetClassObject", slot, GetCommandLineW());
    winrt::com_ptr<ClassFactory> factory;
    try {
        factory = winrt::make_self<ClassFactory>(slot);
    } catch (...) {
        RETURN_HR(winrt::to_hresult());
    }
    return factory->QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow() {
    if (LibraryObjectCount() != 0)
        return S_FALSE;
    winrt::clear_factory_cache();
    return S_OK;
}

STDAPI DllRegisterServer() {
    wchar_t modulePath[MAX_PATH];
    const DWORD length = GetModuleFileNameW(ModuleHandle, modulePath, ARRAYSIZE(modulePath));
    if (length == 0)
        RETURN_HR(HRESULT_FROM_WIN32(GetLastError()));
    // A full buffer holds a cut path, which must not be registered.
    RETURN_HR_IF(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), length >= ARRAYSIZE(modulePath));

    for (int slot = 0; slot < SlotCount; ++slot) {
        wchar_t clsid[64];
        RETURN_HR_IF(E_UNEXPECTED, StringFromGUID2(SlotClsids[slot], clsid, ARRAYSIZE(clsid)) == 0);
        wchar_t keyPath[128];
        RETURN_IF_FAILED(StringCchPrintfW(keyPath, ARRAYSIZE(keyPath), L"%s%s\\InprocServer32",
                                          kClassesBase, clsid));
        wil::unique_hkey key;
        RETURN_IF_WIN32_STATUS_FAILED(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr,
                                                      REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                                                      key.put(), nullptr));
        RETURN_IF_WIN32_STATUS_FAILED(RegSetValueExW(key.get(), nullptr, 0, REG_SZ,
                                                     reinterpret_cast<const BYTE*>(modulePath),
                                                     RegistryTextBytes(length)));
        RETURN_IF_WIN32_STATUS_FAILED(RegSetValueExW(
            key.get(), L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(kThreadingModel),
            RegistryTextBytes(ARRAYSIZE(kThreadingModel) - 1)));
    }
    return S_OK;
}

STDAPI DllUnregisterServer() {
    HRESULT result = S_OK;
    for (int slot = 0; slot < SlotCount; ++slot) {
        wchar_t clsid[64];
        if (StringFromGUID2(SlotClsids[slot], clsid, ARRAYSIZE(clsid)) == 0)
            continue;
        wchar_t keyPath[128];
        if (FAILED(StringCchPrintfW(keyPath, ARRAYSIZE(keyPath), L"%s%s", kClassesBase, clsid)))
            continue;
        const LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, keyPath);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            result = HRESULT_FROM_WIN32(status);
    }
    return result;
}
