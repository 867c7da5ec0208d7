// The stand-in's WinHTTP: the headers it sends, its error numbers, redirects, TLS trust, the
// URL cracker, and one connection used by requests on two threads.
#include <gtest/gtest.h>

#include <windows.h>
#include <winhttp.h>

#include <wil/resource.h>

#include <string>
#include <thread>
#include <vector>

#include "scripted_http_server.h"
#include "test_support.h"

namespace {

using test::HttpReply;
using test::RecordedRequest;
using test::Reply;
using test::ScriptedHttpServer;
using wil::unique_winhttp_hinternet;

struct Exchange {
    DWORD error = 0;  // 0: it worked
    DWORD status = 0;
    std::string body;
};

Exchange Request(HINTERNET connection, const wchar_t* verb, const wchar_t* path,
                 const std::string& body = "", const wchar_t* headers = nullptr, DWORD flags = 0,
                 DWORD disable = 0) {
    Exchange e;
    unique_winhttp_hinternet request(
        WinHttpOpenRequest(connection, verb, path, nullptr, nullptr, nullptr, flags));
    if (!request) {
        e.error = GetLastError();
        return e;
    }
    if (disable)
        WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable));
    if (!WinHttpSendRequest(request.get(), headers, headers ? static_cast<DWORD>(-1) : 0,
                            body.empty() ? nullptr : const_cast<char*>(body.data()),
                            static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
        e.error = GetLastError();
        return e;
    }
    DWORD size = sizeof(e.status);
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        nullptr, &e.status, &size, nullptr);
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.get(), &available)) {
            e.error = GetLastError();
            return e;
        }
        if (!available)
            return e;
        std::string chunk(available, '\0');
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), chunk.data(), available, &read)) {
            e.error = GetLastError();
            return e;
        }
        e.body.append(chunk, 0, read);
    }
}

class WinHttp : public ::testing::Test {
  protected:
    void Open(uint16_t port, const wchar_t* host = L"127.0.0.1") {
        session_.reset(WinHttpOpen(L"Agent/2", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
        ASSERT_TRUE(session_);
        ASSERT_TRUE(WinHttpSetTimeouts(session_.get(), 2000, 2000, 2000, 2000));
        connection_.reset(WinHttpConnect(session_.get(), host, port, 0));
        ASSERT_TRUE(connection_);
    }
    unique_winhttp_hinternet session_, connection_;
};

TEST_F(WinHttp, SendsOnlyWinHttpsHeaders) {
    ScriptedHttpServer server([](const RecordedRequest&) { return HttpReply(200, "ok"); });
    Open(server.port());
    Exchange get = Request(connection_.get(), L"GET", L"/a?b=c");
    EXPECT_EQ(get.error, 0u);
    EXPECT_EQ(get.status, 200u);
    EXPECT_EQ(get.body, "ok");
    std::string big(5000, 'x');
    Request(connection_.get(), L"PUT", L"/b", big, L"Content-Type: application/json\r\n");
    Request(connection_.get(), L"POST", L"/c");
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].head,
              "GET /a?b=c HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nUser-Agent: Agent/2\r\nConnection: Keep-Alive\r\n");
    // No Expect, Accept or Accept-Encoding; a body carries its length.
    EXPECT_EQ(requests[1].header_names(),
              (std::vector<std::string>{"host", "user-agent", "connection", "content-type",
                                        "content-length"}));
    EXPECT_EQ(requests[1].body, big);
    EXPECT_EQ(requests[2].header("content-length"), "0");
    EXPECT_EQ(requests[2].header("content-type"), "");
}

