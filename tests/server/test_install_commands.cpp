// The install commands as a user runs them: the built talmox in an isolated machine and profile,
// an elevated or a standard token, the stand-in's icacls in the system folder, and a frame server
// that holds the library it loaded.
#include <gtest/gtest.h>

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfvirtualcamera.h>
#include <winrt/base.h>

#include <platform/frame_server.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "frame_server_end.h"
#include "helpers.h"
#include "registry_text.h"
#include "slot_clsids.h"
#include "source_registration.h"
#include "test_support.h"
#include "virtual_camera.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::map<std::string, std::string> kElevated{{"PLATFORM_TOKEN_ELEVATED", "1"}};
const std::map<std::string, std::string> kStandard{{"PLATFORM_TOKEN_ELEVATED", "0"}};

test::ProcessResult Talmox(const std::string& command,
                           std::map<std::string, std::string> env = kStandard,
                           const std::string& program = test::BuiltProgram("talmox")) {
    return test::RunProcess(program, {command}, env);
}

// The machine data folder.
fs::path MachineDir() {
    return test::IsolationRoot() / "machine" / "talmox";
}
fs::path MachineLibrary() {
    return MachineDir() / "bin" / "talmox_source.dll";
}
fs::path UserBin() {
    return test::IsolationRoot() / "local" / "Meruv" / "Pask" / "bin";
}

std::wstring Clsid(int slot) {
    return GuidToString(SlotClsids[slot]);
}
std::string ClsidText(int slot) {
    return WideToUtf8(Clsid(slot));
}

std::wstring ClassKey(HKEY root, int slot) {
    return (root == HKEY_CURRENT_USER ? L"Software\\Classes\\CLSID\\"
                                      : L"SOFTWARE\\Classes\\CLSID\\") +
           Clsid(slot);
}

// A string value of a slot's server key; nullopt when the key or the value is missing.
std::optional<std::string> ServerValue(HKEY root, int slot, const wchar_t* name = nullptr) {
    wchar_t value[1024] = {};
    DWORD size = sizeof(value);
    const std::wstring key = ClassKey(root, slot) + L"\\InprocServer32";
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return WideToUtf8(value);
}

bool ClassKeyExists(HKEY root, int slot) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, ClassKey(root, slot).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

std::vector<std::string> UserCopies() {
    std::vector<std::string> copies;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(UserBin(), ec))
        copies.push_back(entry.path().filename().string());
    return copies;
}

// The path named by the success text "installed...: <path>\n".
std::string InstalledPath(const std::string& out) {
    const size_t start = out.find(": ") + 2;
    return out.substr(start, out.find('\n') - start);
}

DWORD TryCreate(const fs::path& path) {
    HANDLE file = CreateFileW(Utf8ToWide(path.string()).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    CloseHandle(file);
    return ERROR_SUCCESS;
}

// A started software camera of slot 0: the frame server loads the slot's registered library.
winrt::com_ptr<IMFVirtualCamera> StartCamera() {
    winrt::com_ptr<IMFVirtualCamera> camera;
    EXPECT_EQ(
        MFCreateVirtualCamera(MFVirtualCameraType_SoftwareCameraSource,
                              MFVirtualCameraLifetime_Session, MFVirtualCameraAccess_CurrentUser,
                              L"Held", Clsid(0).c_str(), nullptr, 0, camera.put()),
        S_OK);
    EXPECT_EQ(camera->Start(nullptr), S_OK);
    EXPECT_NE(platform::FrameServerProcess(), 0u);
    return camera;
}

// The frame server of the test's runtime folder ends with the test.
class InstallCommands : public ::testing::Test {
  protected:
    void TearDown() override { test::EndFrameServer(); }
};

}  // namespace

