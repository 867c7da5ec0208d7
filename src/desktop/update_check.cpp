// The required-update check: one HTTPS GET of the update reply with strict limits, its
// validation, the download-address rules and the decision. It fails open: every failure writes
// one debugger line and lets the program start.
#include "update_check.h"

#include <windows.h>
#include <winhttp.h>
#include <winver.h>

#include <wil/resource.h>
#include <winrt/Windows.Data.Json.h>

#include <cmath>
#include <string>
#include <vector>

#include "live_frames.h"

using winrt::Windows::Data::Json::IJsonValue;
using winrt::Windows::Data::Json::JsonObject;
using winrt::Windows::Data::Json::JsonValueType;

namespace {

constexpr size_t kMaxReply = 65536;
constexpr size_t kMaxAddress = 2048;
constexpr wchar_t kUpdatePath[] = L"/desktop-update.php?platform=windows&architecture=x64";

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The inner check; the caller writes the failure line.
UpdateCheckResult RunCheck(const std::wstring& website) {
    UrlParts site;
    if (!IsHttpsUrl(website, &site) || site.host.empty())
        return MakeUpdateFailure(UpdateCheckStatus::Invalid,
                                 L"configured website URL is not a valid HTTPS URL");

    wil::unique_winhttp_hinternet session(
        WinHttpOpen(L"MeruvDesktop/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        return FormatWinHttpFailure(L"WinHttpOpen", GetLastError());
    if (!WinHttpSetTimeouts(session.get(), 1500, 1500, 3000, 3000))
        return FormatWinHttpFailure(L"setting request timeouts", GetLastError());
    wil::unique_winhttp_hinternet connection(
        WinHttpConnect(session.get(), site.host.c_str(), site.port, 0));
    if (!connection)
        return FormatWinHttpFailure(L"connecting to the website", GetLastError());
    wil::unique_winhttp_hinternet request(
        WinHttpOpenRequest(connection.get(), L"GET", kUpdatePath, nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request)
        return FormatWinHttpFailure(L"opening the update request", GetLastError());
    DWORD features =
        WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features,
                          sizeof(features)))
        return FormatWinHttpFailure(L"disabling redirects and credentials", GetLastError());
    if (!WinHttpAddRequestHeaders(
            request.get(), L"Accept: application/json\r\nCache-Control: no-cache\r\n",
            static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        return FormatWinHttpFailure(L"setting update request headers", GetLastError());
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr))
        return FormatWinHttpFailure(L"requesting the update response", GetLastError());

    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return FormatWinHttpFailure(L"reading the update HTTP status", GetLastError());
    if (status != 200)
        return MakeUpdateFailure(UpdateCheckStatus::HttpStatus,
                                 L"desktop-update.php returned HTTP " + std::to_wstring(status));

    std::string body;
    DWORD length = 0;
    size = sizeof(length);
    if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &length, &size,
                            WINHTTP_NO_HEADER_INDEX)) {
        if (length > kMaxReply)
            return MakeUpdateFailure(UpdateCheckStatus::Invalid,
                                     L"update response Content-Length exceeds 64 KiB");
        body.reserve(length);
    }

    const ULONGLONG deadline = GetTickCount64() + 10000;
    if (GetTickCount64() >= deadline)
        return MakeUpdateFailure(UpdateCheckStatus::Timeout,
                                 L"reading the update response exceeded 10 seconds");
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.get(), &available))
            return FormatWinHttpFailure(L"reading the update response", GetLastError());
        if (available == 0)
            break;
        if (body.size() + available > kMaxReply)
            return MakeUpdateFailure(UpdateCheckStatus::Invalid, L"update response exceeds 64 KiB");
        size_t old = body.size();
        body.resize(old + available);
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), body.data() + old, available, &read))
            return FormatWinHttpFailure(L"reading the update response body", GetLastError());
        body.resize(old + read);
        if (read == 0)
            break;
        if (GetTickCount64() >= deadline)
            return MakeUpdateFailure(UpdateCheckStatus::Timeout,
                                     L"reading the update response exceeded 10 seconds");
    }
    return ParseUpdateReply(body, website);
}

UpdateCheckResult Invalid(const wchar_t* message) {
    return MakeUpdateFailure(UpdateCheckStatus::Invalid, message);
}

}  // namespace

