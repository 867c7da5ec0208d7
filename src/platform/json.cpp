// Windows.Data.Json of the C++/WinRT projection over simdjson: the text is parsed whole into a
// tree of values; object members keep their order, and a repeated key replaces the earlier value.
#include "kobject.h"

#include <winrt/Windows.Data.Json.h>

#include <simdjson.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace winrt::Windows::Data::Json::impl {

struct node {
    JsonValueType type = JsonValueType::Null;
    bool boolean = false;
    double number = 0;
    std::wstring text;
    std::vector<std::shared_ptr<node>> items;
    std::vector<std::pair<std::wstring, std::shared_ptr<node>>> members;
};

}  // namespace winrt::Windows::Data::Json::impl

namespace {

using winrt::hstring;
using winrt::Windows::Data::Json::JsonValueType;
using Node = winrt::Windows::Data::Json::impl::node;

std::shared_ptr<Node> Build(simdjson::dom::element element) {
    auto out = std::make_shared<Node>();
    switch (element.type()) {
        case simdjson::dom::element_type::NULL_VALUE:
            break;
        case simdjson::dom::element_type::BOOL:
            out->type = JsonValueType::Boolean;
            out->boolean = element.get_bool().value_unsafe();
            break;
        case simdjson::dom::element_type::INT64:
            out->type = JsonValueType::Number;
            out->number = static_cast<double>(element.get_int64().value_unsafe());
            break;
        case simdjson::dom::element_type::UINT64:
            out->type = JsonValueType::Number;
            out->number = static_cast<double>(element.get_uint64().value_unsafe());
            break;
        case simdjson::dom::element_type::DOUBLE:
            out->type = JsonValueType::Number;
            out->number = element.get_double().value_unsafe();
            break;
        case simdjson::dom::element_type::STRING: {
            out->type = JsonValueType::String;
            std::string_view s = element.get_string().value_unsafe();
            out->text = platform::FromUtf8(std::string(s));
            break;
        }
        case simdjson::dom::element_type::ARRAY: {
            out->type = JsonValueType::Array;
            simdjson::dom::array array;
            if (element.get_array().get(array) != simdjson::SUCCESS)
                winrt::throw_hresult(WEB_E_INVALID_JSON_STRING);
            for (simdjson::dom::element item : array)
                out->items.push_back(Build(item));
            break;
        }
        case simdjson::dom::element_type::OBJECT: {
            out->type = JsonValueType::Object;
            simdjson::dom::object object;
            if (element.get_object().get(object) != simdjson::SUCCESS)
                winrt::throw_hresult(WEB_E_INVALID_JSON_STRING);
            for (simdjson::dom::key_value_pair field : object) {
                std::wstring key = platform::FromUtf8(std::string(field.key));
                auto value = Build(field.value);
                bool replaced = false;
                for (auto& member : out->members) {
                    if (member.first == key) {
                        member.second = value;
                        replaced = true;
                        break;
                    }
                }
                if (!replaced)
                    out->members.emplace_back(std::move(key), std::move(value));
            }
            break;
        }
        default:
            winrt::throw_hresult(WEB_E_INVALID_JSON_STRING);
    }
    return out;
}

// The whole text as one value of the wanted type (any type when wanted is Null).
std::shared_ptr<Node> ParseText(const hstring& input, JsonValueType wanted) {
    std::string utf8 = platform::ToUtf8(input.c_str(), input.size());
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(utf8).get(root) != simdjson::SUCCESS)
        winrt::throw_hresult(WEB_E_INVALID_JSON_STRING);
    auto node = Build(root);
    if (wanted != JsonValueType::Null && node->type != wanted)
        winrt::throw_hresult(WEB_E_INVALID_JSON_STRING);
    return node;
}

const Node& Checked(const std::shared_ptr<Node>& node, JsonValueType type) {
    if (!node)
        winrt::throw_hresult(E_POINTER);
    if (node->type != type)
        winrt::throw_hresult(E_ILLEGAL_METHOD_CALL);
    return *node;
}

