// Kernel, text, module, console and debug-output calls of the Linux stand-in.
#pragma once

#include <platform/wintypes.h>
#include <winerror.h>

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;      // status of the operation (an NTSTATUS-like code; 0x103 = pending)
    ULONG_PTR InternalHigh;  // bytes transferred
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        } u;
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#define STATUS_PENDING ((DWORD)0x00000103L)
#define STILL_ACTIVE STATUS_PENDING
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
#define HasOverlappedIoCompleted(ov) (((DWORD)(ov)->Internal) != STATUS_PENDING)

// Errors
EXTERN_C DWORD WINAPI GetLastError();
EXTERN_C void WINAPI SetLastError(DWORD code);

// Handles and I/O (files and pipes share these).
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_SHARE_READ 0x1
#define FILE_SHARE_WRITE 0x2
#define FILE_SHARE_DELETE 0x4
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_READONLY 0x1
#define FILE_ATTRIBUTE_HIDDEN 0x2
#define FILE_ATTRIBUTE_DIRECTORY 0x10
#define FILE_ATTRIBUTE_ARCHIVE 0x20
#define FILE_ATTRIBUTE_NORMAL 0x80
#define INVALID_FILE_ATTRIBUTES ((DWORD) - 1)
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u
#define SECURITY_SQOS_PRESENT 0x00100000u
#define SECURITY_IDENTIFICATION (1 << 16)
#define SECURITY_IMPERSONATION (2 << 16)
#define SYNCHRONIZE 0x00100000u
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_EXECUTE 0x0020
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

EXTERN_C BOOL WINAPI CloseHandle(HANDLE handle);
EXTERN_C HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share,
                                   LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                                   HANDLE template_file);
EXTERN_C BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read,
                              LPOVERLAPPED ov);
EXTERN_C BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written,
                               LPOVERLAPPED ov);
EXTERN_C BOOL WINAPI FlushFileBuffers(HANDLE file);
EXTERN_C BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD transferred,
                                         BOOL wait);
EXTERN_C BOOL WINAPI CancelIoEx(HANDLE file, LPOVERLAPPED ov);
EXTERN_C BOOL WINAPI CancelIo(HANDLE file);
EXTERN_C BOOL WINAPI GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);

// Text
#define CP_ACP 0
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080
EXTERN_C int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR src, int src_len,
                                        LPWSTR dst, int dst_len);
EXTERN_C int WINAPI WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR src, int src_len,
                                        LPSTR dst, int dst_len, LPCSTR default_char,
                                        LPBOOL used_default);

// Messages and local memory
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF
EXTERN_C DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id,
                                     DWORD language_id, LPSTR buffer, DWORD size, void* args);
EXTERN_C DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id,
                                     DWORD language_id, LPWSTR buffer, DWORD size, void* args);
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
EXTERN_C HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes);
EXTERN_C HLOCAL WINAPI LocalFree(HLOCAL mem);

// Console and debugger output
EXTERN_C BOOL WINAPI SetConsoleOutputCP(UINT code_page);
EXTERN_C UINT WINAPI GetConsoleOutputCP();
#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6
typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD ctrl_type);
EXTERN_C BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
EXTERN_C void WINAPI OutputDebugStringA(LPCSTR text);
EXTERN_C void WINAPI OutputDebugStringW(LPCWSTR text);

// Processes, threads and time
// The process's command line, each argument quoted as CommandLineToArgvW reads it back.
EXTERN_C LPWSTR WINAPI GetCommandLineW();
EXTERN_C DWORD WINAPI GetCurrentProcessId();
EXTERN_C DWORD WINAPI GetCurrentThreadId();
EXTERN_C HANDLE WINAPI GetCurrentProcess();
EXTERN_C void WINAPI Sleep(DWORD ms);
EXTERN_C ULONGLONG WINAPI GetTickCount64();
EXTERN_C DWORD WINAPI GetTickCount();
EXTERN_C BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count);
EXTERN_C BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* freq);
EXTERN_C void WINAPI GetLocalTime(LPSYSTEMTIME st);
EXTERN_C void WINAPI GetSystemTime(LPSYSTEMTIME st);
EXTERN_C void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft);
