// The required-update check against a local HTTPS website whose replies the tests script: the
// request it sends, the status, size and time limits, and the transport failures.
#include <gtest/gtest.h>

#include <windows.h>

#include <platform/debug_output.h>

#include <string>

#include "scripted_http_server.h"
#include "test_support.h"
#include "update_check.h"

namespace {

using test::HttpReply;
using test::RecordedRequest;
using test::Reply;
using test::ScriptedHttpServer;

const std::string kValidReply =
    "{\"schemaVersion\":1,\"platform\":\"windows\",\"architecture\":\"x64\",\"available\":true,"
    "\"required\":true,\"version\":\"1.4.0\",\"build\":7,\"minimumVersion\":\"1.3.0\","
    "\"minimumBuild\":0,\"downloadPath\":\"/downloads/meruv-1.4.0.exe\"}";

class UpdateCheck : public ::testing::Test {
  protected:
    UpdateCheck() : ca_("PLATFORM_WINHTTP_TEST_CA", test::MakeTestCertificates().ca.string()) {
        platform::SetDebugOutputHook([this](const std::string& line) { lines_.push_back(line); });
    }
    ~UpdateCheck() override { platform::SetDebugOutputHook({}); }

    static std::wstring Site(uint16_t port) {
        std::string text = "https://127.0.0.1:" + std::to_string(port) + "/desktop-bootstrap.php";
        return std::wstring(text.begin(), text.end());
    }

    test::ScopedEnv ca_;
    std::vector<std::string> lines_;
};

TEST_F(UpdateCheck, RequestAndValidReply) {
    ScriptedHttpServer server([](const RecordedRequest&) { return HttpReply(200, kValidReply); },
                              true);
    UpdateCheckResult r = CheckForRequiredUpdate(Site(server.port()));
    ASSERT_EQ(r.status, UpdateCheckStatus::Ok) << std::string(r.message.begin(), r.message.end());
    EXPECT_TRUE(r.info.required);
    EXPECT_EQ(r.info.downloadUrl, L"https://127.0.0.1:" + std::to_wstring(server.port()) +
                                      L"/downloads/meruv-1.4.0.exe");
    EXPECT_TRUE(lines_.empty());
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/desktop-update.php?platform=windows&architecture=x64");
    // WinHTTP's own headers and the check's two, nothing else (no encodings, no cookies).
    EXPECT_EQ(
        requests[0].header_names(),
        (std::vector<std::string>{"host", "user-agent", "connection", "accept", "cache-control"}));
    EXPECT_EQ(requests[0].header("user-agent"), "MeruvDesktop/1.0");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("cache-control"), "no-cache");
    EXPECT_EQ(requests[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(UpdateCheck, Limits) {
    std::string padded = kValidReply;
    padded.insert(padded.size() - 1, std::string(65536 - padded.size(), ' '));
    ASSERT_EQ(padded.size(), 65536u);
    struct Case {
        const char* name;
        Reply reply;
        UpdateCheckStatus status;
        std::string message;
    } cases[] = {
        {"a redirect is not followed",
         HttpReply(302, "", "Location: /downloads/elsewhere\r\nSet-Cookie: a=b\r\n"),
         UpdateCheckStatus::HttpStatus, "desktop-update.php returned HTTP 302"},
        {"not found", HttpReply(404, "{}"), UpdateCheckStatus::HttpStatus,
         "desktop-update.php returned HTTP 404"},
        {"65,536 bytes with their length", HttpReply(200, padded), UpdateCheckStatus::Ok, ""},
        {"65,536 bytes without a length", HttpReply(200, padded, "", false), UpdateCheckStatus::Ok,
         ""},
        {"65,537 bytes without a length", HttpReply(200, padded + " ", "", false),
         UpdateCheckStatus::Invalid, "update response exceeds 64 KiB"},
        {"a length of 65,537 fails before the body",
         Reply{{{"HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n", 0}, {"{", 5000}}},
         UpdateCheckStatus::Invalid, "update response Content-Length exceeds 64 KiB"},
        {"an empty body", HttpReply(200, ""), UpdateCheckStatus::Invalid,
         "response is empty or exceeds 64 KiB"},
    };
    for (const auto& c : cases) {
        lines_.clear();
        ScriptedHttpServer server([&](const RecordedRequest&) { return c.reply; }, true);
        auto started = std::chrono::steady_clock::now();
        UpdateCheckResult r = CheckForRequiredUpdate(Site(server.port()));
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(std::string(r.message.begin(), r.message.end()), c.message) << c.name;
        EXPECT_EQ(server.Requests().size(), 1u) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.name;
        // Every failure writes exactly one line.
        if (c.status == UpdateCheckStatus::Ok)
            EXPECT_TRUE(lines_.empty()) << c.name;
        else
            EXPECT_EQ(lines_,
                      std::vector<std::string>{"Meruv desktop-update check: " + c.message + "\n"})
                << c.name;
    }
}

TEST_F(UpdateCheck, TransportFailures) {
    uint16_t closed;
    {
        ScriptedHttpServer gone([](const RecordedRequest&) { return HttpReply(200, ""); }, true);
        closed = gone.port();
    }
    UpdateCheckResult r = CheckForRequiredUpdate(Site(closed));
    EXPECT_EQ(r.status, UpdateCheckStatus::TransportError);
    EXPECT_EQ(r.message, L"requesting the update response failed (WinHTTP error 12029)");

    // A server that answers nothing: the 3-second receive limit.
    ScriptedHttpServer silent([](const RecordedRequest&) { return Reply{{{"", 20000}}}; }, true);
    r = CheckForRequiredUpdate(Site(silent.port()));
    EXPECT_EQ(r.status, UpdateCheckStatus::Timeout);
    EXPECT_EQ(r.message, L"requesting the update response failed (WinHTTP error 12002)");

    r = CheckForRequiredUpdate(L"http://127.0.0.1/desktop-bootstrap.php");
    EXPECT_EQ(r.status, UpdateCheckStatus::Invalid);
    EXPECT_EQ(r.message, L"configured website URL is not a valid HTTPS URL");
    EXPECT_EQ(lines_.size(), 3u);
}

TEST_F(UpdateCheck, OnlyTrustedCertificates) {
    ScriptedHttpServer server([](const RecordedRequest&) { return HttpReply(200, kValidReply); },
                              true);
    test::ScopedEnv no_test_ca("PLATFORM_WINHTTP_TEST_CA", std::nullopt);
    UpdateCheckResult r = CheckForRequiredUpdate(Site(server.port()));
    EXPECT_EQ(r.status, UpdateCheckStatus::TransportError);
    EXPECT_EQ(r.message, L"requesting the update response failed (WinHTTP error 12175)");
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(UpdateCheck, OwnVersionOfAProgramWithoutResources) {
    AppVersion v;
    std::wstring error;
    EXPECT_FALSE(ReadOwnVersion(&v, &error));
    EXPECT_EQ(error, L"the running executable has no version resource (Win32 error 1813)");
}

}  // namespace
