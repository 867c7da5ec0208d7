// Token information, as securitybaseapi.h declares it on Windows.
#pragma once

#include <winnt.h>

EXTERN_C BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class,
                                         LPVOID info, DWORD length, PDWORD return_length);
