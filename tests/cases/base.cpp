// COM apartments and GUID text, events, waits and handle values.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

TEST(Com, ApartmentRulesPerThread) {
    std::thread([] {
        IUnknown* unknown = nullptr;
        EXPECT_EQ(CoCreateInstance(GUID{}, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&unknown)),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(CoCreateInstance(GUID{}, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&unknown)),
                  REGDB_E_CLASSNOTREG);
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(CoCreateInstance(GUID{}, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&unknown)),
                  CO_E_NOTINITIALIZED);
        // After the last uninitialise the thread may pick another apartment.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    }).join();
}

TEST(Com, GuidTextRoundTrips) {
    const GUID g = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    wchar_t text[39];
    ASSERT_EQ(StringFromGUID2(g, text, 39), 39);
    EXPECT_EQ(std::wstring(text), L"{12345678-9ABC-DEF0-0123-456789ABCDEF}");
    EXPECT_EQ(StringFromGUID2(g, text, 38), 0);
    GUID back{};
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_TRUE(back == g);
    EXPECT_EQ(CLSIDFromString(L"{12345678-9ABC-DEF0-0123-456789ABCDE}", &back), CO_E_CLASSSTRING);
    // Lower case reads the same; anything but hexadecimal digits in their places is no class id.
    EXPECT_EQ(CLSIDFromString(L"{12345678-9abc-def0-0123-456789abcdef}", &back), S_OK);
    EXPECT_TRUE(back == g);
    for (const wchar_t* text :
         {L"{ 2345678-9ABC-DEF0-0123-456789ABCDEF}", L"{+2345678-9ABC-DEF0-0123-456789ABCDEF}",
          L"{0x345678-9ABC-DEF0-0123-456789ABCDEF}", L"{12345678-9ABC-DEF0-0123-456789ABCDEG}",
          L"{12345678-9ABC-DEF0-0123+456789ABCDEF}", L"[12345678-9ABC-DEF0-0123-456789ABCDEF]"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(text)));
        EXPECT_EQ(CLSIDFromString(text, &back), CO_E_CLASSSTRING);
    }
}

TEST(Events, ManualAndAutoResetWithTimeouts) {
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);
    HANDLE both[2] = {manual, automatic};

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));

    SetEvent(automatic);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // consumed

    SetEvent(manual);
    SetEvent(automatic);
    // The lowest signalled index wins; a manual-reset event stays set.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    ResetEvent(manual);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);

    // A set from another thread wakes a waiter.
    std::thread setter([&] {
        Sleep(20);
        SetEvent(automatic);
    });
    EXPECT_EQ(WaitForSingleObject(automatic, 5000), WAIT_OBJECT_0);
    setter.join();

    EXPECT_TRUE(CloseHandle(manual));
    EXPECT_FALSE(CloseHandle(manual));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
    CloseHandle(automatic);
}

TEST(Events, AutoResetReleasesExactlyOneWaiter) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> woken{0};
    std::thread a([&] { woken += WaitForSingleObject(event, 300) == WAIT_OBJECT_0; });
    std::thread b([&] { woken += WaitForSingleObject(event, 300) == WAIT_OBJECT_0; });
    Sleep(50);
    SetEvent(event);
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 1);
    CloseHandle(event);
}

// A closed handle's value is given out again, as Windows does: a second close of the old value
// closes the object that has it now.
TEST(Handles, ClosedValuesAreReused) {
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(CloseHandle(first));
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(second, first);
    EXPECT_TRUE(CloseHandle(first));  // the late close reaches the new event
    EXPECT_FALSE(SetEvent(second));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(second));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}
