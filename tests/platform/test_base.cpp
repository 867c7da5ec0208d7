// The stand-in's base as the product relies on it: file errors, COM apartments, events and waits,
// GUID text, and fault injection.
#include <gtest/gtest.h>

#include <platform/faults.h>
#include <windows.h>
#include <objbase.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test_support.h"

namespace {
std::wstring W(const std::string& s) {
    std::wstring w;
    for (char c : s)
        w += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return w;
}
}  // namespace

TEST(Files, AttributeErrorsTellMissingFileFromMissingFolder) {
    test::TempDir dir;
    test::WriteFile(dir / "file.txt", "x");
    EXPECT_EQ(GetFileAttributesW(W((dir / "file.txt").string()).c_str()) & FILE_ATTRIBUTE_DIRECTORY,
              0u);
    EXPECT_NE(GetFileAttributesW(W(dir.str()).c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);

    struct Case {
        std::string path;
        DWORD error;
    };
    const Case cases[] = {
        {(dir / "missing.txt").string(), ERROR_FILE_NOT_FOUND},
        {(dir / "no-folder" / "missing.txt").string(), ERROR_PATH_NOT_FOUND},
        {(dir / "file.txt" / "below").string(), ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW(W(c.path).c_str()), INVALID_FILE_ATTRIBUTES) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    // Backslashes work as separators.
    std::string backslashed = dir.str() + "\\file.txt";
    EXPECT_NE(GetFileAttributesW(W(backslashed).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Files, CreateDirectoryReportsExistingAndMissingParent) {
    test::TempDir dir;
    std::wstring sub = W((dir / "sub").string());
    EXPECT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(sub.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateDirectoryW(W((dir / "a" / "b").string()).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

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

TEST(Faults, NthCallFailsOnce) {
    test::TempDir dir;
    std::wstring sub = W((dir / "x").string());
    platform::InjectFault("CreateDirectoryW", 2, ERROR_DISK_FULL);
    EXPECT_TRUE(CreateDirectoryW(W((dir / "first").string()).c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(sub.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
}

TEST(Processor, FeaturesAreTheProcessorsOwn) {
#if defined(__x86_64__)
    EXPECT_TRUE(IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE));  // every x64 one
    EXPECT_EQ(IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) != FALSE,
              __builtin_cpu_supports("avx2") != 0);
    // A fault denies a feature once.
    platform::InjectFault("IsProcessorFeaturePresent", 1, 0);
    EXPECT_FALSE(IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE));
    EXPECT_TRUE(IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE));
#endif
    EXPECT_FALSE(IsProcessorFeaturePresent(1000));
}

// Runs in a child process started by FromEnvironmentInAChild.
TEST(Faults, ChildReadsEnvironment) {
    if (!std::getenv("TALMOX_FAULT_CHILD"))
        GTEST_SKIP() << "runs only as a child";
    test::TempDir dir;
    EXPECT_FALSE(CreateDirectoryW(W((dir / "a").string()).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), 0x70u);
    EXPECT_TRUE(CreateDirectoryW(W((dir / "b").string()).c_str(), nullptr));
}

TEST(Faults, FromEnvironmentInAChild) {
    auto r = test::RunProcess(
        std::filesystem::read_symlink("/proc/self/exe").string(),
        {"--gtest_filter=Faults.ChildReadsEnvironment"},
        {{"TALMOX_FAULT_CHILD", "1"}, {"PLATFORM_FAULTS", "CreateDirectoryW:1:0x70"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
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
