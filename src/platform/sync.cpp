// Events (eventfd) and waits (poll).
#include "kobject.h"

#include <platform/faults.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

// Backs Win32 events with eventfd descriptors, so that waiting on handles becomes a poll, and
// builds slim reader/writer locks on one atomic word. SetEvent and ResetEvent look up the event
// and change its eventfd counter and set_ together under its mutex. WaitForMultipleObjects polls
// the descriptors, then asks a ready object through TryAcquire whether this thread really gets the
// signal, and polls again when another thread was faster. The locks use no handles: acquiring
// swaps the word by compare-exchange or sleeps on it, and releasing wakes the sleepers.
class EventObject final : public KernelObject {
  public:
    EventObject(int fd, bool manual) : fd_(fd), manual_(manual) {}
    // The event owns the descriptor; WaitFd only lends it.
    ~EventObject() override { ::close(fd_); }

    int WaitFd() const override { return fd_; }

    bool TryAcquire() override {
        // A manual-reset event stays signalled for further waiters until Reset, so nothing is
        // consumed here.
        if (manual_)
            return true;
        std::lock_guard lock(mutex_);
        // poll can wake several threads for one signal. The first to get the mutex takes it; the
        // others find set_ false and go back to waiting.
        if (!set_)
            return false;
        Drain();
        set_ = false;
        return true;
    }

    void Set() {
        std::lock_guard lock(mutex_);
        // Setting a set event changes nothing, so the counter stays at 1 and one Drain empties it.
        if (set_)
            return;
        uint64_t one = 1;
        while (::write(fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
        set_ = true;
    }

    void Reset() {
        std::lock_guard lock(mutex_);
        if (!set_)
            return;
        Drain();
        set_ = false;
    }

  private:
    // One read takes the whole eventfd counter back to 0, after which poll stops reporting the
    // descriptor. Callers hold mutex_ and have seen set_ true.
    void Drain() {
        uint64_t v;
        while (::read(fd_, &v, sizeof(v)) < 0 && errno == EINTR) {
        }
    }

    int fd_;
    bool manual_;
    std::mutex mutex_;
    bool set_ = false;
};

}  // namespace
}  // namespace platform

using namespace platform;

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state,
                           LPCWSTR name) {
    if (auto code = CheckFault("CreateEventW")) {
        SetLastError(*code);
        return nullptr;
    }
    if (name) {
        SetLastError(ERROR_NOT_SUPPORTED);  // named events are not used by the system
        return nullptr;
    }
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return nullptr;
    }
    auto event = std::make_shared<EventObject>(fd, manual_reset != FALSE);
    // The initial state goes through Set so that the counter and set_ start in agreement.
    if (initial_state)
        event->Set();
    SetLastError(ERROR_SUCCESS);
    return RegisterHandle(event);
}

HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD) {
    return CreateEventW(sa, (flags & CREATE_EVENT_MANUAL_RESET) != 0,
                        (flags & CREATE_EVENT_INITIAL_SET) != 0, name);
}

BOOL WINAPI SetEvent(HANDLE event) {
    auto object = LookupHandleAs<EventObject>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE event) {
    auto object = LookupHandleAs<EventObject>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Reset();
    return TRUE;
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
    if (auto code = CheckFault("WaitForMultipleObjects")) {
        SetLastError(*code);
        return WAIT_FAILED;
    }
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // With a single object, waiting for all and waiting for one mean the same, so that case
    // passes.
    if (wait_all && count > 1) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    // The shared pointers keep the objects, and so their descriptors, open for the whole poll even
    // if another thread closes a handle.
    std::vector<std::shared_ptr<KernelObject>> objects(count);
    std::vector<pollfd> fds(count);
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = LookupHandle(handles[i]);
        if (!objects[i] || objects[i]->WaitFd() < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        fds[i] = {objects[i]->WaitFd(), POLLIN, 0};
    }
    // A fixed deadline keeps interruptions and lost races from lengthening the wait: with ms = 100
    // and a wake-up after 30, the next poll gets 70. -1 means no limit.
    int64_t deadline = ms == INFINITE ? -1 : NowMs() + ms;
    for (;;) {
        int timeout = -1;
        if (deadline >= 0) {
            int64_t left = deadline - NowMs();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        int n = ::poll(fds.data(), count, timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(Win32ErrorFromErrno(errno));
            return WAIT_FAILED;
        }
        for (DWORD i = 0; i < count; ++i) {
            // The scan stops at the first object acquired, so the lowest ready index wins and
            // later ones keep their signal.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && objects[i]->TryAcquire()) {
                return WAIT_OBJECT_0 + i;
            }
        }
        // A longer poll that runs out goes round again, so a last look with timeout 0 still
        // catches a signal set at the deadline.
        if (n == 0 && timeout == 0)
            return WAIT_TIMEOUT;
    }
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD ms) {
    return WaitForMultipleObjects(1, &handle, FALSE, ms);
}

