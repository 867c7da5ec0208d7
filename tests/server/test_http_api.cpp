// The HTTP API frame in-process: request bodies and their typed getters, and the reply functions.
#include <gtest/gtest.h>

#include <drogon/HttpRequest.h>
#include <drogon/HttpResponse.h>

#include <optional>
#include <string>
#include <vector>

#include "http_api.h"

namespace {

drogon::HttpRequestPtr Request(const std::string& body) {
    auto request = drogon::HttpRequest::newHttpRequest();
    request->setBody(body);
    return request;
}

std::string Body(const drogon::HttpResponsePtr& response) {
    return std::string(response->body());
}

}  // namespace

TEST(JsonBody, ParseOutcomes) {
    struct Case {
        std::string body;
        bool has_document;
        bool invalid;
    };
    const Case cases[] = {
        {"", false, false},
        {"{\"a\":1}", true, false},
        {"\xEF\xBB\xBF{\"a\":1}", true, false},
        {"[]", true, false},
        {"null", true, false},
        {"42", true, false},
        {"{", false, true},
        {" ", false, true},
        {"{} x", false, true},
        {"{\"a\":\"\xC3\"}", false, true},  // invalid UTF-8 in a string
        {"{'a':1}", false, true},
        // Integers beyond 64 bits are valid JSON.
        {"{\"a\":123456789012345678901234567890}", true, false},
        {"[-99999999999999999999,1]", true, false},
        {"{\"a\":123456789012345678901234567890", false, true},
    };
    for (const auto& c : cases) {
        JsonBody body(Request(c.body));
        EXPECT_EQ(body.hasDocument, c.has_document) << c.body;
        EXPECT_EQ(body.invalid, c.invalid) << c.body;
    }
}

TEST(JsonBody, BomBodyReadsLikeThePlainOne) {
    JsonBody body(Request("\xEF\xBB\xBF{\"name\":\"a\"}"));
    EXPECT_EQ(body.GetString("name"), "a");
}

