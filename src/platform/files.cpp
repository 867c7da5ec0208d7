// Files and folders on the Linux file system, with Windows error codes, Windows' name rules
// (characters it refuses, letter case ignored), Windows' share modes between opens and the access
// lists of file_security.h.
#include "file_security.h"
#include "kobject.h"

#include <platform/faults.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

FileLock::FileLock(const std::string& path, bool exclusive, bool make_folders) {
    for (size_t pos = path.find('/', 1); make_folders && pos != std::string::npos;
         pos = path.find('/', pos + 1)) {
        if (::mkdir(path.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST) {
            error_ = Win32ErrorFromErrno(errno, path);
            return;
        }
    }
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        error_ = errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno, path);
        return;
    }
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            error_ = Win32ErrorFromErrno(errno);
            return;
        }
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool SetRangeLock(int fd, short type, off_t start, off_t length, bool wait) {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    int rc;
    do {
        rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool RangeLockedElsewhere(int fd, off_t start, off_t length) {
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

namespace {

// ------------------------------------------------------------------ names

// Characters that Windows refuses in a file name; ':' only names a drive.
bool ValidName(const wchar_t* path) {
    for (size_t i = 0; path[i]; ++i) {
        wchar_t c = path[i];
        if (c < 32 || c == L'<' || c == L'>' || c == L'"' || c == L'|' || c == L'?' || c == L'*')
            return false;
        bool drive = i == 1 &&
                     ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
        if (c == L':' && !drive)
            return false;
    }
    return true;
}

std::string FoldAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The existing spelling of a path whose letters may differ in case from the names on disk, as
// Windows' file systems ignore case: each component that does not exist as written is looked up
// without regard to ASCII case; from the first one that has no match on, the rest stays as
// written (a name to be created).
std::string ResolveCase(const std::string& path) {
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) == 0)
        return path;
    std::string out = path[0] == '/' ? "/" : "";
    size_t pos = out.size();
    bool resolving = true;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty())
            continue;
        std::string candidate = out + (out.empty() || out.back() == '/' ? "" : "/") + part;
        if (resolving && part != "." && part != ".." && ::lstat(candidate.c_str(), &st) != 0) {
            resolving = false;
            std::string folded = FoldAscii(part);
            if (DIR* dir = ::opendir(out.empty() ? "." : out.c_str())) {
                while (dirent* entry = ::readdir(dir)) {
                    if (FoldAscii(entry->d_name) == folded) {
                        candidate =
                            out + (out.empty() || out.back() == '/' ? "" : "/") + entry->d_name;
                        resolving = true;
                        break;
                    }
                }
                ::closedir(dir);
            }
        }
        out = std::move(candidate);
    }
    if (!path.empty() && path.back() == '/' && (out.empty() || out.back() != '/'))
        out += '/';
    return out;
}

// A path as Windows normalizes it: unless it ends in a separator, its last name loses its
// trailing periods and spaces ("a.txt. " is "a.txt"); a name of only those stays.
std::string TrimmedLastName(std::string path) {
    size_t start = path.find_last_of('/') + 1;
    size_t end = path.find_last_not_of(". ");
    if (end != std::string::npos && end + 1 > start)
        path.resize(end + 1);
    return path;
}

// The Linux path of a Windows path that names a file, or false with ERROR_INVALID_NAME.
bool FilePath(const wchar_t* name, std::string& out) {
    if (!ValidName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    out = ResolveCase(TrimmedLastName(NativePath(name)));
    return true;
}

// ------------------------------------------------------------------ share modes

// Share modes between the opens of one file in every process of the user: a lock file named by
// the file's identity in the runtime folder, in which each open holds read locks (open file
// description locks, so threads count as well as processes) on one byte for its presence, one
// for each kind of access it has and one for each kind it does not share. An open is refused when
// another open holds a byte it conflicts with. An exclusive guard byte makes the test and the
// taking one step; the last open removes the lock file. A loaded library's open also holds the
// image byte, which refuses writers (32) and deletion (5) as a mapped image does on Windows.
constexpr unsigned kRead = 1, kWrite = 2, kDelete = 4;
constexpr off_t kGuardByte = 0, kPresentByte = 1, kAccessBytes = 2, kDenyBytes = 5, kImageByte = 8;
constexpr off_t kOpenBytes = kImageByte + 1 - kPresentByte;  // every byte an open may hold

unsigned AccessKinds(DWORD access) {
    unsigned kinds = 0;
    if (access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE))
        kinds |= kRead;
    if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA))
        kinds |= kWrite;
    if (access & (GENERIC_ALL | DELETE))
        kinds |= kDelete;
    return kinds;
}