TEST_F(InstallCommands, WithoutElevationTheMachineCommandsTouchNothing) {
    test::RegisterInprocServer(HKEY_LOCAL_MACHINE, Clsid(0), L"C:\\old\\talmox_source.dll");
    const struct {
        const char* command;
        const char* message;
    } cases[] = {{"install", "install requires an elevated (administrator) prompt.\n"},
                 {"uninstall", "uninstall requires an elevated (administrator) prompt.\n"}};
    for (const auto& c : cases) {
        const test::ProcessResult r = Talmox(c.command);
        EXPECT_EQ(r.exit_code, 2) << c.command;
        EXPECT_EQ(r.out, "") << c.command;
        EXPECT_EQ(r.err, c.message) << c.command;
    }
    EXPECT_FALSE(fs::exists(MachineDir() / "bin"));
    EXPECT_FALSE(fs::exists(MachineDir() / "logs"));
    EXPECT_EQ(ServerValue(HKEY_LOCAL_MACHINE, 0), "C:\\old\\talmox_source.dll");
    EXPECT_FALSE(ClassKeyExists(HKEY_LOCAL_MACHINE, 1));
}

// The machine library folder takes nothing from ProgramData (where users may add files): after
// install a standard user can neither replace the library nor plant one beside it, while the
// log folder stays writable for users.
TEST_F(InstallCommands, InstallRegistersTheMachineCopyInAFolderOnlyAdministratorsChange) {
    const test::ProcessResult r = Talmox("install", kElevated);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "installed: " + MachineLibrary().string() +
                         "\nregistered 16 camera slots in HKLM.\n");
    EXPECT_TRUE(test::ReadFile(MachineLibrary()) ==
                test::ReadFile(test::BuiltProgram("talmox_source.dll")));
    for (int slot = 0; slot < SlotCount; ++slot) {
        EXPECT_EQ(ServerValue(HKEY_LOCAL_MACHINE, slot), MachineLibrary().string()) << slot;
        EXPECT_EQ(ServerValue(HKEY_LOCAL_MACHINE, slot, L"ThreadingModel"), "Both") << slot;
    }
    EXPECT_FALSE(ClassKeyExists(HKEY_CURRENT_USER, 0));
    {
        test::ScopedEnv standard("PLATFORM_TOKEN_ELEVATED", "0");
        EXPECT_EQ(TryCreate(MachineLibrary()), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(TryCreate(MachineDir() / "bin" / "planted.dll"),
                  static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_FALSE(DeleteFileW(Utf8ToWide(MachineLibrary().string()).c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(TryCreate(MachineDir() / "logs" / "talmox.log"),
                  static_cast<DWORD>(ERROR_SUCCESS));
    }
    // An administrator still may.
    EXPECT_EQ(TryCreate(MachineDir() / "bin" / "other.dll"), static_cast<DWORD>(ERROR_SUCCESS));

    // Installing again overwrites the copy.
    const test::ProcessResult again = Talmox("install", kElevated);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, r.out);

    const test::ProcessResult u = Talmox("uninstall", kElevated);
    EXPECT_EQ(u.exit_code, 0) << u.err;
    EXPECT_EQ(u.err, "");
    EXPECT_EQ(u.out, "uninstall done (logs kept in " + (MachineDir() / "logs").string() + ")\n");
    EXPECT_FALSE(fs::exists(MachineLibrary()));
    EXPECT_TRUE(fs::exists(MachineDir() / "logs" / "talmox.log"));
    for (int slot = 0; slot < SlotCount; ++slot)
        EXPECT_FALSE(ClassKeyExists(HKEY_LOCAL_MACHINE, slot)) << slot;
}

TEST_F(InstallCommands, UninstallOnAMachineWithoutInstallReportsTheMissingFolder) {
    const test::ProcessResult r = Talmox("uninstall", kElevated);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "could not delete " + MachineLibrary().string() +
                         " (error 3) - stop the 'Windows Camera Frame Server' service and delete "
                         "manually\n");
    EXPECT_EQ(r.out, "uninstall finished with errors (logs kept in " +
                         (MachineDir() / "logs").string() + ")\n");
}

// Without icacls the machine folder would keep what it inherits, so install fails; install-user
// cannot let the frame server's account read its copy and takes the copy back.
TEST_F(InstallCommands, WithoutIcaclsNeitherInstallSucceeds) {
    fs::remove(fs::path(test::SystemFolder()) / "icacls.exe");

    const test::ProcessResult machine = Talmox("install", kElevated);
    EXPECT_EQ(machine.exit_code, 1);
    EXPECT_EQ(machine.out, "");
    EXPECT_EQ(machine.err, "could not set the permissions of " + (MachineDir() / "bin").string() +
                               " (icacls exit code -1)\n");
    EXPECT_FALSE(fs::exists(MachineLibrary()));
    EXPECT_FALSE(ClassKeyExists(HKEY_LOCAL_MACHINE, 0));

    const test::ProcessResult user = Talmox("install-user");
    EXPECT_EQ(user.exit_code, 1);
    EXPECT_EQ(user.out, "");
    ASSERT_EQ(user.err.rfind("could not grant Frame Server read access to " + UserBin().string() +
                                 "/talmox_source-",
                             0),
              0u)
        << user.err;
    EXPECT_EQ(UserCopies(), std::vector<std::string>{});
    EXPECT_FALSE(ClassKeyExists(HKEY_CURRENT_USER, 0));
}

// An icacls that fails, or that does not end within 15 seconds (it is ended), fails install-user.
TEST_F(InstallCommands, AnIcaclsThatFailsOrHangsFailsInstallUser) {
    const fs::path icacls = fs::path(test::SystemFolder()) / "icacls.exe";
    for (const char* script : {"#!/bin/sh\nexit 87\n", "#!/bin/sh\nexec sleep 60\n"}) {
        fs::remove(icacls);
        test::WriteFile(icacls, script);
        fs::permissions(icacls, fs::perms::owner_all);
        const auto start = std::chrono::steady_clock::now();
        const test::ProcessResult r = Talmox("install-user");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 40s) << script;
        EXPECT_EQ(r.exit_code, 1) << script;
        EXPECT_EQ(r.err.rfind("could not grant Frame Server read access to ", 0), 0u) << r.err;
        EXPECT_EQ(UserCopies(), std::vector<std::string>{}) << script;
        EXPECT_FALSE(ClassKeyExists(HKEY_CURRENT_USER, 0)) << script;
    }
}

