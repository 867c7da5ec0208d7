// Each kernel32 call is declared in the header Windows declares it in, and a file may include
// that header by its name after <windows.h>, as on Windows.
#include <windows.h>

#include <consoleapi.h>
#include <consoleapi2.h>
#include <debugapi.h>
#include <errhandlingapi.h>
#include <fileapi.h>
#include <handleapi.h>
#include <ioapiset.h>
#include <libloaderapi.h>
#include <minwinbase.h>
#include <namedpipeapi.h>
#include <processenv.h>
#include <processthreadsapi.h>
#include <profileapi.h>
#include <securitybaseapi.h>
#include <stringapiset.h>
#include <synchapi.h>
#include <sysinfoapi.h>
#include <winbase.h>
#include <wincon.h>
#include <winnls.h>
#include <winnt.h>

#include <gtest/gtest.h>

TEST(Headers, CallsOfEachHeaderAreThere) {
    SetLastError(ERROR_SUCCESS);                                 // errhandlingapi.h
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // synchapi.h
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(CloseHandle(event));                                           // handleapi.h
    EXPECT_EQ(GetFileAttributesW(L"/no/such/file"), INVALID_FILE_ATTRIBUTES);  // fileapi.h
    EXPECT_FALSE(WaitNamedPipeW(L"\\\\.\\pipe\\talmox.headers", 0));           // namedpipeapi.h
    EXPECT_FALSE(CancelIo(INVALID_HANDLE_VALUE));                              // ioapiset.h
    EXPECT_NE(GetCurrentProcessId(), 0u);   // processthreadsapi.h
    EXPECT_NE(GetCommandLineW(), nullptr);  // processenv.h
    EXPECT_GT(GetTickCount64(), 0u);        // sysinfoapi.h
    LARGE_INTEGER frequency;
    EXPECT_TRUE(QueryPerformanceFrequency(&frequency));                 // profileapi.h
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 0), 1);  // stringapiset.h
    EXPECT_NE(GetConsoleOutputCP(), 0u);                                // consoleapi.h
}
