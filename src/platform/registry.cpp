// The registry on files: one file per hive, the current user's below the local application data
// folder and the local machine's below the common application data folder (PLATFORM_REGISTRY_HKCU
// and PLATFORM_REGISTRY_HKLM name other files). Every call reads the hive file whole under a
// shared lock of its lock file, and every change rewrites it (a new file moved over the old one)
// under the exclusive lock, so processes share one registry. Key and value names compare without
// regard to the case of ASCII letters. The machine's keys give a token that is not elevated read
// access only, as the list of HKLM\SOFTWARE does for Users: a write, a create or a delete there,
// or an open that asks for more, fails with ERROR_ACCESS_DENIED. Data is kept as Windows keeps it:
// text values as UTF-16 (two bytes a unit, whatever the width of wchar_t), so that every byte count
// taken and given is Windows' own; the caller's text is an array of wchar_t holding UTF-16 units.
// RegGetValueW and COM's lookup read REG_EXPAND_SZ text expanded, as Windows does.
#include "registry_internal.h"
#include "kobject.h"
#include "security_internal.h"

#include <platform/faults.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

extern char** environ;

namespace platform {
namespace {

struct Value {
    std::string name;  // UTF-8, as first written
    DWORD type = REG_NONE;
    std::string data;
};

struct Key {
    std::string path;  // UTF-8 names joined by '\', as first created; "" is the hive's root
    std::vector<Value> values;
};

// Keys by folded path. The root ("") is always present.
using HiveKeys = std::map<std::string, Key>;

std::string Fold(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string HiveFile(Hive hive) {
    if (hive == Hive::CurrentUser)
        return EnvOr("PLATFORM_REGISTRY_HKCU", LocalAppDataDir() + "/.registry/HKCU.reg");
    return EnvOr("PLATFORM_REGISTRY_HKLM", ProgramDataDir() + "/.registry/HKLM.reg");
}

// ------------------------------------------------------------------ file format
// One line per key ("K " + path) followed by one line per value ("V " + type + " " + hex data +
// " " + name). Paths and names escape '%', line breaks and other control bytes as %XX.

std::string Escape(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool Unescape(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return true;
}

std::string ToHex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

bool FromHex(const std::string& text, std::string& out) {
    if (text.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi << 4 | lo);
    }
    return true;
}

HiveKeys Parse(const std::string& text) {
    HiveKeys keys;
    keys[""];
    Key* current = nullptr;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.compare(0, 2, "K ") == 0) {
            std::string path;
            current = nullptr;
            if (Unescape(line.substr(2), path)) {
                current = &keys[Fold(path)];
                current->path = path;
            }
        } else if (line.compare(0, 2, "V ") == 0 && current) {
            size_t s1 = line.find(' ', 2);
            size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
            if (s2 == std::string::npos)
                continue;
            Value value;
            if (!FromHex(line.substr(s1 + 1, s2 - s1 - 1), value.data) ||
                !Unescape(line.substr(s2 + 1), value.name))
                continue;
            value.type = static_cast<DWORD>(std::strtoul(line.c_str() + 2, nullptr, 10));
            current->values.push_back(std::move(value));
        }
    }
    return keys;
}

std::string Serialize(const HiveKeys& keys) {
    std::string text;
    for (const auto& [folded, key] : keys) {
        text += "K " + Escape(key.path) + "\n";
        for (const Value& value : key.values) {
            text += "V " + std::to_string(value.type) + " " + ToHex(value.data) + " " +
                    Escape(value.name) + "\n";
        }
    }
    return text;
}

// ------------------------------------------------------------------ hive files

DWORD LoadHive(const std::string& file, HiveKeys& keys) {
    keys.clear();
    keys[""];
    FILE* f = std::fopen(file.c_str(), "rbe");
    if (!f)
        return errno == ENOENT ? ERROR_SUCCESS : Win32ErrorFromErrno(errno, file);
    std::string text;
    char buffer[8192];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
        text.append(buffer, n);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        return ERROR_BADDB;
    keys = Parse(text);
    return ERROR_SUCCESS;
}

DWORD SaveHive(const std::string& file, const HiveKeys& keys) {
    std::string tmp = file + ".tmp." + std::to_string(::getpid());
    FILE* f = std::fopen(tmp.c_str(), "wbe");
    if (!f)
        return Win32ErrorFromErrno(errno, tmp);
    std::string text = Serialize(keys);
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), file.c_str()) != 0) {
        DWORD error = ok ? Win32ErrorFromErrno(errno, file) : ERROR_WRITE_FAULT;
        std::remove(tmp.c_str());
        return error;
    }
    return ERROR_SUCCESS;
}

