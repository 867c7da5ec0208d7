// Slim reader/writer locks: readers share, a writer excludes everyone, a waiting writer goes
// before new readers, and (in debug builds) a release by a thread that does not hold the lock
// stops the process.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(SrwLock, ReadersShareAndWritersExclude) {
    SRWLOCK lock = SRWLOCK_INIT;
    AcquireSRWLockShared(&lock);
    AcquireSRWLockShared(&lock);  // a second reader gets in
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
    std::atomic<bool> written{false};
    std::thread writer([&] {
        AcquireSRWLockExclusive(&lock);
        written = true;
        ReleaseSRWLockExclusive(&lock);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ReleaseSRWLockShared(&lock);
    EXPECT_FALSE(written);  // one reader still holds it
    ReleaseSRWLockShared(&lock);
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
    ReleaseSRWLockExclusive(&lock);
}

TEST(SrwLock, ExclusiveHoldersNeverOverlap) {
    SRWLOCK lock;
    InitializeSRWLock(&lock);
    int inside = 0;
    int total = 0;
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                AcquireSRWLockExclusive(&lock);
                if (++inside != 1)
                    overlap = true;
                ++total;
                --inside;
                ReleaseSRWLockExclusive(&lock);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(total, 20000);
}

// A reader that comes while a writer waits waits behind it, so taking a shared lock again while
// holding it can deadlock as on Windows.
TEST(SrwLock, NewReadersWaitBehindAWaitingWriter) {
    SRWLOCK lock = SRWLOCK_INIT;
    AcquireSRWLockShared(&lock);
    auto word = [&] { return std::atomic_ref<void*>(lock.Ptr).load(); };
    const void* held = word();
    std::atomic<int> order{0};
    std::atomic<int> writer_at{0}, reader_at{0};
    std::thread writer([&] {
        AcquireSRWLockExclusive(&lock);
        writer_at = ++order;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ReleaseSRWLockExclusive(&lock);
    });
    // The writer waits once it has changed the lock's word; a fixed sleep may end before that on
    // a loaded machine, and the reader would then get in first.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (word() == held && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(word(), held);
    std::thread reader([&] {
        AcquireSRWLockShared(&lock);
        reader_at = ++order;
        ReleaseSRWLockShared(&lock);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(reader_at, 0);  // not let in beside the first reader
    EXPECT_EQ(writer_at, 0);
    ReleaseSRWLockShared(&lock);
    writer.join();
    reader.join();
    EXPECT_EQ(writer_at, 1);
    EXPECT_EQ(reader_at, 2);
}

TEST(SrwLockDeathTest, ReleaseByAThreadThatDoesNotHoldTheLockIsCaught) {
#ifdef NDEBUG
    GTEST_SKIP() << "caught in debug builds only";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SRWLOCK lock = SRWLOCK_INIT;
            ReleaseSRWLockShared(&lock);
        },
        "ReleaseSRWLockShared: the lock .* is not held by thread");
    EXPECT_DEATH(
        {
            SRWLOCK lock = SRWLOCK_INIT;
            std::thread([&] { AcquireSRWLockExclusive(&lock); }).join();
            ReleaseSRWLockExclusive(&lock);
        },
        "ReleaseSRWLockExclusive: the lock .* is not held by thread");
    EXPECT_DEATH(
        {
            SRWLOCK lock = SRWLOCK_INIT;
            AcquireSRWLockShared(&lock);
            ReleaseSRWLockExclusive(&lock);
        },
        "ReleaseSRWLockExclusive");
}

}  // namespace
