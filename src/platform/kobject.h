// Kernel objects behind HANDLE values, shared by the stand-in's areas (files, events, pipes, ...).
#pragma once

#include <windows.h>

#include <sys/types.h>

#include <memory>
#include <string>

namespace platform {

// One object behind a handle. I/O calls on a handle land in the virtual methods; an area
// overrides the ones its objects support. The defaults fail with ERROR_INVALID_HANDLE.
class KernelObject {
  public:
    virtual ~KernelObject() = default;
    virtual BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov);
    virtual BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov);
    virtual BOOL Flush();
    virtual BOOL GetOverlappedResult(OVERLAPPED* ov, DWORD* transferred, BOOL wait);
    virtual BOOL CancelIo(OVERLAPPED* ov);
    virtual BOOL GetSize(LARGE_INTEGER* size);
    // Waits: a descriptor that polls readable while the object may be signalled (-1: not
    // waitable), and the claim of the signal once it polls ready (auto-reset events consume it;
    // false when another waiter took it first).
    virtual int WaitFd() const { return -1; }
    virtual bool TryAcquire() { return true; }
    // Called once when the handle to the object is closed.
    virtual void OnClose() {}
};

// Handle table. Handles are small multiples of 4, never null or INVALID_HANDLE_VALUE.
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
bool UnregisterHandle(HANDLE handle);

// True for a name of the form \\.\pipe\<name> (the prefix in any letter case).
bool IsPipeName(const wchar_t* name);
// Opens the client end of a named pipe; sets the last error.
HANDLE OpenPipeClient(const wchar_t* name, DWORD access, DWORD flags);
// Whether a file or pipe handle opened with `access` may read data, and write it.
inline bool AccessReadsData(DWORD access) {
    return access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
}
inline bool AccessWritesData(DWORD access) {
    return access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
}

// The units of zero-terminated UTF-16 text before its terminator.
size_t WideLength(const wchar_t* text);

// UTF-16 text in wchar_t <-> UTF-8 (invalid input becomes U+FFFD).
std::string ToUtf8(const wchar_t* text, size_t length);
std::string ToUtf8(const wchar_t* text);
std::wstring FromUtf8(const std::string& text);

// A Windows path (either separator) as a Linux path.
std::string NativePath(const wchar_t* path);
// The Win32 error for an errno of a path call (ENOENT gives 3 when the parent folder is missing).
DWORD Win32ErrorFromErrno(int error, const std::string& path = {});

// A lock file of the stand-in's own (the registry's hives, the software camera list), locked for
// the object's life, exclusively or shared, waiting for other processes' locks. With
// make_folders the missing folders above it are made first. error() is ERROR_SUCCESS while it is
// held, ERROR_FILE_NOT_FOUND when its folder does not exist, else the Win32 error.
class FileLock {
  public:
    FileLock(const std::string& path, bool exclusive, bool make_folders = false);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    DWORD error() const { return error_; }

  private:
    int fd_ = -1;
    DWORD error_ = ERROR_SUCCESS;
};

// Open-file-description byte-range locks, seen by every open of the file in any process:
// SetRangeLock takes (F_RDLCK, F_WRLCK) or drops (F_UNLCK) a lock, waiting for other opens'
// locks with wait; RangeLockedElsewhere is true when another open holds any byte of the range.
bool SetRangeLock(int fd, short type, off_t start, off_t length, bool wait = false);
bool RangeLockedElsewhere(int fd, off_t start, off_t length = 1);

// A library's file opened as the loader maps an image: for reading and running, shared for reading
// and deletion. While the handle is open, in any process, an open of the file for writing fails
// with ERROR_SHARING_VIOLATION and its deletion with ERROR_ACCESS_DENIED; it may be renamed.
// INVALID_HANDLE_VALUE with the last error set when the open fails.
HANDLE OpenImageFile(const std::string& path);

// Text as a name for a file of the stand-in's own: ASCII letters, digits, '.', '_' and '-' as
// they are, every other byte of its UTF-8 as %XX.
std::string EscapedFileName(const std::string& utf8);

// Milliseconds of the monotonic clock (GetTickCount64's).
int64_t NowMs();
// The monotonic clock in nanoseconds (steady_clock's).
int64_t NowNs();

// Environment lookup that treats an empty value as unset.
std::string EnvOr(const char* name, const std::string& fallback);
// The per-user runtime folder (mode 0700), created on first use.
std::string RuntimeDir();
// The local application data and common application data folders as SHGetFolderPathW gives them
// (for the stand-in's own files; no fault injection).
std::string LocalAppDataDir();
std::string ProgramDataDir();

}  // namespace platform
