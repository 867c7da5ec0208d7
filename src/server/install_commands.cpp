// The media source installation commands: install and uninstall for all users (administrator),
// install-user and uninstall-user for the current user.
#include "install_commands.h"

#include <windows.h>
#include <shlobj.h>
#include <winsvc.h>
#include <wil/resource.h>

#include <array>
#include <cstdio>
#include <string>

#include "commands.h"
#include "helpers.h"
#include "path_join.h"
#include "registry_text.h"
#include "slot_clsids.h"
#include "virtual_camera.h"

namespace {

// The same relative path serves two hives: the current-user commands use this base under
// HKEY_CURRENT_USER, and the machine commands use the next one under HKEY_LOCAL_MACHINE. Both end
// in a backslash because the class id text is appended directly.
constexpr wchar_t kUserClassesBase[] = L"Software\\Classes\\CLSID\\";
constexpr wchar_t kMachineClassesBase[] = L"SOFTWARE\\Classes\\CLSID\\";
// Both installs copy the library from this name next to the executable. Only the machine install
// keeps the name at the destination; the user install puts an id into it.
constexpr wchar_t kLibraryName[] = L"talmox_source.dll";

// The machine library folder: only administrators and the system may change it, the frame
// server's account (Local Service) and users may read and run what it holds. Its inherited
// entries (which let users add files in ProgramData's subfolders) are removed.
constexpr wchar_t kMachineLibraryGrants[] =
    L" /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F"
    L" *S-1-5-19:(OI)(CI)RX *S-1-5-32-545:(OI)(CI)RX /Q";
// Unlike the library folder's grants, these leave the inherited entries in place and add the right
// to modify for Local Service, the system and users. (OI)(CI) passes the grant on to log files
// created later. The leading space separates the text from the quoted path before it.
constexpr wchar_t kLogGrants[] =
    L" /grant *S-1-5-19:(OI)(CI)M *S-1-5-18:(OI)(CI)M *S-1-5-32-545:(OI)(CI)M /Q";
// This targets a single file, so it carries no inheritance flags, and the file's other entries
// stay as they are.
constexpr wchar_t kUserCopyGrant[] = L" /grant *S-1-5-19:RX /Q";

// Without quotes, icacls would split a path with spaces into several arguments. The path must not
// end in a backslash, which usual argument parsing would take together with the closing quote.
std::wstring Quoted(const std::wstring& path) {
    return L"\"" + path + L"\"";
}

std::string Text(const std::wstring& text) {
    return WideToUtf8(text);
}

// Creates one folder level; false (with the message written) on an error other than
// "already exists".
bool CreateFolder(const std::wstring& folder) {
    // CreateDirectoryW makes only the last level, so callers have to pass parent folders first.
    if (CreateDirectoryW(folder.c_str(), nullptr))
        return true;
    // Read at once, since the calls that build the message could overwrite the thread's last
    // error.
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS)
        return true;
    std::fprintf(stderr, "cannot create %s (error %u)\n", Text(folder).c_str(),
                 static_cast<unsigned>(error));
    return false;
}

// Checked before the copy so that a missing library gets its own message instead of a bare copy
// error.
bool LibrarySourceExists(const std::wstring& source) {
    if (GetFileAttributesW(source.c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    std::fprintf(stderr, "talmox_source.dll not found next to talmox.exe (%s)\n",
                 Text(source).c_str());
    return false;
}

// The current path of the current user's local application data folder.
HRESULT LocalAppDataFolder(std::wstring& folder) {
    // SHGetFolderPathW takes no buffer size and expects room for MAX_PATH characters. On failure
    // the caller's string is left untouched.
    wchar_t path[MAX_PATH] = {};
    const HRESULT hr =
        SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
    if (SUCCEEDED(hr))
        folder = path;
    return hr;
}

// Must give the same path that RunInstallUser builds level by level; otherwise the uninstall would
// search a folder that holds no copies.
std::wstring UserLibraryFolder(const std::wstring& local) {
    return JoinPath(JoinPath(JoinPath(local, L"Meruv"), L"Pask"), L"bin");
}

}  // namespace

// Asks the process token whether it is elevated. A failed query counts as not elevated, so the
// machine commands refuse before they change anything.
bool IsElevated() {
    wil::unique_handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
        return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size))
        return false;
    return elevation.TokenIsElevated != 0;
}