TEST_F(WinHttp, ErrorNumbers) {
    uint16_t closed;
    {
        ScriptedHttpServer gone([](const RecordedRequest&) { return HttpReply(200, ""); });
        closed = gone.port();
    }
    Open(closed);
    EXPECT_EQ(Request(connection_.get(), L"GET", L"/").error,
              static_cast<DWORD>(ERROR_WINHTTP_CANNOT_CONNECT));

    Open(80, L"no-such-host.invalid");
    EXPECT_EQ(Request(connection_.get(), L"GET", L"/").error,
              static_cast<DWORD>(ERROR_WINHTTP_NAME_NOT_RESOLVED));

    ScriptedHttpServer silent([](const RecordedRequest&) { return Reply{{{"", 10000}}}; });
    Open(silent.port());
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Request(connection_.get(), L"GET", L"/").error,
              static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));

    ScriptedHttpServer cut([](const RecordedRequest&) {
        return Reply{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", 0}}};
    });
    Open(cut.port());
    EXPECT_EQ(Request(connection_.get(), L"GET", L"/").error,
              static_cast<DWORD>(ERROR_WINHTTP_CONNECTION_ERROR));

    // Handles of the wrong kind, and calls out of order.
    EXPECT_EQ(WinHttpConnect(connection_.get(), L"x", 1, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE));
    unique_winhttp_hinternet request(
        WinHttpOpenRequest(connection_.get(), L"GET", L"/", nullptr, nullptr, nullptr, 0));
    DWORD status = 0, size = sizeof(status);
    EXPECT_FALSE(WinHttpQueryHeaders(request.get(),
                                     WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                     &status, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_STATE));
    EXPECT_FALSE(WinHttpCloseHandle(reinterpret_cast<HINTERNET>(0x99)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(WinHttp, RedirectsAndHeaderQueries) {
    ScriptedHttpServer server([](const RecordedRequest& r) {
        if (r.target == "/from")
            return HttpReply(302, "", "Location: /to\r\n");
        return HttpReply(200, "arrived", "X-Extra: 1\r\n");
    });
    Open(server.port());
    // Followed by default, not once disabled.
    Exchange followed = Request(connection_.get(), L"GET", L"/from");
    EXPECT_EQ(followed.status, 200u);
    EXPECT_EQ(followed.body, "arrived");
    Exchange kept =
        Request(connection_.get(), L"GET", L"/from", "", nullptr, 0, WINHTTP_DISABLE_REDIRECTS);
    EXPECT_EQ(kept.status, 302u);
    EXPECT_EQ(server.Requests().size(), 3u);

    unique_winhttp_hinternet request(
        WinHttpOpenRequest(connection_.get(), L"GET", L"/to", nullptr, nullptr, nullptr, 0));
    ASSERT_TRUE(WinHttpSendRequest(request.get(), nullptr, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(WinHttpReceiveResponse(request.get(), nullptr));
    DWORD length = 0, size = sizeof(length);
    ASSERT_TRUE(WinHttpQueryHeaders(request.get(),
                                    WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                                    nullptr, &length, &size, nullptr));
    EXPECT_EQ(length, 7u);
    wchar_t text[8];
    size = sizeof(text);
    ASSERT_TRUE(WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE, nullptr, text, &size,
                                    nullptr));
    EXPECT_EQ(std::wstring(text), L"200");
    EXPECT_EQ(size, 3 * sizeof(wchar_t));
    size = sizeof(length);
    EXPECT_FALSE(WinHttpQueryHeaders(request.get(),
                                     WINHTTP_QUERY_LOCATION | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                     &length, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_HEADER_NOT_FOUND));
}

TEST_F(WinHttp, TrustsOnlyKnownAuthorities) {
    ScriptedHttpServer server([](const RecordedRequest&) { return HttpReply(200, "secure"); },
                              true);
    Open(server.port());
    {
        test::ScopedEnv none("PLATFORM_WINHTTP_TEST_CA", std::nullopt);
        EXPECT_EQ(Request(connection_.get(), L"GET", L"/", "", nullptr, WINHTTP_FLAG_SECURE).error,
                  static_cast<DWORD>(ERROR_WINHTTP_SECURE_FAILURE));
    }
    test::ScopedEnv ca("PLATFORM_WINHTTP_TEST_CA", test::MakeTestCertificates().ca.string());
    Exchange e = Request(connection_.get(), L"GET", L"/", "", nullptr, WINHTTP_FLAG_SECURE);
    EXPECT_EQ(e.error, 0u);
    EXPECT_EQ(e.body, "secure");
    // Plain HTTP to the TLS port gets no valid answer.
    EXPECT_EQ(Request(connection_.get(), L"GET", L"/").error,
              static_cast<DWORD>(ERROR_WINHTTP_INVALID_SERVER_RESPONSE));
}

TEST_F(WinHttp, OneConnectionTwoThreads) {
    ScriptedHttpServer server([](const RecordedRequest& r) {
        Reply reply = HttpReply(200, r.target);
        reply.steps[0].pause_ms_before = 20;
        return reply;
    });
    Open(server.port());
    std::vector<std::string> a, b;
    std::thread other([&] {
        for (int i = 0; i < 20; ++i)
            b.push_back(
                Request(connection_.get(), L"GET", (L"/b" + std::to_wstring(i)).c_str()).body);
    });
    for (int i = 0; i < 20; ++i)
        a.push_back(Request(connection_.get(), L"GET", (L"/a" + std::to_wstring(i)).c_str()).body);
    other.join();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(a[static_cast<size_t>(i)], "/a" + std::to_string(i));
        EXPECT_EQ(b[static_cast<size_t>(i)], "/b" + std::to_string(i));
    }
}

TEST(WinHttpCrackUrl, Parts) {
    struct Case {
        const wchar_t* url;
        DWORD error;
        int scheme;
        const wchar_t *host, *user, *password, *path, *extra;
        INTERNET_PORT port;
    } cases[] = {
        {L"https://example.test/a/b?c=d#e", 0, INTERNET_SCHEME_HTTPS, L"example.test", L"", L"",
         L"/a/b", L"?c=d#e", 443},
        {L"HTTP://Example.test:8080", 0, INTERNET_SCHEME_HTTP, L"Example.test", L"", L"", L"", L"",
         8080},
        {L"https://u:p@h/x", 0, INTERNET_SCHEME_HTTPS, L"h", L"u", L"p", L"/x", L"", 443},
        {L"https://h.#frag", 0, INTERNET_SCHEME_HTTPS, L"h.", L"", L"", L"", L"#frag", 443},
        {L"ftp://h/x", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {L"no scheme", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {L"https://h:99999/", ERROR_WINHTTP_INVALID_URL},
        {L"https://h:8x/", ERROR_WINHTTP_INVALID_URL},
    };
    for (const auto& c : cases) {
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof(parts);
        parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUserNameLength =
            parts.dwPasswordLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
                static_cast<DWORD>(-1);
        BOOL ok = WinHttpCrackUrl(c.url, 0, 0, &parts);
        std::string label(c.url, c.url + wcslen(c.url));
        if (c.error) {
            EXPECT_FALSE(ok) << label;
            EXPECT_EQ(GetLastError(), c.error) << label;
            continue;
        }
        ASSERT_TRUE(ok) << label;
        auto part = [](LPWSTR p, DWORD n) { return std::wstring(p, n); };
        EXPECT_EQ(parts.nScheme, c.scheme) << label;
        EXPECT_EQ(part(parts.lpszHostName, parts.dwHostNameLength), c.host) << label;
        EXPECT_EQ(part(parts.lpszUserName, parts.dwUserNameLength), c.user) << label;
        EXPECT_EQ(part(parts.lpszPassword, parts.dwPasswordLength), c.password) << label;
        EXPECT_EQ(part(parts.lpszUrlPath, parts.dwUrlPathLength), c.path) << label;
        EXPECT_EQ(part(parts.lpszExtraInfo, parts.dwExtraInfoLength), c.extra) << label;
        EXPECT_EQ(parts.nPort, c.port) << label;
    }
    // A part copied into a buffer that is too small.
    wchar_t host[4];
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = 4;
    EXPECT_FALSE(WinHttpCrackUrl(L"https://longer.test/", 0, 0, &parts));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
