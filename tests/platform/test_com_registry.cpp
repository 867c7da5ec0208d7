// CoCreateInstance and CoGetClassObject find in-process servers through the registry, as on
// Windows: the class's InprocServer32 library (the current user's registration before the
// machine's) is loaded and its DllGetClassObject gives the class object.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <mfapi.h>
#include <mfobjects.h>

#include <winrt/base.h>

#include <cstdlib>
#include <string>

#include "helpers.h"
#include "slot_clsids.h"
#include "source_registration.h"
#include "test_support.h"

namespace {

const std::wstring kSourceLibrary = Utf8ToWide(test::BuiltProgram("talmox_source.dll"));
const std::wstring kNoEntryLibrary = Utf8ToWide(test::BuiltProgram("libloader_fixture.so"));

std::wstring ClassText(const CLSID& clsid) {
    wchar_t text[40];
    StringFromGUID2(clsid, text, 40);
    return text;
}

HRESULT CreateActivate(const CLSID& clsid, DWORD context = CLSCTX_INPROC_SERVER) {
    winrt::com_ptr<IMFActivate> activate;
    HRESULT hr = CoCreateInstance(clsid, nullptr, context, IID_PPV_ARGS(activate.put()));
    EXPECT_EQ(SUCCEEDED(hr), activate != nullptr);
    return hr;
}

void Unregister(HKEY root, const CLSID& clsid) {
    RegDeleteTreeW(root, (L"Software\\Classes\\CLSID\\" + ClassText(clsid)).c_str());
}

}  // namespace

TEST(ComRegistry, CreatesClassesThroughTheirRegisteredLibrary) {
    const CLSID& clsid = SlotClsids[0];
    EXPECT_EQ(CreateActivate(clsid), CO_E_NOTINITIALIZED);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);  // the library's objects need it
    EXPECT_EQ(CreateActivate(clsid), REGDB_E_CLASSNOTREG);

    // A class registered for the current user.
    test::RegisterInprocServer(HKEY_CURRENT_USER, ClassText(clsid), kSourceLibrary);
    EXPECT_EQ(CreateActivate(clsid), S_OK);
    winrt::com_ptr<IClassFactory> factory;
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(factory.put())),
              S_OK);
    EXPECT_TRUE(factory);
    factory = nullptr;
    // In-process servers only.
    EXPECT_EQ(CreateActivate(clsid, CLSCTX_LOCAL_SERVER), REGDB_E_CLASSNOTREG);

    // The current user's registration comes before the machine's.
    const CLSID& other = SlotClsids[1];
    test::RegisterInprocServer(HKEY_LOCAL_MACHINE, ClassText(other), kSourceLibrary);
    EXPECT_EQ(CreateActivate(other), S_OK);
    test::RegisterInprocServer(HKEY_CURRENT_USER, ClassText(other), L"/no/such/library.dll");
    EXPECT_EQ(CreateActivate(other), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    Unregister(HKEY_CURRENT_USER, other);
    EXPECT_EQ(CreateActivate(other), S_OK);

    // An expandable path is expanded.
    {
        const size_t slash = kSourceLibrary.rfind(L'/');
        ::setenv("TALMOX_TEST_LIBRARIES", WideToUtf8(kSourceLibrary.substr(0, slash)).c_str(), 1);
        const std::wstring expandable = L"%TALMOX_TEST_LIBRARIES%" + kSourceLibrary.substr(slash);
        HKEY key = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(
                HKEY_CURRENT_USER,
                (L"Software\\Classes\\CLSID\\" + ClassText(other) + L"\\InprocServer32").c_str(), 0,
                nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_EXPAND_SZ,
                                 reinterpret_cast<const BYTE*>(expandable.c_str()),
                                 static_cast<DWORD>((expandable.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        Unregister(HKEY_LOCAL_MACHINE, other);
        EXPECT_EQ(CreateActivate(other), S_OK);
        Unregister(HKEY_CURRENT_USER, other);
        ::unsetenv("TALMOX_TEST_LIBRARIES");
    }

    // A library without DllGetClassObject is an error in the library.
    const CLSID& third = SlotClsids[2];
    test::RegisterInprocServer(HKEY_CURRENT_USER, ClassText(third), kNoEntryLibrary);
    EXPECT_EQ(CreateActivate(third), CO_E_ERRORINDLL);
    MFShutdown();
    CoUninitialize();
}
