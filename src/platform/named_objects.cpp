// Named mutexes and semaphores: one file per name in the runtime folder. Every open handle holds a
// shared open-file-description lock on its first byte, so the name exists while some process holds
// a handle and goes with the last one, also when its holder dies. A creator tells a new name from
// an existing one by taking that lock exclusively first; lock conversions are atomic.
//
// A semaphore's counts are the bytes 1..maximum of its file: a handle holds a count while it holds
// the byte's lock, so a count comes back when its holder releases it, closes its handle or dies.
// Waiters watch the file (inotify): every release and every close changes it.
//
// A name's access list is kept as text in "<object file>.acl", written by its creator while it
// holds the name alone: the creator's descriptor, or its token's default list (its owner and
// SYSTEM full). An open of an existing name asks for all access and is refused with
// ERROR_ACCESS_DENIED when the token lacks any of it.
#include "file_security.h"
#include "kobject.h"
#include "security_internal.h"

#include <platform/faults.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

class NamedMutexObject final : public KernelObject {
  public:
    explicit NamedMutexObject(int fd) : fd_(fd) {}
    ~NamedMutexObject() override { ::close(fd_); }

  private:
    int fd_;
};

// The file name of an object name: "Local\" is the default namespace of the session; bytes
// other than letters, digits, '.', '_' and '-' are written as %XX.
std::string ObjectFileName(const char* kind, const wchar_t* name) {
    std::wstring rest = name;
    std::string prefix = "local-";
    if (rest.rfind(L"Local\\", 0) == 0) {
        rest = rest.substr(6);
    } else if (rest.rfind(L"Global\\", 0) == 0) {
        rest = rest.substr(7);
        prefix = "global-";
    }
    return std::string(kind) + "-" + prefix + EscapedFileName(ToUtf8(rest.c_str(), rest.size()));
}

// All access to a mutex and to a semaphore, and what their generic rights stand for.
constexpr DWORD kMutexAll = 0x1F0001, kSemaphoreAll = 0x1F0003;

DWORD MapObjectRights(DWORD mask, DWORD all) {
    DWORD rights = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (mask & GENERIC_READ)
        rights |= READ_CONTROL | 0x0001;  // query state
    if (mask & GENERIC_WRITE)
        rights |= READ_CONTROL | (all & 0x0002);  // a semaphore's modify state
    if (mask & GENERIC_EXECUTE)
        rights |= READ_CONTROL | SYNCHRONIZE;
    if (mask & GENERIC_ALL)
        rights |= all;
    return rights;
}

// The access list of a new name: the descriptor's, or the token's default list.
std::string ObjectSecurityText(const SECURITY_ATTRIBUTES* sa, DWORD all) {
    return NewObjectSecurity(sa, {{TokenOwnerSid(), all, 0}, {"S-1-5-18", all, 0}},
                             [all](DWORD mask) { return MapObjectRights(mask, all); });
}

// Opens the object file of a name and takes the shared existence lock on its first byte; sets
// created when this handle made the name, which then has the access list `security` (see
// ObjectSecurityText), else checks the token against the name's for `all`. -1 with the last
// error set on failure.
int OpenNamedObject(const char* kind, const wchar_t* name, const std::string& security, DWORD all,
                    bool* created, const std::function<bool(int)>& initialise = {}) {
    // Past its namespace prefix a name has no backslash: that would name a folder of the object
    // namespace, and there are none.
    std::wstring_view rest = name;
    if (rest.substr(0, 6) == L"Local\\")
        rest.remove_prefix(6);
    else if (rest.substr(0, 7) == L"Global\\")
        rest.remove_prefix(7);
    if (rest.find(L'\\') != std::wstring_view::npos) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    std::string path = RuntimeDir() + "/" + ObjectFileName(kind, name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(Win32ErrorFromErrno(errno, path));
        return -1;
    }
    // Exclusive: no other holder, the name is new; shared: it exists. Both fail only while
    // another creator holds it exclusively for a moment.
    bool held = false;
    *created = false;
    for (int attempt = 0; attempt < 1000 && !held; ++attempt) {
        if (SetRangeLock(fd, F_WRLCK, 0, 1)) {
            *created = true;
            DWORD error = StoreObjectSecurity(path + ".acl", security);
            if (!error && initialise && !initialise(fd))
                error = Win32ErrorFromErrno(errno, path);
            if (error) {
                ::close(fd);
                SetLastError(error);
                return -1;
            }
            held = SetRangeLock(fd, F_RDLCK, 0, 1);
        } else if (errno == EAGAIN || errno == EACCES) {
            held = SetRangeLock(fd, F_RDLCK, 0, 1);
            if (!held && (errno == EAGAIN || errno == EACCES))
                ::usleep(1000);
        }
        if (!held && errno != EAGAIN && errno != EACCES)
            break;
    }
    if (!held) {
        DWORD error = Win32ErrorFromErrno(errno, path);
        ::close(fd);
        SetLastError(error);
        return -1;
    }
    if (!*created) {
        if (DWORD denied = CheckObjectSecurity(path + ".acl", all)) {
            ::close(fd);
            SetLastError(denied);
            return -1;
        }
    }
    return fd;
}

