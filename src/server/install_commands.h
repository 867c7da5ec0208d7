// The pieces of the media source installation commands (install, uninstall, install-user,
// uninstall-user; their Run functions are in commands.h).
#pragma once

#include <windows.h>

#include <string>

// True when the process token is elevated.
bool IsElevated();
// Runs the system's icacls.exe with the argument text (the quoted target path first); its exit
// code, or -1 when it was not started or did not finish within 15 seconds.
int RunIcacls(const std::wstring& arguments);
// Stops the camera frame server's services ("FrameServer", "FrameServerMonitor"), waiting up to
// 10 seconds for each; failures are silent.
void StopFrameServer();
// Writes base + class id + "\InprocServer32" with the library path as its default value and
// "ThreadingModel" = "Both"; 0, or the status of the first registry call that failed.
LONG RegisterClsid(HKEY root, const std::wstring& base, const GUID& clsid,
                   const std::wstring& library_path);
