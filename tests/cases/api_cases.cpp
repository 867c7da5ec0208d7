#include "api_cases.h"

#include <windows.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "helpers.h"

namespace cases {
namespace fs = std::filesystem;

bool OnWine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

std::wstring Wide(const fs::path& path) {
#ifdef _WIN32
    return path.wstring();
#else
    return Utf8ToWide(path.string());
#endif
}

namespace {

fs::path Native(const std::wstring& wide) {
#ifdef _WIN32
    return fs::path(wide);
#else
    return fs::path(WideToUtf8(wide));
#endif
}

}  // namespace

Folder::Folder() {
    static std::atomic<int> counter{0};
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = base / ("talmox-case-" + std::to_string(GetCurrentProcessId()) +
                                           "-" + std::to_string(++counter));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            wide_ = Wide(candidate);
            return;
        }
    }
    throw std::runtime_error("no temporary folder");
}

Folder::~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path Folder::Entry(const std::wstring& name) const {
    return path_ / Native(name);
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace cases
