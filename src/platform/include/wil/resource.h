// The resource wrappers of the Windows Implementation Library that the product uses: a slim
// reader/writer lock with scoped guards, and an owning registry key.
#pragma once

#include <windows.h>

#include <utility>

namespace wil {

// Releases an exclusively held SRW lock at the end of its scope (or at reset).
class rwlock_release_exclusive_scope_exit {
  public:
    rwlock_release_exclusive_scope_exit() noexcept = default;
    explicit rwlock_release_exclusive_scope_exit(SRWLOCK* lock) noexcept : m_lock(lock) {}
    rwlock_release_exclusive_scope_exit(rwlock_release_exclusive_scope_exit&& other) noexcept
        : m_lock(std::exchange(other.m_lock, nullptr)) {}
    rwlock_release_exclusive_scope_exit& operator=(
        rwlock_release_exclusive_scope_exit&& other) noexcept {
        if (this != &other) {
            reset();
            m_lock = std::exchange(other.m_lock, nullptr);
        }
        return *this;
    }
    ~rwlock_release_exclusive_scope_exit() noexcept { reset(); }

    void reset() noexcept {
        if (SRWLOCK* lock = std::exchange(m_lock, nullptr))
            ReleaseSRWLockExclusive(lock);
    }

  private:
    SRWLOCK* m_lock = nullptr;
};

// Releases a shared SRW lock at the end of its scope (or at reset).
class rwlock_release_shared_scope_exit {
  public:
    rwlock_release_shared_scope_exit() noexcept = default;
    explicit rwlock_release_shared_scope_exit(SRWLOCK* lock) noexcept : m_lock(lock) {}
    rwlock_release_shared_scope_exit(rwlock_release_shared_scope_exit&& other) noexcept
        : m_lock(std::exchange(other.m_lock, nullptr)) {}
    rwlock_release_shared_scope_exit& operator=(rwlock_release_shared_scope_exit&& other) noexcept {
        if (this != &other) {
            reset();
            m_lock = std::exchange(other.m_lock, nullptr);
        }
        return *this;
    }
    ~rwlock_release_shared_scope_exit() noexcept { reset(); }

    void reset() noexcept {
        if (SRWLOCK* lock = std::exchange(m_lock, nullptr))
            ReleaseSRWLockShared(lock);
    }

  private:
    SRWLOCK* m_lock = nullptr;
};

// A slim reader/writer lock.
class srwlock {
  public:
    srwlock() noexcept = default;
    srwlock(const srwlock&) = delete;
    srwlock& operator=(const srwlock&) = delete;

    [[nodiscard]] rwlock_release_exclusive_scope_exit lock_exclusive() noexcept {
        AcquireSRWLockExclusive(&m_lock);
        return rwlock_release_exclusive_scope_exit(&m_lock);
    }
    [[nodiscard]] rwlock_release_shared_scope_exit lock_shared() noexcept {
        AcquireSRWLockShared(&m_lock);
        return rwlock_release_shared_scope_exit(&m_lock);
    }

  private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

// An owning registry key handle, closed with RegCloseKey.
class unique_hkey {
  public:
    unique_hkey() noexcept = default;
    explicit unique_hkey(HKEY key) noexcept : m_key(key) {}
    unique_hkey(unique_hkey&& other) noexcept : m_key(std::exchange(other.m_key, nullptr)) {}
    unique_hkey& operator=(unique_hkey&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_key, nullptr));
        return *this;
    }
    ~unique_hkey() noexcept { reset(); }

    explicit operator bool() const noexcept { return m_key != nullptr; }
    HKEY get() const noexcept { return m_key; }
    void reset(HKEY key = nullptr) noexcept {
        if (HKEY old = std::exchange(m_key, key))
            RegCloseKey(old);
    }
    HKEY release() noexcept { return std::exchange(m_key, nullptr); }
    // Closes the current key and returns the address for an out parameter.
    HKEY* put() noexcept {
        reset();
        return &m_key;
    }

  private:
    HKEY m_key = nullptr;
};

}  // namespace wil