unsigned ShareKinds(DWORD share) {
    return (share & FILE_SHARE_READ ? kRead : 0) | (share & FILE_SHARE_WRITE ? kWrite : 0) |
           (share & FILE_SHARE_DELETE ? kDelete : 0);
}

off_t KindIndex(unsigned kind) {
    return kind == kRead ? 0 : kind == kWrite ? 1 : 2;
}

// The lock file of one file, with its guard held while the object lives unless released.
class ShareGuard {
  public:
    explicit ShareGuard(const struct stat& file) {
        std::string dir = RuntimeDir() + "/files";
        ::mkdir(dir.c_str(), 0700);
        char name[64];
        std::snprintf(name, sizeof(name), "/%llx-%llx",
                      static_cast<unsigned long long>(file.st_dev),
                      static_cast<unsigned long long>(file.st_ino));
        path_ = dir + name;
        // The file found may be one that the last open just removed: then open the new one.
        for (;;) {
            fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd_ < 0)
                return;
            SetRangeLock(fd_, F_WRLCK, kGuardByte, 1, true);
            struct stat mine, named;
            if (::fstat(fd_, &mine) == 0 && ::stat(path_.c_str(), &named) == 0 &&
                mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
                return;
            ::close(fd_);
        }
    }
    // A guard that no open took over removes the lock file when no open holds it.
    ~ShareGuard() {
        if (fd_ < 0)
            return;
        if (!RangeLockedElsewhere(fd_, kPresentByte, kOpenBytes))
            ::unlink(path_.c_str());
        ::close(fd_);
    }
    ShareGuard(const ShareGuard&) = delete;
    ShareGuard& operator=(const ShareGuard&) = delete;

    // Without a lock file (the runtime folder is not usable) nothing is enforced.
    bool usable() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // The error that an open with these kinds of access and sharing meets, or 0.
    // An open without data access (attributes only) takes no part in share modes.
    DWORD Conflict(unsigned access, unsigned share) const {
        if (fd_ < 0 || access == 0)
            return ERROR_SUCCESS;
        for (unsigned kind : {kRead, kWrite, kDelete}) {
            if ((access & kind) && RangeLockedElsewhere(fd_, kDenyBytes + KindIndex(kind)))
                return ERROR_SHARING_VIOLATION;
            if (!(share & kind) && RangeLockedElsewhere(fd_, kAccessBytes + KindIndex(kind)))
                return ERROR_SHARING_VIOLATION;
        }
        if ((access & kWrite) && Mapped())
            return ERROR_SHARING_VIOLATION;
        return ERROR_SUCCESS;
    }
    bool AnyOpen() const { return fd_ >= 0 && RangeLockedElsewhere(fd_, kPresentByte); }
    // Some process has the file loaded as a library.
    bool Mapped() const { return fd_ >= 0 && RangeLockedElsewhere(fd_, kImageByte); }

    // Takes the bytes of an open and gives up the guard; the lock file stays open with them.
    int Keep(unsigned access, unsigned share, bool image) {
        SetRangeLock(fd_, F_RDLCK, kPresentByte, 1, false);
        if (image)
            SetRangeLock(fd_, F_RDLCK, kImageByte, 1, false);
        for (unsigned kind : {kRead, kWrite, kDelete}) {
            if (access & kind)
                SetRangeLock(fd_, F_RDLCK, kAccessBytes + KindIndex(kind), 1, false);
            if (access != 0 && !(share & kind))
                SetRangeLock(fd_, F_RDLCK, kDenyBytes + KindIndex(kind), 1, false);
        }
        SetRangeLock(fd_, F_UNLCK, kGuardByte, 1, false);
        return std::exchange(fd_, -1);
    }

