// Shared pieces of the HTTP route tests: a `talmox serve` child on a config file in a temporary
// folder, the media source registered (or not) for the slots, and reading its JSON replies.
#pragma once

#include <gtest/gtest.h>
#include <simdjson.h>

#include <windows.h>
#include <winreg.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "helpers.h"
#include "serve_process.h"
#include "slot_clsids.h"
#include "source_registration.h"
#include "test_support.h"
#include "virtual_camera.h"

namespace routestest {

inline const char kJsonType[] = "application/json; charset=utf-8";
inline const char kOk[] = R"({"ok":true})";
inline const char kUnknown[] = R"({"ok":false,"error":"unknown camera id"})";

inline std::string Error(const std::string& text) {
    return R"({"ok":false,"error":")" + text + "\"}";
}

inline std::wstring SourceKey(int slot) {
    return L"Software\\Classes\\CLSID\\" + GuidToString(SlotClsids[slot]);
}

// Registers a library for the slot's class id under the current user, as install-user does; the
// stand-in's software cameras start only for registered class ids. The test media source reads
// no slot pipe, so the test's clients are the pipe's only.
inline void RegisterSource(int slot) {
    test::RegisterInprocServer(HKEY_CURRENT_USER, GuidToString(SlotClsids[slot]),
                               Utf8ToWide(test::TestSourceLibrary()));
}

inline void RegisterAllSources() {
    for (int slot = 0; slot < SlotCount; ++slot)
        RegisterSource(slot);
}

inline void UnregisterSource(int slot) {
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, SourceKey(slot).c_str()), ERROR_SUCCESS);
}

// A parsed reply body; the document lives as long as this object.
struct Json {
    explicit Json(const std::string& text) {
        if (parser.parse(text).get(root) != simdjson::SUCCESS)
            ADD_FAILURE() << "not JSON: " << text;
    }
    simdjson::dom::element operator[](const char* key) const { return root[key]; }
    simdjson::dom::parser parser;
    simdjson::dom::element root;
};

// A string member's text; empty for another type.
inline std::string Text(simdjson::dom::element element) {
    std::string_view text;
    if (element.get(text) != simdjson::SUCCESS)
        return {};
    return std::string(text);
}

class RoutesTest : public testing::Test {
  protected:
    // Writes the config file and starts the server on it.
    void Start(AppConfig config = {}, const std::map<std::string, std::string>& env = {}) {
        SaveConfig(Utf8ToWide(configPath.string()), config);
        serve = std::make_unique<test::ServeProcess>(configPath, env);
        ASSERT_TRUE(serve->started());
    }

    test::HttpReply Call(const std::string& method, const std::string& path,
                         const std::string& body = "", const test::HttpHeaders& headers = {}) {
        return serve->Request(method, path, body, headers);
    }

    // Creates a camera and returns its id.
    std::string Create(const std::string& body = R"({"width":64,"height":48})") {
        auto reply = Call("POST", "/api/v1/cameras", body);
        EXPECT_EQ(reply.status, 201) << reply.body;
        Json json(reply.body);
        std::string_view id;
        if (json["id"].get(id) != simdjson::SUCCESS)
            ADD_FAILURE() << reply.body;
        return std::string(id);
    }

    // The camera object of GET /api/v1/cameras/{id}.
    std::string Camera(const std::string& id) {
        auto reply = Call("GET", "/api/v1/cameras/" + id);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.body;
    }

    test::TempDir dir;
    std::filesystem::path configPath = dir / "config.json";
    std::unique_ptr<test::ServeProcess> serve;
};

}  // namespace routestest
