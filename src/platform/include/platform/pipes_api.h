// Named pipes of the Linux stand-in: byte mode, overlapped I/O, many instances per name.
#pragma once

#include <winbase.h>

#define PIPE_ACCESS_INBOUND 0x00000001
#define PIPE_ACCESS_OUTBOUND 0x00000002
#define PIPE_ACCESS_DUPLEX 0x00000003
#define PIPE_TYPE_BYTE 0x00000000
#define PIPE_TYPE_MESSAGE 0x00000004
#define PIPE_READMODE_BYTE 0x00000000
#define PIPE_READMODE_MESSAGE 0x00000002
#define PIPE_WAIT 0x00000000
#define PIPE_NOWAIT 0x00000001
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008
#define PIPE_UNLIMITED_INSTANCES 255

EXTERN_C HANDLE WINAPI CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode,
                                        DWORD max_instances, DWORD out_buffer_size,
                                        DWORD in_buffer_size, DWORD default_timeout,
                                        LPSECURITY_ATTRIBUTES sa);
EXTERN_C BOOL WINAPI ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED ov);

#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000
#define NMPWAIT_WAIT_FOREVER 0xffffffff
EXTERN_C BOOL WINAPI WaitNamedPipeW(LPCWSTR name, DWORD timeout);
