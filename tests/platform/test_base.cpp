// The stand-in's base where only the stand-in can show it: processor features, fault injection and
// the system timer's tick (file errors, COM apartments, events and waits are in tests/cases).
#include <gtest/gtest.h>

#include <platform/faults.h>
#include <windows.h>
#include <objbase.h>
#include <mmsystem.h>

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

// Sleep ends on a tick of the system timer: 15.625 ms, unless the process asked for a finer
// period, which holds until its matching timeEndPeriod.
TEST(Timer, SleepLastsWholeTicksUnlessAFinerPeriodIsAsked) {
    EXPECT_EQ(timeBeginPeriod(0), MMRESULT(TIMERR_NOCANDO));
    EXPECT_EQ(timeEndPeriod(1), MMRESULT(TIMERR_NOCANDO));  // none asked for
    // Each sleep after the first lasts a whole tick at least.
    EXPECT_GE(test::TwentySleepsMs(), test::kTwentySleepsAtDefaultTickMs);
    ASSERT_EQ(timeBeginPeriod(1), MMRESULT(TIMERR_NOERROR));
    ASSERT_EQ(timeBeginPeriod(1), MMRESULT(TIMERR_NOERROR));
    EXPECT_LT(test::TwentySleepsMs(), test::kTwentySleepsAtFineTicksMs);
    EXPECT_EQ(timeEndPeriod(1), MMRESULT(TIMERR_NOERROR));
    EXPECT_LT(test::TwentySleepsMs(), test::kTwentySleepsAtFineTicksMs);  // one request still holds
    EXPECT_EQ(timeEndPeriod(1), MMRESULT(TIMERR_NOERROR));
    EXPECT_EQ(timeEndPeriod(1), MMRESULT(TIMERR_NOCANDO));
    EXPECT_GE(test::TwentySleepsMs(), test::kTwentySleepsAtDefaultTickMs);
}
