// Dynamic libraries on dlopen: LoadLibraryW, FreeLibrary, GetProcAddress, module names. A module
// handle is the library's base address, as on Windows; the loader lock is held while a library's
// entry point runs, and a loaded library's file is held as Windows holds a mapped image: it may be
// read and renamed, not written or deleted.
#include "kobject.h"

#include <platform/faults.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace {

using EntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

struct Module {
    void* dl;
    std::string path;
    int refs;
    HANDLE file;  // the image open of the file (OpenImageFile) while the library is loaded
};

std::recursive_mutex& LoaderLock() {
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

std::map<HMODULE, Module>& Modules() {
    static auto* modules = new std::map<HMODULE, Module>;
    return *modules;
}

// The base address of the object that contains `address` (null when none does).
void* ObjectBase(const void* address, std::string* name = nullptr) {
    Dl_info info;
    if (!address || dladdr(address, &info) == 0)
        return nullptr;
    if (name)
        *name = info.dli_fname ? info.dli_fname : "";
    return info.dli_fbase;
}

void* MainProgramBase() {
    void* base = nullptr;
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
            // The program is the first object; its base is where its first segment is mapped.
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                    *static_cast<void**>(data) =
                        reinterpret_cast<void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                    break;
                }
            }
            return 1;
        },
        &base);
    return base;
}

std::string ProgramPath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool IsFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file a name refers to: a path as given (relative to the working folder), or a bare name
// looked up next to the program and then in the working folder; a bare name without an extension
// gets ".dll", unless it ends in a dot, which stands for no extension. Sets the last error.
bool Locate(const wchar_t* name, std::string* out) {
    std::string path = NativePath(name);
    if (path.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string found;
    if (path.find('/') != std::string::npos) {
        found = path;
    } else {
        if (path.back() == '.')
            path.pop_back();
        else if (path.find('.') == std::string::npos)
            path += ".dll";
        for (const std::string& dir : {DirectoryOf(ProgramPath()), std::string(".")}) {
            if (IsFile(dir + "/" + path)) {
                found = dir + "/" + path;
                break;
            }
        }
    }
    struct stat st;
    if (found.empty() || stat(found.c_str(), &st) != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    char resolved[PATH_MAX];
    if (!realpath(found.c_str(), resolved)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    *out = resolved;
    return true;
}

bool IsElfFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char magic[4] = {};
    bool elf = read(fd, magic, sizeof(magic)) == 4 && std::memcmp(magic,
                                                                  "\x7f"
                                                                  "ELF",
                                                                  4) == 0;
    close(fd);
    return elf;
}

// The Win32 error for a failed dlopen of an ELF file.
DWORD DlopenError(const char* text) {
    std::string message = text ? text : "";
    if (message.find("cannot open shared object file") != std::string::npos)
        return ERROR_MOD_NOT_FOUND;  // a library it depends on is missing
    if (message.find("undefined symbol") != std::string::npos)
        return ERROR_PROC_NOT_FOUND;
    return ERROR_BAD_EXE_FORMAT;
}

// An export of the module itself (not of a library it depends on).
void* OwnSymbol(const Module& module, HMODULE handle, const char* name) {
    void* symbol = dlsym(module.dl, name);
    return symbol && ObjectBase(symbol) == handle ? symbol : nullptr;
}

// The system libraries whose exports the product looks up at run time, each with those exports;
// the stand-in library itself provides them.
struct SystemModule {
    const wchar_t* name;
    std::vector<const char*> exports;
};
const std::vector<SystemModule>& SystemModules() {
    static const std::vector<SystemModule> modules = {{L"ntdll.dll", {"RtlGetVersion"}}};
    return modules;
}

const SystemModule* FindSystemModule(const wchar_t* name) {
    std::wstring wanted;
    for (const wchar_t* p = name; *p; ++p)
        wanted += (*p >= L'A' && *p <= L'Z') ? static_cast<wchar_t>(*p - L'A' + L'a') : *p;
    for (const auto& module : SystemModules()) {
        std::wstring full = module.name;
        if (wanted == full || wanted + L".dll" == full)
            return &module;
    }
    return nullptr;
}

void* PlatformBase() {
    return ObjectBase(reinterpret_cast<const void*>(&ObjectBase));
}

}  // namespace
}  // namespace platform

using namespace platform;

