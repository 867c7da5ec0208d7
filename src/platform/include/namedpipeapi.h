// Named pipes (byte mode, overlapped I/O, many instances per name), as namedpipeapi.h declares
// them on Windows.
#pragma once

#include <minwinbase.h>

EXTERN_C HANDLE WINAPI CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode,
                                        DWORD max_instances, DWORD out_buffer_size,
                                        DWORD in_buffer_size, DWORD default_timeout,
                                        LPSECURITY_ATTRIBUTES sa);
EXTERN_C BOOL WINAPI ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED ov);
EXTERN_C BOOL WINAPI WaitNamedPipeW(LPCWSTR name, DWORD timeout);
