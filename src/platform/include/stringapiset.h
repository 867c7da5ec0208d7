// Text conversion between code pages and UTF-16, as stringapiset.h declares it on Windows.
#pragma once

#include <platform/wintypes.h>
#include <winnls.h>

EXTERN_C int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR src, int src_len,
                                        LPWSTR dst, int dst_len);
EXTERN_C int WINAPI WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR src, int src_len,
                                        LPSTR dst, int dst_len, LPCSTR default_char,
                                        LPBOOL used_default);
