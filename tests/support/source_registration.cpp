#include "source_registration.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include "helpers.h"
#include "registry_text.h"
#include "test_support.h"

namespace test {

std::wstring BuiltSourceLibrary() {
    return Utf8ToWide(BuiltProgram("talmox_source.dll"));
}

void RegisterInprocServer(HKEY root, const std::wstring& clsid, const std::wstring& library) {
    std::wstring path = L"Software\\Classes\\CLSID\\" + clsid + L"\\InprocServer32";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(library.c_str()),
                       RegistryTextBytes(library.size())),
        ERROR_SUCCESS);
    RegCloseKey(key);
}

std::string SystemFolder() {
    wchar_t folder[MAX_PATH] = {};
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    EXPECT_GT(length, 0u);
    EXPECT_LT(length, static_cast<UINT>(MAX_PATH));
    return WideToUtf8(folder);
}

SecurityAttributes::SecurityAttributes(const std::string& sddl) {
    if (sddl.empty())
        return;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        Utf8ToWide(sddl).c_str(), SDDL_REVISION_1, &attributes_.lpSecurityDescriptor, nullptr))
        << sddl;
}

SecurityAttributes::~SecurityAttributes() {
    LocalFree(attributes_.lpSecurityDescriptor);
}

ProcessResult Icacls(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
    return RunProcess(SystemFolder() + "/icacls.exe", args, env);
}

}  // namespace test
