// Events, waits, named mutexes, slim reader/writer locks and Sleep, as synchapi.h declares them
// on Windows.
#pragma once

#include <minwinbase.h>

#define CREATE_EVENT_MANUAL_RESET 0x00000001
#define CREATE_EVENT_INITIAL_SET 0x00000002

EXTERN_C HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state,
                                    LPCWSTR name);
EXTERN_C HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags,
                                      DWORD access);
EXTERN_C BOOL WINAPI SetEvent(HANDLE event);
EXTERN_C BOOL WINAPI ResetEvent(HANDLE event);
EXTERN_C DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD ms);
EXTERN_C DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                             DWORD ms);
EXTERN_C void WINAPI Sleep(DWORD ms);

// Named mutexes (the name's existence; ownership and waits are not modelled).
EXTERN_C HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCWSTR name);

// Named semaphores in the session namespace ("Local\\..."), shared by the processes of the user.
#define SEMAPHORE_ALL_ACCESS 0x1F0003
#define SEMAPHORE_MODIFY_STATE 0x0002
EXTERN_C HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initial_count,
                                        LONG maximum_count, LPCWSTR name);
EXTERN_C BOOL WINAPI ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count);

typedef RTL_SRWLOCK SRWLOCK, *PSRWLOCK;
#define SRWLOCK_INIT RTL_SRWLOCK_INIT
EXTERN_C void WINAPI InitializeSRWLock(PSRWLOCK lock);
EXTERN_C void WINAPI AcquireSRWLockExclusive(PSRWLOCK lock);
EXTERN_C void WINAPI ReleaseSRWLockExclusive(PSRWLOCK lock);
EXTERN_C void WINAPI AcquireSRWLockShared(PSRWLOCK lock);
EXTERN_C void WINAPI ReleaseSRWLockShared(PSRWLOCK lock);
EXTERN_C BOOLEAN WINAPI TryAcquireSRWLockExclusive(PSRWLOCK lock);
