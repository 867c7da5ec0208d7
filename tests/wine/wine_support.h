// Helpers of the Windows test programs that run under Wine: temporary folders and the folder of
// the running program.
#pragma once

#include <filesystem>
#include <string>

namespace wine {

// A fresh folder under the user's temporary folder, removed with its contents at scope end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::wstring& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// The folder of this test program (where talmox_source.dll lands too).
std::filesystem::path ProgramDir();

// An environment variable of the test run, empty when unset.
std::wstring Environment(const wchar_t* name);

// The whole file, or empty when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& path);

}  // namespace wine
