// Class registrations for tests, written as the install commands write them.
#pragma once

#include <windows.h>

#include <string>

namespace test {

// The byte count of a registry text value with its terminator: two bytes a UTF-16 unit, as on
// Windows (not sizeof(wchar_t)).
DWORD RegistryTextBytes(const std::wstring& text);

// Writes the default value of <root>\Software\Classes\CLSID\<clsid>\InprocServer32.
void RegisterInprocServer(HKEY root, const std::wstring& clsid, const std::wstring& library);

}  // namespace test
