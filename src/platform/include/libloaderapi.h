// Dynamic libraries: loading, exports and module names. A library's "DllMain" export, when it has
// one, is its entry point: called with DLL_PROCESS_ATTACH after loading and DLL_PROCESS_DETACH
// before unloading.
#pragma once

#include <platform/wintypes.h>
#include <winerror.h>

EXTERN_C HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
EXTERN_C BOOL WINAPI FreeLibrary(HMODULE hLibModule);
EXTERN_C FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
EXTERN_C BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule);
EXTERN_C DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
EXTERN_C HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
