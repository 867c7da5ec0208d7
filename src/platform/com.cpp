// COM apartments per thread, class creation (the stand-in's own classes, and in-process servers
// registered in the registry), task memory, GUID text and PROPVARIANT.
#include "com_internal.h"
#include "kobject.h"
#include "registry_internal.h"

#include <bcrypt.h>
#include <platform/faults.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace {

// Apartment of this thread: 0 none, else COINIT flags + 1; and the init count.
thread_local int t_apartment = 0;
thread_local int t_init_count = 0;

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const {
        return std::memcmp(&a, &b, sizeof(GUID)) < 0;
    }
};

std::mutex& ClassMutex() {
    static std::mutex m;
    return m;
}
std::map<GUID, platform::ComCreator, GuidLess>& Classes() {
    static std::map<GUID, platform::ComCreator, GuidLess> classes;
    return classes;
}

}  // namespace

namespace platform {

bool ComInitializedOnThisThread() {
    return t_init_count > 0;
}

ComClassRegistration::ComClassRegistration(const CLSID& clsid, ComCreator creator) {
    std::lock_guard lock(ClassMutex());
    Classes()[clsid] = creator;
}

}  // namespace platform

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD coinit) {
    if (auto code = platform::CheckFault("CoInitializeEx"))
        return static_cast<HRESULT>(*code);
    int apartment = (coinit & COINIT_APARTMENTTHREADED) ? 2 : 1;
    if (t_init_count > 0) {
        if (t_apartment != apartment)
            return RPC_E_CHANGED_MODE;
        ++t_init_count;
        return S_FALSE;
    }
    t_apartment = apartment;
    t_init_count = 1;
    return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void WINAPI CoUninitialize() {
    if (t_init_count > 0 && --t_init_count == 0)
        t_apartment = 0;
}

namespace {

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);

// The stand-in's own class of a class id (the system's classes), or null.
platform::ComCreator BuiltInClass(REFCLSID clsid) {
    std::lock_guard lock(ClassMutex());
    auto it = Classes().find(clsid);
    return it == Classes().end() ? nullptr : it->second;
}

// The library registered as the class's in-process server, as the merged classes root gives it:
// the current user's registration first, then the machine's. Empty when neither has one.
std::wstring RegisteredServer(const std::wstring& clsid) {
    std::wstring key = L"Software\\Classes\\CLSID\\" + clsid + L"\\InprocServer32";
    for (platform::Hive hive : {platform::Hive::CurrentUser, platform::Hive::LocalMachine}) {
        std::wstring path;
        if (platform::ReadRegistryText(hive, key, L"", &path) && !path.empty())
            return path;
    }
    return {};
}

// Libraries loaded for their classes, by path; they stay loaded while the process runs.
std::mutex g_servers_mutex;
std::map<std::wstring, HMODULE> g_servers;

// The class object from the registered library's DllGetClassObject, loading the library once.
HRESULT ServerClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    wchar_t text[40];
    StringFromGUID2(clsid, text, 40);
    std::wstring path = RegisteredServer(text);
    if (path.empty())
        return REGDB_E_CLASSNOTREG;
    HMODULE module = nullptr;
    {
        std::lock_guard lock(g_servers_mutex);
        auto it = g_servers.find(path);
        if (it != g_servers.end()) {
            module = it->second;
        } else {
            module = LoadLibraryW(path.c_str());
            if (!module) {
                DWORD error = GetLastError();
                return error ? HRESULT_FROM_WIN32(error) : CO_E_DLLNOTFOUND;
            }
            g_servers.emplace(path, module);
        }
    }
    auto get = reinterpret_cast<GetClassObjectFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
    if (!get)
        return CO_E_ERRORINDLL;
    return get(clsid, riid, ppv);
}

}  // namespace

std::wstring platform::RegisteredClassServer(const std::wstring& clsid) {
    return RegisteredServer(clsid);
}

// The stand-in's own classes first (the system's), then in-process servers through the registry.
HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid,
                                LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (auto code = platform::CheckFault("CoCreateInstance"))
        return static_cast<HRESULT>(*code);
    if (!platform::ComInitializedOnThisThread())
        return CO_E_NOTINITIALIZED;
    if (platform::ComCreator creator = BuiltInClass(clsid)) {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return creator(riid, ppv);
    }
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, __uuidof(IClassFactory),
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(outer, riid, ppv);
    factory->Release();
    return hr;
}

