// The stand-in's software cameras as the product relies on them: a camera starts only for a
// source id with a registered library, is listed while its process holds it, and keeps other
// processes from starting the same source id until it is removed or its process exits.
#include <gtest/gtest.h>

#include <platform/faults.h>
#include <platform/virtual_cameras.h>
#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfvirtualcamera.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "camera_holder.h"
#include "helpers.h"
#include "source_registration.h"
#include "test_support.h"

namespace {

const wchar_t kSourceA[] = L"{4F5DD74F-6DEE-4159-94AF-6A5AF93EE6F2}";
const wchar_t kSourceB[] = L"{F00A5A87-CE22-466D-8427-2DACDE2F4942}";

void RegisterLibrary(HKEY root, const std::wstring& clsid, const std::wstring& path) {
    test::RegisterInprocServer(root, clsid, path);
}

void Unregister(const std::wstring& clsid) {
    std::wstring key_path = L"Software\\Classes\\CLSID\\" + clsid;
    RegDeleteTreeW(HKEY_CURRENT_USER, key_path.c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key_path.c_str());
}

HRESULT CreateCamera(const wchar_t* source_id, IMFVirtualCamera** camera,
                     const wchar_t* name = L"Test Cam") {
    return MFCreateVirtualCamera(MFVirtualCameraType_SoftwareCameraSource,
                                 MFVirtualCameraLifetime_Session, MFVirtualCameraAccess_CurrentUser,
                                 name, source_id, nullptr, 0, camera);
}

// Starts a camera and releases it again; the result of the start.
HRESULT StartAndRelease(const wchar_t* source_id) {
    IMFVirtualCamera* camera = nullptr;
    HRESULT hr = CreateCamera(source_id, &camera);
    if (FAILED(hr))
        return hr;
    hr = camera->Start(nullptr);
    camera->Release();
    return hr;
}

class VirtualCameras : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    }
    void TearDown() override {
        MFShutdown();
        CoUninitialize();
    }
};

}  // namespace

// Start creates the source as the frame server does, through the source id's registration: the
// registered library (the current user's before the machine's) must load and export
// DllGetClassObject.
TEST_F(VirtualCameras, StartNeedsARegisteredLibraryForTheSourceId) {
    const std::wstring library = test::BuiltSourceLibrary();
    const std::wstring missing = L"/no/such/talmox_source.dll";
    const std::wstring no_entry = Utf8ToWide(test::BuiltProgram("libloader_fixture.so"));
    struct Case {
        const char* what;
        const std::wstring* user;     // HKCU default value, or null for no key
        const std::wstring* machine;  // HKLM default value, or null for no key
        HRESULT expected;
    };
    const std::wstring empty;
    const Case cases[] = {
        {"nothing registered", nullptr, nullptr, REGDB_E_CLASSNOTREG},
        {"current user", &library, nullptr, S_OK},
        {"machine only", nullptr, &library, S_OK},
        {"empty current-user value", &empty, nullptr, REGDB_E_CLASSNOTREG},
        {"empty current-user value, machine", &empty, &library, S_OK},
        {"a library that is not there", &missing, nullptr, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"the current user's before the machine's", &missing, &library,
         HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"a library without DllGetClassObject", &no_entry, nullptr, CO_E_ERRORINDLL},
    };
    for (const Case& c : cases) {
        Unregister(kSourceA);
        if (c.user)
            RegisterLibrary(HKEY_CURRENT_USER, kSourceA, *c.user);
        if (c.machine)
            RegisterLibrary(HKEY_LOCAL_MACHINE, kSourceA, *c.machine);
        EXPECT_EQ(StartAndRelease(kSourceA), c.expected) << c.what;
        EXPECT_TRUE(platform::ListLiveVirtualCameras().empty()) << c.what;
    }
}

