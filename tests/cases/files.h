// File helpers of the file cases (tests/cases/files.cpp) and the stand-in's own file tests.
#pragma once

#include <windows.h>

#include <string>

namespace cases {

inline HANDLE Open(const std::wstring& path, DWORD access, DWORD share,
                   DWORD disposition = OPEN_EXISTING, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace cases
