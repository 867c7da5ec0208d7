// Software cameras: MFCreateVirtualCamera and IMFVirtualCamera over a per-user list of live
// cameras in the runtime folder. A started camera is one entry file there, locked by the process
// that holds it; an entry whose lock is free belongs to a process that has exited and is deleted
// by the next scan. Starts and scans run under the list's lock file, so that two processes cannot
// both start a camera with the same source id.
#include "mf_internal.h"
#include "kobject.h"

#include <mfvirtualcamera.h>
#include <platform/faults.h>
#include <platform/virtual_cameras.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

std::string CameraDir() {
    std::string dir = RuntimeDir() + "/vcams";
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

// Entry file: the process id, the source id and the friendly name, one per line (UTF-8; the name
// runs to the end of the file).
std::string EntryText(const LiveVirtualCamera& camera) {
    return std::to_string(camera.process_id) + "\n" + ToUtf8(camera.source_id.c_str()) + "\n" +
           ToUtf8(camera.friendly_name.c_str());
}

bool ParseEntry(const std::string& text, LiveVirtualCamera& camera) {
    size_t l1 = text.find('\n');
    size_t l2 = l1 == std::string::npos ? l1 : text.find('\n', l1 + 1);
    if (l2 == std::string::npos)
        return false;
    camera.process_id = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    camera.source_id = FromUtf8(text.substr(l1 + 1, l2 - l1 - 1));
    camera.friendly_name = FromUtf8(text.substr(l2 + 1));
    return true;
}

// The live entries; deletes the stale ones. The caller holds the list lock.
std::vector<LiveVirtualCamera> ScanLocked(const std::string& dir) {
    std::vector<LiveVirtualCamera> cameras;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return cameras;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".cam") != 0)
            continue;
        std::string path = dir + "/" + name;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            ::unlink(path.c_str());  // its process has gone
            ::close(fd);
            continue;
        }
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof(buffer))) > 0)
            text.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        LiveVirtualCamera camera;
        if (ParseEntry(text, camera))
            cameras.push_back(std::move(camera));
    }
    ::closedir(d);
    return cameras;
}

