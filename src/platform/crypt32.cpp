// CryptoAPI's Base64 decoding (crypt32): padded RFC 4648 text; blanks and line breaks between the
// characters are skipped as Windows does.
#include "kobject.h"

#include <platform/faults.h>
#include <wincrypt.h>

#include <cstring>
#include <vector>

namespace {

int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool IsBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Decodes into out (or only counts when out is null); false for text that is not Base64.
bool Decode(const unsigned char* text, size_t length, BYTE* out, size_t* size) {
    uint32_t quad = 0;
    int have = 0, padding = 0;
    size_t written = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = text[i];
        if (IsBlank(c))
            continue;
        if (c == '=') {
            // Padding completes the last group: after two or three characters of it.
            if (have < 2 || have + padding >= 4)
                return false;
            ++padding;
            continue;
        }
        int v = Base64Value(c);
        if (v < 0 || padding > 0)
            return false;
        quad = (quad << 6) | static_cast<uint32_t>(v);
        if (++have == 4) {
            if (out) {
                out[written] = static_cast<BYTE>(quad >> 16);
                out[written + 1] = static_cast<BYTE>(quad >> 8);
                out[written + 2] = static_cast<BYTE>(quad);
            }
            written += 3;
            quad = 0;
            have = 0;
        }
    }
    if (have != 0) {
        if (have + padding != 4)
            return false;
        quad <<= 6 * padding;
        size_t tail = static_cast<size_t>(have - 1);
        if (out) {
            out[written] = static_cast<BYTE>(quad >> 16);
            if (tail == 2)
                out[written + 1] = static_cast<BYTE>(quad >> 8);
        }
        written += tail;
    } else if (padding != 0) {
        return false;
    }
    *size = written;
    return true;
}

}  // namespace

BOOL WINAPI CryptStringToBinaryA(LPCSTR text, DWORD length, DWORD flags, BYTE* binary,
                                 DWORD* binary_size, DWORD* skip, DWORD* used_flags) {
    if (auto code = platform::CheckFault("CryptStringToBinaryA")) {
        SetLastError(*code);
        return FALSE;
    }
    if (!text || !binary_size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((flags & ~CRYPT_STRING_STRICT) != CRYPT_STRING_BASE64) {
        SetLastError(ERROR_NOT_SUPPORTED);  // the system decodes plain Base64 only
        return FALSE;
    }
    size_t count = length ? length : std::strlen(text);
    auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t size = 0;
    if (!Decode(bytes, count, nullptr, &size)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (size > 0xFFFFFFFFu) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (binary) {
        if (*binary_size < size) {
            *binary_size = static_cast<DWORD>(size);
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        Decode(bytes, count, binary, &size);
    }
    *binary_size = static_cast<DWORD>(size);
    if (skip)
        *skip = 0;
    if (used_flags)
        *used_flags = CRYPT_STRING_BASE64;
    return TRUE;
}