bool VersionFromFixedFileInfo(const void* block, UINT length, AppVersion* version) {
    if (!block || length < sizeof(VS_FIXEDFILEINFO))
        return false;
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(block);
    if (info->dwSignature != 0xFEEF04BD)
        return false;
    version->major = HIWORD(info->dwFileVersionMS);
    version->minor = LOWORD(info->dwFileVersionMS);
    version->patch = HIWORD(info->dwFileVersionLS);
    version->build = LOWORD(info->dwFileVersionLS);
    return true;
}

bool ReadOwnVersion(AppVersion* version, std::wstring* error) {
    std::vector<wchar_t> path(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) {
        *error = L"could not resolve the running executable path";
        return false;
    }
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.data(), &handle);
    if (size == 0) {
        *error = L"the running executable has no version resource (Win32 error " +
                 std::to_wstring(GetLastError()) + L")";
        return false;
    }
    std::vector<BYTE> data(size, 0);
    if (!GetFileVersionInfoW(path.data(), 0, size, data.data())) {
        *error = L"could not read the executable version resource (Win32 error " +
                 std::to_wstring(GetLastError()) + L")";
        return false;
    }
    void* block = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\", &block, &length) ||
        !VersionFromFixedFileInfo(block, length, version)) {
        *error = L"the executable version resource is invalid";
        return false;
    }
    return true;
}

UpdateCheckResult CheckForRequiredUpdate(const std::wstring& website) {
    UpdateCheckResult result = RunCheck(website);
    if (result.status != UpdateCheckStatus::Ok)
        LogUpdateCheckFailure(result.message);
    return result;
}

bool IsUpdateRequired(const UpdateCheckResult& result, const AppVersion& installed) {
    return result.status == UpdateCheckStatus::Ok && result.info.available &&
           result.info.required && CompareVersions(installed, result.info.minimumVersion) == -1;
}

int CompareVersions(const AppVersion& a, const AppVersion& b) {
    const uint16_t left[] = {a.major, a.minor, a.patch, a.build};
    const uint16_t right[] = {b.major, b.minor, b.patch, b.build};
    for (int i = 0; i < 4; ++i) {
        if (left[i] != right[i])
            return left[i] < right[i] ? -1 : 1;
    }
    return 0;
}

std::wstring FormatVersion(const AppVersion& version) {
    return std::to_wstring(version.major) + L"." + std::to_wstring(version.minor) + L"." +
           std::to_wstring(version.patch) + L" build " + std::to_wstring(version.build);
}

UpdateCheckResult ParseUpdateReply(const std::string& body, const std::wstring& website) {
    if (body.empty() || body.size() > kMaxReply)
        return Invalid(L"response is empty or exceeds 64 KiB");
    int wide_length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, body.data(),
                                          static_cast<int>(body.size()), nullptr, 0);
    if (wide_length <= 0)
        return Invalid(L"response is not valid UTF-8");
    std::wstring text(static_cast<size_t>(wide_length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, body.data(),
                            static_cast<int>(body.size()), text.data(), wide_length) != wide_length)
        return Invalid(L"response is not valid UTF-8");

    try {
        JsonObject reply = JsonObject::Parse(winrt::hstring(text));
        if (!reply.HasKey(L"schemaVersion") ||
            GetJsonValueType(reply.GetNamedValue(L"schemaVersion")) !=
                static_cast<int>(JsonValueType::Number) ||
            reply.GetNamedValue(L"schemaVersion").GetNumber() != 1.0)
            return Invalid(L"schemaVersion must be 1");

        std::wstring platform, architecture, version, minimumVersion, downloadPath;
        bool available = false, required = false;
        if (!GetJsonString(reply, L"platform", &platform) ||
            !GetJsonString(reply, L"architecture", &architecture) ||
            NormalizeHost(platform) != L"windows" || NormalizeHost(architecture) != L"x64" ||
            !GetJsonBool(reply, L"available", &available) ||
            !GetJsonBool(reply, L"required", &required) ||
            !GetJsonString(reply, L"version", &version) ||
            !GetJsonString(reply, L"minimumVersion", &minimumVersion) ||
            !GetJsonString(reply, L"downloadPath", &downloadPath))
            return Invalid(L"response fields have missing or invalid types/values");

        std::optional<AppVersion> availableVersion = ParseVersionTriple(ToUtf8Strict(version));
        std::optional<AppVersion> minimum = ParseVersionTriple(ToUtf8Strict(minimumVersion));
        if (!availableVersion || !minimum)
            return Invalid(L"response version fields are invalid");

        if (!GetJsonUInt16(reply, L"build", &availableVersion->build) ||
            !GetJsonUInt16(reply, L"minimumBuild", &minimum->build))
            return Invalid(L"response build fields are invalid");

        if (required && !available)
            return Invalid(L"response cannot require an unavailable update");

        UpdateCheckResult result;
        result.status = UpdateCheckStatus::Ok;
        result.info.availableVersion = *availableVersion;
        result.info.minimumVersion = *minimum;
        if (!available)
            return result;

        std::wstring url, error;
        if (!ResolveDownloadUrl(website, downloadPath, &url, &error))
            return MakeUpdateFailure(UpdateCheckStatus::Invalid, error);
        if (CompareVersions(*availableVersion, *minimum) < 0)
            return Invalid(L"available version is below the minimum required version");
        result.info.available = true;
        result.info.required = required;
        result.info.downloadUrl = url;
        return result;
    } catch (winrt::hresult_error const& e) {
        return MakeUpdateFailure(UpdateCheckStatus::Invalid,
                                 L"response JSON parsing failed (HRESULT " +
                                     std::to_wstring(static_cast<uint32_t>(e.code())) + L")");
    }
}

