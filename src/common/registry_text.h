// Byte counts of registry text values, as Windows counts them.
#pragma once

#include <windows.h>

#include <cstddef>

// The size of a REG_SZ value of `units` UTF-16 units and its terminating zero: two bytes a unit,
// the registry's UTF-16, whatever the width of wchar_t.
constexpr DWORD RegistryTextBytes(size_t units) {
    return static_cast<DWORD>((units + 1) * sizeof(char16_t));
}
