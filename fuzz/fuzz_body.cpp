// The request bodies of the JSON routes: the body reader and all its getters. A non-empty body
// is either a document or invalid, an invalid one is refused with 400 "invalid JSON body", and
// for every key the getters answer by the first member of that key and its JSON type alone.
#include <drogon/HttpRequest.h>
#include <simdjson.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http_api.h"

namespace {

// The keys the routes read, and a few that they do not.
const char* const kRouteKeys[] = {"name",     "width", "height",       "fps",          "autoplay",
                                  "playlist", "loop",  "mode",         "audio_device", "volume",
                                  "muted",    "index", "position_sec", "device",       "username",
                                  "password", "",      "Name"};

void CheckKey(const JsonBody& body, std::string_view key) {
    const auto b = body.GetBool(key);
    const auto i = body.GetInt(key);
    const auto s = body.GetString(key);
    const auto a = body.GetStringArray(key);
    FUZZ_CHECK(int(b.has_value()) + int(i.has_value()) + int(s.has_value()) + int(a.has_value()) <=
               1);

    simdjson::dom::object object;
    if (!body.hasDocument || body.root.get_object().get(object) != simdjson::SUCCESS) {
        FUZZ_CHECK(!b && !i && !s && !a);
        return;
    }
    // The first member with this key, found by walking the members in order.
    for (auto [member_key, value] : object) {
        if (member_key != key)
            continue;
        bool flag;
        FUZZ_CHECK(b.has_value() == (value.get_bool().get(flag) == simdjson::SUCCESS));
        FUZZ_CHECK(!b || *b == flag);
        int64_t number;
        FUZZ_CHECK(i.has_value() == (value.type() == simdjson::dom::element_type::INT64));
        FUZZ_CHECK(!i || (value.get_int64().get(number) == simdjson::SUCCESS && *i == number));
        std::string_view text;
        FUZZ_CHECK(s.has_value() == (value.get_string().get(text) == simdjson::SUCCESS));
        FUZZ_CHECK(!s || *s == text);
        simdjson::dom::array array;
        bool strings = value.get_array().get(array) == simdjson::SUCCESS;
        std::vector<std::string> list;
        if (strings) {
            for (auto element : array) {
                if (element.get_string().get(text) != simdjson::SUCCESS) {
                    strings = false;
                    break;
                }
                list.emplace_back(text);
            }
        }
        FUZZ_CHECK(a.has_value() == strings);
        FUZZ_CHECK(!a || *a == list);
        return;
    }
    FUZZ_CHECK(!b && !i && !s && !a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto request = drogon::HttpRequest::newHttpRequest();
    request->setBody(std::string(reinterpret_cast<const char*>(data), size));
    JsonBody body(request);

    FUZZ_CHECK(!(body.hasDocument && body.invalid));
    FUZZ_CHECK(size == 0 ? !body.invalid && !body.hasDocument : body.hasDocument != body.invalid);
    int answers = 0;
    const bool rejected = body.RejectIfInvalid([&](const drogon::HttpResponsePtr& response) {
        ++answers;
        FUZZ_CHECK(response->statusCode() == drogon::k400BadRequest);
        FUZZ_CHECK(response->body() == R"({"ok":false,"error":"invalid JSON body"})");
    });
    FUZZ_CHECK(rejected == body.invalid && answers == (rejected ? 1 : 0));

    std::set<std::string> keys(std::begin(kRouteKeys), std::end(kRouteKeys));
    simdjson::dom::object object;
    if (body.hasDocument && body.root.get_object().get(object) == simdjson::SUCCESS) {
        for (auto [key, value] : object)
            keys.emplace(key);
    }
    for (const std::string& key : keys)
        CheckKey(body, key);
    return 0;
}
