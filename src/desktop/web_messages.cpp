// Web messages of the pages: the origin check, the Output page's stop replies, the camera
// session's messages, the camera start at the first valid size with its Windows-build gate and
// message boxes, and the parser of the size message.
#include "web_messages.h"

#include <windows.h>

#include <wil/resource.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "camera_session.h"
#include "output_window.h"
#include "ui_state.h"
#include "web_views.h"

namespace {

constexpr wchar_t kStopComplete[] = L"meruv-output-stop-complete";
constexpr wchar_t kStopFailed[] = L"meruv-output-stop-failed";
constexpr wchar_t kDataUrlPrefix[] = L"data:image/jpeg;base64,";

// Software cameras need Windows 11, build 22000 or newer, as ntdll's RtlGetVersion reports it.
bool WindowsHasSoftwareCameras() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return false;
    using RtlGetVersionFn = NTSTATUS(WINAPI*)(PRTL_OSVERSIONINFOW);
    FARPROC entry = GetProcAddress(ntdll, "RtlGetVersion");
    if (!entry)
        return false;
    auto getVersion = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)()>(entry));
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    return getVersion(&info) == 0 && info.dwBuildNumber >= 22000;
}

// The text of a failed camera start: the busy gate has its own, any other code names the stage
// and the code. Joined, not formatted with a wide %s, which only MSVC reads as wide text.
std::wstring CameraFailureText(HRESULT hr, const wchar_t* stage) {
    if (hr == HRESULT_FROM_WIN32(ERROR_BUSY))
        return L"Another Meruv or Kalmbrin Desktop window is already using the shared Meruv "
               L"Camera. Close the other app before starting the camera in this one.";
    char digits[16] = {};
    std::snprintf(digits, sizeof(digits), "0x%08X", static_cast<unsigned>(hr));
    const std::wstring code(digits, digits + std::strlen(digits));
    std::wstring text = L"Meruv Camera failed while " + std::wstring(stage ? stage : L"starting") +
                        L" (" + code +
                        L").\n\nRun the bundled Pask backend's install-user command to register "
                        L"the camera for this Windows account. No administrator approval is "
                        L"required. Meruv currently requires API authentication to remain "
                        L"disabled in %LOCALAPPDATA%\\Meruv\\Pask\\config.json.";
    return text;
}

void StartCamera() {
    UiState& ui = Ui();
    ui.cameraStartAttempted = true;
    if (!WindowsHasSoftwareCameras()) {
        MessageBoxW(ui.mainWindow,
                    L"Meruv Camera requires Windows 11 build 22000 or newer and is unavailable on "
                    L"this PC. Meruv Desktop will continue; if its Output window is available, you "
                    L"can capture it with OBS and use OBS Virtual Camera.",
                    L"Meruv Camera Unavailable", MB_OK | MB_ICONINFORMATION);
        return;
    }
    const wchar_t* stage = nullptr;
    HRESULT hr = StartCameraSession(&stage);
    if (FAILED(hr)) {
        MessageBoxW(ui.mainWindow, CameraFailureText(hr, stage).c_str(), L"Meruv Camera",
                    MB_OK | MB_ICONWARNING);
        StopCameraSession();
    }
}

constexpr wchar_t kResolutionPrefix[] = L"meruv-resolution:";
constexpr size_t kResolutionPrefixLength = sizeof(kResolutionPrefix) / sizeof(wchar_t) - 1;

// Digits only, at least one, accumulated and refused as soon as they pass 3840; then 240 or more
// and even.
bool ParseSide(const wchar_t* begin, const wchar_t* end, uint32_t* value) {
    if (begin == end)
        return false;
    uint32_t v = 0;
    for (const wchar_t* p = begin; p != end; ++p) {
        if (*p < L'0' || *p > L'9')
            return false;
        v = v * 10 + static_cast<uint32_t>(*p - L'0');
        if (v > 3840)
            return false;
    }
    if (v < 240 || (v % 2) != 0)
        return false;
    *value = v;
    return true;
}

}  // namespace

HRESULT OnWebMessageReceived(bool fromOutput, ICoreWebView2WebMessageReceivedEventArgs* args) {
    wil::unique_cotaskmem_string source;
    if (FAILED(args->get_Source(source.put())) || !source || !IsAppOriginUrl(source.get()))
        return S_OK;
    wil::unique_cotaskmem_string text;
    if (FAILED(args->TryGetWebMessageAsString(text.put())) || !text)
        return S_OK;
    HandleAppWebMessage(fromOutput, text.get());
    return S_OK;
}

void HandleAppWebMessage(bool fromOutput, const wchar_t* text) {
    if (fromOutput) {
        if (std::wcscmp(text, kStopComplete) == 0) {
            OnStopConfirmed();
            return;
        }
        if (std::wcscmp(text, kStopFailed) == 0) {
            OnStopFailed();
            return;
        }
    } else if (std::wcsncmp(text, kDataUrlPrefix, std::wcslen(kDataUrlPrefix)) == 0) {
        return;
    }
    HandleCameraWebMessage(text);

    uint32_t width = 0, height = 0;
    if (!ParseResolutionMessage(text, &width, &height))
        return;
    UiState& ui = Ui();
    if (ui.outputWindow && ui.controlsWindow)
        FitOutputWindows(AspectRatio{static_cast<int>(width), static_cast<int>(height)});
    if (!ui.cameraStartAttempted)
        StartCamera();
}

bool ParseResolutionMessage(const wchar_t* text, uint32_t* width, uint32_t* height) {
    if (!text)
        return false;
    size_t length = std::wcslen(text);
    if (length <= kResolutionPrefixLength ||
        std::wcsncmp(text, kResolutionPrefix, kResolutionPrefixLength) != 0)
        return false;
    const wchar_t* rest = text + kResolutionPrefixLength;
    const wchar_t* end = text + length;
    const wchar_t* comma = std::wcschr(rest, L',');
    if (!comma || std::wcschr(comma + 1, L','))
        return false;
    uint32_t w = 0, h = 0;
    if (!ParseSide(rest, comma, &w) || !ParseSide(comma + 1, end, &h))
        return false;
    *width = w;
    *height = h;
    return true;
}
