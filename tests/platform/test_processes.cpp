// The stand-in's processes: Windows command-line splitting, no console for CREATE_NO_WINDOW, no
// descriptor but the standard three reaching the child, the working folder, waits, exit codes
// and termination.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <windows.h>

#include <platform/os_test.h>
#include <wil/resource.h>

#include <string>

#include "helpers.h"
#include "test_support.h"

namespace {

// Runs a shell command line through CreateProcessW and waits for it; the exit code.
DWORD RunShell(const std::wstring& command_line, DWORD flags = CREATE_NO_WINDOW,
               const wchar_t* folder = nullptr) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    std::wstring line = command_line;
    if (!CreateProcessW(L"/bin/sh", line.data(), nullptr, nullptr, FALSE, flags, nullptr, folder,
                        &startup, &info)) {
        ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
        return 0xFFFFFFFF;
    }
    wil::unique_handle process(info.hProcess), thread(info.hThread);
    EXPECT_EQ(WaitForSingleObject(process.get(), 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process.get(), &code));
    return code;
}

TEST(Processes, CommandLineSplitting) {
    test::TempDir dir;
    std::wstring out = Utf8ToWide((dir / "args").string());
    // sh -c SCRIPT sh ARGS...: the script writes each argument in brackets.
    const std::wstring prefix = L"sh -c \"printf '[%s]' \\\"$@\\\" > '" + out + L"'\" sh ";
    struct Case {
        std::wstring args;
        std::string split;
    } cases[] = {
        {L"a b\tc", "[a][b][c]"},    {L"\"a b\" c", "[a b][c]"},
        {L"a\"b c\"d", "[ab cd]"},   {L"\\\"a", "[\"a]"},
        {L"a\\\\\\\"b", "[a\\\"b]"}, {L"a\\\\\"b c\"", "[a\\b c]"},
        {L"a\\b", "[a\\b]"},         {L"\"\"", "[]"},
        {L"\"a\"\"b\"", "[a\"b]"},   {L"\u00e9t\u00e9", "[\xC3\xA9t\xC3\xA9]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunShell(prefix + c.args), 0u);
        EXPECT_EQ(test::ReadFile(dir / "args"), c.split) << WideToUtf8(c.args);
    }
}

TEST(Processes, NoDescriptorReachesTheChild) {
    // A descriptor opened without close-on-exec, as a library may hold one.
    int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 3);
    const int leaky = 200;
    ASSERT_EQ(::dup2(opened, leaky), leaky);
    ::close(opened);
    test::TempDir dir;
    std::wstring out = Utf8ToWide((dir / "fds").string());
    std::wstring script =
        L"sh -c \"for f in /proc/$$/fd/*; do echo ${f##*/}; done > '" + out + L"'\"";
    EXPECT_EQ(RunShell(script), 0u);
    // The shell sees its standard three and the file its own redirection opened.
    std::string fds = test::ReadFile(dir / "fds");
    EXPECT_EQ(fds.find(std::to_string(leaky) + "\n"), std::string::npos) << fds;
    ::close(leaky);
}

TEST(Processes, NoConsoleWorkingFolderExitCodesAndTermination) {
    test::TempDir dir;
    std::wstring folder = Utf8ToWide(dir.str());
    EXPECT_EQ(RunShell(L"sh -c \"pwd > where; readlink /proc/self/fd/2 > out; exit 3\"",
                       CREATE_NO_WINDOW, folder.c_str()),
              3u);
    EXPECT_EQ(test::ReadFile(dir / "where"), dir.str() + "\n");
    EXPECT_NE(test::ReadFile(dir / "out").find("/dev/null"), std::string::npos);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    std::wstring line = L"sh -c \"sleep 30\"";
    ASSERT_TRUE(CreateProcessW(L"/bin/sh", line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &info));
    wil::unique_handle process(info.hProcess), thread(info.hThread);
    EXPECT_EQ(GetProcessId(process.get()), info.dwProcessId);
    EXPECT_EQ(WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process.get(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    ASSERT_TRUE(TerminateProcess(process.get(), 1067));
    EXPECT_EQ(WaitForSingleObject(process.get(), 5000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(process.get(), &code));
    EXPECT_EQ(code, 1067u);
    // An ended process cannot be terminated again.
    EXPECT_FALSE(TerminateProcess(process.get(), 5));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    std::wstring missing = Utf8ToWide((dir / "nothing.exe").string());
    line = L"nothing.exe";
    EXPECT_FALSE(CreateProcessW(missing.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &startup, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Environment, Variables) {
    test::ScopedEnv set("STANDIN_TEST_VALUE", "h\xC3\xA9llo");
    wchar_t buffer[16];
    EXPECT_EQ(GetEnvironmentVariableW(L"STANDIN_TEST_VALUE", buffer, 16), 5u);
    EXPECT_EQ(std::wstring(buffer), L"h\u00e9llo");
    EXPECT_EQ(GetEnvironmentVariableW(L"STANDIN_TEST_VALUE", buffer, 5), 6u);
    EXPECT_EQ(GetEnvironmentVariableW(L"STANDIN_TEST_UNSET", buffer, 16), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

TEST(OsVersion, LookedUpAtRunTime) {
    // As the product finds it: ntdll's RtlGetVersion through the loader.
    HMODULE ntdll = GetModuleHandleW(L"NTDLL.DLL");
    ASSERT_TRUE(ntdll);
    using RtlGetVersionFn = NTSTATUS(WINAPI*)(PRTL_OSVERSIONINFOW);
    auto get = reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion"));
    ASSERT_TRUE(get);
    EXPECT_EQ(GetProcAddress(ntdll, "CreateFileW"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    RTL_OSVERSIONINFOW info{};
    EXPECT_EQ(get(&info), STATUS_INVALID_PARAMETER);
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_EQ(get(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwBuildNumber, 22631u);
    platform::SetWindowsBuild(19045);
    ASSERT_EQ(get(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.dwBuildNumber, 19045u);
    platform::SetWindowsBuild(0);
}

}  // namespace