std::optional<AppVersion> ParseVersionTriple(const std::string& text) {
    uint16_t parts[3] = {};
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            ++pos;
        }
        size_t start = pos;
        uint32_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
            if (value > 65535)
                return std::nullopt;
            ++pos;
        }
        size_t digits = pos - start;
        if (digits == 0 || (digits > 1 && text[start] == '0'))
            return std::nullopt;
        parts[i] = static_cast<uint16_t>(value);
    }
    if (pos != text.size())
        return std::nullopt;
    AppVersion version;
    version.major = parts[0];
    version.minor = parts[1];
    version.patch = parts[2];
    return version;
}

bool ResolveDownloadUrl(const std::wstring& website, const std::wstring& downloadPath,
                        std::wstring* url, std::wstring* error) {
    UrlParts site;
    if (!IsHttpsUrl(website, &site) || site.host.empty()) {
        *error = L"configured website URL is not a valid HTTPS URL";
        return false;
    }
    if (downloadPath.empty() || downloadPath.size() > kMaxAddress ||
        downloadPath.find(L'\0') != std::wstring::npos) {
        *error = L"downloadPath is empty or too long";
        return false;
    }
    std::wstring candidate;
    if (NormalizeHost(downloadPath.substr(0, 8)) == L"https://") {
        candidate = downloadPath;
    } else {
        std::wstring path = downloadPath;
        if (StartsWith(path, L"downloads/"))
            path.insert(0, L"/");
        if (!IsInsideDownloads(path)) {
            *error = L"downloadPath must point inside /downloads/";
            return false;
        }
        candidate = L"https://" + site.host;
        if (site.port != 443)
            candidate += L":" + std::to_wstring(site.port);
        candidate += path;
    }
    UrlParts parts;
    if (!IsHttpsUrl(candidate, &parts)) {
        *error = L"downloadPath is not a valid HTTPS URL";
        return false;
    }
    if (NormalizeHost(parts.host) != NormalizeHost(site.host) || parts.port != site.port ||
        !IsInsideDownloads(parts.path) || candidate.find(L'#') != std::wstring::npos) {
        *error = L"downloadPath must use this website host and remain inside /downloads/";
        return false;
    }
    *url = candidate;
    error->clear();
    return true;
}

bool IsInsideDownloads(const std::wstring& text) {
    if (text.size() < 12 || !StartsWith(text, L"/downloads/"))
        return false;
    std::wstring path = text.substr(0, text.find(L'?'));
    if (path.size() < 12)
        return false;
    for (wchar_t c : text) {
        if (c <= 32 || c == L'#' || c == L'\\' || c == 127)
            return false;
    }
    for (size_t i = 0; i + 2 < path.size(); ++i) {
        if (path[i] != L'%')
            continue;
        wchar_t a = path[i + 1], b = path[i + 2];
        if ((a == L'2' && (b == L'F' || b == L'f')) || (a == L'5' && (b == L'C' || b == L'c')))
            return false;
    }
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find(L'/', start);
        if (end == std::wstring::npos)
            end = path.size();
        std::wstring segment = path.substr(start, end - start);
        for (wchar_t& c : segment) {
            if (c >= L'A' && c <= L'Z')
                c = static_cast<wchar_t>(c - L'A' + L'a');
        }
        size_t found;
        while (segment.size() >= 3 && (found = segment.find(L"%2e")) != std::wstring::npos)
            segment.replace(found, 3, L".");
        if (segment == L"." || segment == L"..")
            return false;
        start = end + 1;
    }
    return true;
}

