// The resources of program files built for the stand-in (the compiled resource script in the
// ELF section ".rsrc"), shared by the version calls and the icon loader.
#pragma once

#include "kobject.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

struct ResourceEntry {
    WORD type_id = 0;  // 0 when the type is named
    std::u16string type_name;
    WORD name_id = 0;  // 0 when the resource is named
    std::u16string name;
    std::vector<uint8_t> data;
};

// All resources of a file; false with the Win32 error: the file's (2, 3, 5), ERROR_BAD_EXE_FORMAT
// for a file that is not a program, ERROR_RESOURCE_TYPE_NOT_FOUND for one without resources.
bool ReadResources(const std::string& path, std::vector<ResourceEntry>* out, DWORD* error);
// The resource of a numbered type and id; ERROR_RESOURCE_TYPE_NOT_FOUND or
// ERROR_RESOURCE_NAME_NOT_FOUND when it is missing.
bool FindResourceData(const std::string& path, WORD type, WORD id, std::vector<uint8_t>* data,
                      DWORD* error);

inline uint16_t Read16Value(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

}  // namespace platform
