// The resource wrappers of the Windows Implementation Library that the product uses: owning RAII
// types for handles (closed once, on every path), a slim reader/writer lock with scoped guards,
// an owning registry key, and scope_exit.
// As in WIL, the header may be included again after further Windows headers: each section has its
// own guard, so the wrappers of the libraries included by then become available.
#ifndef WIL_RESOURCE_BASE
#define WIL_RESOURCE_BASE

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

// Owns one value of a handle type; `invalid` marks "no handle". The close function runs once.
template <typename T, auto Close, T Invalid = T()>
class unique_any {
  public:
    using pointer = T;

    unique_any() noexcept = default;
    explicit unique_any(T value) noexcept : m_value(value) {}
    unique_any(unique_any&& other) noexcept : m_value(other.release()) {}
    unique_any& operator=(unique_any&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    unique_any(const unique_any&) = delete;
    unique_any& operator=(const unique_any&) = delete;
    ~unique_any() { reset(); }

    T get() const noexcept { return m_value; }
    bool is_valid() const noexcept { return m_value != Invalid; }
    explicit operator bool() const noexcept { return is_valid(); }

    void reset(T value = Invalid) noexcept {
        T old = m_value;
        m_value = value;
        if (old != Invalid)
            Close(old);
    }
    T release() noexcept {
        T value = m_value;
        m_value = Invalid;
        return value;
    }
    // The address to receive a new value; the current one is closed first.
    T* put() noexcept {
        reset();
        return &m_value;
    }
    T* addressof() noexcept { return &m_value; }

  private:
    T m_value = Invalid;
};

namespace details {
inline void CloseHandleValue(HANDLE h) noexcept {
    ::CloseHandle(h);
}
}  // namespace details

using unique_handle = unique_any<HANDLE, &details::CloseHandleValue>;

// A folder search, closed with FindClose; INVALID_HANDLE_VALUE is "none".
class unique_hfind {
  public:
    unique_hfind() noexcept = default;
    explicit unique_hfind(HANDLE find) noexcept : m_find(find) {}
    unique_hfind(unique_hfind&& other) noexcept : m_find(other.release()) {}
    unique_hfind& operator=(unique_hfind&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~unique_hfind() noexcept { reset(); }

    HANDLE get() const noexcept { return m_find; }
    explicit operator bool() const noexcept { return m_find != INVALID_HANDLE_VALUE; }
    void reset(HANDLE find = INVALID_HANDLE_VALUE) noexcept {
        HANDLE old = std::exchange(m_find, find);
        if (old != INVALID_HANDLE_VALUE)
            ::FindClose(old);
    }
    HANDLE release() noexcept { return std::exchange(m_find, INVALID_HANDLE_VALUE); }

  private:
    HANDLE m_find = INVALID_HANDLE_VALUE;
};

// A PROCESS_INFORMATION whose process and thread handles are closed with it.
class unique_process_information : public PROCESS_INFORMATION {
  public:
    unique_process_information() noexcept : PROCESS_INFORMATION() {}
    unique_process_information(const unique_process_information&) = delete;
    unique_process_information& operator=(const unique_process_information&) = delete;
    ~unique_process_information() noexcept { reset(); }

    void reset() noexcept {
        if (hProcess)
            ::CloseHandle(std::exchange(hProcess, nullptr));
        if (hThread)
            ::CloseHandle(std::exchange(hThread, nullptr));
        dwProcessId = 0;
        dwThreadId = 0;
    }
};

// Runs a function object when the scope ends, unless released.
template <typename F>
class scope_exit_t {
  public:
    explicit scope_exit_t(F&& f) noexcept : m_f(std::move(f)) {}
    scope_exit_t(scope_exit_t&& other) noexcept
        : m_f(std::move(other.m_f)), m_active(std::exchange(other.m_active, false)) {}
    scope_exit_t(const scope_exit_t&) = delete;
    scope_exit_t& operator=(const scope_exit_t&) = delete;
    ~scope_exit_t() {
        if (m_active)
            m_f();
    }
    void release() noexcept { m_active = false; }
    void reset() noexcept {
        if (m_active) {
            m_active = false;
            m_f();
        }
    }

  private:
    F m_f;
    bool m_active = true;
};

template <typename F>
[[nodiscard]] scope_exit_t<F> scope_exit(F&& f) noexcept {
    return scope_exit_t<F>(std::forward<F>(f));
}

}  // namespace wil

#endif  // WIL_RESOURCE_BASE

// Wrappers for the handles of other libraries, once their headers are included.
#if (defined(_WINHTTPX_) || defined(__WINE_WINHTTP_H)) && !defined(WIL_RESOURCE_WINHTTP)
#define WIL_RESOURCE_WINHTTP
namespace wil {
namespace details {
inline void CloseWinHttpHandle(HINTERNET h) noexcept {
    ::WinHttpCloseHandle(h);
}
}  // namespace details
using unique_winhttp_hinternet = unique_any<HINTERNET, &details::CloseWinHttpHandle>;
}  // namespace wil
#endif

#if defined(_WINGDI_) && !defined(WIL_RESOURCE_GDI)
#define WIL_RESOURCE_GDI
namespace wil {
namespace details {
template <typename T>
inline void DeleteGdiObject(T h) noexcept {
    ::DeleteObject(h);
}
}  // namespace details
using unique_hbrush = unique_any<HBRUSH, &details::DeleteGdiObject<HBRUSH>>;
using unique_hpen = unique_any<HPEN, &details::DeleteGdiObject<HPEN>>;
}  // namespace wil
#endif

#if defined(_OBJBASE_H_) && !defined(WIL_RESOURCE_COTASKMEM)
#define WIL_RESOURCE_COTASKMEM
namespace wil {
namespace details {
inline void FreeCoTaskMemString(wchar_t* p) noexcept {
    ::CoTaskMemFree(p);
}
}  // namespace details
// A text in task memory, as COM calls hand them out.
using unique_cotaskmem_string = unique_any<wchar_t*, &details::FreeCoTaskMemString>;
}  // namespace wil
#endif

#if defined(_WINSVC_) && !defined(WIL_RESOURCE_WINSVC)
#define WIL_RESOURCE_WINSVC
namespace wil {
namespace details {
inline void CloseServiceHandleValue(SC_HANDLE h) noexcept {
    ::CloseServiceHandle(h);
}
}  // namespace details
using unique_schandle = unique_any<SC_HANDLE, &details::CloseServiceHandleValue>;
}  // namespace wil
#endif