// Runs icacls without a window and returns its exit code, 0 meaning success, or -1 when it could
// not be started or did not finish in time. Callers must quote the paths in the arguments
// themselves.
int RunIcacls(const std::wstring& arguments) {
    wchar_t system[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    // With too small a buffer the call returns the size it needs, not 0, so a length of MAX_PATH
    // or more is a failure too.
    if (length == 0 || length >= MAX_PATH)
        return -1;
    // The full path keeps the current folder and the search path from deciding which icacls.exe
    // runs.
    const std::wstring program = JoinPath(system, L"icacls.exe");
    // Not const, because CreateProcessW may write to the command line buffer it is given.
    std::wstring command_line = Quoted(program) + L" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    wil::unique_process_information process;
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        return -1;
    }
    if (WaitForSingleObject(process.hProcess, 15000) != WAIT_OBJECT_0) {
        // After 15 seconds the process is ended and waited for, so it can no longer be changing an
        // access list when the caller goes on.
        TerminateProcess(process.hProcess, ERROR_TIMEOUT);
        WaitForSingleObject(process.hProcess, INFINITE);
        return -1;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.hProcess, &code))
        return -1;
    return static_cast<int>(code);
}

// Makes a best effort and reports nothing: callers simply repeat their file operation afterwards,
// and the error of that second attempt is what counts.
void StopFrameServer() {
    wil::unique_schandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager)
        return;
    for (const wchar_t* name : {L"FrameServer", L"FrameServerMonitor"}) {
        wil::unique_schandle service(
            OpenServiceW(manager.get(), name, SERVICE_STOP | SERVICE_QUERY_STATUS));
        // A service that does not exist or may not be opened is skipped, and the other one is
        // still tried.
        if (!service)
            continue;
        SERVICE_STATUS status{};
        ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
        // ControlService only requests the stop, so the state is polled: 50 rounds of 200 ms,
        // about 10 seconds for each service at most. A failed query ends the wait early.
        for (int i = 0; i < 50 && QueryServiceStatus(service.get(), &status) &&
                        status.dwCurrentState != SERVICE_STOPPED;
             ++i) {
            Sleep(200);
        }
    }
}

