// What the cases of tests/cases share: cases written against the Windows API alone, which run on
// the stand-in (in the tests/platform programs) and on Wine (in wine_test_windows_api.exe, the
// Media Foundation cases in wine_test_media_foundation_api.exe).
#pragma once

#include <filesystem>
#include <string>

namespace cases {

// True under Wine (its ntdll exports wine_get_version); false on the stand-in and on Windows.
bool OnWine();

// A fresh folder under the temporary folder, removed with its contents at scope end.
class Folder {
  public:
    Folder();
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    // The folder's path, and an entry's, as the Windows calls take them.
    const std::wstring& path() const { return wide_; }
    std::wstring operator/(const std::wstring& name) const { return wide_ + kSeparator + name; }
    // An entry's path for the standard library.
    std::filesystem::path Entry(const std::wstring& name) const;

  private:
#ifdef _WIN32
    static constexpr wchar_t kSeparator = L'\\';
#else
    static constexpr wchar_t kSeparator = L'/';
#endif
    std::filesystem::path path_;
    std::wstring wide_;
};

// A path as the Windows calls take it.
std::wstring Wide(const std::filesystem::path& path);

// A file written and read through the standard library, not the calls under test.
void WriteText(const std::filesystem::path& path, const std::string& text);
std::string ReadText(const std::filesystem::path& path);

}  // namespace cases