class NamedSemaphoreObject final : public KernelObject {
  public:
    NamedSemaphoreObject(int fd, int watch, LONG maximum) : fd_(fd), watch_(watch), max_(maximum) {
        Changed();  // the first wait tries at once
    }
    ~NamedSemaphoreObject() override {
        ::close(watch_);
        ::close(fd_);
    }

    int WaitFd() const override { return watch_; }

    bool TryAcquire() override {
        std::lock_guard lock(mutex_);
        char events[4096];
        while (::read(watch_, events, sizeof(events)) > 0) {
        }
        for (LONG slot = 1; slot <= max_; ++slot) {
            if (std::find(held_.begin(), held_.end(), slot) != held_.end())
                continue;
            if (SetRangeLock(fd_, F_WRLCK, slot, 1)) {
                held_.push_back(slot);
                return true;
            }
        }
        return false;
    }

    // Gives back count of this handle's counts; false with the last error set.
    bool Release(LONG count, LONG* previous) {
        std::lock_guard lock(mutex_);
        if (count <= 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        if (static_cast<size_t>(count) > held_.size()) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return false;
        }
        if (previous)
            *previous = FreeCountLocked();
        for (LONG i = 0; i < count; ++i) {
            SetRangeLock(fd_, F_UNLCK, held_.back(), 1);
            held_.pop_back();
        }
        Changed();
        return true;
    }

  private:
    LONG FreeCountLocked() const {
        LONG free_count = 0;
        for (LONG slot = 1; slot <= max_; ++slot) {
            if (std::find(held_.begin(), held_.end(), slot) != held_.end())
                continue;
            if (!RangeLockedElsewhere(fd_, slot))
                ++free_count;
        }
        return free_count;
    }

    // Wakes the waiters of every process.
    void Changed() { ::futimens(fd_, nullptr); }

    int fd_;
    int watch_;
    LONG max_;
    std::mutex mutex_;
    std::vector<LONG> held_;
};

}  // namespace
}  // namespace platform

using namespace platform;

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initial_count, LONG maximum_count,
                               LPCWSTR name) {
    if (auto code = CheckFault("CreateSemaphoreW")) {
        SetLastError(*code);
        return nullptr;
    }
    if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!name || !*name || initial_count != maximum_count) {
        SetLastError(ERROR_NOT_SUPPORTED);  // the system uses named semaphores that start full
        return nullptr;
    }
    bool created = false;
    int fd = OpenNamedObject("sem", name, ObjectSecurityText(sa, kSemaphoreAll), kSemaphoreAll,
                             &created, [maximum_count](int file) {
                                 uint32_t value = static_cast<uint32_t>(maximum_count);
                                 return ::ftruncate(file, 0) == 0 &&
                                        ::pwrite(file, &value, sizeof(value), 0) ==
                                            static_cast<ssize_t>(sizeof(value));
                             });
    if (fd < 0)
        return nullptr;
    uint32_t maximum = 0;
    if (::pread(fd, &maximum, sizeof(maximum), 0) != static_cast<ssize_t>(sizeof(maximum)) ||
        maximum == 0 || maximum > 0x7FFFFFFF) {
        ::close(fd);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::string path = RuntimeDir() + "/" + ObjectFileName("sem", name);
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 ||
        inotify_add_watch(watch, path.c_str(),
                          IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        DWORD error = Win32ErrorFromErrno(errno, path);
        if (watch >= 0)
            ::close(watch);
        ::close(fd);
        SetLastError(error);
        return nullptr;
    }
    HANDLE handle = RegisterHandle(
        std::make_shared<NamedSemaphoreObject>(fd, watch, static_cast<LONG>(maximum)));
    SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return handle;
}

BOOL WINAPI ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count) {
    if (auto code = CheckFault("ReleaseSemaphore")) {
        SetLastError(*code);
        return FALSE;
    }
    auto object = LookupHandleAs<NamedSemaphoreObject>(semaphore);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return object->Release(release_count, previous_count) ? TRUE : FALSE;
}

// Ownership and waits are not modelled: the system only asks whether the name already exists.
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL, LPCWSTR name) {
    if (auto code = CheckFault("CreateMutexW")) {
        SetLastError(*code);
        return nullptr;
    }
    if (!name || !*name) {
        SetLastError(ERROR_NOT_SUPPORTED);  // unnamed mutexes are not used by the system
        return nullptr;
    }
    bool created = false;
    int fd = OpenNamedObject("mutex", name, ObjectSecurityText(sa, kMutexAll), kMutexAll, &created);
    if (fd < 0)
        return nullptr;
    HANDLE handle = RegisterHandle(std::make_shared<NamedMutexObject>(fd));
    SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return handle;
}
