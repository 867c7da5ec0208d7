// GCC 14's AddressSanitizer runtime takes the records of a library's globals (at dlopen) and of a
// new thread (at pthread_create) from one allocator under two different locks, so a library that
// loads while another thread starts one can corrupt both (a CHECK failure in
// sanitizer_thread_registry.cpp, or a SIGSEGV with no report; LLVM issue 87324, fixed in LLVM 19).
// In sanitizer builds, test programs let no thread start while a library loads: these two
// definitions come before the runtime's, take a gate, and call the runtime's. They are weak: a
// test program with a pthread_create of its own (fault injection) keeps it.
#if defined(__SANITIZE_ADDRESS__) && !defined(__clang__)

#include <dlfcn.h>
#include <pthread.h>

#include <mutex>
#include <shared_mutex>

namespace {

std::shared_mutex& Gate() {
    static std::shared_mutex gate;
    return gate;
}

// Set while this thread loads a library: its constructors may start threads.
thread_local bool t_loading = false;

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((weak)) int pthread_create(pthread_t* thread,
                                                    const pthread_attr_t* attributes,
                                                    void* (*start)(void*), void* argument) {
    using Function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Function next = Next<Function>("pthread_create");
    if (t_loading)
        return next(thread, attributes, start, argument);
    std::shared_lock lock(Gate());
    return next(thread, attributes, start, argument);
}

extern "C" __attribute__((weak)) void* dlopen(const char* file, int mode) {
    using Function = void* (*)(const char*, int);
    static const Function next = Next<Function>("dlopen");
    if (t_loading)
        return next(file, mode);
    std::unique_lock lock(Gate());
    t_loading = true;
    void* handle = next(file, mode);
    t_loading = false;
    return handle;
}

#endif