// Runs fn(const HiveKeys&) -> LSTATUS on the hive under its shared lock.
template <class F>
LSTATUS ReadHive(Hive hive, F&& fn) {
    std::string file = HiveFile(hive);
    FileLock lock(file + ".lock", false);
    HiveKeys keys;
    if (lock.error() == ERROR_FILE_NOT_FOUND) {
        keys[""];
    } else if (lock.error() != ERROR_SUCCESS) {
        return static_cast<LSTATUS>(lock.error());
    } else if (DWORD error = LoadHive(file, keys)) {
        return static_cast<LSTATUS>(error);
    }
    return fn(static_cast<const HiveKeys&>(keys));
}

// Runs fn(HiveKeys&) -> LSTATUS under the hive's exclusive lock; saves the hive when fn succeeds.
template <class F>
LSTATUS ChangeHive(Hive hive, F&& fn) {
    std::string file = HiveFile(hive);
    FileLock lock(file + ".lock", true, true);
    if (lock.error() != ERROR_SUCCESS)
        return static_cast<LSTATUS>(lock.error());
    HiveKeys keys;
    if (DWORD error = LoadHive(file, keys))
        return static_cast<LSTATUS>(error);
    LSTATUS status = fn(keys);
    if (status != ERROR_SUCCESS)
        return status;
    return static_cast<LSTATUS>(SaveHive(file, keys));
}

// ------------------------------------------------------------------ key paths and handles

// base + the names of sub (UTF-16, '\'-separated; one trailing '\' allowed); false when a name is
// empty.
bool JoinKeyPath(const std::string& base, LPCWSTR sub, std::string& out) {
    out = base;
    if (!sub || !*sub)
        return true;
    std::string text = ToUtf8(sub);
    if (text.back() == '\\')
        text.pop_back();
    size_t start = 0;
    while (true) {
        size_t end = text.find('\\', start);
        std::string name = text.substr(start, end == std::string::npos ? end : end - start);
        if (name.empty())
            return false;
        out += (out.empty() ? "" : "\\") + name;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

const Key* FindKey(const HiveKeys& keys, const std::string& path) {
    auto it = keys.find(Fold(path));
    return it == keys.end() ? nullptr : &it->second;
}

template <class K>
auto FindValue(K& key, const std::string& name) -> decltype(&key.values[0]) {
    std::string folded = Fold(name);
    for (auto& value : key.values) {
        if (Fold(value.name) == folded)
            return &value;
    }
    return nullptr;
}

struct OpenKey {
    Hive hive = Hive::CurrentUser;
    std::string path;
    REGSAM access = 0;  // the rights granted, generic ones mapped
};

// What the calling process's token may do with a key of the hive.
REGSAM HiveAccess(Hive hive) {
    return hive == Hive::LocalMachine && !TokenElevated() ? KEY_READ : KEY_ALL_ACCESS;
}

// The rights granted for an open of a key of the hive with `desired` (generic rights stand for
// the key rights they map to; MAXIMUM_ALLOWED takes what the token may have; the view flags are
// no rights); false when the token may not have all of them.
bool GrantKeyAccess(Hive hive, REGSAM desired, REGSAM* granted) {
    REGSAM rights = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                MAXIMUM_ALLOWED | KEY_WOW64_64KEY | KEY_WOW64_32KEY);
    if (desired & (GENERIC_READ | GENERIC_EXECUTE))
        rights |= KEY_READ;
    if (desired & GENERIC_WRITE)
        rights |= KEY_WRITE;
    if (desired & GENERIC_ALL)
        rights |= KEY_ALL_ACCESS;
    const REGSAM allowed = HiveAccess(hive);
    if (rights & ~allowed)
        return false;
    *granted = desired & MAXIMUM_ALLOWED ? allowed : rights;
    return true;
}

std::mutex g_handles_mutex;
std::set<OpenKey*> g_handles;

bool Resolve(HKEY key, OpenKey& out) {
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) {
        out.hive = key == HKEY_CURRENT_USER ? Hive::CurrentUser : Hive::LocalMachine;
        out.path.clear();
        out.access = HiveAccess(out.hive);
        return true;
    }
    std::lock_guard lock(g_handles_mutex);
    auto it = g_handles.find(reinterpret_cast<OpenKey*>(key));
    if (it == g_handles.end())
        return false;
    out = **it;
    return true;
}

