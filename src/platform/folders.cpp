// Known folders from the environment: LOCALAPPDATA and PROGRAMDATA (the Windows names), else
// XDG-style defaults; and the system folder, which holds the stand-in's own system programs.
#include "file_security.h"
#include "kobject.h"

#include <platform/faults.h>
#include <shlobj.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace {

std::string FolderFor(int csidl) {
    using platform::EnvOr;
    if (csidl == CSIDL_LOCAL_APPDATA) {
        std::string xdg = EnvOr("XDG_DATA_HOME", EnvOr("HOME", "/tmp") + "/.local/share");
        return EnvOr("LOCALAPPDATA", xdg);
    }
    if (csidl == CSIDL_COMMON_APPDATA)
        return EnvOr("PROGRAMDATA", "/var/lib/programdata");
    return {};
}

// The programs the system folder provides, built next to the stand-in's library.
constexpr const char* kSystemPrograms[] = {"icacls.exe"};

std::string LibraryFolder() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) == 0 || !info.dli_fname)
        return ".";
    std::string path = info.dli_fname;
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The system folder is made when first asked for, all at once (a folder filled and then moved
// into place), holding links to the stand-in's programs, and with the access list of Windows'
// system folder; later changes to it, such as a program deleted by a test, stay.
void ProvisionSystemFolder(const std::string& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0)
        return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
    char suffix[64];
    std::snprintf(suffix, sizeof(suffix), ".new-%d", static_cast<int>(::getpid()));
    std::string staging = folder + suffix;
    std::filesystem::remove_all(staging, ec);
    if (::mkdir(staging.c_str(), 0755) != 0)
        return;
    const std::string programs = LibraryFolder();
    for (const char* name : kSystemPrograms) {
        std::string target = programs + "/" + name;
        ::symlink(target.c_str(), (staging + "/" + name).c_str());
    }
    platform::FileSecurity security;
    security.owner = "S-1-5-18";
    security.is_protected = true;
    constexpr BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    security.aces = {{"S-1-5-18", FILE_ALL_ACCESS, inherit},
                     {"S-1-5-32-544", FILE_ALL_ACCESS, inherit},
                     {"S-1-5-32-545", FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, inherit}};
    platform::StoreFileSecurity(staging, security);
    if (::rename(staging.c_str(), folder.c_str()) != 0)
        std::filesystem::remove_all(staging, ec);  // another process was first
}

}  // namespace

namespace platform {

std::string LocalAppDataDir() {
    return FolderFor(CSIDL_LOCAL_APPDATA);
}

std::string ProgramDataDir() {
    return FolderFor(CSIDL_COMMON_APPDATA);
}

}  // namespace platform

HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
    if (auto code = platform::CheckFault("SHGetFolderPathW")) {
        path[0] = 0;
        return static_cast<HRESULT>(*code);
    }
    std::string folder = FolderFor(csidl & 0xFF);
    if (folder.empty()) {
        path[0] = 0;
        return E_INVALIDARG;
    }
    std::wstring wide = platform::FromUtf8(folder);
    if (wide.size() >= MAX_PATH) {
        path[0] = 0;
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    std::copy(wide.begin(), wide.end(), path);
    path[wide.size()] = 0;
    return S_OK;
}

HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD, HANDLE, PWSTR* path) {
    *path = nullptr;
    if (auto code = platform::CheckFault("SHGetKnownFolderPath"))
        return static_cast<HRESULT>(*code);
    int csidl = id == FOLDERID_LocalAppData  ? CSIDL_LOCAL_APPDATA
                : id == FOLDERID_ProgramData ? CSIDL_COMMON_APPDATA
                                             : -1;
    if (csidl < 0)
        return E_INVALIDARG;
    std::wstring wide = platform::FromUtf8(FolderFor(csidl));
    auto* out = static_cast<PWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
    if (!out)
        return E_OUTOFMEMORY;
    std::copy(wide.begin(), wide.end(), out);
    out[wide.size()] = 0;
    *path = out;
    return S_OK;
}

UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    if (auto code = platform::CheckFault("GetSystemDirectoryW")) {
        SetLastError(*code);
        return 0;
    }
    std::string folder =
        platform::EnvOr("PLATFORM_SYSTEM_DIR", platform::ProgramDataDir() + "/.system32");
    ProvisionSystemFolder(folder);
    std::wstring wide = platform::FromUtf8(folder);
    if (!buffer || size <= wide.size())
        return static_cast<UINT>(wide.size() + 1);
    std::copy(wide.begin(), wide.end(), buffer);
    buffer[wide.size()] = 0;
    return static_cast<UINT>(wide.size());
}
