// Web messages of the pages: the parser of the camera-size message.
#include "web_messages.h"

#include <cwchar>

namespace {

constexpr wchar_t kResolutionPrefix[] = L"meruv-resolution:";
constexpr size_t kResolutionPrefixLength = sizeof(kResolutionPrefix) / sizeof(wchar_t) - 1;

// Digits only, at least one, accumulated and refused as soon as they pass 3840; then 240 or more
// and even.
bool ParseSide(const wchar_t* begin, const wchar_t* end, uint32_t* value) {
    if (begin == end)
        return false;
    uint32_t v = 0;
    for (const wchar_t* p = begin; p != end; ++p) {
        if (*p < L'0' || *p > L'9')
            return false;
        v = v * 10 + static_cast<uint32_t>(*p - L'0');
        if (v > 3840)
            return false;
    }
    if (v < 240 || (v % 2) != 0)
        return false;
    *value = v;
    return true;
}

}  // namespace

bool ParseResolutionMessage(const wchar_t* text, uint32_t* width, uint32_t* height) {
    if (!text)
        return false;
    size_t length = std::wcslen(text);
    if (length <= kResolutionPrefixLength ||
        std::wcsncmp(text, kResolutionPrefix, kResolutionPrefixLength) != 0)
        return false;
    const wchar_t* rest = text + kResolutionPrefixLength;
    const wchar_t* end = text + length;
    const wchar_t* comma = std::wcschr(rest, L',');
    if (!comma || std::wcschr(comma + 1, L','))
        return false;
    uint32_t w = 0, h = 0;
    if (!ParseSide(rest, comma, &w) || !ParseSide(comma + 1, end, &h))
        return false;
    *width = w;
    *height = h;
    return true;
}