void AppendQuoted(std::wstring& out, const std::wstring& text) {
    out += L'"';
    for (wchar_t c : text) {
        switch (c) {
            case L'"':
                out += L"\\\"";
                break;
            case L'\\':
                out += L"\\\\";
                break;
            case L'\n':
                out += L"\\n";
                break;
            case L'\r':
                out += L"\\r";
                break;
            case L'\t':
                out += L"\\t";
                break;
            default:
                if (c < 0x20) {
                    wchar_t buf[8];
                    std::swprintf(buf, 8, L"\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += L'"';
}

void Write(std::wstring& out, const Node& node) {
    switch (node.type) {
        case JsonValueType::Null:
            out += L"null";
            break;
        case JsonValueType::Boolean:
            out += node.boolean ? L"true" : L"false";
            break;
        case JsonValueType::Number: {
            char buf[32];
            std::snprintf(buf, sizeof(buf), "%.17g", node.number);
            out += platform::FromUtf8(buf);
            break;
        }
        case JsonValueType::String:
            AppendQuoted(out, node.text);
            break;
        case JsonValueType::Array:
            out += L'[';
            for (size_t i = 0; i < node.items.size(); ++i) {
                if (i)
                    out += L',';
                Write(out, *node.items[i]);
            }
            out += L']';
            break;
        case JsonValueType::Object:
            out += L'{';
            for (size_t i = 0; i < node.members.size(); ++i) {
                if (i)
                    out += L',';
                AppendQuoted(out, node.members[i].first);
                out += L':';
                Write(out, *node.members[i].second);
            }
            out += L'}';
            break;
    }
}

const std::shared_ptr<Node>* Find(const Node& object, const hstring& key) {
    std::wstring_view wanted = key;
    for (const auto& member : object.members) {
        if (member.first == wanted)
            return &member.second;
    }
    return nullptr;
}

}  // namespace

namespace winrt::Windows::Data::Json {

JsonValueType IJsonValue::ValueType() const {
    if (!m_node)
        throw_hresult(E_POINTER);
    return m_node->type;
}

hstring IJsonValue::Stringify() const {
    if (!m_node)
        throw_hresult(E_POINTER);
    std::wstring out;
    Write(out, *m_node);
    return hstring(std::move(out));
}

hstring IJsonValue::GetString() const {
    return hstring(Checked(m_node, JsonValueType::String).text);
}

double IJsonValue::GetNumber() const {
    return Checked(m_node, JsonValueType::Number).number;
}

bool IJsonValue::GetBoolean() const {
    return Checked(m_node, JsonValueType::Boolean).boolean;
}

JsonArray IJsonValue::GetArray() const {
    Checked(m_node, JsonValueType::Array);
    return JsonArray(m_node);
}

JsonObject IJsonValue::GetObject() const {
    Checked(m_node, JsonValueType::Object);
    return JsonObject(m_node);
}

JsonObject::JsonObject() : IJsonValue(std::make_shared<impl::node>()) {
    m_node->type = JsonValueType::Object;
}

JsonObject JsonObject::Parse(hstring const& input) {
    return JsonObject(ParseText(input, JsonValueType::Object));
}

bool JsonObject::TryParse(hstring const& input, JsonObject& result) {
    try {
        result = Parse(input);
        return true;
    } catch (hresult_error const&) {
        return false;
    }
}

uint32_t JsonObject::Size() const {
    return static_cast<uint32_t>(Checked(m_node, JsonValueType::Object).members.size());
}

bool JsonObject::HasKey(hstring const& key) const {
    return Find(Checked(m_node, JsonValueType::Object), key) != nullptr;
}

IJsonValue JsonObject::Lookup(hstring const& key) const {
    auto* found = Find(Checked(m_node, JsonValueType::Object), key);
    if (!found)
        throw_hresult(WEB_E_JSON_VALUE_NOT_FOUND);
    return IJsonValue(*found);
}

IJsonValue JsonObject::GetNamedValue(hstring const& name) const {
    return Lookup(name);
}

hstring JsonObject::GetNamedString(hstring const& name) const {
    return Lookup(name).GetString();
}

double JsonObject::GetNamedNumber(hstring const& name) const {
    return Lookup(name).GetNumber();
}

bool JsonObject::GetNamedBoolean(hstring const& name) const {
    return Lookup(name).GetBoolean();
}

JsonArray JsonArray::Parse(hstring const& input) {
    return JsonArray(ParseText(input, JsonValueType::Array));
}

uint32_t JsonArray::Size() const {
    return static_cast<uint32_t>(Checked(m_node, JsonValueType::Array).items.size());
}

IJsonValue JsonArray::GetAt(uint32_t index) const {
    const auto& items = Checked(m_node, JsonValueType::Array).items;
    if (index >= items.size())
        throw_hresult(E_BOUNDS);
    return IJsonValue(items[index]);
}

}  // namespace winrt::Windows::Data::Json