bool IsHttpsUrl(const std::wstring& address, UrlParts* parts) {
    if (address.empty() || address.size() > kMaxAddress)
        return false;
    URL_COMPONENTS c{};
    c.dwStructSize = sizeof(c);
    c.dwSchemeLength = static_cast<DWORD>(-1);
    c.dwHostNameLength = static_cast<DWORD>(-1);
    c.dwUserNameLength = static_cast<DWORD>(-1);
    c.dwPasswordLength = static_cast<DWORD>(-1);
    c.dwUrlPathLength = static_cast<DWORD>(-1);
    c.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(address.c_str(), static_cast<DWORD>(address.size()), 0, &c))
        return false;
    auto part = [](const wchar_t* text, DWORD length) {
        return text ? std::wstring(text, length) : std::wstring();
    };
    UrlParts out;
    out.scheme = part(c.lpszScheme, c.dwSchemeLength);
    out.host = part(c.lpszHostName, c.dwHostNameLength);
    out.port = c.nPort;
    out.userName = part(c.lpszUserName, c.dwUserNameLength);
    out.password = part(c.lpszPassword, c.dwPasswordLength);
    out.path = part(c.lpszUrlPath, c.dwUrlPathLength);
    out.extra = part(c.lpszExtraInfo, c.dwExtraInfoLength);
    if (c.nScheme != INTERNET_SCHEME_HTTPS || out.host.empty() || !out.userName.empty() ||
        !out.password.empty())
        return false;
    *parts = std::move(out);
    return true;
}

std::wstring NormalizeHost(const std::wstring& text) {
    std::wstring out = text;
    for (wchar_t& c : out) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    while (!out.empty() && out.back() == L'.')
        out.pop_back();
    return out;
}

UpdateCheckResult MakeUpdateFailure(UpdateCheckStatus status, const std::wstring& message) {
    UpdateCheckResult result;
    result.status = status;
    result.message = message;
    return result;
}

UpdateCheckResult FormatWinHttpFailure(const std::wstring& step, DWORD code) {
    return MakeUpdateFailure(code == ERROR_WINHTTP_TIMEOUT ? UpdateCheckStatus::Timeout
                                                           : UpdateCheckStatus::TransportError,
                             step + L" failed (WinHTTP error " + std::to_wstring(code) + L")");
}

void LogUpdateCheckFailure(const std::wstring& message) {
    OutputDebugStringW((L"Meruv desktop-update check: " + message + L"\n").c_str());
}

bool GetJsonBool(const JsonObject& object, const wchar_t* key, bool* value) {
    if (!object.HasKey(key))
        return false;
    IJsonValue v = object.GetNamedValue(key);
    if (GetJsonValueType(v) != static_cast<int>(JsonValueType::Boolean))
        return false;
    *value = v.GetBoolean();
    return true;
}

bool GetJsonUInt16(const JsonObject& object, const wchar_t* key, uint16_t* value) {
    if (!object.HasKey(key))
        return false;
    IJsonValue v = object.GetNamedValue(key);
    if (GetJsonValueType(v) != static_cast<int>(JsonValueType::Number))
        return false;
    double number = v.GetNumber();
    if (!std::isfinite(number) || number < 0 || number > 65535 || std::floor(number) != number)
        return false;
    *value = static_cast<uint16_t>(number);
    return true;
}

bool GetJsonString(const JsonObject& object, const wchar_t* key, std::wstring* value) {
    if (!object.HasKey(key))
        return false;
    IJsonValue v = object.GetNamedValue(key);
    if (GetJsonValueType(v) != static_cast<int>(JsonValueType::String))
        return false;
    winrt::hstring text = v.GetString();
    value->assign(text.c_str(), text.size());
    return true;
}

int GetJsonValueType(const IJsonValue& value) {
    return static_cast<int>(value.ValueType());
}
