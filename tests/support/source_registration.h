// Class registrations for tests, written as the install commands write them, and the stand-in's
// icacls that sets the access lists of their files.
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

}  // namespace test
