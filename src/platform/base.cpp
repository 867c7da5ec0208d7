// Last error, the handle table and I/O dispatch, text conversion, messages, console, debugger
// output and time.
#include "kobject.h"
#include "timer_internal.h"

#include <platform/debug_output.h>
#include <platform/faults.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {

// ------------------------------------------------------------------ kernel objects

BOOL KernelObject::Read(void*, DWORD, DWORD*, OVERLAPPED*) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
BOOL KernelObject::Write(const void*, DWORD, DWORD*, OVERLAPPED*) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
BOOL KernelObject::Flush() {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
BOOL KernelObject::GetOverlappedResult(OVERLAPPED*, DWORD*, BOOL) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
BOOL KernelObject::CancelIo(OVERLAPPED*) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
}
BOOL KernelObject::GetSize(LARGE_INTEGER*) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

namespace {

// As on Windows, the value of a closed handle is given out again (the last one closed first), so
// a late use or a second close of a handle reaches whatever object has the value now.
std::mutex g_handles_mutex;
std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> g_handles;
std::vector<uintptr_t> g_free_handles;
uintptr_t g_next_handle = 0x100;

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
    std::lock_guard lock(g_handles_mutex);
    uintptr_t value;
    if (!g_free_handles.empty()) {
        value = g_free_handles.back();
        g_free_handles.pop_back();
    } else {
        value = g_next_handle;
        g_next_handle += 4;
    }
    g_handles.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    std::lock_guard lock(g_handles_mutex);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == g_handles.end() ? nullptr : it->second;
}

bool UnregisterHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> object;
    {
        std::lock_guard lock(g_handles_mutex);
        auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == g_handles.end())
            return false;
        object = std::move(it->second);
        g_handles.erase(it);
        g_free_handles.push_back(reinterpret_cast<uintptr_t>(handle));
    }
    object->OnClose();
    return true;
}

// ------------------------------------------------------------------ text

namespace {

// Decodes UTF-8 into code points; each invalid sequence (maximal subpart) becomes U+FFFD.
template <class Emit>
bool DecodeUtf8(const unsigned char* s, size_t n, bool strict, Emit emit) {
    size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        if (c < 0x80) {
            emit(c);
            ++i;
            continue;
        }
        unsigned need = 0, cp = 0, lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            cp = c & 0x0F;
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            cp = c & 0x07;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        } else {
            if (strict)
                return false;
            emit(0xFFFD);
            ++i;
            continue;
        }
        size_t j = i + 1;
        unsigned k = 0;
        for (; k < need && j < n; ++k, ++j) {
            unsigned b = s[j];
            if (b < lo || b > hi)
                break;
            lo = 0x80;
            hi = 0xBF;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (k < need) {
            if (strict)
                return false;
            emit(0xFFFD);
            i = j;
            continue;
        }
        emit(cp);
        i = j;
    }
    return true;
}

template <class Emit>
bool DecodeUtf16(const wchar_t* s, size_t n, bool strict, Emit emit) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = static_cast<uint32_t>(s[i]);
        if (c > 0xFFFF)
            c = 0xFFFD;  // not a UTF-16 code unit
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
            uint32_t d = static_cast<uint32_t>(s[i + 1]);
            if (d >= 0xDC00 && d <= 0xDFFF) {
                emit(0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
                ++i;
                continue;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (strict)
                return false;
            c = 0xFFFD;
        }
        emit(c);
    }
    return true;
}

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendUtf16(std::wstring& out, uint32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (cp >> 10));
        out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
        out += static_cast<wchar_t>(cp);
    }
}

}  // namespace

size_t WideLength(const wchar_t* text) {
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

std::string ToUtf8(const wchar_t* text, size_t length) {
    std::string out;
    if (!text)
        return out;
    out.reserve(length);
    DecodeUtf16(text, length, false, [&](uint32_t cp) { AppendUtf8(out, cp); });
    return out;
}

std::string ToUtf8(const wchar_t* text) {
    return text ? ToUtf8(text, WideLength(text)) : std::string();
}

std::wstring FromUtf8(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), false,
               [&](uint32_t cp) { AppendUtf16(out, cp); });
    return out;
}

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string EscapedFileName(const std::string& utf8) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : utf8) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

std::string RuntimeDir() {
    std::string dir = EnvOr("PLATFORM_RUNTIME_DIR", "");
    if (dir.empty()) {
        std::string xdg = EnvOr("XDG_RUNTIME_DIR", "");
        dir = xdg.empty() ? "/tmp/platform-run-" + std::to_string(getuid()) : xdg + "/platform";
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        // Leave it to the caller's own call to fail.
    }
    return dir;
}

}  // namespace platform

using namespace platform;

// ------------------------------------------------------------------ last error

namespace {
thread_local DWORD t_last_error = 0;
}

DWORD WINAPI GetLastError() {
    return t_last_error;
}
void WINAPI SetLastError(DWORD code) {
    t_last_error = code;
}