// A machine copy that the frame server has loaded cannot be overwritten: install stops the
// service and copies again; when the stop is refused the message says what to do.
TEST_F(InstallCommands, InstallOverALoadedLibraryStopsTheFrameServer) {
    ASSERT_EQ(Talmox("install", kElevated).exit_code, 0);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    {
        winrt::com_ptr<IMFVirtualCamera> camera = StartCamera();
        // The stop cannot be sent: the second copy fails like the first.
        const test::ProcessResult refused =
            Talmox("install",
                   {{"PLATFORM_TOKEN_ELEVATED", "1"}, {"PLATFORM_FAULTS", "OpenSCManagerW:1:5"}});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err,
                  "copy to " + MachineLibrary().string() +
                      " failed (error 32) - stop the 'Windows Camera Frame Server' service and "
                      "retry\n");
        EXPECT_NE(platform::FrameServerProcess(), 0u);

        const test::ProcessResult r = Talmox("install", kElevated);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(platform::FrameServerProcess(), 0u);
        camera->Remove();
    }
    {
        // Another copy failure has no hint.
        winrt::com_ptr<IMFVirtualCamera> camera = StartCamera();
        const test::ProcessResult r = Talmox(
            "install", {{"PLATFORM_TOKEN_ELEVATED", "1"}, {"PLATFORM_FAULTS", "CopyFileW:2:5"}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "copy to " + MachineLibrary().string() + " failed (error 5)\n");
        camera->Remove();
    }
    MFShutdown();
    CoUninitialize();
}

// A machine copy that the frame server has loaded cannot be deleted: uninstall stops the service
// and deletes again; when the stop is refused the message says what to do.
TEST_F(InstallCommands, UninstallOfALoadedLibraryStopsTheFrameServer) {
    ASSERT_EQ(Talmox("install", kElevated).exit_code, 0);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    {
        winrt::com_ptr<IMFVirtualCamera> camera = StartCamera();
        const test::ProcessResult refused =
            Talmox("uninstall",
                   {{"PLATFORM_TOKEN_ELEVATED", "1"}, {"PLATFORM_FAULTS", "OpenSCManagerW:1:5"}});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err, "could not delete " + MachineLibrary().string() +
                                   " (error 5) - stop the 'Windows Camera Frame Server' service "
                                   "and delete manually\n");
        EXPECT_TRUE(fs::exists(MachineLibrary()));
        EXPECT_NE(platform::FrameServerProcess(), 0u);

        const test::ProcessResult r = Talmox("uninstall", kElevated);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out,
                  "uninstall done (logs kept in " + (MachineDir() / "logs").string() + ")\n");
        EXPECT_FALSE(fs::exists(MachineLibrary()));
        EXPECT_EQ(platform::FrameServerProcess(), 0u);
        camera->Remove();
    }
    MFShutdown();
    CoUninitialize();
}

