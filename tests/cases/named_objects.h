// The named mutex helper of the named object cases (tests/cases/named_objects.cpp) and the
// stand-in's own tests.
#pragma once

#include <windows.h>

#include <utility>

namespace cases {

// CreateMutexW's handle and last error.
inline std::pair<HANDLE, DWORD> Create(const wchar_t* name) {
    SetLastError(12345);
    HANDLE handle = CreateMutexW(nullptr, TRUE, name);
    return {handle, GetLastError()};
}

}  // namespace cases