// Writes the library path first and the threading model second, returning the first registry
// error. A failure can therefore leave a partly written key, which RunInstallUser allows for by
// rolling back the failing slot as well.
LONG RegisterClsid(HKEY root, const std::wstring& base, const GUID& clsid,
                   const std::wstring& library_path) {
    const std::wstring key_path = base + GuidToString(clsid) + L"\\InprocServer32";
    wil::unique_hkey key;
    // Creates missing levels of the path and opens the key if it already exists, so registering
    // again just overwrites the values.
    LONG status = RegCreateKeyExW(root, key_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_WRITE, nullptr, key.put(), nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    // The null name selects the key's default value, where COM looks for the library path.
    // RegistryTextBytes is given the length without the terminator, as with 4 for "Both" below.
    status = RegSetValueExW(key.get(), nullptr, 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(library_path.c_str()),
                            RegistryTextBytes(library_path.size()));
    if (status != ERROR_SUCCESS)
        return status;
    // "Both" lets COM create the object directly in the caller's apartment, whether
    // single-threaded or multithreaded.
    static constexpr wchar_t kBoth[] = L"Both";
    return RegSetValueExW(key.get(), L"ThreadingModel", 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(kBoth), RegistryTextBytes(4));
}

// Returns 0 when done, 2 without elevation and 1 for any other failure. The folder is locked down
// before the library is copied, and the copy precedes the registration, so no class id is pointed
// at a library that failed to copy. Nothing is rolled back on failure, but existing folders, files
// and keys are accepted on another run.
int RunInstall() {
    if (!IsElevated()) {
        std::fputs("install requires an elevated (administrator) prompt.\n", stderr);
        return 2;
    }
    const std::wstring machine = MachineDataDir();
    const std::wstring bin = JoinPath(machine, L"bin");
    const std::wstring logs = JoinPath(machine, L"logs");
    // Parent first: bin and logs can only be created once the machine folder exists.
    for (const std::wstring& folder : {machine, bin, logs}) {
        if (!CreateFolder(folder))
            return 1;
    }
    // The frame server runs what the library folder holds: without its own access list anyone
    // could plant a library there.
    const int reset = RunIcacls(Quoted(bin) + kMachineLibraryGrants);
    if (reset != 0) {
        std::fprintf(stderr, "could not set the permissions of %s (icacls exit code %d)\n",
                     Text(bin).c_str(), reset);
        return 1;
    }
    // The result is ignored on purpose: the log folder's permissions do not decide whether the
    // install goes on.
    RunIcacls(Quoted(logs) + kLogGrants);

    const std::wstring source = JoinPath(ExecutableDir(), kLibraryName);
    const std::wstring destination = JoinPath(bin, kLibraryName);
    if (!LibrarySourceExists(source))
        return 1;
    // FALSE allows overwriting an earlier install. If the old library is in use, the copy fails
    // with a sharing violation, and the frame server is stopped to release it.
    if (!CopyFileW(source.c_str(), destination.c_str(), FALSE)) {
        if (GetLastError() == ERROR_SHARING_VIOLATION)
            StopFrameServer();
        // The second attempt follows any first error, not just a sharing violation, and its error
        // is the one reported.
        if (!CopyFileW(source.c_str(), destination.c_str(), FALSE)) {
            const DWORD error = GetLastError();
            std::fprintf(stderr, "copy to %s failed (error %u)%s\n", Text(destination).c_str(),
                         static_cast<unsigned>(error),
                         error == ERROR_SHARING_VIOLATION
                             ? " - stop the 'Windows Camera Frame Server' service and retry"
                             : "");
            return 1;
        }
    }
    for (const GUID& clsid : SlotClsids) {
        const LONG status =
            RegisterClsid(HKEY_LOCAL_MACHINE, kMachineClassesBase, clsid, destination);
        if (status != ERROR_SUCCESS) {
            std::fprintf(stderr, "registry write failed for %s (error %d)\n",
                         Text(GuidToString(clsid)).c_str(), static_cast<int>(status));
            return 1;
        }
    }
    std::printf("installed: %s\nregistered %d camera slots in HKLM.\n", Text(destination).c_str(),
                SlotCount);
    return 0;
}

// Carries on after a failure and counts it, so one stubborn key does not keep the rest installed.
// The registrations go first: a library that cannot be deleted is then at least no longer named by
// the keys that were removed. Returns 2 without elevation, 1 after errors, otherwise 0.
int RunUninstall() {
    if (!IsElevated()) {
        std::fputs("uninstall requires an elevated (administrator) prompt.\n", stderr);
        return 2;
    }
    int errors = 0;
    for (const GUID& clsid : SlotClsids) {
        const std::wstring key = kMachineClassesBase + GuidToString(clsid);
        // Removes the class id key with everything below it, InprocServer32 included. A key that
        // is not there counts as removed, so a repeated uninstall passes this step.
        const LONG status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            std::fprintf(stderr, "registry delete failed for %s (error %d)\n", Text(key).c_str(),
                         static_cast<int>(status));
            ++errors;
        }
    }
    const std::wstring machine = MachineDataDir();
    const std::wstring library = JoinPath(JoinPath(machine, L"bin"), kLibraryName);
    if (!DeleteFileW(library.c_str())) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            // A library the frame server has loaded cannot be deleted (5); an open of it that
            // does not share deletion refuses with 32.
            if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED)
                StopFrameServer();
            // Tries once more whatever the first error was, and turns success into ERROR_SUCCESS
            // so that one variable tells the outcome. A file that has vanished in the meantime is
            // fine too.
            error = DeleteFileW(library.c_str()) ? ERROR_SUCCESS : GetLastError();
            if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) {
                std::fprintf(stderr,
                             "could not delete %s (error %u) - stop the 'Windows Camera Frame "
                             "Server' service and delete manually\n",
                             Text(library).c_str(), static_cast<unsigned>(error));
                ++errors;
            }
        }
    }
    std::printf("uninstall %s (logs kept in %s)\n", errors ? "finished with errors" : "done",
                Text(JoinPath(machine, L"logs")).c_str());
    return errors ? 1 : 0;
}

