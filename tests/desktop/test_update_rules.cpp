// The required-update check's pure rules: version triples, the download-address rules, the
// reply's validation and the decision, and the program's fixed file information.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "update_check.h"

namespace {

// A valid reply; a case gives members that replace the defaults ("key":value, comma separated,
// at most one per key) or one to leave out.
std::string Reply(const std::string& overrides = "", const std::string& without = "") {
    std::vector<std::pair<std::string, std::string>> members = {
        {"schemaVersion", "1"},
        {"platform", "\"windows\""},
        {"architecture", "\"x64\""},
        {"available", "true"},
        {"required", "true"},
        {"version", "\"1.4.0\""},
        {"build", "7"},
        {"minimumVersion", "\"1.3.0\""},
        {"minimumBuild", "0"},
        {"downloadPath", "\"/downloads/meruv-1.4.0.exe\""}};
    size_t pos = 0;
    while (pos < overrides.size()) {
        size_t colon = overrides.find("\":", pos);
        std::string key = overrides.substr(pos + 1, colon - pos - 1);
        size_t end = colon + 2;
        int depth = 0;
        bool quoted = false;
        for (; end < overrides.size(); ++end) {
            char c = overrides[end];
            if (c == '"' && overrides[end - 1] != '\\')
                quoted = !quoted;
            if (!quoted && (c == '[' || c == '{'))
                ++depth;
            if (!quoted && (c == ']' || c == '}'))
                --depth;
            if (!quoted && depth == 0 && c == ',')
                break;
        }
        std::string value = overrides.substr(colon + 2, end - colon - 2);
        bool replaced = false;
        for (auto& m : members) {
            if (m.first == key) {
                m.second = value;
                replaced = true;
            }
        }
        if (!replaced)
            members.emplace_back(key, value);
        pos = end + 1;
    }
    std::string out = "{";
    for (auto& m : members) {
        if (m.first == without)
            continue;
        if (out.size() > 1)
            out += ",";
        out += "\"" + m.first + "\":" + m.second;
    }
    return out + "}";
}

const std::wstring kSite = L"https://meruv.test";

TEST(UpdateRules, VersionTriples) {
    struct Case {
        const char* text;
        bool ok;
        uint16_t major, minor, patch;
    } cases[] = {
        {"1.2.3", true, 1, 2, 3},
        {"0.0.0", true, 0, 0, 0},
        {"65535.0.10", true, 65535, 0, 10},
        {"1.02.3", false, 0, 0, 0},
        {"1.2", false, 0, 0, 0},
        {"1.2.3.4", false, 0, 0, 0},
        {"1.2.-3", false, 0, 0, 0},
        {"1.2.70000", false, 0, 0, 0},
        {"1.2.3.", false, 0, 0, 0},
        {" 1.2.3", false, 0, 0, 0},
        {"1..3", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"+1.2.3", false, 0, 0, 0},
        {"1.2.65536", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto v = ParseVersionTriple(c.text);
        EXPECT_EQ(v.has_value(), c.ok) << c.text;
        if (v && c.ok) {
            EXPECT_EQ(v->major, c.major) << c.text;
            EXPECT_EQ(v->minor, c.minor) << c.text;
            EXPECT_EQ(v->patch, c.patch) << c.text;
            EXPECT_EQ(v->build, 0) << c.text;
        }
    }
}

TEST(UpdateRules, InsideDownloads) {
    struct Case {
        const wchar_t* path;
        bool inside;
    } cases[] = {
        {L"/downloads/app.exe", true},
        {L"/downloads/app.exe?v=2&x=%2F", true},  // the query is not a path
        {L"/downloads//app.exe", true},           // empty segments are allowed
        {L"/downloads/a/", true},
        {L"/downloads/...", true},
        {L"/downloads/", false},
        {L"/downloads/?x", false},
        {L"/files/app.exe", false},
        {L"/Downloads/app.exe", false},
        {L"downloads/app.exe", false},
        {L"/downloads/../app.exe", false},
        {L"/downloads/%2E%2E/app.exe", false},
        {L"/downloads/.%2e/app.exe", false},
        {L"/downloads/%2e", false},
        {L"/downloads/a/./b", false},
        {L"/downloads/a%2Fb.exe", false},
        {L"/downloads/a%2fb.exe", false},
        {L"/downloads/a%5Cb.exe", false},
        {L"/downloads/a%5cb.exe", false},
        {L"/downloads/a b.exe", false},
        {L"/downloads/a#b", false},
        {L"/downloads/a\\b", false},
        {L"/downloads/a\x7F", false},
        {L"/downloads/a\tb", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsInsideDownloads(c.path), c.inside)
            << std::string(c.path, c.path + wcslen(c.path));
}

TEST(UpdateRules, DownloadAddresses) {
    const std::wstring kHostError =
        L"downloadPath must use this website host and remain inside /downloads/";
    struct Case {
        std::wstring site;
        std::wstring path;
        std::wstring url;  // empty: refused with error
        std::wstring error;
    } cases[] = {
        {kSite, L"downloads/app.exe", L"https://meruv.test/downloads/app.exe", L""},
        {kSite, L"/downloads/app.exe", L"https://meruv.test/downloads/app.exe", L""},
        {L"https://meruv.test:8443", L"downloads/app.exe",
         L"https://meruv.test:8443/downloads/app.exe", L""},
        {L"https://meruv.test:443", L"/downloads/app.exe", L"https://meruv.test/downloads/app.exe",
         L""},
        {kSite, L"https://meruv.test/downloads/app.exe?v=2",
         L"https://meruv.test/downloads/app.exe?v=2", L""},
        {kSite, L"https://MERUV.Test./downloads/app.exe", L"https://MERUV.Test./downloads/app.exe",
         L""},
        {kSite, L"HTTPS://meruv.test/downloads/app.exe", L"HTTPS://meruv.test/downloads/app.exe",
         L""},
        {kSite, L"https://other.test/downloads/app.exe", L"", kHostError},
        {kSite, L"https://meruv.test:444/downloads/app.exe", L"", kHostError},
        {kSite, L"https://meruv.test/downloads/app.exe#top", L"", kHostError},
        {kSite, L"https://meruv.test/files/app.exe", L"", kHostError},
        {kSite, L"https://meruv.test/downloads/%2e%2e/app.exe", L"", kHostError},
        {kSite, L"https://user:pw@meruv.test/downloads/app.exe", L"",
         L"downloadPath is not a valid HTTPS URL"},
        {kSite, L"/downloads/../app.exe", L"", L"downloadPath must point inside /downloads/"},
        {kSite, L"/downloads/%2E%2E/app.exe", L"", L"downloadPath must point inside /downloads/"},
        {kSite, L"/downloads/a%2Fb.exe", L"", L"downloadPath must point inside /downloads/"},
        {kSite, L"/downloads/", L"", L"downloadPath must point inside /downloads/"},
        {kSite, L"/files/app.exe", L"", L"downloadPath must point inside /downloads/"},
        {kSite, L"http://meruv.test/downloads/app.exe", L"",
         L"downloadPath must point inside /downloads/"},
        {kSite, L"", L"", L"downloadPath is empty or too long"},
        {kSite, L"/downloads/" + std::wstring(2038, L'a'), L"",
         L"downloadPath is empty or too long"},
        {kSite, std::wstring(L"/downloads/a\0b", 14), L"", L"downloadPath is empty or too long"},
        {L"http://meruv.test", L"/downloads/app.exe", L"",
         L"configured website URL is not a valid HTTPS URL"},
        {L"meruv.test", L"/downloads/app.exe", L"",
         L"configured website URL is not a valid HTTPS URL"},
    };
    for (const auto& c : cases) {
        std::wstring url, error = L"unset";
        bool ok = ResolveDownloadUrl(c.site, c.path, &url, &error);
        std::string label(c.path.begin(), c.path.end());
        EXPECT_EQ(ok, !c.url.empty()) << label;
        if (!c.url.empty()) {
            EXPECT_EQ(url, c.url) << label;
            EXPECT_EQ(error, L"") << label;
        } else {
            EXPECT_EQ(error, c.error) << label;
        }
    }
    // The whole address is limited too: a path may be as long as the address leaves room for.
    std::wstring url, error;
    EXPECT_TRUE(ResolveDownloadUrl(kSite, L"/downloads/" + std::wstring(2019, L'a'), &url, &error));
    EXPECT_EQ(url.size(), 2048u);
    EXPECT_FALSE(
        ResolveDownloadUrl(kSite, L"/downloads/" + std::wstring(2020, L'a'), &url, &error));
    EXPECT_EQ(error, L"downloadPath is not a valid HTTPS URL");
}

TEST(UpdateRules, HostsNormalised) {
    EXPECT_EQ(NormalizeHost(L"Windows."), L"windows");
    EXPECT_EQ(NormalizeHost(L"X64"), L"x64");
    EXPECT_EQ(NormalizeHost(L"a.b..."), L"a.b");
    EXPECT_EQ(NormalizeHost(L"\u00C4B"), L"\u00C4b");  // only ASCII letters change
}

TEST(UpdateRules, ReplyValidation) {
    struct Case {
        std::string body;
        std::wstring message;  // empty: Ok
    } cases[] = {
        {Reply(), L""},
        {Reply("\"platform\":\"Windows.\",\"architecture\":\"X64\""), L""},
        {Reply("\"build\":3.0"), L""},
        {Reply("\"version\":\"0.0.0\",\"minimumVersion\":\"0.0.0\""), L""},
        {Reply("\"extra\":[1,2]"), L""},
        {Reply("\"available\":false,\"required\":false,\"downloadPath\":\"/files/x\""), L""},
        {"", L"response is empty or exceeds 64 KiB"},
        {std::string(65537, ' '), L"response is empty or exceeds 64 KiB"},
        {"{\"a\":\"\xff\"}", L"response is not valid UTF-8"},
        {"{\"schemaVersion\":1", L"response JSON parsing failed (HRESULT 2205483015)"},
        {"[1]", L"response JSON parsing failed (HRESULT 2205483015)"},
        {Reply("\"schemaVersion\":2"), L"schemaVersion must be 1"},
        {Reply("\"schemaVersion\":\"1\""), L"schemaVersion must be 1"},
        {Reply("", "schemaVersion"), L"schemaVersion must be 1"},
        {Reply("\"platform\":\"win32\""), L"response fields have missing or invalid types/values"},
        {Reply("\"architecture\":\"arm64\""),
         L"response fields have missing or invalid types/values"},
        {Reply("\"available\":1"), L"response fields have missing or invalid types/values"},
        {Reply("", "downloadPath"), L"response fields have missing or invalid types/values"},
        {Reply("\"available\":false,\"required\":false,\"downloadPath\":5"),
         L"response fields have missing or invalid types/values"},
        {Reply("\"version\":\"1.02.3\""), L"response version fields are invalid"},
        {Reply("\"minimumVersion\":\"1.2\""), L"response version fields are invalid"},
        {Reply("\"version\":\"1.2.3.4\""), L"response version fields are invalid"},
        {Reply("\"version\":\"1.2.-3\""), L"response version fields are invalid"},
        {Reply("\"version\":\"1.2.70000\""), L"response version fields are invalid"},
        {Reply("\"version\":\"\""), L"response version fields are invalid"},
        {Reply("\"build\":3.5"), L"response build fields are invalid"},
        {Reply("\"build\":-1"), L"response build fields are invalid"},
        {Reply("\"minimumBuild\":70000"), L"response build fields are invalid"},
        {Reply("\"build\":\"7\""), L"response build fields are invalid"},
        {Reply("", "minimumBuild"), L"response build fields are invalid"},
        {Reply("\"available\":false"), L"response cannot require an unavailable update"},
        {Reply("\"downloadPath\":\"/files/app.exe\""),
         L"downloadPath must point inside /downloads/"},
        {Reply("\"version\":\"1.2.0\""),
         L"available version is below the minimum required version"},
    };
    for (const auto& c : cases) {
        UpdateCheckResult r = ParseUpdateReply(c.body, kSite);
        std::string label = c.body.substr(0, 200);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, UpdateCheckStatus::Ok) << label;
            EXPECT_EQ(r.message, L"") << label;
        } else {
            EXPECT_EQ(r.status, UpdateCheckStatus::Invalid) << label;
            EXPECT_EQ(r.message, c.message) << label;
            // A failure carries no information.
            EXPECT_FALSE(r.info.available) << label;
            EXPECT_EQ(r.info.downloadUrl, L"") << label;
            EXPECT_EQ(r.info.minimumVersion.major, 0) << label;
        }
    }
}

TEST(UpdateRules, ReplyInformation) {
    UpdateCheckResult r = ParseUpdateReply(Reply(), kSite);
    ASSERT_EQ(r.status, UpdateCheckStatus::Ok);
    EXPECT_TRUE(r.info.available);
    EXPECT_TRUE(r.info.required);
    EXPECT_EQ(FormatVersion(r.info.availableVersion), L"1.4.0 build 7");
    EXPECT_EQ(FormatVersion(r.info.minimumVersion), L"1.3.0 build 0");
    EXPECT_EQ(r.info.downloadUrl, L"https://meruv.test/downloads/meruv-1.4.0.exe");

    // Nothing available: the versions as read, no download address, the path not checked.
    r = ParseUpdateReply(Reply("\"available\":false,\"required\":false,\"downloadPath\":\"x\""),
                         kSite);
    ASSERT_EQ(r.status, UpdateCheckStatus::Ok);
    EXPECT_FALSE(r.info.available);
    EXPECT_FALSE(r.info.required);
    EXPECT_EQ(FormatVersion(r.info.availableVersion), L"1.4.0 build 7");
    EXPECT_EQ(r.info.downloadUrl, L"");
}

TEST(UpdateRules, Decision) {
    auto version = [](uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
        AppVersion v;
        v.major = a;
        v.minor = b;
        v.patch = c;
        v.build = d;
        return v;
    };
    UpdateCheckResult required;
    required.info.available = true;
    required.info.required = true;
    required.info.minimumVersion = version(1, 2, 3, 5);
    EXPECT_TRUE(IsUpdateRequired(required, version(1, 2, 3, 4)));
    EXPECT_FALSE(IsUpdateRequired(required, version(1, 2, 3, 5)));
    EXPECT_FALSE(IsUpdateRequired(required, version(2, 0, 0, 0)));
    UpdateCheckResult not_required = required;
    not_required.info.required = false;
    EXPECT_FALSE(IsUpdateRequired(not_required, version(0, 0, 0, 0)));
    UpdateCheckResult failed = required;
    failed.status = UpdateCheckStatus::Timeout;
    EXPECT_FALSE(IsUpdateRequired(failed, version(0, 0, 0, 0)));

    // Field by field, each as an unsigned number.
    EXPECT_EQ(CompareVersions(version(1, 0, 0, 0), version(0, 65535, 65535, 65535)), 1);
    EXPECT_EQ(CompareVersions(version(1, 2, 0, 9), version(1, 2, 1, 0)), -1);
    EXPECT_EQ(CompareVersions(version(1, 2, 3, 65535), version(1, 2, 3, 1)), 1);
    EXPECT_EQ(CompareVersions(version(4, 3, 2, 1), version(4, 3, 2, 1)), 0);
    EXPECT_EQ(FormatVersion(version(1, 4, 0, 7)), L"1.4.0 build 7");
    EXPECT_EQ(FormatVersion(version(65535, 0, 10, 0)), L"65535.0.10 build 0");
}

TEST(UpdateRules, WinHttpFailures) {
    UpdateCheckResult r = FormatWinHttpFailure(L"connecting to the website", 12002);
    EXPECT_EQ(r.status, UpdateCheckStatus::Timeout);
    EXPECT_EQ(r.message, L"connecting to the website failed (WinHTTP error 12002)");
    r = FormatWinHttpFailure(L"requesting the update response", 12029);
    EXPECT_EQ(r.status, UpdateCheckStatus::TransportError);
    EXPECT_EQ(r.message, L"requesting the update response failed (WinHTTP error 12029)");
}

TEST(UpdateRules, FixedFileInformation) {
    VS_FIXEDFILEINFO info{};
    info.dwSignature = 0xFEEF04BD;
    info.dwFileVersionMS = 0x00010002;
    info.dwFileVersionLS = 0x00030004;
    info.dwProductVersionMS = 0x00090009;  // the file version counts, not the product version
    AppVersion v;
    ASSERT_TRUE(VersionFromFixedFileInfo(&info, sizeof(info), &v));
    EXPECT_EQ(FormatVersion(v), L"1.2.3 build 4");
    EXPECT_FALSE(VersionFromFixedFileInfo(&info, 51, &v));
    EXPECT_FALSE(VersionFromFixedFileInfo(nullptr, sizeof(info), &v));
    info.dwSignature = 0xFEEF04BC;
    EXPECT_FALSE(VersionFromFixedFileInfo(&info, sizeof(info), &v));
}

}  // namespace
