// CryptoAPI string conversion of the Linux stand-in.
#pragma once

#include <windows.h>

#define CRYPT_STRING_BASE64HEADER 0x00000000
#define CRYPT_STRING_BASE64 0x00000001
#define CRYPT_STRING_BINARY 0x00000002
#define CRYPT_STRING_STRICT 0x20000000

// Decodes Base64 text (CRYPT_STRING_BASE64 only). Without an output buffer it gives the decoded
// size; a buffer too small fails with ERROR_MORE_DATA, text that is not Base64 with
// ERROR_INVALID_DATA.
EXTERN_C BOOL WINAPI CryptStringToBinaryA(LPCSTR text, DWORD length, DWORD flags, BYTE* binary,
                                          DWORD* binary_size, DWORD* skip, DWORD* used_flags);
