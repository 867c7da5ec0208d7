// The stand-in's registry where only the stand-in can show it: expansion from this process's
// environment, the machine's keys changed only by an elevated token, one registry shared by
// processes, injected faults; the cases of the Windows API alone are in tests/cases/registry.cpp.
#include <gtest/gtest.h>

#include <platform/faults.h>
#include <windows.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "registry.h"
#include "registry_text.h"
#include "source_registration.h"
#include "test_support.h"

using namespace cases;

// Expandable text is read expanded, as plain text, unless RRF_NOEXPAND keeps it as stored; asking
// for REG_EXPAND_SZ by name without RRF_NOEXPAND is refused. A %NAME% that names no variable
// stays, and variable names are compared without regard to case.
TEST(Registry, GetValueExpandsExpandableTextUnlessToldNotTo) {
    ::setenv("TALMOX_TEST_FOLDER", "/opt/talmox", 1);
    const std::wstring stored = L"%talmox_test_folder%\\%NO_SUCH_VARIABLE%\\100%";
    const std::wstring expanded = L"/opt/talmox\\%NO_SUCH_VARIABLE%\\100%";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kServerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_EXPAND_SZ,
                             reinterpret_cast<const BYTE*>(stored.c_str()),
                             RegistryTextBytes(stored.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
    const struct Case {
        DWORD flags;
        LSTATUS status;
        DWORD type;
        const std::wstring* text;
    } cases[] = {
        {RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, &expanded},
        {RRF_RT_ANY, ERROR_SUCCESS, REG_SZ, &expanded},
        {RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER, 0, nullptr},
        {RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, ERROR_SUCCESS, REG_EXPAND_SZ, &stored},
        {RRF_RT_ANY | RRF_NOEXPAND, ERROR_SUCCESS, REG_EXPAND_SZ, &stored},
        {RRF_RT_REG_SZ | RRF_NOEXPAND, ERROR_UNSUPPORTED_TYPE, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        wchar_t buffer[260] = {};
        DWORD type = 0, size = 0;
        EXPECT_EQ(
            RegGetValueW(HKEY_CURRENT_USER, kServerKey, nullptr, c.flags, &type, nullptr, &size),
            c.status);
        if (c.status != ERROR_SUCCESS)
            continue;
        EXPECT_EQ(size, RegistryTextBytes(c.text->size()));
        size = BufferBytes(buffer);
        EXPECT_EQ(
            RegGetValueW(HKEY_CURRENT_USER, kServerKey, nullptr, c.flags, &type, buffer, &size),
            ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::wstring(buffer), *c.text);
    }
    ::unsetenv("TALMOX_TEST_FOLDER");
}

// A token that is not elevated reads the machine's keys but changes none of them: every create,
// write and delete there, and every open that asks for more than reading, is refused with 5.
TEST(Registry, AMachineKeyChangesOnlyForAnElevatedToken) {
    const wchar_t kMachineServer[] = L"SOFTWARE\\Classes\\CLSID\\{M}\\InprocServer32";
    const wchar_t kMachineClass[] = L"SOFTWARE\\Classes\\CLSID\\{M}";
    const auto server_value = [&] { return ReadText(HKEY_LOCAL_MACHINE, kMachineServer); };
    const std::pair<LSTATUS, std::wstring> registered{ERROR_SUCCESS, L"machine.dll"};
    ASSERT_EQ(Register(HKEY_LOCAL_MACHINE, kMachineServer, L"machine.dll"), ERROR_SUCCESS);
    test::ScopedEnv standard("PLATFORM_TOKEN_ELEVATED", "0");

    const struct OpenCase {
        REGSAM access;
        LSTATUS status;
    } opens[] = {
        {KEY_READ, ERROR_SUCCESS},
        {KEY_QUERY_VALUE | KEY_WOW64_64KEY, ERROR_SUCCESS},
        {GENERIC_READ, ERROR_SUCCESS},
        {MAXIMUM_ALLOWED, ERROR_SUCCESS},
        {KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {KEY_WRITE, ERROR_ACCESS_DENIED},
        {KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
        {GENERIC_WRITE, ERROR_ACCESS_DENIED},
        {DELETE, ERROR_ACCESS_DENIED},
    };
    for (const OpenCase& c : opens) {
        SCOPED_TRACE(c.access);
        for (bool create : {false, true}) {
            HKEY key = nullptr;
            DWORD disposition = 0;
            const LSTATUS status =
                create ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMachineServer, 0, nullptr, 0,
                                         c.access, nullptr, &key, &disposition)
                       : RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMachineServer, 0, c.access, &key);
            EXPECT_EQ(status, c.status) << create;
            EXPECT_EQ(key != nullptr, c.status == ERROR_SUCCESS);
            if (create && key) {
                EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
            }
            if (key) {
                // Opened for reading, so nothing is written or deleted through it.
                EXPECT_EQ(SetText(key, nullptr, L"x.dll"), ERROR_ACCESS_DENIED);
                EXPECT_EQ(RegDeleteTreeW(key, nullptr), ERROR_ACCESS_DENIED);
                RegCloseKey(key);
            }
        }
    }
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID\\{New}", 0, nullptr, 0,
                              KEY_READ, nullptr, &key, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(
        Register(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID\\{New}\\InprocServer32", L"a.dll"),
        ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID\\{New}").first,
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SetText(HKEY_LOCAL_MACHINE, L"Root", L"x"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMachineClass), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(server_value(), registered);
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kMachineServer, L"ThreadingModel").second, L"Both");

    // The user's own keys stay the user's.
    EXPECT_EQ(Register(HKEY_CURRENT_USER, kServerKey, L"user.dll"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kClassKey), ERROR_SUCCESS);

    // Elevated, generic write access sets values and the tree goes.
    test::ScopedEnv elevated("PLATFORM_TOKEN_ELEVATED", "1");
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMachineServer, 0, GENERIC_WRITE, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(SetText(key, nullptr, L"other.dll"), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(server_value().second, L"other.dll");
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMachineClass), ERROR_SUCCESS);
    EXPECT_EQ(server_value().first, ERROR_FILE_NOT_FOUND);
}

TEST(Registry, ProcessesWritingAtOnceLoseNoValue) {
    constexpr int kProcesses = 4;
    constexpr int kValues = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            HKEY key = nullptr;
            bool ok = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Shared", 0, nullptr, 0,
                                      KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS;
            for (int v = 0; ok && v < kValues; ++v) {
                std::wstring name = L"p" + std::to_wstring(p) + L"v" + std::to_wstring(v);
                ok = SetText(key, name.c_str(), name) == ERROR_SUCCESS;
            }
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcesses; ++p) {
        for (int v = 0; v < kValues; ++v) {
            std::wstring name = L"p" + std::to_wstring(p) + L"v" + std::to_wstring(v);
            EXPECT_EQ(ReadText(HKEY_CURRENT_USER, L"Software\\Shared", name.c_str()).second, name);
        }
    }
}

TEST(Registry, InjectedFaultsFailTheNamedCall) {
    platform::InjectFault("RegCreateKeyExW", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Register(HKEY_CURRENT_USER, kServerKey, L"a.dll"), ERROR_ACCESS_DENIED);
    platform::InjectFault("RegSetValueExW", 2, ERROR_WRITE_FAULT);
    EXPECT_EQ(Register(HKEY_CURRENT_USER, kServerKey, L"a.dll"), ERROR_WRITE_FAULT);
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, kServerKey).second, L"a.dll");
}
