// The stand-in's Windows.Data.Json and CryptoAPI Base64 decoding.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <winrt/Windows.Data.Json.h>

#include <string>
#include <vector>

namespace {

using winrt::hresult_error;
using winrt::Windows::Data::Json::JsonObject;
using winrt::Windows::Data::Json::JsonValueType;

HRESULT ParseError(const wchar_t* text) {
    try {
        JsonObject::Parse(text);
    } catch (hresult_error const& e) {
        return e.code();
    }
    return S_OK;
}

TEST(WindowsDataJson, ObjectsAndTypes) {
    JsonObject o = JsonObject::Parse(
        L"\uFEFF{\"n\":5.0,\"s\":\"h\\u00e9\\ud83d\\ude00\",\"b\":false,\"z\":null,\"a\":[1,\"x\"],"
        L"\"o\":{\"k\":1},\"n\":6}");
    EXPECT_EQ(o.Size(), 6u);
    EXPECT_TRUE(o.HasKey(L"n"));
    EXPECT_FALSE(o.HasKey(L"N"));
    // A repeated key replaces the earlier value.
    EXPECT_EQ(o.GetNamedNumber(L"n"), 6.0);
    std::wstring expected = L"h\u00e9";
    expected += static_cast<wchar_t>(0xD83D);
    expected += static_cast<wchar_t>(0xDE00);
    EXPECT_EQ(std::wstring_view(o.GetNamedString(L"s")), expected);
    EXPECT_EQ(o.GetNamedValue(L"b").ValueType(), JsonValueType::Boolean);
    EXPECT_EQ(o.GetNamedValue(L"z").ValueType(), JsonValueType::Null);
    EXPECT_EQ(o.GetNamedValue(L"a").GetArray().Size(), 2u);
    EXPECT_EQ(o.GetNamedValue(L"o").GetObject().GetNamedNumber(L"k"), 1.0);
    // A getter of another type, and a missing key, throw the runtime's codes.
    try {
        o.GetNamedValue(L"s").GetNumber();
        ADD_FAILURE();
    } catch (hresult_error const& e) {
        EXPECT_EQ(e.code(), E_ILLEGAL_METHOD_CALL);
    }
    try {
        o.GetNamedValue(L"missing");
        ADD_FAILURE();
    } catch (hresult_error const& e) {
        EXPECT_EQ(e.code(), WEB_E_JSON_VALUE_NOT_FOUND);
    }
}

TEST(WindowsDataJson, RefusedTexts) {
    for (const wchar_t* text : {L"", L"[1]", L"42", L"{\"a\":1", L"{\"a\":1} x", L"{a:1}",
                                L"{\"a\":01}", L"{\"a\":\"\\ud800\"}"})
        EXPECT_EQ(ParseError(text), WEB_E_INVALID_JSON_STRING)
            << std::string(text, text + wcslen(text));
    JsonObject out = nullptr;
    EXPECT_FALSE(JsonObject::TryParse(L"[]", out));
    EXPECT_TRUE(JsonObject::TryParse(L"{}", out));
    EXPECT_EQ(out.Size(), 0u);
}

std::vector<BYTE> Decode(const std::string& text, DWORD* error) {
    DWORD size = 0;
    *error = 0;
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              nullptr, &size, nullptr, nullptr)) {
        *error = GetLastError();
        return {};
    }
    std::vector<BYTE> out(size);
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              out.data(), &size, nullptr, nullptr)) {
        *error = GetLastError();
        return {};
    }
    out.resize(size);
    return out;
}

TEST(CryptStringToBinary, Base64) {
    struct Case {
        const char* text;
        const char* bytes;
        DWORD error;
    } cases[] = {
        {"TWFu", "Man", 0},
        {"TWE=", "Ma", 0},
        {"TQ==", "M", 0},
        {"TW\r\nF u\t", "Man", 0},
        {"", "", 0},
        {"TWF", "", ERROR_INVALID_DATA},
        {"TQ=", "", ERROR_INVALID_DATA},
        {"TQ===", "", ERROR_INVALID_DATA},
        {"T===", "", ERROR_INVALID_DATA},
        {"TW=u", "", ERROR_INVALID_DATA},
        {"TW!u", "", ERROR_INVALID_DATA},
        {"TWFu-_==", "", ERROR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        DWORD error = 0;
        auto bytes = Decode(c.text, &error);
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes) << c.text;
    }
    BYTE small[2];
    DWORD size = sizeof(small);
    EXPECT_FALSE(
        CryptStringToBinaryA("TWFu", 0, CRYPT_STRING_BASE64, small, &size, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 3u);
}

}  // namespace