HKEY NewHandle(Hive hive, const std::string& path, REGSAM access) {
    auto* key = new OpenKey{hive, path, access};
    std::lock_guard lock(g_handles_mutex);
    g_handles.insert(key);
    return reinterpret_cast<HKEY>(key);
}

LPCWSTR OrEmpty(LPCWSTR text) {
    return text ? text : L"";
}

bool IsText(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Registry text counts two bytes a UTF-16 unit.
constexpr DWORD kUnitBytes = 2;

// The first `bytes` bytes of the caller's text in UTF-16LE, as Windows stores them.
std::string StoredText(const BYTE* data, DWORD bytes) {
    const wchar_t* units = reinterpret_cast<const wchar_t*>(data);
    std::string out;
    out.reserve(bytes + 1);
    for (size_t i = 0; i < (bytes + 1) / kUnitBytes; ++i) {
        auto unit = static_cast<uint16_t>(units[i]);
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    out.resize(bytes);
    return out;
}

// Stored data into the caller's buffer: text as one wchar_t per unit (a last odd byte alone in
// its unit), anything else byte for byte.
void CopyOut(DWORD type, const std::string& data, void* out) {
    if (!IsText(type)) {
        std::memcpy(out, data.data(), data.size());
        return;
    }
    wchar_t* units = static_cast<wchar_t*>(out);
    for (size_t i = 0; i < data.size(); i += kUnitBytes) {
        unsigned unit = static_cast<unsigned char>(data[i]);
        if (i + 1 < data.size())
            unit |= static_cast<unsigned>(static_cast<unsigned char>(data[i + 1])) << 8;
        units[i / kUnitBytes] = static_cast<wchar_t>(unit);
    }
}

// A stored value: ERROR_KEY_DELETED when the opened key is gone, ERROR_FILE_NOT_FOUND when the
// key at path (the opened one or a subkey of it) or its value does not exist.
LSTATUS FindStoredValue(Hive hive, const std::string& opened, const std::string& path,
                        const wchar_t* name, Value* out) {
    std::string value_name = ToUtf8(name);
    return ReadHive(hive, [&](const HiveKeys& keys) -> LSTATUS {
        if (!FindKey(keys, opened))
            return ERROR_KEY_DELETED;
        const Key* key = FindKey(keys, path);
        if (!key)
            return ERROR_FILE_NOT_FOUND;
        const Value* value = FindValue(*key, value_name);
        if (!value)
            return ERROR_FILE_NOT_FOUND;
        *out = *value;
        return ERROR_SUCCESS;
    });
}

// Hands stored data to the caller as the query calls do: *size is set to the bytes the data
// takes; ERROR_MORE_DATA (nothing copied) when a buffer is given that is smaller than that.
LSTATUS HandOut(DWORD type, const std::string& data, void* buffer, DWORD* size) {
    DWORD needed = static_cast<DWORD>(data.size());
    if (buffer) {
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        CopyOut(type, data, buffer);
    }
    if (size)
        *size = needed;
    return ERROR_SUCCESS;
}

DWORD TypeFlag(DWORD type) {
    switch (type) {
        case REG_NONE:
            return RRF_RT_REG_NONE;
        case REG_SZ:
            return RRF_RT_REG_SZ;
        case REG_EXPAND_SZ:
            return RRF_RT_REG_EXPAND_SZ;
        case REG_BINARY:
            return RRF_RT_REG_BINARY;
        case REG_DWORD:
            return RRF_RT_REG_DWORD;
        case REG_MULTI_SZ:
            return RRF_RT_REG_MULTI_SZ;
        case REG_QWORD:
            return RRF_RT_REG_QWORD;
        default:
            return 0;
    }
}

// The text of stored UTF-16LE data, up to its first zero unit.
std::wstring StoredUnits(const std::string& data) {
    std::wstring text;
    for (size_t i = 0; i + 1 < data.size(); i += kUnitBytes) {
        unsigned unit = static_cast<unsigned char>(data[i]) |
                        static_cast<unsigned>(static_cast<unsigned char>(data[i + 1])) << 8;
        if (unit == 0)
            break;
        text += static_cast<wchar_t>(unit);
    }
    return text;
}

// The stored UTF-16LE data of a text, with its zero unit.
std::string TextData(const std::wstring& text) {
    std::string data;
    for (wchar_t c : text) {
        auto unit = static_cast<uint16_t>(c);
        data += static_cast<char>(unit & 0xFF);
        data += static_cast<char>(unit >> 8);
    }
    data.append(kUnitBytes, '\0');
    return data;
}

// An environment variable's value; Windows compares their names without regard to case.
const char* EnvironmentValue(const std::string& name) {
    if (const char* value = std::getenv(name.c_str()))
        return value;
    const std::string folded = Fold(name);
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals && Fold(std::string(*entry, static_cast<size_t>(equals - *entry))) == folded)
            return equals + 1;
    }
    return nullptr;
}

