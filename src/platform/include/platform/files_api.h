// File and folder calls of the Linux stand-in. Paths accept both separators.
#pragma once

#include <winbase.h>

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_WRITE_THROUGH 0x00000008

EXTERN_C BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES sa);
EXTERN_C DWORD WINAPI GetFileAttributesW(LPCWSTR path);
EXTERN_C BOOL WINAPI MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
EXTERN_C BOOL WINAPI DeleteFileW(LPCWSTR path);