bool SameSourceId(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i] >= L'a' && a[i] <= L'z' ? static_cast<wchar_t>(a[i] - 32) : a[i];
        wchar_t y = b[i] >= L'a' && b[i] <= L'z' ? static_cast<wchar_t>(b[i] - 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// A library is registered for the class id: a non-empty default value of its InprocServer32 key.
std::atomic<uint64_t> g_entry_counter{0};

class VirtualCamera : public AttributesImpl<ComObject<IMFVirtualCamera>> {
  public:
    VirtualCamera(std::wstring name, std::wstring source_id)
        : name_(std::move(name)), source_id_(std::move(source_id)) {}

    STDMETHODIMP AddDeviceSourceInfo(LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP AddProperty(const DEVPROPKEY*, DEVPROPTYPE, const BYTE*, ULONG) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP AddRegistryEntry(LPCWSTR, LPCWSTR, DWORD, const BYTE*, ULONG) override {
        return E_NOTIMPL;
    }

    STDMETHODIMP Start(IMFAsyncCallback* callback) override {
        if (auto code = CheckFault("IMFVirtualCamera::Start"))
            return static_cast<HRESULT>(*code);
        if (callback)
            return E_NOTIMPL;  // the stand-in starts synchronously only
        std::lock_guard lock(mutex_);
        if (closed_)
            return MF_E_SHUTDOWN;
        if (entry_fd_ >= 0)
            return S_OK;
        // The frame server creates the source through its class id: the registered library must
        // load and export DllGetClassObject.
        if (HRESULT hr = CheckClassServer(source_id_); FAILED(hr))
            return hr;
        std::string dir = CameraDir();
        FileLock list(dir + "/.lock", true);
        if (list.error())
            return HRESULT_FROM_WIN32(list.error());
        uint32_t pid = static_cast<uint32_t>(::getpid());
        for (const LiveVirtualCamera& other : ScanLocked(dir)) {
            if (other.process_id != pid && SameSourceId(other.source_id, source_id_))
                return MF_E_INVALIDREQUEST;
        }
        std::string path =
            dir + "/" + std::to_string(pid) + "-" + std::to_string(++g_entry_counter) + ".cam";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return HRESULT_FROM_WIN32(Win32ErrorFromErrno(errno, path));
        std::string text = EntryText({source_id_, name_, pid});
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
            ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            DWORD error = Win32ErrorFromErrno(errno, path);
            ::unlink(path.c_str());
            ::close(fd);
            return HRESULT_FROM_WIN32(error ? error : ERROR_WRITE_FAULT);
        }
        entry_fd_ = fd;
        entry_path_ = path;
        return S_OK;
    }

    STDMETHODIMP Stop() override {
        std::lock_guard lock(mutex_);
        if (closed_)
            return MF_E_SHUTDOWN;
        WithdrawLocked();
        return S_OK;
    }

    STDMETHODIMP Remove() override {
        if (auto code = CheckFault("IMFVirtualCamera::Remove"))
            return static_cast<HRESULT>(*code);
        // A call into the frame server's camera: the calling thread needs COM.
        if (!ComInitializedOnThisThread())
            return CO_E_NOTINITIALIZED;
        std::lock_guard lock(mutex_);
        if (closed_)
            return MF_E_SHUTDOWN;
        WithdrawLocked();
        closed_ = true;
        return S_OK;
    }

    STDMETHODIMP GetMediaSource(IMFMediaSource** source) override {
        if (source)
            *source = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP SendCameraProperty(REFGUID, ULONG, ULONG, void*, ULONG, void*, ULONG,
                                    ULONG*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP CreateSyncEvent(REFGUID, ULONG, ULONG, HANDLE,
                                 IMFCameraSyncObject** object) override {
        if (object)
            *object = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP CreateSyncSemaphore(REFGUID, ULONG, ULONG, HANDLE, LONG,
                                     IMFCameraSyncObject** object) override {
        if (object)
            *object = nullptr;
        return E_NOTIMPL;
    }

    STDMETHODIMP Shutdown() override {
        std::lock_guard lock(mutex_);
        WithdrawLocked();
        closed_ = true;
        return S_OK;
    }

  protected:
    // A session camera ends with its last reference.
    ~VirtualCamera() override { WithdrawLocked(); }

  private:
    void WithdrawLocked() {
        if (entry_fd_ < 0)
            return;
        ::unlink(entry_path_.c_str());
        ::close(entry_fd_);
        entry_fd_ = -1;
        entry_path_.clear();
    }

    const std::wstring name_;
    const std::wstring source_id_;
    std::mutex mutex_;
    bool closed_ = false;  // removed or shut down
    int entry_fd_ = -1;
    std::string entry_path_;
};

}  // namespace

std::vector<LiveVirtualCamera> ListLiveVirtualCameras() {
    std::string dir = CameraDir();
    FileLock list(dir + "/.lock", true);
    if (list.error())
        return {};
    return ScanLocked(dir);
}

}  // namespace platform

using namespace platform;

HRESULT WINAPI MFCreateVirtualCamera(MFVirtualCameraType type, MFVirtualCameraLifetime lifetime,
                                     MFVirtualCameraAccess access, LPCWSTR friendlyName,
                                     LPCWSTR sourceId, const GUID* categories, ULONG categoryCount,
                                     IMFVirtualCamera** virtualCamera) {
    if (!virtualCamera)
        return E_POINTER;
    *virtualCamera = nullptr;
    if (auto code = CheckFault("MFCreateVirtualCamera"))
        return static_cast<HRESULT>(*code);
    if (!ComInitializedOnThisThread())
        return CO_E_NOTINITIALIZED;
    if (!MfStarted())
        return MF_E_PLATFORM_NOT_INITIALIZED;
    if (type != MFVirtualCameraType_SoftwareCameraSource || !friendlyName || !*friendlyName ||
        !sourceId || (!categories && categoryCount))
        return E_INVALIDARG;
    // Cameras that outlive their process, and cameras for all users, are not kept here.
    if (lifetime != MFVirtualCameraLifetime_Session || access != MFVirtualCameraAccess_CurrentUser)
        return E_NOTIMPL;
    CLSID clsid;
    if (FAILED(CLSIDFromString(sourceId, &clsid)))
        return E_INVALIDARG;
    *virtualCamera = new VirtualCamera(friendlyName, sourceId);
    return S_OK;
}
