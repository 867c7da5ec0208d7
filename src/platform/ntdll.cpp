// ntdll's RtlGetVersion: Windows 11 (10.0) with build 22631, or the build a test sets.
#include "kobject.h"

#include <platform/os_test.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<DWORD> g_build{0};

DWORD Build() {
    if (DWORD build = g_build.load())
        return build;
    const char* env = std::getenv("PLATFORM_WINDOWS_BUILD");
    if (env && *env)
        return static_cast<DWORD>(std::strtoul(env, nullptr, 10));
    return 22631;
}

}  // namespace

// Looked up at run time by the product (ntdll declares it in the driver kit's headers only).
EXTERN_C NTSTATUS WINAPI RtlGetVersion(PRTL_OSVERSIONINFOW info);

void platform::SetWindowsBuild(DWORD build) {
    g_build = build;
}

NTSTATUS WINAPI RtlGetVersion(PRTL_OSVERSIONINFOW info) {
    if (!info || info->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOW))
        return STATUS_INVALID_PARAMETER;
    info->dwMajorVersion = 10;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = Build();
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    info->szCSDVersion[0] = 0;
    return STATUS_SUCCESS;
}
