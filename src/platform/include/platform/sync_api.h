// Events and waits of the Linux stand-in.
#pragma once

#include <winbase.h>

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define CREATE_EVENT_MANUAL_RESET 0x00000001
#define CREATE_EVENT_INITIAL_SET 0x00000002
#define EVENT_ALL_ACCESS 0x1F0003
#define EVENT_MODIFY_STATE 0x0002

EXTERN_C HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state,
                                    LPCWSTR name);
EXTERN_C HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags,
                                      DWORD access);
EXTERN_C BOOL WINAPI SetEvent(HANDLE event);
EXTERN_C void WINAPI Sleep(DWORD ms);
EXTERN_C BOOL WINAPI ResetEvent(HANDLE event);
EXTERN_C DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD ms);
EXTERN_C DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                             DWORD ms);

// Named mutexes (the name's existence; ownership and waits are not modelled).
EXTERN_C HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCWSTR name);

// Slim reader/writer locks: one pointer-sized word, statically initialisable, never destroyed.
typedef struct _RTL_SRWLOCK {
    PVOID Ptr;
} RTL_SRWLOCK, SRWLOCK, *PSRWLOCK;
#define RTL_SRWLOCK_INIT {0}
#define SRWLOCK_INIT RTL_SRWLOCK_INIT
EXTERN_C void WINAPI InitializeSRWLock(PSRWLOCK lock);
EXTERN_C void WINAPI AcquireSRWLockExclusive(PSRWLOCK lock);
EXTERN_C void WINAPI ReleaseSRWLockExclusive(PSRWLOCK lock);
EXTERN_C void WINAPI AcquireSRWLockShared(PSRWLOCK lock);
EXTERN_C void WINAPI ReleaseSRWLockShared(PSRWLOCK lock);
EXTERN_C BOOLEAN WINAPI TryAcquireSRWLockExclusive(PSRWLOCK lock);