TEST_F(InstallCommands, MachineRegistrationStopsAtTheFirstFailedWrite) {
    // Slot 3's default value: the 7th value written.
    const test::ProcessResult r = Talmox(
        "install", {{"PLATFORM_TOKEN_ELEVATED", "1"}, {"PLATFORM_FAULTS", "RegSetValueExW:7:5"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "registry write failed for " + ClsidText(3) + " (error 5)\n");
    for (int slot = 0; slot < 3; ++slot)
        EXPECT_EQ(ServerValue(HKEY_LOCAL_MACHINE, slot), MachineLibrary().string()) << slot;
    EXPECT_EQ(ServerValue(HKEY_LOCAL_MACHINE, 3), std::nullopt);
    EXPECT_FALSE(ClassKeyExists(HKEY_LOCAL_MACHINE, 4));
}

TEST_F(InstallCommands, EachInstallUserAddsACopyAndUninstallUserRemovesThemAll) {
    const test::ProcessResult first = Talmox("install-user");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const test::ProcessResult second = Talmox("install-user");
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.err, "");
    const std::string path = InstalledPath(second.out);
    EXPECT_EQ(second.out,
              "installed for current user: " + path + "\nregistered 16 camera slots in HKCU.\n");
    EXPECT_NE(InstalledPath(first.out), path);
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex("talmox_source-[0-9a-f]{8}\\.dll")))
        << path;
    EXPECT_EQ(fs::path(path).parent_path(), UserBin());
    std::vector<std::string> copies = UserCopies();
    EXPECT_EQ(std::set<std::string>(copies.begin(), copies.end()),
              (std::set<std::string>{fs::path(InstalledPath(first.out)).filename().string(),
                                     fs::path(path).filename().string()}));
    for (int slot = 0; slot < SlotCount; ++slot) {
        EXPECT_EQ(ServerValue(HKEY_CURRENT_USER, slot), path) << slot;
        EXPECT_EQ(ServerValue(HKEY_CURRENT_USER, slot, L"ThreadingModel"), "Both") << slot;
    }
    EXPECT_FALSE(ClassKeyExists(HKEY_LOCAL_MACHINE, 0));
    // The frame server's account may read and run the copy.
    const test::ProcessResult shown = test::Icacls({path}, kStandard);
    EXPECT_NE(shown.out.find("S-1-5-19:(0x1200a9)"), std::string::npos) << shown.out;

    const test::ProcessResult u = Talmox("uninstall-user");
    EXPECT_EQ(u.exit_code, 0) << u.err;
    EXPECT_EQ(u.err, "");
    EXPECT_EQ(u.out, "current-user uninstall done\n");
    EXPECT_FALSE(fs::exists(UserBin()));
    EXPECT_TRUE(fs::exists(UserBin().parent_path()));
    for (int slot = 0; slot < SlotCount; ++slot)
        EXPECT_FALSE(ClassKeyExists(HKEY_CURRENT_USER, slot)) << slot;

    // Nothing left to remove.
    const test::ProcessResult again = Talmox("uninstall-user");
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "current-user uninstall done\n");
}

TEST_F(InstallCommands, UninstallUserReportsACopyTheFrameServerHolds) {
    const test::ProcessResult first = Talmox("install-user");
    const test::ProcessResult second = Talmox("install-user");
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const std::string held = InstalledPath(second.out);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    {
        winrt::com_ptr<IMFVirtualCamera> camera = StartCamera();

        const test::ProcessResult u = Talmox("uninstall-user");
        EXPECT_EQ(u.exit_code, 1);
        EXPECT_EQ(u.err, "could not remove " + held + " (error 5)\n");
        EXPECT_EQ(u.out, "current-user uninstall finished with errors\n");
        EXPECT_EQ(UserCopies(), std::vector<std::string>{fs::path(held).filename().string()});
        EXPECT_FALSE(ClassKeyExists(HKEY_CURRENT_USER, 0));
        camera->Remove();
    }
    MFShutdown();
    CoUninitialize();
}

