// The stand-in's own access to the registry files (no fault injection, no handles).
#pragma once

#include <windows.h>

#include <string>

namespace platform {

enum class Hive { CurrentUser, LocalMachine };

// The type and stored bytes of a value (text as UTF-16LE); false when the key or the value does not
// exist. An empty name is the key's default value.
bool ReadRegistryValue(Hive hive, const std::wstring& key_path, const std::wstring& name,
                       DWORD* type, std::string* data);
// A text value (REG_SZ or REG_EXPAND_SZ) up to its first zero unit; false when the key or the
// value does not exist or holds no text.
bool ReadRegistryText(Hive hive, const std::wstring& key_path, const std::wstring& name,
                      std::wstring* text);

}  // namespace platform
