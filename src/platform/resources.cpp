// Resources of a program file: the compiled resource script (.res) that a program built for the
// stand-in carries as its ELF section ".rsrc", and the version-information calls over it.
#include "resources_internal.h"

#include <platform/faults.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace platform {
namespace {

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out, DWORD* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = Win32ErrorFromErrno(errno, path);
        return false;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = ERROR_ACCESS_DENIED;
        return false;
    }
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out->size()) {
        ssize_t n = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            ::close(fd);
            *error = ERROR_READ_FAULT;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return true;
}

// The bytes of the ".rsrc" section of a 64-bit little-endian ELF file.
bool FindSection(const std::vector<uint8_t>& file, std::vector<uint8_t>* section, DWORD* error) {
    *error = ERROR_BAD_EXE_FORMAT;
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
        file[EI_CLASS] != ELFCLASS64 || file[EI_DATA] != ELFDATA2LSB)
        return false;
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof(header));
    if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shoff > file.size() ||
        header.e_shnum > (file.size() - header.e_shoff) / sizeof(Elf64_Shdr) ||
        header.e_shstrndx >= header.e_shnum)
        return false;
    auto shdr = [&](size_t i) {
        Elf64_Shdr s;
        std::memcpy(&s, file.data() + header.e_shoff + i * sizeof(Elf64_Shdr), sizeof(s));
        return s;
    };
    Elf64_Shdr names = shdr(header.e_shstrndx);
    if (names.sh_offset > file.size() || names.sh_size > file.size() - names.sh_offset)
        return false;
    *error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    for (size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr s = shdr(i);
        if (s.sh_name >= names.sh_size)
            continue;
        const char* name = reinterpret_cast<const char*>(file.data() + names.sh_offset + s.sh_name);
        size_t room = names.sh_size - s.sh_name;
        if (strnlen(name, room) == room || std::strcmp(name, ".rsrc") != 0)
            continue;
        if (s.sh_type == SHT_NOBITS || s.sh_offset > file.size() ||
            s.sh_size > file.size() - s.sh_offset)
            return false;
        section->assign(file.begin() + static_cast<std::ptrdiff_t>(s.sh_offset),
                        file.begin() + static_cast<std::ptrdiff_t>(s.sh_offset + s.sh_size));
        return true;
    }
    return false;
}

uint32_t Read32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// One type or name field of a .res header: 0xFFFF and an id, or a UTF-16 text; false when it
// runs past the end.
bool ReadNameOrId(const uint8_t* data, size_t end, size_t* pos, WORD* id, std::u16string* name) {
    if (*pos + 2 > end)
        return false;
    if (Read16Value(data + *pos) == 0xFFFF) {
        if (*pos + 4 > end)
            return false;
        *id = Read16Value(data + *pos + 2);
        *pos += 4;
        return true;
    }
    *id = 0;
    while (*pos + 2 <= end) {
        uint16_t c = Read16Value(data + *pos);
        *pos += 2;
        if (c == 0)
            return true;
        name->push_back(static_cast<char16_t>(c));
    }
    return false;
}

}  // namespace

bool ReadResources(const std::string& path, std::vector<ResourceEntry>* out, DWORD* error) {
    std::vector<uint8_t> file, section;
    if (!ReadWholeFile(path, &file, error) || !FindSection(file, &section, error))
        return false;
    out->clear();
    size_t pos = 0;
    const uint8_t* data = section.data();
    while (pos + 8 <= section.size()) {
        uint32_t data_size = Read32(data + pos);
        uint32_t header_size = Read32(data + pos + 4);
        if (header_size < 8 || header_size > section.size() - pos ||
            data_size > section.size() - pos - header_size) {
            *error = ERROR_RESOURCE_DATA_NOT_FOUND;
            return false;
        }
        ResourceEntry entry;
        size_t field = pos + 8;
        size_t header_end = pos + header_size;
        if (!ReadNameOrId(data, header_end, &field, &entry.type_id, &entry.type_name) ||
            !ReadNameOrId(data, header_end, &field, &entry.name_id, &entry.name)) {
            *error = ERROR_RESOURCE_DATA_NOT_FOUND;
            return false;
        }
        const uint8_t* body = data + header_end;
        entry.data.assign(body, body + data_size);
        if (data_size != 0 || entry.type_id != 0)  // the leading empty entry of every .res
            out->push_back(std::move(entry));
        pos = (header_end + data_size + 3) & ~static_cast<size_t>(3);
    }
    return true;
}

bool FindResourceData(const std::string& path, WORD type, WORD id, std::vector<uint8_t>* data,
                      DWORD* error) {
    std::vector<ResourceEntry> entries;
    if (!ReadResources(path, &entries, error))
        return false;
    bool type_found = false;
    for (auto& entry : entries) {
        if (!entry.type_name.empty() || entry.type_id != type)
            continue;
        type_found = true;
        if (entry.name.empty() && entry.name_id == id) {
            *data = std::move(entry.data);
            return true;
        }
    }
    *error = type_found ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
    return false;
}

}  // namespace platform

// ---------------------------------------------------------------- version information