// Slim reader/writer locks. The word holds the owning writer (bit 0), the number of waiting
// writers (bits 1 to 20) and the number of readers (from bit 21); waiters sleep on the word
// itself. A reader waits while a writer owns the lock or waits for it, so writers are not starved
// and a thread that takes a shared lock it already holds while a writer waits deadlocks, as on
// Windows. Debug builds record the holders of each lock and stop the process when a thread
// releases a lock it does not hold.
namespace {

constexpr uintptr_t kSrwOwned = 1;
constexpr uintptr_t kSrwWaiter = uintptr_t{1} << 1;
// This is 0x1FFFFE. Reader counts start right above it at 0x200000, so a word below kSrwReader has
// no readers.
constexpr uintptr_t kSrwWaiters = ((uintptr_t{1} << 20) - 1) << 1;
constexpr uintptr_t kSrwReader = uintptr_t{1} << 21;

std::atomic_ref<uintptr_t> SrwWord(PSRWLOCK lock) {
    return std::atomic_ref<uintptr_t>(*reinterpret_cast<uintptr_t*>(&lock->Ptr));
}

#ifndef NDEBUG
// The threads that hold each lock and how (a writer once, a reader once per acquisition).
std::mutex g_srw_mutex;
std::unordered_map<const void*, std::vector<std::pair<DWORD, bool>>> g_srw_holders;

void NoteHolder(PSRWLOCK lock, bool exclusive) {
    std::lock_guard guard(g_srw_mutex);
    g_srw_holders[lock].emplace_back(GetCurrentThreadId(), exclusive);
}

void DropHolder(PSRWLOCK lock, bool exclusive, const char* call) {
    std::lock_guard guard(g_srw_mutex);
    std::pair<DWORD, bool> me{GetCurrentThreadId(), exclusive};
    auto it = g_srw_holders.find(lock);
    // Thread and mode must both match: a thread that holds the lock shared cannot release it as
    // exclusive.
    if (it == g_srw_holders.end() ||
        std::find(it->second.begin(), it->second.end(), me) == it->second.end()) {
        std::fprintf(stderr, "%s: the lock %p is not held by thread %u\n", call,
                     static_cast<void*>(lock), static_cast<unsigned>(me.first));
        std::abort();
    }
    // Removes one entry, so a reader that acquired twice has to release twice.
    it->second.erase(std::find(it->second.begin(), it->second.end(), me));
    if (it->second.empty())
        g_srw_holders.erase(it);
}
#else
void NoteHolder(PSRWLOCK, bool) {}
void DropHolder(PSRWLOCK, bool, const char*) {}
#endif

}  // namespace

void WINAPI InitializeSRWLock(PSRWLOCK lock) {
    lock->Ptr = nullptr;
}

BOOLEAN WINAPI TryAcquireSRWLockExclusive(PSRWLOCK lock) {
    auto word = SrwWord(lock);
    uintptr_t value = word.load(std::memory_order_relaxed);
    // Waiting writers do not stop this call, only an owner or a reader does. A failed weak
    // exchange reloads value, and the condition is tested again.
    while ((value & kSrwOwned) == 0 && value < kSrwReader) {
        if (word.compare_exchange_weak(value, value | kSrwOwned, std::memory_order_acquire)) {
            NoteHolder(lock, true);
            return TRUE;
        }
    }
    return FALSE;
}

void WINAPI AcquireSRWLockExclusive(PSRWLOCK lock) {
    auto word = SrwWord(lock);
    // Counting itself as a waiter first holds back new readers, so the present ones can run out.
    uintptr_t value = word.fetch_add(kSrwWaiter, std::memory_order_relaxed) + kSrwWaiter;
    for (;;) {
        if ((value & kSrwOwned) == 0 && value < kSrwReader) {
            // Takes off this thread's waiter count and sets the owner bit in one step: with two
            // writers waiting, 4 becomes 3.
            if (word.compare_exchange_weak(value, (value - kSrwWaiter) | kSrwOwned,
                                           std::memory_order_acquire))
                break;
            continue;
        }
        word.wait(value, std::memory_order_relaxed);
        value = word.load(std::memory_order_relaxed);
    }
    NoteHolder(lock, true);
}

void WINAPI ReleaseSRWLockExclusive(PSRWLOCK lock) {
    // Checked before the word changes, so a wrong release stops the process with the lock still
    // intact.
    DropHolder(lock, true, "ReleaseSRWLockExclusive");
    auto word = SrwWord(lock);
    word.fetch_and(~kSrwOwned, std::memory_order_release);
    // Readers and writers sleep on the same word, so all are woken and compete again.
    word.notify_all();
}

void WINAPI AcquireSRWLockShared(PSRWLOCK lock) {
    auto word = SrwWord(lock);
    uintptr_t value = word.load(std::memory_order_relaxed);
    for (;;) {
        if (value & (kSrwOwned | kSrwWaiters)) {
            word.wait(value, std::memory_order_relaxed);
            value = word.load(std::memory_order_relaxed);
            continue;
        }
        if (word.compare_exchange_weak(value, value + kSrwReader, std::memory_order_acquire))
            break;
    }
    NoteHolder(lock, false);
}

void WINAPI ReleaseSRWLockShared(PSRWLOCK lock) {
    DropHolder(lock, false, "ReleaseSRWLockShared");
    auto word = SrwWord(lock);
    // The old value tells whether this was the last reader: one reader and one waiting writer give
    // 0x200002, below 0x400000, so the writer is woken. With two readers nobody could proceed yet.
    if (word.fetch_sub(kSrwReader, std::memory_order_release) < 2 * kSrwReader)
        word.notify_all();
}