// Expandable text as Windows expands it: each %NAME% of a set variable becomes its value, any
// other percent sign stays.
std::wstring Expanded(const std::wstring& text) {
    std::wstring out;
    size_t at = 0;
    while (at < text.size()) {
        size_t open = text.find(L'%', at);
        size_t close = open == std::wstring::npos ? open : text.find(L'%', open + 1);
        if (close == std::wstring::npos) {
            out.append(text, at, std::wstring::npos);
            break;
        }
        out.append(text, at, open - at);
        const std::wstring name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : EnvironmentValue(ToUtf8(name.c_str()));
        if (value) {
            out += FromUtf8(value);
            at = close + 1;
        } else {
            // Not a variable: the first sign stays and the second may open one.
            out += L'%';
            out += name;
            at = close;
        }
    }
    return out;
}

}  // namespace

bool ReadRegistryText(Hive hive, const std::wstring& key_path, const std::wstring& name,
                      std::wstring* text) {
    DWORD type = REG_NONE;
    std::string data;
    if (!ReadRegistryValue(hive, key_path, name, &type, &data) ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    *text = type == REG_EXPAND_SZ ? Expanded(StoredUnits(data)) : StoredUnits(data);
    return true;
}

bool ReadRegistryValue(Hive hive, const std::wstring& key_path, const std::wstring& name,
                       DWORD* type, std::string* data) {
    std::string path;
    if (!JoinKeyPath("", key_path.c_str(), path))
        return false;
    LSTATUS status = ReadHive(hive, [&](const HiveKeys& keys) -> LSTATUS {
        const Key* key = FindKey(keys, path);
        if (!key)
            return ERROR_FILE_NOT_FOUND;
        const Value* value = FindValue(*key, ToUtf8(name.c_str()));
        if (!value)
            return ERROR_FILE_NOT_FOUND;
        *type = value->type;
        *data = value->data;
        return ERROR_SUCCESS;
    });
    return status == ERROR_SUCCESS;
}

}  // namespace platform