namespace {

using platform::Read16Value;

constexpr WORD kRtVersion = 16;

// The first (and only) version resource of a file.
bool ReadVersionResource(LPCWSTR filename, std::vector<uint8_t>* data) {
    if (!filename || !*filename) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::vector<platform::ResourceEntry> entries;
    DWORD error = 0;
    if (!platform::ReadResources(platform::NativePath(filename), &entries, &error)) {
        SetLastError(error);
        return false;
    }
    for (auto& entry : entries) {
        if (entry.type_name.empty() && entry.type_id == kRtVersion && entry.data.size() >= 6) {
            *data = std::move(entry.data);
            return true;
        }
    }
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
}

size_t Align4(size_t n) {
    return (n + 3) & ~static_cast<size_t>(3);
}

// One block of a version resource: its key, value and children, as offsets into the block data.
struct VersionBlock {
    size_t begin = 0, end = 0;  // the whole block
    std::u16string key;
    size_t value = 0, value_size = 0;  // value bytes
    bool text = false;
    size_t children = 0;  // first child
};

bool ParseBlock(const uint8_t* data, size_t begin, size_t limit, VersionBlock* block) {
    if (begin + 6 > limit)
        return false;
    size_t length = Read16Value(data + begin);
    size_t value_length = Read16Value(data + begin + 2);
    WORD type = Read16Value(data + begin + 4);
    if (length < 6 || begin + length > limit)
        return false;
    block->begin = begin;
    block->end = begin + length;
    block->text = type == 1;
    size_t pos = begin + 6;
    block->key.clear();
    for (;;) {
        if (pos + 2 > block->end)
            return false;
        uint16_t c = Read16Value(data + pos);
        pos += 2;
        if (c == 0)
            break;
        block->key.push_back(static_cast<char16_t>(c));
    }
    pos = begin + Align4(pos - begin);
    block->value = pos;
    block->value_size = block->text ? value_length * 2 : value_length;
    if (pos + block->value_size > block->end)
        block->value_size = pos > block->end ? 0 : block->end - pos;
    block->children = begin + Align4(pos + block->value_size - begin);
    return true;
}

bool KeyEquals(const std::u16string& key, const std::wstring& wanted) {
    if (key.size() != wanted.size())
        return false;
    for (size_t i = 0; i < key.size(); ++i) {
        wchar_t a = static_cast<wchar_t>(key[i]), b = wanted[i];
        if (a >= L'A' && a <= L'Z')
            a = static_cast<wchar_t>(a - L'A' + L'a');
        if (b >= L'A' && b <= L'Z')
            b = static_cast<wchar_t>(b - L'A' + L'a');
        if (a != b)
            return false;
    }
    return true;
}

}  // namespace

// The size of the block GetFileVersionInfoW fills: the resource itself plus room for its text
// values as this platform's wchar_t text (as Windows leaves room for their ANSI forms).
DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR filename, LPDWORD handle) {
    if (handle)
        *handle = 0;
    if (auto code = platform::CheckFault("GetFileVersionInfoSizeW")) {
        SetLastError(*code);
        return 0;
    }
    std::vector<uint8_t> data;
    if (!ReadVersionResource(filename, &data))
        return 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(Align4(data.size()) + 2 * data.size() + 4);
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR filename, DWORD, DWORD length, LPVOID out) {
    if (auto code = platform::CheckFault("GetFileVersionInfoW")) {
        SetLastError(*code);
        return FALSE;
    }
    if (!out || length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<uint8_t> data;
    if (!ReadVersionResource(filename, &data))
        return FALSE;
    auto* bytes = static_cast<uint8_t*>(out);
    size_t copy = std::min<size_t>(length, data.size());
    std::memcpy(bytes, data.data(), copy);
    if (copy >= 2) {
        // A cut copy says so in its length, as Windows' does.
        uint16_t cut = static_cast<uint16_t>(std::min<size_t>(copy, Read16Value(data.data())));
        std::memcpy(bytes, &cut, 2);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI VerQueryValueW(LPCVOID block_data, LPCWSTR sub_block, LPVOID* buffer, PUINT length) {
    if (buffer)
        *buffer = nullptr;
    if (length)
        *length = 0;
    if (!block_data || !sub_block || !buffer || !length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* data = static_cast<const uint8_t*>(block_data);
    size_t total = Read16Value(data);
    VersionBlock block;
    if (!ParseBlock(data, 0, total, &block)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return FALSE;
    }
    std::wstring path = sub_block;
    size_t pos = 0;
    while (pos < path.size()) {
        while (pos < path.size() && path[pos] == L'\\')
            ++pos;
        if (pos >= path.size())
            break;
        size_t end = path.find(L'\\', pos);
        if (end == std::wstring::npos)
            end = path.size();
        std::wstring key = path.substr(pos, end - pos);
        pos = end;
        bool found = false;
        for (size_t child = block.children; child + 6 <= block.end;) {
            VersionBlock next;
            if (!ParseBlock(data, child, block.end, &next))
                break;
            if (KeyEquals(next.key, key)) {
                block = next;
                found = true;
                break;
            }
            child = Align4(next.end);
        }
        if (!found) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
    }
    if (block.value_size == 0) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return FALSE;
    }
    if (!block.text) {
        *buffer = const_cast<uint8_t*>(data + block.value);
        *length = static_cast<UINT>(block.value_size);
        return TRUE;
    }
    // A text value as wchar_t text, in the room GetFileVersionInfoSizeW left behind the resource
    // (each value's place there follows from its place in the resource, so none overlaps).
    auto* out =
        reinterpret_cast<wchar_t*>(const_cast<uint8_t*>(data) + Align4(total) + 2 * block.value);
    size_t units = block.value_size / 2;
    size_t chars = 0;
    for (; chars < units; ++chars) {
        uint16_t c = Read16Value(data + block.value + 2 * chars);
        if (c == 0)
            break;
        out[chars] = static_cast<wchar_t>(c);
    }
    out[chars] = 0;
    *buffer = out;
    *length = static_cast<UINT>(chars + 1);
    return TRUE;
}