// Needs no elevation and stops no service: each install writes a copy under a new name, so one
// still loaded by the frame server need not be replaced. Older copies stay until RunUninstallUser.
// The registry is changed last, and a failed write puts the earlier registrations back.
int RunInstallUser() {
    std::wstring local;
    if (FAILED(LocalAppDataFolder(local))) {
        std::fputs("cannot locate the current user's Local AppData folder\n", stderr);
        return 1;
    }
    const std::wstring meruv = JoinPath(local, L"Meruv");
    const std::wstring pask = JoinPath(meruv, L"Pask");
    const std::wstring bin = JoinPath(pask, L"bin");
    for (const std::wstring& folder : {meruv, pask, bin}) {
        if (!CreateFolder(folder))
            return 1;
    }
    const std::wstring source = JoinPath(ExecutableDir(), kLibraryName);
    if (!LibrarySourceExists(source))
        return 1;
    // A failed random draw names the copy as its zero bytes would: 8 digits, like any other.
    std::string id = RandomHexId();
    if (id.empty())
        id = "00000000";
    // With the id 00000000 the file is talmox_source-00000000.dll. RunUninstallUser finds copies
    // by this prefix and extension, so its search pattern must change along with the name.
    const std::wstring destination = JoinPath(bin, L"talmox_source-" + Utf8ToWide(id) + L".dll");
    // TRUE makes the copy fail if the name is taken, instead of overwriting a library that may be
    // registered or loaded.
    if (!CopyFileW(source.c_str(), destination.c_str(), TRUE)) {
        std::fprintf(stderr, "copy to %s failed (error %u)\n", Text(destination).c_str(),
                     static_cast<unsigned>(GetLastError()));
        return 1;
    }
    // The copy lies in the user's own profile, so Local Service is granted read access explicitly.
    // Without it the install is given up and the copy deleted before the registry is touched.
    if (RunIcacls(Quoted(destination) + kUserCopyGrant) != 0) {
        std::fprintf(stderr, "could not grant Frame Server read access to %s\n",
                     Text(destination).c_str());
        DeleteFileW(destination.c_str());
        return 1;
    }

    // The registration as it was, to restore if a write fails.
    std::array<std::wstring, SlotCount> previous;
    // All slots are read before the first is written, so an unreadable registration ends the
    // install with nothing to undo but the copy.
    for (int slot = 0; slot < SlotCount; ++slot) {
        const std::wstring clsid = GuidToString(SlotClsids[slot]);
        const std::wstring key = kUserClassesBase + clsid + L"\\InprocServer32";
        wchar_t value[MAX_PATH] = {};
        DWORD size = RegistryTextBytes(MAX_PATH - 1);
        // Only a plain string that fits the buffer is accepted. Another type or a longer path
        // returns an error and stops the install, as such a value could not be restored.
        const LONG status = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, RRF_RT_REG_SZ,
                                         nullptr, value, &size);
        if (status == ERROR_SUCCESS) {
            // An entry left empty means the slot had no registration, and the rollback then
            // deletes its key.
            previous[slot] = value;
        } else if (status != ERROR_FILE_NOT_FOUND) {
            std::fprintf(stderr, "could not inspect current-user registration for %s (error %d)\n",
                         Text(clsid).c_str(), static_cast<int>(status));
            DeleteFileW(destination.c_str());
            return 1;
        }
    }

    for (int slot = 0; slot < SlotCount; ++slot) {
        const LONG status =
            RegisterClsid(HKEY_CURRENT_USER, kUserClassesBase, SlotClsids[slot], destination);
        if (status == ERROR_SUCCESS)
            continue;
        std::fprintf(stderr, "current-user registry write failed for %s (error %d)\n",
                     Text(GuidToString(SlotClsids[slot])).c_str(), static_cast<int>(status));
        // The failing slot too: its default value may already name the new copy.
        for (int undo = 0; undo <= slot; ++undo) {
            const std::wstring key = kUserClassesBase + GuidToString(SlotClsids[undo]);
            // If slot 1 fails, slots 0 and 1 are undone and later ones were never touched. A
            // remembered path is written back; otherwise the whole class id key goes.
            // ERROR_FILE_NOT_FOUND is accepted because the failing write may not have created a
            // key.
            const LONG undone = previous[undo].empty()
                                    ? RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str())
                                    : RegisterClsid(HKEY_CURRENT_USER, kUserClassesBase,
                                                    SlotClsids[undo], previous[undo]);
            if (undone != ERROR_SUCCESS && undone != ERROR_FILE_NOT_FOUND) {
                std::fprintf(stderr, "registration rollback failed for %s (error %d)\n",
                             Text(key).c_str(), static_cast<int>(undone));
            }
        }
        // The copy is deleted after the rollback, so that registrations are turned away from it
        // first.
        DeleteFileW(destination.c_str());
        return 1;
    }
    std::printf("installed for current user: %s\nregistered %d camera slots in HKCU.\n",
                Text(destination).c_str(), SlotCount);
    return 0;
}

