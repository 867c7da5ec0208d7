// COM start-up, object creation, task memory and GUID text.
#pragma once
// As the SDK's header marks itself (WIL's task-memory wrappers look for it).
#ifndef _OBJBASE_H_
#define _OBJBASE_H_
#endif

#include <platform/wintypes.h>
#include <winerror.h>
#include <guiddef.h>
#include <unknwn.h>
#include <propidl.h>
#include <cguid.h>

typedef enum tagCOINIT {
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_MULTITHREADED = 0x0,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

typedef enum tagCLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
} CLSCTX;
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_ALL \
    (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

EXTERN_C HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coinit);
EXTERN_C HRESULT WINAPI CoInitialize(LPVOID reserved);
EXTERN_C void WINAPI CoUninitialize();
EXTERN_C HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context,
                                         REFIID riid, LPVOID* ppv);
EXTERN_C HRESULT WINAPI CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID server_info,
                                         REFIID riid, LPVOID* ppv);
EXTERN_C LPVOID WINAPI CoTaskMemAlloc(SIZE_T size);
EXTERN_C LPVOID WINAPI CoTaskMemRealloc(LPVOID p, SIZE_T size);
EXTERN_C void WINAPI CoTaskMemFree(LPVOID p);
EXTERN_C int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR buf, int cch);
EXTERN_C HRESULT WINAPI StringFromCLSID(REFCLSID clsid, LPOLESTR* out);
EXTERN_C HRESULT WINAPI CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
EXTERN_C HRESULT WINAPI IIDFromString(LPCOLESTR text, LPIID iid);
EXTERN_C HRESULT WINAPI CoCreateGuid(GUID* guid);
