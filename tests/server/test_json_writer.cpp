#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "json_writer.h"

namespace {

std::string Write(const std::function<void(JsonWriter&)>& calls) {
    JsonWriter w;
    calls(w);
    return w.out;
}

}  // namespace

TEST(JsonWriter, CallSequencesGiveCompactText) {
    struct Case {
        const char* name;
        std::function<void(JsonWriter&)> calls;
        std::string expected;
    };
    const Case cases[] = {
        {"object with two members",
         [](JsonWriter& w) {
             w.BeginObject();
             w.Key("a");
             w.WriteInt(1);
             w.Key("b");
             w.StringValue("x");
             w.EndObject();
         },
         R"({"a":1,"b":"x"})"},
        {"array of empty objects",
         [](JsonWriter& w) {
             w.BeginArray();
             w.BeginObject();
             w.EndObject();
             w.BeginObject();
             w.EndObject();
             w.EndArray();
         },
         "[{},{}]"},
        {"empty array",
         [](JsonWriter& w) {
             w.BeginArray();
             w.EndArray();
         },
         "[]"},
        {"array value after a key, then another key",
         [](JsonWriter& w) {
             w.BeginObject();
             w.Key("k");
             w.BeginArray();
             w.StringValue("s");
             w.StringValue("t");
             w.EndArray();
             w.Key("n");
             w.WriteUint(2);
             w.EndObject();
         },
         R"({"k":["s","t"],"n":2})"},
        {"nested objects and every value kind",
         [](JsonWriter& w) {
             w.BeginObject();
             w.Key("o");
             w.BeginObject();
             w.Key("t");
             w.WriteBool(true);
             w.Key("f");
             w.WriteBool(false);
             w.EndObject();
             w.Key("e");
             w.BeginObject();
             w.EndObject();
             w.Key("d");
             WriteJsonNumber(w, 0.5);
             w.Key("z");
             WriteJsonNumber(w, NAN);
             w.EndObject();
         },
         R"({"o":{"t":true,"f":false},"e":{},"d":0.500,"z":null})"},
        {"numbers in an array",
         [](JsonWriter& w) {
             w.BeginArray();
             WriteJsonNumber(w, 1);
             w.WriteInt(-2);
             WriteJsonNumber(w, INFINITY);
             w.EndArray();
         },
         "[1.000,-2,null]"},
        {"values at depth 0 back to back",
         [](JsonWriter& w) {
             w.WriteInt(1);
             w.StringValue("a");
             w.BeginArray();
             w.EndArray();
             w.WriteBool(true);
         },
         R"(1"a"[]true)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Write(c.calls), c.expected) << c.name;
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string in;
        std::string expected;  // between the quotation marks
    };
    const Case cases[] = {
        {"\"\\\t\n\r\x01\x7F", "\\\"\\\\\\t\\n\\r\\u0001\x7F"},
        {"\b\f\x1F", "\\u0008\\u000c\\u001f"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"/ slash and blanks ", "/ slash and blanks "},
        // UTF-8 and stray high bytes pass through unchanged.
        {"Cam\xC3\xA9ra \xE2\x82\xAC \xF0\x9F\x98\x80",
         "Cam\xC3\xA9ra \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF\x80", "\xFF\x80"},
        {"", ""},
        // Escapes at the ends of a run and next to each other.
        {"\"abc", "\\\"abc"},
        {"abc\n", "abc\\n"},
        {"a\t\tb\\\\", "a\\t\\tb\\\\\\\\"},
        {"\x1F", "\\u001f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Write([&](JsonWriter& w) { w.StringValue(c.in); }), "\"" + c.expected + "\"");
        EXPECT_EQ(Write([&](JsonWriter& w) { w.WriteString(c.in.data(), c.in.size()); }),
                  "\"" + c.expected + "\"");
    }
    // Keys escape the same way.
    EXPECT_EQ(Write([](JsonWriter& w) {
                  w.BeginObject();
                  w.Key("a\"b");
                  w.WriteInt(0);
                  w.EndObject();
              }),
              R"({"a\"b":0})");
}

// Each byte on its own, as the escape rules say.
std::string EscapedByteByByte(const std::string& in) {
    std::string out;
    for (unsigned char c : in) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20) {
            char hex[7];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

TEST(JsonWriter, RandomStringsEscapeAsByteByByte) {
    std::mt19937 random(7);
    for (int n = 0; n < 2000; ++n) {
        std::string in(random() % 40, '\0');
        // Mostly plain text, with escapes sprinkled in, so that runs of every length occur.
        for (auto& c : in)
            c = static_cast<char>(random() % 4 == 0 ? random() % 256 : 'a' + random() % 26);
        ASSERT_EQ(Write([&](JsonWriter& w) { w.WriteString(in.data(), in.size()); }),
                  "\"" + EscapedByteByByte(in) + "\"")
            << n;
    }
}

TEST(JsonWriter, WriteStringAddsNoSeparator) {
    JsonWriter w;
    w.BeginArray();
    w.StringValue("a");
    w.WriteString("b", 1);
    w.EndArray();
    EXPECT_EQ(w.out, R"(["a""b"])");
}

TEST(JsonWriter, IntegerForms) {
    struct IntCase {
        int64_t value;
        const char* expected;
    };
    const IntCase ints[] = {
        {0, "0"},
        {7, "7"},
        {-1, "-1"},
        {1000, "1000"},
        {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& c : ints)
        EXPECT_EQ(Write([&](JsonWriter& w) { w.WriteInt(c.value); }), c.expected);

    struct UintCase {
        uint64_t value;
        const char* expected;
    };
    const UintCase uints[] = {
        {0, "0"},
        {10, "10"},
        {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
    };
    for (const auto& c : uints)
        EXPECT_EQ(Write([&](JsonWriter& w) { w.WriteUint(c.value); }), c.expected);
}

TEST(JsonWriter, NumberForms) {
    struct Case {
        double value;
        const char* expected;
    };
    const Case cases[] = {
        {12, "12.000"},
        {2.0 / 3.0, "0.667"},
        {-0.0, "-0.000"},
        {1e-9, "0.000"},
        {-2.5, "-2.500"},
        {999999999999999.9, "999999999999999.875"},
        {1e15, "1e+15"},
        {-1e15, "-1e+15"},
        {1.5e20, "1.5e+20"},
        {std::numeric_limits<double>::max(), "1.79769e+308"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Write([&](JsonWriter& w) { WriteJsonNumber(w, c.value); }), c.expected)
            << c.value;
}
