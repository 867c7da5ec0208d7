// The WebView2 SDK's loader: no WebView2 runtime is installed on this platform, so creating an
// environment fails at once with the loader's answer for a missing runtime.
#include "kobject.h"

#include <WebView2.h>
#include <platform/faults.h>

STDAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (auto code = platform::CheckFault("CreateCoreWebView2EnvironmentWithOptions"))
        return static_cast<HRESULT>(*code);
    if (!handler)
        return E_POINTER;
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