// Removes the registrations before looking for the files, so they are gone even when the folder
// cannot be located. Failures are counted and the work continues; only an unknown folder ends it
// early, with 1.
int RunUninstallUser() {
    int errors = 0;
    for (const GUID& clsid : SlotClsids) {
        const std::wstring key = kUserClassesBase + GuidToString(clsid);
        const LONG status = RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            std::fprintf(stderr, "current-user registry delete failed for %s (error %d)\n",
                         Text(key).c_str(), static_cast<int>(status));
            ++errors;
        }
    }
    std::wstring local;
    const HRESULT hr = LocalAppDataFolder(local);
    if (FAILED(hr)) {
        std::fprintf(stderr, "cannot locate the current user's Local AppData folder (%s)\n",
                     HResultToString(static_cast<uint32_t>(hr)).c_str());
        return 1;
    }
    const std::wstring folder = UserLibraryFolder(local);
    WIN32_FIND_DATAW found{};
    wil::unique_hfind search(
        FindFirstFileW(JoinPath(folder, L"talmox_source-*.dll").c_str(), &found));
    if (!search) {
        const DWORD error = GetLastError();
        // No matching copy, or no folder at all, means there is nothing to delete and is not an
        // error.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            std::fprintf(stderr, "could not search %s (error %u)\n", Text(folder).c_str(),
                         static_cast<unsigned>(error));
            ++errors;
        }
    } else {
        // FindFirstFileW has already filled in the first match, so the body runs before
        // FindNextFileW is asked for another.
        do {
            const std::wstring copy = JoinPath(folder, found.cFileName);
            // The frame server is not stopped here, so a copy it still has loaded is reported and
            // counted, and the loop moves on to the next.
            if (!DeleteFileW(copy.c_str())) {
                const DWORD error = GetLastError();
                if (error != ERROR_FILE_NOT_FOUND) {
                    std::fprintf(stderr, "could not remove %s (error %u)\n", Text(copy).c_str(),
                                 static_cast<unsigned>(error));
                    ++errors;
                }
            }
        } while (FindNextFileW(search.get(), &found));
        // Closed before the folder is removed, since an open search handle can keep the folder in
        // use.
        search.reset();
    }
    // Succeeds only on an empty folder, so any copy that could not be deleted keeps it. The result
    // is ignored, and the parent folders stay.
    RemoveDirectoryW(folder.c_str());
    std::printf("current-user uninstall %s\n", errors ? "finished with errors" : "done");
    return errors ? 1 : 0;
}
