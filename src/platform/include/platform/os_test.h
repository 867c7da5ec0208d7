// Test switches of the stand-in's operating-system version (a child process reads
// PLATFORM_WINDOWS_BUILD instead).
#pragma once

#include <windows.h>

namespace platform {

// The build number RtlGetVersion reports from now on (0: back to the default, 22631).
void SetWindowsBuild(DWORD build);

}  // namespace platform
