// The maker's website: a base address fixed when the program is built.
#include "website.h"

#include <windows.h>

#include <vector>

namespace {

constexpr wchar_t kWebsiteBase[] = L"https://desktop.kalmbrin.example";

}  // namespace

std::wstring WebsiteBaseAddress() {
#ifdef TALMOX_TEST_BUILD
    // A test build may be pointed at a local test website; a release build has no such switch,
    // since it would bypass the update check.
    std::vector<wchar_t> value(2049, L'\0');
    DWORD n = GetEnvironmentVariableW(L"MERUV_TEST_WEBSITE", value.data(),
                                      static_cast<DWORD>(value.size()));
    if (n > 0 && n < value.size())
        return std::wstring(value.data(), n);
#endif
    return kWebsiteBase;
}

std::wstring StartPageAddress() {
    return WebsiteBaseAddress() + L"/desktop-bootstrap.php";
}