using namespace platform;

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired,
                             PHKEY phkResult) {
    if (auto code = CheckFault("RegOpenKeyExW"))
        return static_cast<LSTATUS>(*code);
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    OpenKey base;
    if (!Resolve(hKey, base))
        return ERROR_INVALID_HANDLE;
    std::string path;
    if (!JoinKeyPath(base.path, lpSubKey, path))
        return ERROR_FILE_NOT_FOUND;
    std::string found;
    LSTATUS status = ReadHive(base.hive, [&](const HiveKeys& keys) -> LSTATUS {
        if (!FindKey(keys, base.path))
            return ERROR_KEY_DELETED;
        const Key* key = FindKey(keys, path);
        if (!key)
            return ERROR_FILE_NOT_FOUND;
        found = key->path;
        return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS)
        return status;
    REGSAM granted = 0;
    if (!GrantKeyAccess(base.hive, samDesired, &granted))
        return ERROR_ACCESS_DENIED;
    *phkResult = NewHandle(base.hive, found, granted);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR, DWORD,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    if (auto code = CheckFault("RegCreateKeyExW"))
        return static_cast<LSTATUS>(*code);
    if (!phkResult || !lpSubKey || Reserved != 0)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    OpenKey base;
    if (!Resolve(hKey, base))
        return ERROR_INVALID_HANDLE;
    std::string path;
    if (!JoinKeyPath(base.path, lpSubKey, path))
        return ERROR_BAD_PATHNAME;
    bool created = false;
    std::string found = base.path;
    REGSAM granted = 0;
    LSTATUS status = ChangeHive(base.hive, [&](HiveKeys& keys) -> LSTATUS {
        if (!FindKey(keys, base.path))
            return ERROR_KEY_DELETED;
        // A new key needs its parent's KEY_CREATE_SUB_KEY as well.
        REGSAM needed = FindKey(keys, path) ? samDesired : samDesired | KEY_CREATE_SUB_KEY;
        if (!GrantKeyAccess(base.hive, needed, &granted))
            return ERROR_ACCESS_DENIED;
        GrantKeyAccess(base.hive, samDesired, &granted);
        // Every missing key from the base down to the new one.
        for (size_t pos = base.path.empty() ? 0 : base.path.size() + 1; pos <= path.size();) {
            size_t end = path.find('\\', pos);
            if (end == std::string::npos)
                end = path.size();
            std::string prefix = path.substr(0, end);
            Key& key = keys[Fold(prefix)];
            if (key.path.empty() && !prefix.empty()) {
                key.path = prefix;
                created = end == path.size();
            }
            found = key.path;
            pos = end + 1;
        }
        return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS)
        return status;
    *phkResult = NewHandle(base.hive, found, granted);
    if (lpdwDisposition)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
    if (auto code = CheckFault("RegSetValueExW"))
        return static_cast<LSTATUS>(*code);
    OpenKey handle;
    if (!Resolve(hKey, handle))
        return ERROR_INVALID_HANDLE;
    if (!(handle.access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    if (!lpData && cbData)
        return ERROR_NOACCESS;
    std::string name = ToUtf8(OrEmpty(lpValueName));
    std::string data = !lpData ? std::string()
                       : IsText(dwType)
                           ? StoredText(lpData, cbData)
                           : std::string(reinterpret_cast<const char*>(lpData), cbData);
    return ChangeHive(handle.hive, [&](HiveKeys& keys) -> LSTATUS {
        auto it = keys.find(Fold(handle.path));
        if (it == keys.end())
            return ERROR_KEY_DELETED;
        if (Value* value = FindValue(it->second, name)) {
            value->type = dwType;
            value->data = std::move(data);
        } else {
            it->second.values.push_back({name, dwType, std::move(data)});
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
    if (auto code = CheckFault("RegQueryValueExW"))
        return static_cast<LSTATUS>(*code);
    OpenKey handle;
    if (!Resolve(hKey, handle))
        return ERROR_INVALID_HANDLE;
    if (lpReserved || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    if (!(handle.access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    Value found;
    LSTATUS status =
        FindStoredValue(handle.hive, handle.path, handle.path, OrEmpty(lpValueName), &found);
    if (status != ERROR_SUCCESS)
        return status;
    if (lpType)
        *lpType = found.type;
    return HandOut(found.type, found.data, lpData, lpcbData);
}

LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags,
                            LPDWORD pdwType, PVOID pvData, LPDWORD pcbData) {
    if (auto code = CheckFault("RegGetValueW"))
        return static_cast<LSTATUS>(*code);
    DWORD accepted = dwFlags & RRF_RT_ANY;
    const bool expand = !(dwFlags & RRF_NOEXPAND);
    // Expandable text is asked for by its type only when it is not to be expanded.
    if (!accepted || (pvData && !pcbData) ||
        (expand && (accepted & RRF_RT_REG_EXPAND_SZ) && accepted != RRF_RT_ANY))
        return ERROR_INVALID_PARAMETER;
    DWORD capacity = pvData ? *pcbData : 0;
    auto fail = [&](LSTATUS status) {
        if (pvData && (dwFlags & RRF_ZEROONFAILURE))
            std::memset(pvData, 0, capacity);
        return status;
    };
    OpenKey base;
    if (!Resolve(hkey, base))
        return fail(ERROR_INVALID_HANDLE);
    std::string path;
    if (!JoinKeyPath(base.path, lpSubKey, path))
        return fail(ERROR_FILE_NOT_FOUND);
    // Without a subkey the value is read through the handle, which must allow it.
    if ((!lpSubKey || !*lpSubKey) && !(base.access & KEY_QUERY_VALUE))
        return fail(ERROR_ACCESS_DENIED);
    Value found;
    LSTATUS status = FindStoredValue(base.hive, base.path, path, OrEmpty(lpValue), &found);
    if (status != ERROR_SUCCESS)
        return fail(status);
    // Expanded text is plain text. Types outside the table only pass RRF_RT_ANY.
    const DWORD type = expand && found.type == REG_EXPAND_SZ ? REG_SZ : found.type;
    DWORD flag = TypeFlag(type);
    if (flag ? !(accepted & flag) : accepted != RRF_RT_ANY)
        return fail(ERROR_UNSUPPORTED_TYPE);
    std::string data = std::move(found.data);
    if (type != found.type) {
        data = TextData(Expanded(StoredUnits(data)));
    } else if (IsText(type)) {
        // Whole units only, always ending in a zero unit.
        data.resize(data.size() / kUnitBytes * kUnitBytes);
        if (data.empty() || data[data.size() - 1] != 0 || data[data.size() - 2] != 0)
            data.append(kUnitBytes, '\0');
    }
    if (pdwType)
        *pdwType = type;
    status = HandOut(type, data, pvData, pcbData);
    return status == ERROR_SUCCESS ? status : fail(status);
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    if (auto code = CheckFault("RegDeleteTreeW"))
        return static_cast<LSTATUS>(*code);
    OpenKey base;
    if (!Resolve(hKey, base))
        return ERROR_INVALID_HANDLE;
    std::string path;
    if (!JoinKeyPath(base.path, lpSubKey, path))
        return ERROR_FILE_NOT_FOUND;
    bool keep_target = !lpSubKey || !*lpSubKey;
    return ChangeHive(base.hive, [&](HiveKeys& keys) -> LSTATUS {
        if (!FindKey(keys, base.path))
            return ERROR_KEY_DELETED;
        std::string folded = Fold(path);
        auto target = keys.find(folded);
        if (target == keys.end())
            return ERROR_FILE_NOT_FOUND;
        // The key is opened (or its handle was) for deleting, and for setting values if it has
        // any; each subkey is opened for deleting.
        REGSAM needed = DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE |
                        (target->second.values.empty() ? 0 : KEY_SET_VALUE);
        REGSAM granted = 0;
        if (keep_target ? (needed & ~base.access) != 0
                        : !GrantKeyAccess(base.hive, needed, &granted))
            return ERROR_ACCESS_DENIED;
        if (!GrantKeyAccess(base.hive, DELETE | KEY_ENUMERATE_SUB_KEYS, &granted))
            return ERROR_ACCESS_DENIED;
        std::string prefix = folded.empty() ? "" : folded + "\\";
        for (auto it = keys.lower_bound(prefix); it != keys.end();) {
            if (it->first.compare(0, prefix.size(), prefix) != 0)
                break;
            if (it->first.empty()) {
                ++it;
                continue;
            }
            it = keys.erase(it);
        }
        if (keep_target || folded.empty())
            keys[folded].values.clear();
        else
            keys.erase(folded);
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE)
        return ERROR_SUCCESS;
    std::lock_guard lock(g_handles_mutex);
    auto it = g_handles.find(reinterpret_cast<OpenKey*>(hKey));
    if (it == g_handles.end())
        return ERROR_INVALID_HANDLE;
    delete *it;
    g_handles.erase(it);
    return ERROR_SUCCESS;
}