    // Gives up an open's bytes (fd from Keep) and removes the lock file when no open is left.
    static void Release(int fd, const std::string& path) {
        SetRangeLock(fd, F_WRLCK, kGuardByte, 1, true);
        SetRangeLock(fd, F_UNLCK, kPresentByte, kOpenBytes, false);
        struct stat mine, named;
        if (!RangeLockedElsewhere(fd, kPresentByte, kOpenBytes) && ::fstat(fd, &mine) == 0 &&
            ::stat(path.c_str(), &named) == 0 && mine.st_ino == named.st_ino)
            ::unlink(path.c_str());
        ::close(fd);
    }

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int fd_ = -1;
};

// ------------------------------------------------------------------ file objects

// A file opened with CreateFileW. Overlapped requests on files complete at once.
class FileObject final : public KernelObject {
  public:
    FileObject(int fd, bool readable, bool overlapped, int share_fd, std::string share_path)
        : fd_(fd),
          readable_(readable),
          overlapped_(overlapped),
          share_fd_(share_fd),
          share_path_(std::move(share_path)) {}
    ~FileObject() override {
        if (fd_ >= 0)
            ::close(fd_);
        if (share_fd_ >= 0)
            ShareGuard::Release(share_fd_, share_path_);
    }

    BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
        if (!CheckOverlapped(ov, done) || !CheckAccess(false, done))
            return FALSE;
        ssize_t n;
        do {
            n = ov ? ::pread(fd_, buffer, size, Offset(ov)) : ::read(fd_, buffer, size);
        } while (n < 0 && errno == EINTR);
        // A read at the end is no error without an OVERLAPPED; with one it fails.
        if (n == 0 && size > 0 && ov)
            return Fail(ERROR_HANDLE_EOF, done, ov);
        return Complete(n, done, ov);
    }

    BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
        if (!CheckOverlapped(ov, done) || !CheckAccess(true, done))
            return FALSE;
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
        if (!CheckAccess(true, nullptr))
            return FALSE;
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

    // The read-only attribute and the modification time of another open file.
    void CopyMetadataFrom(const FileObject& other) {
        struct stat from, to;
        if (::fstat(other.fd_, &from) != 0 || ::fstat(fd_, &to) != 0)
            return;
        if (!(from.st_mode & S_IWUSR))
            ::fchmod(fd_, to.st_mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH));
        const struct timespec times[2] = {{0, UTIME_OMIT}, from.st_mtim};
        ::futimens(fd_, times);
    }

  private:
    // Reading needs a handle opened for reading; writing and flushing one opened for writing. A
    // handle opened for neither has a read-only descriptor underneath, which must not read.
    bool CheckAccess(bool write, DWORD* done) const {
        int mode = ::fcntl(fd_, F_GETFL) & O_ACCMODE;
        if (write ? mode != O_RDONLY : readable_)
            return true;
        if (done)
            *done = 0;
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }

    // A handle opened for overlapped I/O has no file position: every transfer needs an
    // OVERLAPPED with its offset.
    bool CheckOverlapped(const OVERLAPPED* ov, DWORD* done) const {
        if (!overlapped_ || ov)
            return true;
        if (done)
            *done = 0;
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }

    static off_t Offset(const OVERLAPPED* ov) {
        return static_cast<off_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset);
    }

    static BOOL Fail(DWORD error, DWORD* done, OVERLAPPED* ov) {
        if (done)
            *done = 0;
        if (ov) {
            ov->Internal = error;
            ov->InternalHigh = 0;
        }
        SetLastError(error);
        return FALSE;
    }

    static BOOL Complete(ssize_t n, DWORD* done, OVERLAPPED* ov) {
        if (n < 0)
            return Fail(Win32ErrorFromErrno(errno), done, ov);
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
    bool readable_;
    bool overlapped_;
    int share_fd_;
    std::string share_path_;
};

