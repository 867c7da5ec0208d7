// Registry helpers of the registry cases (tests/cases/registry.cpp) and the stand-in's own
// registry tests: slot 0's class keys and their text values.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

#include "registry_text.h"

namespace cases {

inline const wchar_t kServerKey[] =
    L"Software\\Classes\\CLSID\\{4F5DD74F-6DEE-4159-94AF-6A5AF93EE6F2}\\InprocServer32";
inline const wchar_t kClassKey[] =
    L"Software\\Classes\\CLSID\\{4F5DD74F-6DEE-4159-94AF-6A5AF93EE6F2}";

inline LSTATUS SetText(HKEY key, const wchar_t* name, const std::wstring& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          RegistryTextBytes(text.size()));
}

// A text buffer's size in the registry's bytes: two a UTF-16 unit.
template <size_t N>
inline DWORD BufferBytes(const wchar_t (&)[N]) {
    return static_cast<DWORD>(N * 2);
}

// Writes the layout of one registration: the server key with its default value and
// "ThreadingModel".
inline LSTATUS Register(HKEY root, const wchar_t* path, const std::wstring& library) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    status = SetText(key, nullptr, library);
    if (status == ERROR_SUCCESS)
        status = SetText(key, L"ThreadingModel", L"Both");
    RegCloseKey(key);
    return status;
}

// The default value as text through RegGetValueW, with its status.
inline std::pair<LSTATUS, std::wstring> ReadText(HKEY root, const wchar_t* path,
                                                 const wchar_t* name = nullptr) {
    wchar_t buffer[260] = {};
    DWORD size = BufferBytes(buffer);
    LSTATUS status = RegGetValueW(root, path, name, RRF_RT_REG_SZ, nullptr, buffer, &size);
    return {status, status == ERROR_SUCCESS ? std::wstring(buffer) : std::wstring()};
}

}  // namespace cases