HRESULT WINAPI CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID riid, LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!platform::ComInitializedOnThisThread())
        return CO_E_NOTINITIALIZED;
    if (!(context & CLSCTX_INPROC))
        return REGDB_E_CLASSNOTREG;  // no local or remote servers here
    return ServerClassObject(clsid, riid, ppv);
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T size) {
    return std::malloc(size ? size : 1);
}
LPVOID WINAPI CoTaskMemRealloc(LPVOID p, SIZE_T size) {
    return std::realloc(p, size ? size : 1);
}
void WINAPI CoTaskMemFree(LPVOID p) {
    std::free(p);
}

int WINAPI StringFromGUID2(REFGUID g, LPOLESTR buf, int cch) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    if (cch < 39)
        return 0;
    for (int i = 0; i < 39; ++i)
        buf[i] = static_cast<wchar_t>(text[i]);
    return 39;
}

HRESULT WINAPI StringFromCLSID(REFCLSID clsid, LPOLESTR* out) {
    auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(wchar_t)));
    if (!p)
        return E_OUTOFMEMORY;
    StringFromGUID2(clsid, p, 39);
    *out = p;
    return S_OK;
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    if (!text || !clsid)
        return E_INVALIDARG;
    std::string s = platform::ToUtf8(text);
    // Braces, hyphens in their places and hexadecimal digits everywhere else (sscanf alone would
    // take blanks, signs and "0x").
    bool shaped = s.size() == 38 && s.front() == '{' && s.back() == '}';
    for (size_t i = 1; shaped && i < 37; ++i) {
        const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
        shaped = hyphen ? s[i] == '-' : std::isxdigit(static_cast<unsigned char>(s[i])) != 0;
    }
    unsigned d1, d2, d3, b[8];
    if (!shaped || std::sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3,
                               &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
        return CO_E_CLASSSTRING;
    }
    clsid->Data1 = d1;
    clsid->Data2 = static_cast<uint16_t>(d2);
    clsid->Data3 = static_cast<uint16_t>(d3);
    for (int i = 0; i < 8; ++i)
        clsid->Data4[i] = static_cast<uint8_t>(b[i]);
    return S_OK;
}

HRESULT WINAPI IIDFromString(LPCOLESTR text, LPIID iid) {
    HRESULT hr = CLSIDFromString(text, iid);
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

HRESULT WINAPI PropVariantClear(PROPVARIANT* pv) {
    if (!pv)
        return S_OK;
    switch (pv->vt) {
        case VT_LPWSTR:
            CoTaskMemFree(pv->pwszVal);
            break;
        case VT_LPSTR:
            CoTaskMemFree(pv->pszVal);
            break;
        case VT_CLSID:
            CoTaskMemFree(pv->puuid);
            break;
        case VT_UNKNOWN:
            if (pv->punkVal)
                pv->punkVal->Release();
            break;
        case VT_VECTOR | VT_UI1:
            CoTaskMemFree(pv->blob.pBlobData);
            break;
        default:
            break;
    }
    PropVariantInit(pv);
    return S_OK;
}

HRESULT WINAPI PropVariantCopy(PROPVARIANT* dst, const PROPVARIANT* src) {
    *dst = *src;
    switch (src->vt) {
        case VT_LPWSTR: {
            size_t n = platform::WideLength(src->pwszVal);
            dst->pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc((n + 1) * sizeof(wchar_t)));
            std::memcpy(dst->pwszVal, src->pwszVal, (n + 1) * sizeof(wchar_t));
            break;
        }
        case VT_CLSID:
            dst->puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
            *dst->puuid = *src->puuid;
            break;
        case VT_UNKNOWN:
            if (dst->punkVal)
                dst->punkVal->AddRef();
            break;
        case VT_VECTOR | VT_UI1:
            dst->blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(src->blob.cbSize));
            std::memcpy(dst->blob.pBlobData, src->blob.pBlobData, src->blob.cbSize);
            break;
        default:
            break;
    }
    return S_OK;
}

HRESULT WINAPI CoCreateGuid(GUID* guid) {
    BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(guid), sizeof(GUID),
                    BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    guid->Data3 = static_cast<uint16_t>((guid->Data3 & 0x0FFF) | 0x4000);
    guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & 0x3F) | 0x80);
    return S_OK;
}
