// Files and folders on the Linux file system, with Windows error codes.
#include "kobject.h"

#include <platform/faults.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

std::string NativePath(const wchar_t* path) {
    std::string p = ToUtf8(path);
    for (char& c : p) {
        if (c == '\\')
            c = '/';
    }
    return p;
}

DWORD Win32ErrorFromErrno(int error, const std::string& path) {
    switch (error) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT: {
            if (path.empty())
                return ERROR_FILE_NOT_FOUND;
            size_t slash = path.find_last_of('/');
            if (slash == std::string::npos || slash == 0)
                return ERROR_FILE_NOT_FOUND;
            struct stat st;
            std::string parent = path.substr(0, slash);
            if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return ERROR_PATH_NOT_FOUND;
            return ERROR_FILE_NOT_FOUND;
        }
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EBUSY:
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case EIO:
            return ERROR_GEN_FAILURE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

namespace {

// A file opened with CreateFileW. Overlapped requests on files complete at once.
class FileObject final : public KernelObject {
  public:
    explicit FileObject(int fd) : fd_(fd) {}
    ~FileObject() override {
        if (fd_ >= 0)
            ::close(fd_);
    }

    BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
        ssize_t n;
        do {
            n = ov ? ::pread(fd_, buffer, size, Offset(ov)) : ::read(fd_, buffer, size);
        } while (n < 0 && errno == EINTR);
        return Complete(n, done, ov);
    }

    BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
        size_t total = 0;
        const char* p = static_cast<const char*>(buffer);
        while (total < size) {
            ssize_t n =
                ov ? ::pwrite(fd_, p + total, size - total, Offset(ov) + static_cast<off_t>(total))
                   : ::write(fd_, p + total, size - total);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return Complete(-1, done, ov);
            total += static_cast<size_t>(n);
        }
        return Complete(static_cast<ssize_t>(total), done, ov);
    }

    BOOL Flush() override {
        if (::fsync(fd_) != 0) {
            SetLastError(Win32ErrorFromErrno(errno));
            return FALSE;
        }
        return TRUE;
    }

    BOOL GetOverlappedResult(OVERLAPPED* ov, DWORD* transferred, BOOL) override {
        if (transferred)
            *transferred = static_cast<DWORD>(ov->InternalHigh);
        if (ov->Internal != 0) {
            SetLastError(static_cast<DWORD>(ov->Internal));
            return FALSE;
        }
        return TRUE;
    }

    BOOL GetSize(LARGE_INTEGER* size) override {
        struct stat st;
        if (fstat(fd_, &st) != 0) {
            SetLastError(Win32ErrorFromErrno(errno));
            return FALSE;
        }
        size->QuadPart = st.st_size;
        return TRUE;
    }

  private:
    static off_t Offset(const OVERLAPPED* ov) {
        return static_cast<off_t>((static_cast<uint64_t>(ov->u.OffsetHigh) << 32) | ov->u.Offset);
    }

    static BOOL Complete(ssize_t n, DWORD* done, OVERLAPPED* ov) {
        if (n < 0) {
            DWORD error = Win32ErrorFromErrno(errno);
            if (done)
                *done = 0;
            if (ov) {
                ov->Internal = error;
                ov->InternalHigh = 0;
            }
            SetLastError(error);
            return FALSE;
        }
        if (done)
            *done = static_cast<DWORD>(n);
        if (ov) {
            ov->Internal = 0;
            ov->InternalHigh = static_cast<ULONG_PTR>(n);
            if (ov->hEvent)
                SetEvent(ov->hEvent);
        }
        return TRUE;
    }

    int fd_;
};

bool IsPipeName(const std::wstring& name) {
    static const std::wstring prefix = L"\\\\.\\pipe\\";
    if (name.size() <= prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        wchar_t c = name[i];
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

}  // namespace
}  // namespace platform

using namespace platform;

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD /*share*/, LPSECURITY_ATTRIBUTES /*sa*/,
                          DWORD disposition, DWORD flags, HANDLE /*template_file*/) {
    if (auto code = CheckFault("CreateFileW")) {
        SetLastError(*code);
        return INVALID_HANDLE_VALUE;
    }
    if (!name || !*name) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring wide(name);
    if (IsPipeName(wide))
        return OpenPipeClient(wide.substr(9), access, flags);

    std::string path = NativePath(name);
    int oflags = O_CLOEXEC;
    bool read = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
    bool write = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
    oflags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    // Append-only access: every write goes to the end of the file.
    if ((access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)))
        oflags |= O_APPEND;
    switch (disposition) {
        case CREATE_NEW:
            oflags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            oflags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            oflags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            oflags |= O_TRUNC;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    bool was_there = stat(path.c_str(), &st) == 0;
    if (was_there) {
        if (S_ISDIR(st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (disposition == CREATE_NEW) {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (flags & FILE_FLAG_WRITE_THROUGH)
        oflags |= O_DSYNC;
    // Without O_NONBLOCK a FIFO would block the open until a peer comes. Windows cannot open
    // what is neither a file nor a folder (a WSL FIFO, socket or device node) as a file.
    int fd = ::open(path.c_str(), oflags | O_NONBLOCK, 0666);
    if (fd < 0) {
        DWORD error = errno == EEXIST  ? ERROR_FILE_EXISTS
                      : errno == ENXIO ? ERROR_CANT_ACCESS_FILE
                                       : Win32ErrorFromErrno(errno, path);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !(S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode))) {
        ::close(fd);
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return INVALID_HANDLE_VALUE;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    bool reports_existing = disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS;
    HANDLE h = RegisterHandle(std::make_shared<FileObject>(fd));
    // As on Windows: OPEN_ALWAYS and CREATE_ALWAYS report ERROR_ALREADY_EXISTS when the file was
    // there.
    SetLastError(reports_existing && was_there ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
    if (auto code = CheckFault("CreateDirectoryW")) {
        SetLastError(*code);
        return FALSE;
    }
    std::string p = NativePath(path);
    if (::mkdir(p.c_str(), 0777) != 0) {
        SetLastError(Win32ErrorFromErrno(errno, p));
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR path) {
    if (auto code = CheckFault("GetFileAttributesW")) {
        SetLastError(*code);
        return INVALID_FILE_ATTRIBUTES;
    }
    std::string p = NativePath(path);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
        SetLastError(Win32ErrorFromErrno(errno, p));
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attrs = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (!(st.st_mode & S_IWUSR))
        attrs |= FILE_ATTRIBUTE_READONLY;
    return attrs;
}

BOOL WINAPI MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (auto code = CheckFault("MoveFileExW")) {
        SetLastError(*code);
        return FALSE;
    }
    std::string a = NativePath(from), b = NativePath(to);
    struct stat st;
    if (!(flags & MOVEFILE_REPLACE_EXISTING) && ::lstat(b.c_str(), &st) == 0) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (::lstat(b.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::rename(a.c_str(), b.c_str()) != 0) {
        SetLastError(Win32ErrorFromErrno(errno, a));
        return FALSE;
    }
    if (flags & MOVEFILE_WRITE_THROUGH) {
        std::string dir = b.find('/') == std::string::npos ? "." : b.substr(0, b.find_last_of('/'));
        if (dir.empty())
            dir = "/";
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    return TRUE;
}

BOOL WINAPI DeleteFileW(LPCWSTR path) {
    if (auto code = CheckFault("DeleteFileW")) {
        SetLastError(*code);
        return FALSE;
    }
    std::string p = NativePath(path);
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::unlink(p.c_str()) != 0) {
        SetLastError(Win32ErrorFromErrno(errno, p));
        return FALSE;
    }
    return TRUE;
}
