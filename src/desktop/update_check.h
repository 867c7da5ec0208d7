// The required-update check: the program's own file version, the update reply of the maker's
// website, its strict validation and the decision whether the start must wait for an update.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace winrt::Windows::Data::Json {
struct JsonObject;
struct IJsonValue;
}  // namespace winrt::Windows::Data::Json

struct AppVersion {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t patch = 0;
    uint16_t build = 0;
};

enum class UpdateCheckStatus : int32_t {
    Ok = 0,
    TransportError = 1,
    Timeout = 2,
    HttpStatus = 3,
    Invalid = 4,
};

struct UpdateInfo {
    bool available = false;
    bool required = false;
    AppVersion availableVersion;
    AppVersion minimumVersion;
    std::wstring downloadUrl;
};

struct UpdateCheckResult {
    UpdateCheckStatus status = UpdateCheckStatus::Ok;
    UpdateInfo info;
    std::wstring message;
};

// The parts of an address as the URL cracker splits it.
struct UrlParts {
    std::wstring scheme;
    std::wstring host;
    uint16_t port = 0;
    std::wstring userName;
    std::wstring password;
    std::wstring path;
    std::wstring extra;
};

bool ReadOwnVersion(AppVersion* version, std::wstring* error);
// The file version of a fixed-file-information block as VerQueryValueW hands it back.
bool VersionFromFixedFileInfo(const void* block, UINT length, AppVersion* version);

UpdateCheckResult CheckForRequiredUpdate(const std::wstring& website);
bool IsUpdateRequired(const UpdateCheckResult& result, const AppVersion& installed);
int CompareVersions(const AppVersion& a, const AppVersion& b);
std::wstring FormatVersion(const AppVersion& version);

UpdateCheckResult ParseUpdateReply(const std::string& body, const std::wstring& website);
std::optional<AppVersion> ParseVersionTriple(const std::string& text);
bool ResolveDownloadUrl(const std::wstring& website, const std::wstring& downloadPath,
                        std::wstring* url, std::wstring* error);
bool IsInsideDownloads(const std::wstring& path);
bool IsHttpsUrl(const std::wstring& address, UrlParts* parts);
std::wstring NormalizeHost(const std::wstring& text);

UpdateCheckResult MakeUpdateFailure(UpdateCheckStatus status, const std::wstring& message);
UpdateCheckResult FormatWinHttpFailure(const std::wstring& step, DWORD code);
void LogUpdateCheckFailure(const std::wstring& message);

bool GetJsonBool(const winrt::Windows::Data::Json::JsonObject& object, const wchar_t* key,
                 bool* value);
bool GetJsonUInt16(const winrt::Windows::Data::Json::JsonObject& object, const wchar_t* key,
                   uint16_t* value);
bool GetJsonString(const winrt::Windows::Data::Json::JsonObject& object, const wchar_t* key,
                   std::wstring* value);
int GetJsonValueType(const winrt::Windows::Data::Json::IJsonValue& value);
