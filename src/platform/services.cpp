// The service control manager, for the two services of Windows' camera frame server:
// "FrameServer" is the stand-in's frame server process (platform/frame_server.h), running while
// that process runs, and its stop control ends it; "FrameServerMonitor" is installed and never
// running. Services have Windows' default access: every user may query them, only an elevated
// token may stop them.
#include "kobject.h"
#include "security_internal.h"

#include <platform/faults.h>
#include <platform/frame_server.h>
#include <winsvc.h>

#include <map>
#include <memory>
#include <mutex>

namespace platform {
namespace {

enum class Service { None, FrameServer, Monitor };

struct ServiceObject {
    Service service = Service::None;  // None: the manager itself
    DWORD access = 0;
    bool stop_sent = false;  // a stop control went to this service through this handle
};

std::mutex g_mutex;
std::map<SC_HANDLE, std::unique_ptr<ServiceObject>> g_objects;
uintptr_t g_next = 0x5C000;

SC_HANDLE NewObject(Service service, DWORD access) {
    std::lock_guard lock(g_mutex);
    auto handle = reinterpret_cast<SC_HANDLE>(g_next += 8);
    g_objects[handle] = std::make_unique<ServiceObject>(ServiceObject{service, access, false});
    return handle;
}

// A copy of the object behind a handle; false when the handle is not one.
bool Lookup(SC_HANDLE handle, ServiceObject* object) {
    std::lock_guard lock(g_mutex);
    auto it = g_objects.find(handle);
    if (it == g_objects.end())
        return false;
    *object = *it->second;
    return true;
}

void MarkStopSent(SC_HANDLE handle) {
    std::lock_guard lock(g_mutex);
    auto it = g_objects.find(handle);
    if (it != g_objects.end())
        it->second->stop_sent = true;
}

bool EqualNoCase(const std::wstring& a, const wchar_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        wchar_t x = a[i] >= L'A' && a[i] <= L'Z' ? static_cast<wchar_t>(a[i] + 32) : a[i];
        wchar_t y = b[i] >= L'A' && b[i] <= L'Z' ? static_cast<wchar_t>(b[i] + 32) : b[i];
        if (x != y)
            return false;
    }
    return i == a.size() && !b[i];
}

// The service behind a handle, with a status record to fill; false (with the error set) when the
// handle is not a service's or the record is missing.
bool LookupService(SC_HANDLE handle, LPSERVICE_STATUS status, ServiceObject* object) {
    if (!Lookup(handle, object) || object->service == Service::None) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

SERVICE_STATUS StatusOf(const ServiceObject& object) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    bool running = object.service == Service::FrameServer && FrameServerProcess() != 0;
    if (!running) {
        status.dwCurrentState = SERVICE_STOPPED;
    } else if (object.stop_sent) {
        status.dwCurrentState = SERVICE_STOP_PENDING;
        status.dwWaitHint = 10000;
    } else {
        status.dwCurrentState = SERVICE_RUNNING;
        status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    }
    return status;
}

}  // namespace
}  // namespace platform

using namespace platform;

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database_name, DWORD access) {
    if (auto code = CheckFault("OpenSCManagerW")) {
        SetLastError(*code);
        return nullptr;
    }
    if (machine_name && *machine_name) {
        SetLastError(ERROR_ACCESS_DENIED);  // no remote machines
        return nullptr;
    }
    if (database_name && !EqualNoCase(database_name, SERVICES_ACTIVE_DATABASEW)) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    constexpr DWORD kUserRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                  SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
    if ((access & ~kUserRights) && !TokenElevated()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return NewObject(Service::None, access);
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD access) {
    if (auto code = CheckFault("OpenServiceW")) {
        SetLastError(*code);
        return nullptr;
    }
    ServiceObject scm;
    if (!Lookup(manager, &scm) || scm.service != Service::None) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!service_name || !*service_name) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    Service service = EqualNoCase(service_name, L"FrameServer")          ? Service::FrameServer
                      : EqualNoCase(service_name, L"FrameServerMonitor") ? Service::Monitor
                                                                         : Service::None;
    if (service == Service::None) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    constexpr DWORD kUserRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                  SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                  SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
    if ((access & ~kUserRights) && !TokenElevated()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return NewObject(service, access);
}

BOOL WINAPI ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    if (auto code = CheckFault("ControlService")) {
        SetLastError(*code);
        return FALSE;
    }
    ServiceObject object;
    if (!LookupService(service, status, &object))
        return FALSE;
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE) {
        SetLastError(ERROR_INVALID_SERVICE_CONTROL);
        return FALSE;
    }
    const DWORD needed = control == SERVICE_CONTROL_STOP ? SERVICE_STOP : SERVICE_INTERROGATE;
    if (!(object.access & needed)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *status = StatusOf(object);
    if (status->dwCurrentState == SERVICE_STOPPED) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    if (control == SERVICE_CONTROL_STOP) {
        if (!RequestFrameServerStop()) {
            *status = StatusOf(object);
            SetLastError(status->dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE
                                                                   : ERROR_SERVICE_REQUEST_TIMEOUT);
            return FALSE;
        }
        MarkStopSent(service);
        object.stop_sent = true;
        *status = StatusOf(object);
    }
    return TRUE;
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    if (auto code = CheckFault("QueryServiceStatus")) {
        SetLastError(*code);
        return FALSE;
    }
    ServiceObject object;
    if (!LookupService(service, status, &object))
        return FALSE;
    if (!(object.access & SERVICE_QUERY_STATUS)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *status = StatusOf(object);
    return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE handle) {
    std::lock_guard lock(g_mutex);
    if (g_objects.erase(handle) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