TEST_F(InstallCommands, AnInstallUserWhoseNameIsTakenWritesNothing) {
    test::RegisterInprocServer(HKEY_CURRENT_USER, Clsid(0), L"C:\\old.dll");
    fs::create_directories(UserBin());
    test::WriteFile(UserBin() / "talmox_source-0a1b2c3d.dll", "older copy");
    const test::ProcessResult r = Talmox(
        "install-user", {{"PLATFORM_TOKEN_ELEVATED", "0"}, {"PLATFORM_RANDOM_BYTES", "0a1b2c3d"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "copy to " + (UserBin() / "talmox_source-0a1b2c3d.dll").string() +
                         " failed (error 80)\n");
    EXPECT_EQ(test::ReadFile(UserBin() / "talmox_source-0a1b2c3d.dll"), "older copy");
    EXPECT_EQ(ServerValue(HKEY_CURRENT_USER, 0), "C:\\old.dll");
    EXPECT_FALSE(ClassKeyExists(HKEY_CURRENT_USER, 1));
}

// A failed random draw gives the copy the name of four zero bytes.
TEST_F(InstallCommands, AFailedRandomDrawNamesTheCopyWithEightZeros) {
    const test::ProcessResult r = Talmox(
        "install-user",
        {{"PLATFORM_TOKEN_ELEVATED", "0"}, {"PLATFORM_FAULTS", "BCryptGenRandom:1:0xC0000001"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string copy = (UserBin() / "talmox_source-00000000.dll").string();
    EXPECT_EQ(r.out,
              "installed for current user: " + copy + "\nregistered 16 camera slots in HKCU.\n");
    EXPECT_EQ(UserCopies(), std::vector<std::string>{"talmox_source-00000000.dll"});
    EXPECT_EQ(ServerValue(HKEY_CURRENT_USER, 15), copy);
}

// A write that fails part way restores every slot written so far, the failing one included
// (its default value already names the new copy), and leaves the later ones alone.
TEST_F(InstallCommands, AFailedPerUserWriteRestoresThePreviousRegistration) {
    // Slots 0, 2 and 5 had a registration, slot 3 an empty one, slots 1 and 4 none; slot 6 keeps
    // its own.
    const std::map<int, std::wstring> previous{{0, L"C:\\old\\a.dll"},
                                               {2, L"C:\\old\\c.dll"},
                                               {3, L""},
                                               {5, L"C:\\old\\f.dll"},
                                               {6, L"C:\\old\\g.dll"}};
    for (const auto& [slot, path] : previous)
        test::RegisterInprocServer(HKEY_CURRENT_USER, Clsid(slot), path);
    // Slot 5's "ThreadingModel", the 12th value written, after its default value.
    const test::ProcessResult r =
        Talmox("install-user",
               {{"PLATFORM_TOKEN_ELEVATED", "0"}, {"PLATFORM_FAULTS", "RegSetValueExW:12:5"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "current-user registry write failed for " + ClsidText(5) + " (error 5)\n");
    EXPECT_EQ(UserCopies(), std::vector<std::string>{});
    for (int slot : {0, 2, 5, 6}) {
        EXPECT_EQ(ServerValue(HKEY_CURRENT_USER, slot), WideToUtf8(previous.at(slot))) << slot;
    }
    for (int slot : {0, 2, 5})
        EXPECT_EQ(ServerValue(HKEY_CURRENT_USER, slot, L"ThreadingModel"), "Both") << slot;
    EXPECT_EQ(ServerValue(HKEY_CURRENT_USER, 6, L"ThreadingModel"), std::nullopt);
    for (int slot : {1, 3, 4, 7, 15})
        EXPECT_FALSE(ClassKeyExists(HKEY_CURRENT_USER, slot)) << slot;
}

TEST_F(InstallCommands, APreviousValueTooLongToReadStopsInstallUserBeforeAnyWrite) {
    test::RegisterInprocServer(HKEY_CURRENT_USER, Clsid(3), std::wstring(260, L'x'));
    test::RegisterInprocServer(HKEY_CURRENT_USER, Clsid(4), std::wstring(259, L'y'));
    const test::ProcessResult r = Talmox("install-user");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "could not inspect current-user registration for " + ClsidText(3) + " (error 234)\n");
    EXPECT_EQ(UserCopies(), std::vector<std::string>{});
    EXPECT_FALSE(ClassKeyExists(HKEY_CURRENT_USER, 0));
    EXPECT_EQ(ServerValue(HKEY_CURRENT_USER, 3), std::string(260, 'x'));
}

TEST_F(InstallCommands, InstallUserWithoutTheLibraryBesideTheProgramFails) {
    test::TempDir dir;
    const fs::path program = dir / "talmox";
    fs::copy_file(test::BuiltProgram("talmox"), program);
    const test::ProcessResult r = Talmox("install-user", kStandard, program.string());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "talmox_source.dll not found next to talmox.exe (" +
                         (dir / "talmox_source.dll").string() + ")\n");
    EXPECT_TRUE(fs::is_directory(UserBin()));
    EXPECT_EQ(UserCopies(), std::vector<std::string>{});

    const test::ProcessResult machine = Talmox("install", kElevated, program.string());
    EXPECT_EQ(machine.exit_code, 1);
    EXPECT_EQ(machine.err, "talmox_source.dll not found next to talmox.exe (" +
                               (dir / "talmox_source.dll").string() + ")\n");
    EXPECT_TRUE(fs::is_directory(MachineDir() / "logs"));
}

// The remaining failure texts, each from one failing call; the removal commands count an error
// and go on.
TEST_F(InstallCommands, EachFailingCallHasItsText) {
    fs::create_directories(MachineDir() / "bin");  // uninstall finds no library: not an error
    const std::string local = (test::IsolationRoot() / "local").string();
    const std::string user_key = "Software\\Classes\\CLSID\\";
    const std::string machine_key = "SOFTWARE\\Classes\\CLSID\\";
    const struct Case {
        const char* command;
        const char* faults;
        bool elevated;
        std::string out;
        std::string err;
    } cases[] = {
        {"install-user", "SHGetFolderPathW:1:0x80004005", false, "",
         "cannot locate the current user's Local AppData folder\n"},
        {"uninstall-user", "SHGetFolderPathW:1:0x80004005", false, "",
         "cannot locate the current user's Local AppData folder (" + HResultToString(E_FAIL) +
             ")\n"},
        {"install-user", "CreateDirectoryW:2:5", false, "",
         "cannot create " + local + "/Meruv/Pask (error 5)\n"},
        {"install", "CreateDirectoryW:1:5", true, "",
         "cannot create " + MachineDir().string() + " (error 5)\n"},
        {"install-user", "RegSetValueExW:1:5,RegDeleteTreeW:1:5", false, "",
         "current-user registry write failed for " + ClsidText(0) + " (error 5)\n" +
             "registration rollback failed for " + user_key + ClsidText(0) + " (error 5)\n"},
        {"uninstall-user", "RegDeleteTreeW:2:5", false,
         "current-user uninstall finished with errors\n",
         "current-user registry delete failed for " + user_key + ClsidText(1) + " (error 5)\n"},
        {"uninstall-user", "FindFirstFileW:1:5", false,
         "current-user uninstall finished with errors\n",
         "could not search " + UserBin().string() + " (error 5)\n"},
        {"uninstall", "RegDeleteTreeW:16:5", true,
         "uninstall finished with errors (logs kept in " + (MachineDir() / "logs").string() + ")\n",
         "registry delete failed for " + machine_key + ClsidText(15) + " (error 5)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.faults);
        const test::ProcessResult r = Talmox(
            c.command,
            {{"PLATFORM_TOKEN_ELEVATED", c.elevated ? "1" : "0"}, {"PLATFORM_FAULTS", c.faults}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(UserCopies(), std::vector<std::string>{});
    }
}
