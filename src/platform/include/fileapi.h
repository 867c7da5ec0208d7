// Files and folders, as fileapi.h declares them on Windows. Paths accept both separators.
#pragma once

#include <minwinbase.h>

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define INVALID_FILE_ATTRIBUTES ((DWORD) - 1)

EXTERN_C HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share,
                                   LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                                   HANDLE template_file);
EXTERN_C BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read,
                              LPOVERLAPPED ov);
EXTERN_C BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written,
                               LPOVERLAPPED ov);
EXTERN_C BOOL WINAPI FlushFileBuffers(HANDLE file);
EXTERN_C BOOL WINAPI GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
EXTERN_C BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES sa);
EXTERN_C DWORD WINAPI GetFileAttributesW(LPCWSTR path);
EXTERN_C BOOL WINAPI DeleteFileW(LPCWSTR path);
EXTERN_C BOOL WINAPI RemoveDirectoryW(LPCWSTR path);
// Folder searches: a name pattern with * and ? in its last component, matched without regard to
// letter case.
EXTERN_C HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
EXTERN_C BOOL WINAPI FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
EXTERN_C BOOL WINAPI FindClose(HANDLE find);
