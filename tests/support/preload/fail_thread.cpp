// Preloaded into a `talmox` child by tests: once the stand-in function named by
// TALMOX_TEST_FAIL_THREAD_AFTER ("MFStartup" or "SetConsoleCtrlHandler") has returned, the next
// thread that the main thread starts fails to start, as when the system has no thread to give.
// Built without sanitizers; the child runs with ASAN_OPTIONS=verify_asan_link_order=0.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> armed{false};

template <class Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void ArmAfter(const char* step) {
    const char* wanted = std::getenv("TALMOX_TEST_FAIL_THREAD_AFTER");
    if (wanted && std::strcmp(wanted, step) == 0)
        armed = true;
}

bool OnMainThread() {
    return syscall(SYS_gettid) == getpid();
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static Create create = Next<Create>("pthread_create");
    if (OnMainThread() && armed.exchange(false))
        return EAGAIN;
    return create(thread, attr, start, arg);
}

// The stand-in's signatures: HRESULT MFStartup(ULONG, DWORD), BOOL SetConsoleCtrlHandler(...).
int MFStartup(unsigned int version, unsigned int flags) {
    using Startup = int (*)(unsigned int, unsigned int);
    static Startup startup = Next<Startup>("MFStartup");
    int result = startup(version, flags);
    ArmAfter("MFStartup");
    return result;
}

int SetConsoleCtrlHandler(int (*handler)(unsigned int), int add) {
    using Install = int (*)(int (*)(unsigned int), int);
    static Install install = Next<Install>("SetConsoleCtrlHandler");
    int result = install(handler, add);
    ArmAfter("SetConsoleCtrlHandler");
    return result;
}

}  // extern "C"