TEST(JsonBody, GettersTakeOnlyTheirOwnType) {
    JsonBody body(Request(R"({"i":7,"neg":-9223372036854775808,"max":9223372036854775807,)"
                          R"("big":9223372036854775808,"frac":1.0,"exp":1e2,"istr":"1",)"
                          R"("t":true,"f":false,"bnum":1,"s":"x\"\u00e9\n","empty":"",)"
                          R"("arr":["a","b"],"earr":[],"mixed":["a",1],"nul":null,)"
                          R"("dup":"first","dup":"second","Name":"upper"})"));
    EXPECT_EQ(body.GetInt("i"), 7);
    EXPECT_EQ(body.GetInt("neg"), INT64_MIN);
    EXPECT_EQ(body.GetInt("max"), INT64_MAX);
    for (const char* key : {"big", "frac", "exp", "istr", "t", "nul", "arr", "missing"})
        EXPECT_EQ(body.GetInt(key), std::nullopt) << key;

    EXPECT_EQ(body.GetBool("t"), true);
    EXPECT_EQ(body.GetBool("f"), false);
    for (const char* key : {"bnum", "s", "nul"})
        EXPECT_EQ(body.GetBool(key), std::nullopt) << key;

    EXPECT_EQ(body.GetString("s"), "x\"\xC3\xA9\n");
    EXPECT_EQ(body.GetString("empty"), "");
    EXPECT_EQ(body.GetString("i"), std::nullopt);
    EXPECT_EQ(body.GetString("arr"), std::nullopt);

    EXPECT_EQ(body.GetStringArray("arr"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(body.GetStringArray("earr"), std::vector<std::string>{});
    EXPECT_EQ(body.GetStringArray("mixed"), std::nullopt);
    EXPECT_EQ(body.GetStringArray("s"), std::nullopt);

    // The first of two equal keys wins; keys are compared exactly.
    EXPECT_EQ(body.GetString("dup"), "first");
    EXPECT_EQ(body.GetString("name"), std::nullopt);
    EXPECT_EQ(body.GetString("Name"), "upper");
}

// Integers beyond 64 bits are no integers, but they are numbers: seek takes any JSON number.
TEST(JsonBody, IntegersBeyond64BitsAreNumbersOnly) {
    JsonBody body(Request(R"({"huge":123456789012345678901234,"neghuge":-9223372036854775809,)"
                          R"("text":"123456789012345678901234","frac":1.5,"int":3,"exp":1e2,)"
                          R"("neg":-2.5e-1,"u64":18446744073709551615,"bool":true,)"
                          R"("list":["a",123456789012345678901234],"after":"kept"})"));
    ASSERT_TRUE(body.hasDocument);
    for (const char* key : {"huge", "neghuge"}) {
        EXPECT_EQ(body.GetInt(key), std::nullopt) << key;
        EXPECT_EQ(body.GetString(key), std::nullopt) << key;
    }
    EXPECT_EQ(body.GetNumber("huge"), 123456789012345678901234.0);
    EXPECT_EQ(body.GetNumber("neghuge"), -9223372036854775809.0);
    EXPECT_EQ(body.GetString("text"), "123456789012345678901234");
    EXPECT_EQ(body.GetStringArray("list"), std::nullopt);
    EXPECT_EQ(body.GetString("after"), "kept");
    EXPECT_EQ(body.GetNumber("frac"), 1.5);
    EXPECT_EQ(body.GetNumber("int"), 3.0);
    EXPECT_EQ(body.GetNumber("exp"), 100.0);
    EXPECT_EQ(body.GetNumber("neg"), -0.25);
    EXPECT_EQ(body.GetNumber("u64"), 18446744073709551615.0);
    EXPECT_EQ(body.GetInt("u64"), std::nullopt);
    for (const char* key : {"text", "bool", "list", "missing"})
        EXPECT_EQ(body.GetNumber(key), std::nullopt) << key;
}

TEST(JsonBody, NonObjectDocumentsAndEmptyBodiesYieldNoFields) {
    for (const char* text : {"", "[1]", "42", "null", "\"name\"", "{"}) {
        JsonBody body(Request(text));
        EXPECT_EQ(body.GetString("name"), std::nullopt) << text;
        EXPECT_EQ(body.GetInt("0"), std::nullopt) << text;
        EXPECT_EQ(body.GetBool("name"), std::nullopt) << text;
        EXPECT_EQ(body.GetStringArray("name"), std::nullopt) << text;
    }
}

TEST(JsonBody, RejectIfInvalidAnswersOnlyForInvalidBodies) {
    for (const char* text : {"", "{}", "[]"}) {
        int calls = 0;
        EXPECT_FALSE(JsonBody(Request(text)).RejectIfInvalid([&](auto&) { ++calls; })) << text;
        EXPECT_EQ(calls, 0);
    }
    drogon::HttpResponsePtr sent;
    int calls = 0;
    EXPECT_TRUE(JsonBody(Request("{")).RejectIfInvalid([&](const drogon::HttpResponsePtr& r) {
        sent = r;
        ++calls;
    }));
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(sent->statusCode(), drogon::k400BadRequest);
    EXPECT_EQ(Body(sent), R"({"ok":false,"error":"invalid JSON body"})");
}

// The hosts a request may name: loopback addresses and localhost with the server's port, and the
// listening address itself unless it is a wildcard.
TEST(LocalOrigins, HostsAndOrigins) {
    struct Case {
        const char* listen;
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1:8686", true},
        {"127.0.0.1", "localhost:8686", true},
        {"127.0.0.1", "LocalHost:8686", true},
        {"127.0.0.1", "[::1]:8686", true},
        {"127.0.0.1", "[::ffff:127.0.0.1]:8686", true},
        {"127.0.0.1", "127.0.0.1:8687", false},
        {"127.0.0.1", "127.0.0.1", false},  // port 80
        {"127.0.0.1", "127.0.0.1:", false},
        {"127.0.0.1", "127.0.0.1:08686x", false},
        {"127.0.0.1", "127.0.0.2:8686", false},
        {"127.0.0.1", "::1:8686", false},
        {"127.0.0.1", "[::1:8686", false},
        {"127.0.0.1", "localhost.:8686", false},
        {"127.0.0.1", "evil.example:8686", false},
        {"127.0.0.1", "192.168.1.5:8686", false},
        {"127.0.0.1", "", false},
        {"192.168.1.5", "192.168.1.5:8686", true},
        {"192.168.1.5", "127.0.0.1:8686", true},
        {"0.0.0.0", "0.0.0.0:8686", false},
        {"::", "[::]:8686", false},
        {"::1", "[0:0:0:0:0:0:0:1]:8686", true},
    };
    for (const Case& c : cases) {
        LocalOrigins origins(c.listen, 8686);
        EXPECT_EQ(origins.AllowsHost(c.host), c.allowed) << c.listen << " " << c.host;
        EXPECT_EQ(origins.AllowsOrigin(std::string("http://") + c.host), c.allowed)
            << c.listen << " " << c.host;
    }
    LocalOrigins origins("127.0.0.1", 8686);
    for (const char* origin : {"HTTP://localhost:8686", "http://127.0.0.1:8686"})
        EXPECT_TRUE(origins.AllowsOrigin(origin)) << origin;
    for (const char* origin : {"null", "https://127.0.0.1:8686", "http://127.0.0.1:8686/",
                               "127.0.0.1:8686", "http://", "file://"})
        EXPECT_FALSE(origins.AllowsOrigin(origin)) << origin;
}

TEST(HttpReplies, StatusAndBodies) {
    struct Case {
        drogon::HttpResponsePtr response;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {OkResponse(), 200, R"({"ok":true})"},
        {UnknownCameraResponse(), 404, R"({"ok":false,"error":"unknown camera id"})"},
        {ErrorResponse(500, "a \"quoted\"\tline\n"), 500,
         R"({"ok":false,"error":"a \"quoted\"\tline\n"})"},
        {ErrorResponse(400, std::string("nul\x01", 4)), 400, R"({"ok":false,"error":"nul\u0001"})"},
        {JsonResponse(201, "[1,2]"), 201, "[1,2]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.response->statusCode()), c.status) << c.body;
        EXPECT_EQ(c.response->contentType(), drogon::CT_APPLICATION_JSON) << c.body;
        EXPECT_EQ(Body(c.response), c.body);
    }
}
