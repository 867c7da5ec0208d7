// The current process and thread, and starting processes, as processthreadsapi.h declares them
// on Windows.
#pragma once

#include <platform/wintypes.h>
#include <minwinbase.h>

EXTERN_C [[noreturn]] void WINAPI ExitProcess(UINT exit_code);
EXTERN_C DWORD WINAPI GetCurrentProcessId();
EXTERN_C DWORD WINAPI GetCurrentThreadId();
EXTERN_C HANDLE WINAPI GetCurrentProcess();
EXTERN_C BOOL WINAPI OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
// Whether the processor has a feature (PF_*). The stand-in knows the x86 instruction sets;
// others are reported absent.
EXTERN_C BOOL WINAPI IsProcessorFeaturePresent(DWORD feature);

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// Starts a program: the application name (or the command line's first word) is run with the
// command line split by Windows' rules; no descriptor but the standard ones reaches the child.
EXTERN_C BOOL WINAPI CreateProcessW(LPCWSTR application_name, LPWSTR command_line,
                                    LPSECURITY_ATTRIBUTES process_attributes,
                                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                                    DWORD creation_flags, LPVOID environment,
                                    LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                                    LPPROCESS_INFORMATION process_information);
EXTERN_C BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
EXTERN_C BOOL WINAPI TerminateProcess(HANDLE process, UINT exit_code);
EXTERN_C DWORD WINAPI GetProcessId(HANDLE process);