TEST_F(VirtualCameras, AStartedCameraIsListedUntilRemovedStoppedOrReleased) {
    RegisterLibrary(HKEY_CURRENT_USER, kSourceA, test::BuiltSourceLibrary());
    IMFVirtualCamera* camera = nullptr;
    ASSERT_EQ(CreateCamera(kSourceA, &camera, L"Front Cam \x00e9"), S_OK);
    EXPECT_TRUE(platform::ListLiveVirtualCameras().empty());  // created is not started
    ASSERT_EQ(camera->Start(nullptr), S_OK);
    auto live = platform::ListLiveVirtualCameras();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].source_id, kSourceA);
    EXPECT_EQ(live[0].friendly_name, L"Front Cam \x00e9");
    EXPECT_EQ(live[0].process_id, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(camera->Remove(), S_OK);
    EXPECT_TRUE(platform::ListLiveVirtualCameras().empty());
    EXPECT_EQ(camera->Start(nullptr), MF_E_SHUTDOWN);
    camera->Release();

    ASSERT_EQ(CreateCamera(kSourceA, &camera), S_OK);
    ASSERT_EQ(camera->Start(nullptr), S_OK);
    EXPECT_EQ(camera->Stop(), S_OK);
    EXPECT_TRUE(platform::ListLiveVirtualCameras().empty());
    ASSERT_EQ(camera->Start(nullptr), S_OK);
    EXPECT_EQ(platform::ListLiveVirtualCameras().size(), 1u);
    camera->Release();  // a session camera ends with its last reference
    EXPECT_TRUE(platform::ListLiveVirtualCameras().empty());
}

TEST_F(VirtualCameras, AnotherLiveProcessHoldsTheSourceIdUntilItExits) {
    RegisterLibrary(HKEY_CURRENT_USER, kSourceA, test::BuiltSourceLibrary());
    RegisterLibrary(HKEY_CURRENT_USER, kSourceB, test::BuiltSourceLibrary());
    CameraHolder holder(kSourceA);
    ASSERT_TRUE(holder.started());
    auto live = platform::ListLiveVirtualCameras();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].process_id, static_cast<uint32_t>(holder.pid()));
    EXPECT_EQ(live[0].friendly_name, L"Holder");

    EXPECT_EQ(StartAndRelease(kSourceA), MF_E_INVALIDREQUEST);
    // The source id compares without regard to case.
    EXPECT_EQ(StartAndRelease(L"{4f5dd74f-6dee-4159-94af-6a5af93ee6f2}"), MF_E_INVALIDREQUEST);
    EXPECT_EQ(StartAndRelease(kSourceB), S_OK);

    // A process that dies without removing its camera leaves nothing behind.
    holder.Kill();
    EXPECT_TRUE(platform::ListLiveVirtualCameras().empty());
    EXPECT_EQ(StartAndRelease(kSourceA), S_OK);
}

TEST_F(VirtualCameras, CreateRefusesWhatTheSystemRefuses) {
    IMFVirtualCamera* camera = nullptr;
    EXPECT_EQ(CreateCamera(L"", &camera), E_INVALIDARG);
    EXPECT_EQ(CreateCamera(L"4F5DD74F-6DEE-4159-94AF-6A5AF93EE6F2", &camera), E_INVALIDARG);
    EXPECT_EQ(CreateCamera(kSourceA, &camera, L""), E_INVALIDARG);
    EXPECT_EQ(MFCreateVirtualCamera(
                  MFVirtualCameraType_SoftwareCameraSource, MFVirtualCameraLifetime_Session,
                  MFVirtualCameraAccess_CurrentUser, L"Cam", kSourceA, nullptr, 1, &camera),
              E_INVALIDARG);
    EXPECT_EQ(camera, nullptr);
    EXPECT_EQ(CreateCamera(kSourceA, nullptr), E_POINTER);

    // Media Foundation and COM must be started.
    MFShutdown();
    EXPECT_EQ(CreateCamera(kSourceA, &camera), MF_E_PLATFORM_NOT_INITIALIZED);
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    HRESULT on_other_thread = S_OK;
    std::thread([&] { on_other_thread = CreateCamera(kSourceA, &camera); }).join();
    EXPECT_EQ(on_other_thread, CO_E_NOTINITIALIZED);
    EXPECT_EQ(camera, nullptr);
}
