// Class registrations for tests, written as the install commands write them, the stand-in's
// icacls that sets the access lists of their files, and access lists and tokens for objects.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace test {

// The built talmox_source library, which software cameras load when they start.
std::wstring BuiltSourceLibrary();

// Writes the default value of <root>\Software\Classes\CLSID\<clsid>\InprocServer32.
void RegisterInprocServer(HKEY root, const std::wstring& clsid, const std::wstring& library);

// The system folder (GetSystemDirectoryW), which holds the stand-in's icacls.exe.
std::string SystemFolder();

// Runs the system folder's icacls.exe with arguments and extra environment.
ProcessResult Icacls(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {});

// Security attributes holding the descriptor of SDDL text; none ("") leaves the object its
// default list.
class SecurityAttributes {
  public:
    explicit SecurityAttributes(const std::string& sddl);
    ~SecurityAttributes();
    SecurityAttributes(const SecurityAttributes&) = delete;
    SecurityAttributes& operator=(const SecurityAttributes&) = delete;
    SECURITY_ATTRIBUTES* get() { return attributes_.lpSecurityDescriptor ? &attributes_ : nullptr; }

  private:
    SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// fn() with an elevated or a standard token, and the last error it left.
template <class F>
auto AsToken(bool elevated, F&& fn, DWORD* last_error = nullptr) {
    ScopedEnv token("PLATFORM_TOKEN_ELEVATED", elevated ? "1" : "0");
    auto result = fn();
    if (last_error)
        *last_error = GetLastError();
    return result;
}

}  // namespace test