// ------------------------------------------------------------------ handles and I/O

BOOL WINAPI CloseHandle(HANDLE handle) {
    if (!UnregisterHandle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED ov) {
    if (auto code = CheckFault("ReadFile")) {
        SetLastError(*code);
        return FALSE;
    }
    auto object = LookupHandle(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return object->Read(buffer, to_read, read, ov);
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written,
                      LPOVERLAPPED ov) {
    if (auto code = CheckFault("WriteFile")) {
        SetLastError(*code);
        return FALSE;
    }
    auto object = LookupHandle(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return object->Write(buffer, to_write, written, ov);
}

BOOL WINAPI FlushFileBuffers(HANDLE file) {
    if (auto code = CheckFault("FlushFileBuffers")) {
        SetLastError(*code);
        return FALSE;
    }
    auto object = LookupHandle(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return object->Flush();
}

BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
    auto object = LookupHandle(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return object->GetOverlappedResult(ov, transferred, wait);
}

BOOL WINAPI CancelIoEx(HANDLE file, LPOVERLAPPED ov) {
    auto object = LookupHandle(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return object->CancelIo(ov);
}

BOOL WINAPI CancelIo(HANDLE file) {
    return CancelIoEx(file, nullptr);
}

BOOL WINAPI GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    auto object = LookupHandle(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return object->GetSize(size);
}

// ------------------------------------------------------------------ text conversion

namespace {

// The end of a conversion: the units it takes when dst_len is 0, else the text copied into dst
// (ERROR_INSUFFICIENT_BUFFER when it does not fit).
template <class Text, class Unit>
int HandOutConverted(const Text& out, Unit* dst, int dst_len) {
    if (dst_len == 0)
        return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(dst_len)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(out.begin(), out.end(), dst);
    return static_cast<int>(out.size());
}

}  // namespace

int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR src, int src_len, LPWSTR dst,
                               int dst_len) {
    if ((code_page != CP_UTF8 && code_page != CP_ACP) || !src || dst_len < 0 ||
        (flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS))) {
        SetLastError(code_page != CP_UTF8 && code_page != CP_ACP ? ERROR_INVALID_PARAMETER
                                                                 : ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t n = src_len < 0 ? std::strlen(src) + 1 : static_cast<size_t>(src_len);
    if (n == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring out;
    if (!DecodeUtf8(reinterpret_cast<const unsigned char*>(src), n,
                    (flags & MB_ERR_INVALID_CHARS) != 0,
                    [&](uint32_t cp) { AppendUtf16(out, cp); })) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return HandOutConverted(out, dst, dst_len);
}

int WINAPI WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR src, int src_len, LPSTR dst,
                               int dst_len, LPCSTR default_char, LPBOOL used_default) {
    if ((code_page != CP_UTF8 && code_page != CP_ACP) || !src || dst_len < 0 ||
        (code_page == CP_UTF8 && (default_char || used_default)) ||
        (flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = src_len < 0 ? WideLength(src) + 1 : static_cast<size_t>(src_len);
    if (n == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string out;
    if (!DecodeUtf16(src, n, (flags & WC_ERR_INVALID_CHARS) != 0,
                     [&](uint32_t cp) { AppendUtf8(out, cp); })) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return HandOutConverted(out, dst, dst_len);
}

// ------------------------------------------------------------------ local memory

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
    void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1)
                                      : std::malloc(bytes ? bytes : 1);
    if (!p)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL WINAPI LocalFree(HLOCAL mem) {
    std::free(mem);
    return nullptr;
}

// ------------------------------------------------------------------ console and debugger

namespace {
std::atomic<UINT> g_console_cp{437};
std::mutex g_debug_mutex;
std::function<void(const std::string&)> g_debug_hook;
}  // namespace

BOOL WINAPI SetConsoleOutputCP(UINT code_page) {
    if (code_page != CP_UTF8 && code_page != 437 && code_page != 1252) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    g_console_cp = code_page;
    return TRUE;
}

UINT WINAPI GetConsoleOutputCP() {
    return g_console_cp;
}

void platform::SetDebugOutputHook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(g_debug_mutex);
    g_debug_hook = std::move(hook);
}

void WINAPI OutputDebugStringA(LPCSTR text) {
    if (!text)
        return;
    std::lock_guard lock(g_debug_mutex);
    if (g_debug_hook) {
        g_debug_hook(text);
        return;
    }
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void WINAPI OutputDebugStringW(LPCWSTR text) {
    if (!text)
        return;
    OutputDebugStringA(ToUtf8(text).c_str());
}

// ------------------------------------------------------------------ processes, threads, time

namespace {

// One argument as the Windows command-line rules read it back: quoted when empty or holding
// blanks or quotes, with the backslashes before a quote (or the closing quote) doubled.
void AppendQuotedArgument(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

LPWSTR WINAPI GetCommandLineW() {
    static std::wstring line = [] {
        std::wstring text;
        std::FILE* file = std::fopen("/proc/self/cmdline", "rb");
        if (!file)
            return text;
        std::string arguments;
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
            arguments.append(chunk, n);
        std::fclose(file);
        size_t start = 0;
        while (start < arguments.size()) {
            size_t end = arguments.find('\0', start);
            if (end == std::string::npos)
                end = arguments.size();
            if (!text.empty())
                text += L' ';
            AppendQuotedArgument(text, FromUtf8(arguments.substr(start, end - start)));
            start = end + 1;
        }
        return text;
    }();
    return line.data();
}

void WINAPI ExitProcess(UINT exit_code) {
    // Every thread ends with the process, at once. What the C library still buffers is written
    // first, as the C runtime does when Windows unloads it. The exit status keeps the low 8 bits.
    std::fflush(nullptr);
    _exit(static_cast<int>(exit_code));
}

DWORD WINAPI GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}
DWORD WINAPI GetCurrentThreadId() {
    return static_cast<DWORD>(syscall(SYS_gettid));
}
HANDLE WINAPI GetCurrentProcess() {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}
// A sleep ends at the first tick of the system timer after its time has passed (Windows: "If
// dwMilliseconds is greater than one tick but less than two, the wait can be anywhere between one
// and two ticks"); 0 gives up the rest of the time slice.
void WINAPI Sleep(DWORD ms) {
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    if (ms == INFINITE) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(24));
    }
    const int64_t tick = platform::TimerTickNs();
    const int64_t due = platform::NowNs() + int64_t(ms) * 1000000;
    const int64_t wake = (due + tick - 1) / tick * tick;
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wake)));
}

ULONGLONG WINAPI GetTickCount64() {
    return static_cast<ULONGLONG>(platform::NowMs());
}
DWORD WINAPI GetTickCount() {
    return static_cast<DWORD>(GetTickCount64());
}

BOOL WINAPI IsProcessorFeaturePresent(DWORD feature) {
    // A fault stands for a processor without the feature.
    if (CheckFault("IsProcessorFeaturePresent"))
        return FALSE;
#if defined(__x86_64__) || defined(__i386__)
    // What the processor reports and the system lets programs use (the AVX state included).
    __builtin_cpu_init();
    const struct {
        DWORD feature;
        int present;
    } known[] = {
        {PF_MMX_INSTRUCTIONS_AVAILABLE, __builtin_cpu_supports("mmx")},
        {PF_XMMI_INSTRUCTIONS_AVAILABLE, __builtin_cpu_supports("sse")},
        {PF_XMMI64_INSTRUCTIONS_AVAILABLE, __builtin_cpu_supports("sse2")},
        {PF_SSE3_INSTRUCTIONS_AVAILABLE, __builtin_cpu_supports("sse3")},
        {PF_SSSE3_INSTRUCTIONS_AVAILABLE, __builtin_cpu_supports("ssse3")},
        {PF_SSE4_1_INSTRUCTIONS_AVAILABLE, __builtin_cpu_supports("sse4.1")},
        {PF_SSE4_2_INSTRUCTIONS_AVAILABLE, __builtin_cpu_supports("sse4.2")},
        {PF_AVX_INSTRUCTIONS_AVAILABLE, __builtin_cpu_supports("avx")},
        {PF_AVX2_INSTRUCTIONS_AVAILABLE, __builtin_cpu_supports("avx2")},
        {PF_AVX512F_INSTRUCTIONS_AVAILABLE, __builtin_cpu_supports("avx512f")},
    };
    for (const auto& k : known)
        if (k.feature == feature)
            return k.present ? TRUE : FALSE;
#endif
    (void)feature;
    return FALSE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    return TRUE;
}
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* freq) {
    freq->QuadPart = 10000000;
    return TRUE;
}

namespace {
void FillSystemTime(const tm& t, long ms, LPSYSTEMTIME st) {
    st->wYear = static_cast<WORD>(t.tm_year + 1900);
    st->wMonth = static_cast<WORD>(t.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    st->wDay = static_cast<WORD>(t.tm_mday);
    st->wHour = static_cast<WORD>(t.tm_hour);
    st->wMinute = static_cast<WORD>(t.tm_min);
    st->wSecond = static_cast<WORD>(t.tm_sec);
    st->wMilliseconds = static_cast<WORD>(ms);
}
}  // namespace

void WINAPI GetLocalTime(LPSYSTEMTIME st) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    localtime_r(&ts.tv_sec, &t);
    FillSystemTime(t, ts.tv_nsec / 1000000, st);
}

void WINAPI GetSystemTime(LPSYSTEMTIME st) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    gmtime_r(&ts.tv_sec, &t);
    FillSystemTime(t, ts.tv_nsec / 1000000, st);
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // 100-ns intervals since 1601-01-01.
    uint64_t v = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                 static_cast<uint64_t>(ts.tv_nsec) / 100;
    ft->dwLowDateTime = static_cast<DWORD>(v);
    ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}
