// Windows.Data.Json of the C++/WinRT projection, as the stand-in provides it: parsed values held
// by reference, errors thrown as winrt::hresult_error with the Windows Runtime JSON codes.
#pragma once

#include <winrt/base.h>

#include <cstdint>
#include <memory>

#ifndef WEB_E_INVALID_JSON_STRING
#define WEB_E_INVALID_JSON_STRING ((HRESULT)0x83750007L)
#endif
#ifndef WEB_E_INVALID_JSON_NUMBER
#define WEB_E_INVALID_JSON_NUMBER ((HRESULT)0x83750008L)
#endif
#ifndef WEB_E_JSON_VALUE_NOT_FOUND
#define WEB_E_JSON_VALUE_NOT_FOUND ((HRESULT)0x83750009L)
#endif

namespace winrt::Windows::Data::Json {

enum class JsonValueType : int32_t {
    Null = 0,
    Boolean = 1,
    Number = 2,
    String = 3,
    Array = 4,
    Object = 5,
};

struct JsonObject;
struct JsonArray;

namespace impl {
struct node;
}

// Any JSON value. A getter of another type than the value's throws E_ILLEGAL_METHOD_CALL.
struct IJsonValue {
    IJsonValue(std::nullptr_t = nullptr) noexcept {}
    explicit operator bool() const noexcept { return m_node != nullptr; }

    JsonValueType ValueType() const;
    hstring Stringify() const;
    hstring GetString() const;
    double GetNumber() const;
    bool GetBoolean() const;
    JsonArray GetArray() const;
    JsonObject GetObject() const;

    // Stand-in internals.
    explicit IJsonValue(std::shared_ptr<impl::node> node) noexcept : m_node(std::move(node)) {}
    std::shared_ptr<impl::node> const& node() const noexcept { return m_node; }

  protected:
    std::shared_ptr<impl::node> m_node;
};

struct JsonObject : IJsonValue {
    JsonObject();  // an empty object
    JsonObject(std::nullptr_t) noexcept {}

    // The text must be one JSON object; otherwise WEB_E_INVALID_JSON_STRING is thrown.
    static JsonObject Parse(hstring const& input);
    static bool TryParse(hstring const& input, JsonObject& result);

    uint32_t Size() const;
    bool HasKey(hstring const& key) const;
    // Throws WEB_E_JSON_VALUE_NOT_FOUND for a missing key.
    IJsonValue Lookup(hstring const& key) const;
    IJsonValue GetNamedValue(hstring const& name) const;
    hstring GetNamedString(hstring const& name) const;
    double GetNamedNumber(hstring const& name) const;
    bool GetNamedBoolean(hstring const& name) const;

    explicit JsonObject(std::shared_ptr<impl::node> node) noexcept : IJsonValue(std::move(node)) {}
};

struct JsonArray : IJsonValue {
    JsonArray(std::nullptr_t) noexcept {}

    static JsonArray Parse(hstring const& input);

    uint32_t Size() const;
    // Throws E_BOUNDS past the end.
    IJsonValue GetAt(uint32_t index) const;

    explicit JsonArray(std::shared_ptr<impl::node> node) noexcept : IJsonValue(std::move(node)) {}
};

}  // namespace winrt::Windows::Data::Json