// A handle of the stand-in's own, closed at the end of its scope.
class OwnedHandle {
  public:
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    void reset() {
        if (valid())
            UnregisterHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
    }

  private:
    HANDLE handle_;
};

void SyncFolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Below the local application data folder new files and folders are the user's alone, as the
// folder's inherited permissions make them on Windows; elsewhere the process's umask decides.
mode_t CreationMode(const std::string& path, bool folder) {
    const mode_t shared = folder ? 0777 : 0666;
    size_t slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    char* where = ::realpath(parent.c_str(), nullptr);
    char* base = ::realpath(LocalAppDataDir().c_str(), nullptr);
    bool inside = false;
    if (where && base) {
        std::string w = where, b = base;
        inside = w == b || (w.size() > b.size() && w.compare(0, b.size(), b) == 0 &&
                            (b == "/" || w[b.size()] == '/'));
    }
    std::free(where);
    std::free(base);
    return inside ? (folder ? 0700 : 0600) : shared;
}

}  // namespace
}  // namespace platform

using namespace platform;

namespace {

// CreateFileW without its fault injection, for the stand-in's own opens of files; an image open
// holds the file as a loaded library.
HANDLE OpenFile(LPCWSTR name, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                bool image = false) {
    if (!name || !*name) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (IsPipeName(name))
        return OpenPipeClient(name, access, flags);

    std::string path;
    if (!FilePath(name, path))
        return INVALID_HANDLE_VALUE;
    int oflags = O_CLOEXEC;
    bool read = AccessReadsData(access);
    bool write = AccessWritesData(access);
    oflags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    // Append-only access: every write goes to the end of the file.
    if ((access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)))
        oflags |= O_APPEND;
    bool truncate = false;
    switch (disposition) {
        case CREATE_NEW:
            oflags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            oflags |= O_CREAT;
            truncate = true;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            oflags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            truncate = true;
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
    DWORD denied = was_there ? CheckFileAccess(path, access | (truncate ? FILE_WRITE_DATA : 0))
                   : (oflags & O_CREAT) ? CheckCreateIn(path, false)
                                        : ERROR_SUCCESS;
    if (denied) {
        SetLastError(denied);
        return INVALID_HANDLE_VALUE;
    }
    if (flags & FILE_FLAG_WRITE_THROUGH)
        oflags |= O_DSYNC;
    // Without O_NONBLOCK a FIFO would block the open until a peer comes. Windows cannot open
    // what is neither a file nor a folder (a WSL FIFO, socket or device node) as a file.
    int fd = ::open(path.c_str(), oflags | O_NONBLOCK, CreationMode(path, false));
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
    // The share modes are checked before anything of the file changes.
    unsigned access_kinds = AccessKinds(access), share_kinds = ShareKinds(share);
    int share_fd = -1;
    std::string share_path;
    {
        ShareGuard guard(opened);
        if (DWORD error = guard.Conflict(access_kinds, share_kinds)) {
            ::close(fd);
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        if (guard.usable()) {
            share_path = guard.path();
            share_fd = guard.Keep(access_kinds, share_kinds, image);
        }
    }
    if (!was_there)
        InheritFileSecurity(path, false);
    auto file = std::make_shared<FileObject>(fd, read, (flags & FILE_FLAG_OVERLAPPED) != 0,
                                             share_fd, std::move(share_path));
    if (truncate && ::ftruncate(fd, 0) != 0) {
        SetLastError(errno == EINVAL || errno == EBADF ? ERROR_ACCESS_DENIED
                                                       : Win32ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    bool reports_existing = disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS;
    HANDLE h = RegisterHandle(std::move(file));
    // As on Windows: OPEN_ALWAYS and CREATE_ALWAYS report ERROR_ALREADY_EXISTS when the file was
    // there.
    SetLastError(reports_existing && was_there ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

}  // namespace

HANDLE platform::OpenImageFile(const std::string& path) {
    return OpenFile(FromUtf8(path).c_str(), GENERIC_READ | GENERIC_EXECUTE,
                    FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                    true);
}

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES /*sa*/,
                          DWORD disposition, DWORD flags, HANDLE /*template_file*/) {
    if (auto code = CheckFault("CreateFileW")) {
        SetLastError(*code);
        return INVALID_HANDLE_VALUE;
    }
    return OpenFile(name, access, share, disposition, flags);
}

BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
    if (auto code = CheckFault("CreateDirectoryW")) {
        SetLastError(*code);
        return FALSE;
    }
    std::string p;
    if (!FilePath(path, p))
        return FALSE;
    struct stat st;
    DWORD denied = ::lstat(p.c_str(), &st) == 0 ? ERROR_SUCCESS : CheckCreateIn(p, true);
    if (denied) {
        SetLastError(denied);
        return FALSE;
    }
    if (::mkdir(p.c_str(), CreationMode(p, true)) != 0) {
        SetLastError(Win32ErrorFromErrno(errno, p));
        return FALSE;
    }
    InheritFileSecurity(p, true);
    return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR path) {
    if (auto code = CheckFault("GetFileAttributesW")) {
        SetLastError(*code);
        return INVALID_FILE_ATTRIBUTES;
    }
    std::string p;
    if (!FilePath(path, p))
        return INVALID_FILE_ATTRIBUTES;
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

// The source must be shared for deletion by every open of it (else 32); a destination that is
// replaced must be neither read-only nor open at all (else 5), as MoveFileExW requires on
// Windows.
BOOL WINAPI MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (auto code = CheckFault("MoveFileExW")) {
        SetLastError(*code);
        return FALSE;
    }
    std::string a, b;
    if (!FilePath(from, a) || !FilePath(to, b))
        return FALSE;
    struct stat source, target;
    if (::lstat(a.c_str(), &source) != 0) {
        SetLastError(Win32ErrorFromErrno(errno, a));
        return FALSE;
    }
    bool replacing = ::lstat(b.c_str(), &target) == 0;
    if (replacing && target.st_ino == source.st_ino && target.st_dev == source.st_dev) {
        b = TrimmedLastName(NativePath(to));  // a new spelling of the same name
        replacing = false;
    }
    if (replacing && !(flags & MOVEFILE_REPLACE_EXISTING)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (replacing && (S_ISDIR(target.st_mode) || !(target.st_mode & S_IWUSR))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DWORD denied = CheckDelete(a);
    if (!denied)
        denied = CheckCreateIn(b, S_ISDIR(source.st_mode));
    if (!denied && replacing)
        denied = CheckDelete(b);
    if (denied) {
        SetLastError(denied);
        return FALSE;
    }
    // Both guards, in the order of the files' identities.
    bool source_first = !replacing || std::make_pair(source.st_dev, source.st_ino) <
                                          std::make_pair(target.st_dev, target.st_ino);
    std::unique_ptr<ShareGuard> first =
        std::make_unique<ShareGuard>(source_first ? source : target);
    std::unique_ptr<ShareGuard> second;
    if (replacing)
        second = std::make_unique<ShareGuard>(source_first ? target : source);
    const ShareGuard& source_guard = source_first ? *first : *second;
    if (DWORD error = source_guard.Conflict(kDelete, kRead | kWrite | kDelete)) {
        SetLastError(error);
        return FALSE;
    }
    if (replacing && (source_first ? *second : *first).AnyOpen()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::rename(a.c_str(), b.c_str()) != 0) {
        SetLastError(Win32ErrorFromErrno(errno, a));
        return FALSE;
    }
    if (flags & MOVEFILE_WRITE_THROUGH)
        SyncFolderOf(b);
    return TRUE;
}

namespace {

// The fault check, the path and its own status (not a link's target) of a file or folder about to
// be removed; false with the last error set.
bool StatForRemoval(const char* call, LPCWSTR path, std::string& p, struct stat& st) {
    if (auto code = CheckFault(call)) {
        SetLastError(*code);
        return false;
    }
    if (!FilePath(path, p))
        return false;
    if (::lstat(p.c_str(), &st) != 0) {
        SetLastError(Win32ErrorFromErrno(errno, p));
        return false;
    }
    return true;
}

}  // namespace

// Every open of the file must share it for deletion (else 32), and no process may have it loaded
// as a library (else 5).
BOOL WINAPI DeleteFileW(LPCWSTR path) {
    std::string p;
    struct stat st;
    if (!StatForRemoval("DeleteFileW", path, p, st))
        return FALSE;
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (DWORD denied = CheckDelete(p)) {
        SetLastError(denied);
        return FALSE;
    }
    ShareGuard guard(st);
    if (DWORD error = guard.Conflict(kDelete, kRead | kWrite | kDelete)) {
        SetLastError(error);
        return FALSE;
    }
    if (guard.Mapped()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::unlink(p.c_str()) != 0) {
        SetLastError(Win32ErrorFromErrno(errno, p));
        return FALSE;
    }
    return TRUE;
}

// As Windows: the source shared for reading, the target made (or emptied) with no sharing and
// given the list its folder passes on; a target that was made is removed again when the copy
// fails part way. The content, the read-only attribute and the modification time are copied.
BOOL WINAPI CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL fail_if_exists) {
    if (auto code = CheckFault("CopyFileW")) {
        SetLastError(*code);
        return FALSE;
    }
    OwnedHandle source(OpenFile(existing, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN));
    if (!source.valid())
        return FALSE;
    std::string target_path;
    if (!FilePath(target, target_path))
        return FALSE;
    struct stat before;
    const bool was_there = ::stat(target_path.c_str(), &before) == 0;
    OwnedHandle copy(
        OpenFile(target, GENERIC_WRITE, 0, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS, 0));
    if (!copy.valid())
        return FALSE;
    auto in = LookupHandleAs<FileObject>(source.get());
    auto out = LookupHandleAs<FileObject>(copy.get());
    std::vector<char> buffer(1 << 16);
    for (;;) {
        DWORD got = 0;
        if (!in->Read(buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) ||
            (got && !out->Write(buffer.data(), got, nullptr, nullptr))) {
            DWORD error = GetLastError();
            copy.reset();
            if (!was_there)
                ::unlink(target_path.c_str());
            SetLastError(error);
            return FALSE;
        }
        if (got == 0)
            break;
    }
    out->CopyMetadataFrom(*in);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR path) {
    std::string p;
    struct stat st;
    if (!StatForRemoval("RemoveDirectoryW", path, p, st))
        return FALSE;
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    if (DWORD denied = CheckDelete(p)) {
        SetLastError(denied);
        return FALSE;
    }
    if (::rmdir(p.c_str()) != 0) {
        SetLastError(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : Win32ErrorFromErrno(errno, p));
        return FALSE;
    }
    return TRUE;
}

namespace platform {
namespace {

// Windows' wildcards, letter case ignored, as it turns them for DOS names: * any run of
// characters, but before a period no further than the name's last period; ? any one character,
// or none at a period or the end of the name; a period before a wildcard, or last after a *, also
// matches the end of the name. So "*.*" matches every name, "*." those without a period, and
// "a??.*" "a", "ab" and "abc.txt".
bool WildcardMatch(const std::string& name, const std::string& pattern) {
    // The wildcards as Windows turns them (characters no name has).
    constexpr char kStarToDot = '<', kQuestion = '>', kDot = '"';
    std::string mask = pattern;
    for (size_t i = 0; i < mask.size(); ++i) {
        const char next = i + 1 < mask.size() ? pattern[i + 1] : '\0';
        if (pattern[i] == '?')
            mask[i] = kQuestion;
        else if (pattern[i] == '*' && next == '.')
            mask[i] = kStarToDot;
        else if (pattern[i] == '.' &&
                 (next == '?' || next == '*' || (!next && i > 0 && pattern[i - 1] == '*')))
            mask[i] = kDot;
    }
    const size_t last_period = name.rfind('.');
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const size_t names = name.size() + 1;
    std::vector<signed char> memo((mask.size() + 1) * names, -1);  // -1: not worked out yet
    auto match = [&](auto&& self, size_t p, size_t n) -> bool {
        signed char& known = memo[p * names + n];
        if (known >= 0)
            return known;
        bool end = n == name.size(), result;
        if (p == mask.size())
            result = end;
        else if (mask[p] == '*')
            result = self(self, p + 1, n) || (!end && self(self, p, n + 1));
        else if (mask[p] == kStarToDot)
            result = self(self, p + 1, n) || (!end && n != last_period && self(self, p, n + 1));
        else if (mask[p] == kQuestion)
            result = self(self, p + 1, end || name[n] == '.' ? n : n + 1);
        else if (mask[p] == kDot)
            result = end ? self(self, p + 1, n) : name[n] == '.' && self(self, p + 1, n + 1);
        else
            result = !end && fold(mask[p]) == fold(name[n]) && self(self, p + 1, n + 1);
        known = result;
        return result;
    };
    return match(match, 0, 0);
}

FILETIME ToFileTime(const struct timespec& t) {
    uint64_t ticks = (static_cast<uint64_t>(t.tv_sec) + 11644473600ull) * 10000000ull +
                     static_cast<uint64_t>(t.tv_nsec) / 100;
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// A folder search: the matches as they were when it started, handed out in turn.
class FindObject final : public KernelObject {
  public:
    explicit FindObject(std::vector<WIN32_FIND_DATAW> found) : found_(std::move(found)) {}
    bool Next(WIN32_FIND_DATAW* data) {
        std::lock_guard lock(mutex_);
        if (next_ >= found_.size())
            return false;
        *data = found_[next_++];
        return true;
    }

  private:
    std::mutex mutex_;
    std::vector<WIN32_FIND_DATAW> found_;
    size_t next_ = 0;
};

}  // namespace
}  // namespace platform

HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    if (auto code = CheckFault("FindFirstFileW")) {
        SetLastError(*code);
        return INVALID_HANDLE_VALUE;
    }
    if (!pattern || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring text = pattern;
    size_t separator = text.find_last_of(L"\\/");
    std::wstring folder = separator == std::wstring::npos ? L"." : text.substr(0, separator + 1);
    std::string mask =
        ToUtf8(separator == std::wstring::npos ? text.c_str() : text.c_str() + separator + 1);
    std::string dir;
    if (mask.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The wildcards are only allowed in the last component.
    if (!FilePath(folder.c_str(), dir))
        return INVALID_HANDLE_VALUE;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return INVALID_HANDLE_VALUE;
    }
    if (DWORD denied = CheckFileAccess(dir, FILE_LIST_DIRECTORY)) {
        SetLastError(denied);
        return INVALID_HANDLE_VALUE;
    }
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) {
        SetLastError(Win32ErrorFromErrno(errno, dir));
        return INVALID_HANDLE_VALUE;
    }
    std::vector<WIN32_FIND_DATAW> found;
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        std::wstring wide = FromUtf8(name);
        struct stat info;
        if (!WildcardMatch(name, mask) || wide.size() >= MAX_PATH ||
            ::lstat((dir + "/" + name).c_str(), &info) != 0)
            continue;
        WIN32_FIND_DATAW item{};
        item.dwFileAttributes =
            S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
        if (!(info.st_mode & S_IWUSR))
            item.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
        item.ftCreationTime = ToFileTime(info.st_ctim);
        item.ftLastAccessTime = ToFileTime(info.st_atim);
        item.ftLastWriteTime = ToFileTime(info.st_mtim);
        uint64_t size = S_ISDIR(info.st_mode) ? 0 : static_cast<uint64_t>(info.st_size);
        item.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        item.nFileSizeLow = static_cast<DWORD>(size);
        std::copy(wide.begin(), wide.end(), item.cFileName);
        found.push_back(item);
    }
    ::closedir(listing);
    if (found.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto search = std::make_shared<FindObject>(std::move(found));
    search->Next(data);
    SetLastError(ERROR_SUCCESS);
    return RegisterHandle(std::move(search));
}

BOOL WINAPI FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
    auto search = LookupHandleAs<FindObject>(find);
    if (!search || !data) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!search->Next(data)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE find) {
    if (!LookupHandleAs<FindObject>(find) || !UnregisterHandle(find)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
