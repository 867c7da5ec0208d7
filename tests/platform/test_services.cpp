// The service control manager's two frame-server services: "FrameServer" runs while the frame
// server process does and its stop control ends it (letting go of the libraries it holds),
// "FrameServerMonitor" never runs; only an elevated token may stop a service.
#include "frame_server_fixture.h"

#include <winsvc.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

SERVICE_STATUS Query(SC_HANDLE service) {
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status)) << GetLastError();
    return status;
}

class Services : public fstest::FrameServerTest {};

}  // namespace

TEST_F(Services, StoppingTheFrameServerEndsItAndFreesItsLibraries) {
    // The frame server loads a copy of the test library, so that the copy can be replaced.
    const fs::path library = dir / "source.dll";
    fs::copy_file(test::TestSourceLibrary(), library);
    fstest::Register(fstest::kSourceA, library.string());
    fstest::Ptr<IMFVirtualCamera> camera;
    ASSERT_EQ(fstest::CreateCamera(fstest::kSourceA, &camera), S_OK);
    ASSERT_EQ(camera->Start(nullptr), S_OK);
    const std::wstring target = Utf8ToWide(library.string());
    const std::wstring source = Utf8ToWide(test::TestSourceLibrary());
    EXPECT_FALSE(CopyFileW(source.c_str(), target.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    {
        // A standard user may look, not stop.
        test::ScopedEnv user("PLATFORM_TOKEN_ELEVATED", "0");
        EXPECT_EQ(OpenServiceW(manager, L"FrameServer", SERVICE_STOP | SERVICE_QUERY_STATUS),
                  nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        SC_HANDLE query = OpenServiceW(manager, L"FrameServer", SERVICE_QUERY_STATUS);
        ASSERT_NE(query, nullptr);
        SERVICE_STATUS status{};
        EXPECT_FALSE(ControlService(query, SERVICE_CONTROL_STOP, &status));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(Query(query).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
        EXPECT_TRUE(CloseServiceHandle(query));
    }
    test::ScopedEnv admin("PLATFORM_TOKEN_ELEVATED", "1");
    SC_HANDLE service = OpenServiceW(manager, L"frameserver", SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status = Query(service);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING ||
                status.dwCurrentState == SERVICE_STOPPED);
    EXPECT_TRUE(fstest::WaitFor([&] { return Query(service).dwCurrentState == SERVICE_STOPPED; }));
    EXPECT_EQ(platform::FrameServerProcess(), 0u);
    EXPECT_TRUE(CopyFileW(source.c_str(), target.c_str(), FALSE)) << GetLastError();
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    EXPECT_TRUE(CloseServiceHandle(service));
    camera = nullptr;

    SC_HANDLE monitor = OpenServiceW(manager, L"FrameServerMonitor", SERVICE_ALL_ACCESS);
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(Query(monitor).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_FALSE(ControlService(monitor, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    EXPECT_TRUE(CloseServiceHandle(monitor));
    EXPECT_TRUE(CloseServiceHandle(manager));
}

TEST_F(Services, UnknownServicesAndHandlesAreRefused) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(OpenServiceW(manager, L"Spooler", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    SERVICE_STATUS status{};
    EXPECT_FALSE(QueryServiceStatus(manager, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SC_HANDLE service = OpenServiceW(manager, L"FrameServer", SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(Query(service).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_PAUSE, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_FALSE(CloseServiceHandle(service));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenServiceW(service, L"FrameServer", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseServiceHandle(manager));

    test::ScopedEnv user("PLATFORM_TOKEN_ELEVATED", "0");
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}
