// Class registrations for tests, written as the install commands write them.
#pragma once

#include <windows.h>

#include <string>

namespace test {

// The built talmox_source library, which software cameras load when they start.
std::wstring BuiltSourceLibrary();

// Writes the default value of <root>\Software\Classes\CLSID\<clsid>\InprocServer32.
void RegisterInprocServer(HKEY root, const std::wstring& clsid, const std::wstring& library);

}  // namespace test