HMODULE WINAPI LoadLibraryW(LPCWSTR name) {
    if (auto code = CheckFault("LoadLibraryW")) {
        SetLastError(*code);
        return nullptr;
    }
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path;
    if (!Locate(name, &path))
        return nullptr;
    // As Windows maps an image: the token must be allowed to read and execute it, nobody may write
    // or delete the file meanwhile, and a file that someone writes cannot be loaded.
    HANDLE file = OpenImageFile(path);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    if (!IsElfFile(path)) {
        CloseHandle(file);
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    std::lock_guard lock(LoaderLock());
    dlerror();
    void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        SetLastError(DlopenError(dlerror()));
        CloseHandle(file);
        return nullptr;
    }
    struct link_map* map = nullptr;
    HMODULE handle = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &map) == 0 && map)
        handle = static_cast<HMODULE>(ObjectBase(reinterpret_cast<void*>(map->l_ld)));
    if (!handle) {
        dlclose(dl);
        CloseHandle(file);
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    auto& modules = Modules();
    auto it = modules.find(handle);
    if (it != modules.end()) {
        dlclose(dl);  // the table holds one reference of dlopen's, and one open of the file
        CloseHandle(file);
        ++it->second.refs;
        return handle;
    }
    Module& module = modules[handle] = Module{dl, path, 1, file};
    if (auto entry = reinterpret_cast<EntryPoint>(OwnSymbol(module, handle, "DllMain"))) {
        if (!entry(reinterpret_cast<HINSTANCE>(handle), DLL_PROCESS_ATTACH, nullptr)) {
            entry(reinterpret_cast<HINSTANCE>(handle), DLL_PROCESS_DETACH, nullptr);
            modules.erase(handle);
            dlclose(dl);
            CloseHandle(file);
            SetLastError(ERROR_DLL_INIT_FAILED);
            return nullptr;
        }
    }
    return handle;
}

BOOL WINAPI FreeLibrary(HMODULE handle) {
    std::lock_guard lock(LoaderLock());
    auto& modules = Modules();
    auto it = modules.find(handle);
    if (it == modules.end()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (--it->second.refs > 0)
        return TRUE;
    Module module = it->second;
    if (auto entry = reinterpret_cast<EntryPoint>(OwnSymbol(module, handle, "DllMain")))
        entry(reinterpret_cast<HINSTANCE>(handle), DLL_PROCESS_DETACH, nullptr);
    modules.erase(it);
    dlclose(module.dl);
    CloseHandle(module.file);
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE handle, LPCSTR name) {
    std::lock_guard lock(LoaderLock());
    auto it = Modules().find(handle);
    if (it == Modules().end() && handle && handle == PlatformBase()) {
        // A system library: only the exports it has on Windows.
        for (const auto& module : SystemModules()) {
            for (const char* exported : module.exports) {
                if (name && reinterpret_cast<uintptr_t>(name) >= 0x10000 &&
                    std::strcmp(name, exported) == 0)
                    return reinterpret_cast<FARPROC>(dlsym(RTLD_DEFAULT, exported));
            }
        }
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    if (it == Modules().end()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Names only: a value below 0x10000 would be an ordinal, which shared objects do not have.
    if (!name || reinterpret_cast<uintptr_t>(name) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = OwnSymbol(it->second, handle, name);
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE handle) {
    // The stand-in never calls entry points for threads; any loaded object is accepted.
    if (!handle || ObjectBase(handle) != handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR filename, DWORD size) {
    if (auto code = CheckFault("GetModuleFileNameW")) {
        SetLastError(*code);
        if (size)
            filename[0] = 0;
        return 0;
    }
    std::string path;
    if (!module || module == MainProgramBase()) {
        path = ProgramPath();
        if (path.empty()) {
            SetLastError(ERROR_GEN_FAILURE);
            return 0;
        }
    } else {
        std::lock_guard lock(LoaderLock());
        auto it = Modules().find(module);
        std::string name;
        if (it != Modules().end()) {
            path = it->second.path;
        } else if (ObjectBase(module, &name) == module && !name.empty()) {
            char resolved[PATH_MAX];
            path = realpath(name.c_str(), resolved) ? resolved : name;
        } else {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
    }
    std::wstring wide = FromUtf8(path);
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (wide.size() >= size) {
        std::copy(wide.begin(), wide.begin() + (size - 1), filename);
        filename[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(wide.begin(), wide.end(), filename);
    filename[wide.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR name) {
    if (name) {
        if (FindSystemModule(name))
            return static_cast<HMODULE>(PlatformBase());
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return static_cast<HMODULE>(MainProgramBase());
}
