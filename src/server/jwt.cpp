#include "jwt.h"

#include <windows.h>
#include <bcrypt.h>

#include <simdjson.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "json_writer.h"

// Headers older than the Windows 10 SDK (MinGW-w64 12) lack the algorithm pseudo-handles.
#ifndef BCRYPT_HMAC_SHA256_ALG_HANDLE
#define BCRYPT_HMAC_SHA256_ALG_HANDLE ((BCRYPT_ALG_HANDLE)(ULONG_PTR)0x000000b1)
#endif

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

int DecodeChar(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

uint64_t CurrentTime() {
    std::time_t now = std::time(nullptr);
    return now < 0 ? 0 : static_cast<uint64_t>(now);
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    for (size_t i = 0; i < n; i += 3) {
        unsigned b1 = i + 1 < n ? b[i + 1] : 0;
        unsigned b2 = i + 2 < n ? b[i + 2] : 0;
        out += kAlphabet[b[i] >> 2];
        out += kAlphabet[((b[i] & 3) << 4) | (b1 >> 4)];
        if (i + 1 < n)
            out += kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
        if (i + 2 < n)
            out += kAlphabet[b2 & 63];
    }
    return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value = DecodeChar(static_cast<unsigned char>(c));
        if (value < 0)
            return std::nullopt;
        buffer = (buffer << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
    // Sizes are 32-bit ULONGs for CNG (ULONG_MAX is the 64-bit limit of Linux's own long).
    constexpr size_t kMaxSize = std::numeric_limits<ULONG>::max();
    if (key.size() > kMaxSize || data.size() > kMaxSize)
        return {};
    BCRYPT_HASH_HANDLE hash = nullptr;
    NTSTATUS status = BCryptCreateHash(BCRYPT_HMAC_SHA256_ALG_HANDLE, &hash, nullptr, 0,
                                       reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                                       static_cast<ULONG>(key.size()), 0);
    if (!BCRYPT_SUCCESS(status))
        return {};
    std::string mac(32, '\0');
    bool ok = BCRYPT_SUCCESS(
                  BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                 static_cast<ULONG>(data.size()), 0)) &&
              BCRYPT_SUCCESS(BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(mac.data()),
                                              static_cast<ULONG>(mac.size()), 0));
    BCryptDestroyHash(hash);
    return ok ? mac : std::string();
}

JwtHs256::JwtHs256() {
    NTSTATUS status = BCryptGenRandom(nullptr, key_.data(), static_cast<ULONG>(key_.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
        char text[96];
        std::snprintf(text, sizeof(text), "cannot draw the token key (BCryptGenRandom 0x%08X)",
                      static_cast<unsigned>(status));
        throw std::runtime_error(text);
    }
}

std::string JwtHs256::Issue(std::string_view subject, uint64_t lifetime, uint64_t now) const {
    if (now == 0)
        now = CurrentTime();
    JsonWriter payload;
    payload.BeginObject();
    payload.Key("sub");
    payload.StringValue(subject);
    payload.Key("iat");
    payload.WriteUint(now);
    payload.Key("exp");
    payload.WriteUint(now + lifetime);
    payload.EndObject();

    std::string input = Base64UrlEncode(kHeader) + "." + Base64UrlEncode(payload.out);
    std::string key(reinterpret_cast<const char*>(key_.data()), key_.size());
    std::string signature = HmacSha256(key, input);
    if (signature.empty())
        return {};
    return input + "." + Base64UrlEncode(signature);
}

std::optional<std::string> JwtHs256::Verify(std::string_view token, uint64_t now) const {
    size_t dot1 = token.find('.');
    if (token.empty() || dot1 == std::string_view::npos)
        return std::nullopt;
    size_t dot2 = token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
        return std::nullopt;

    // The signature first, so that a forged token costs no decoding or parsing.
    std::string key(reinterpret_cast<const char*>(key_.data()), key_.size());
    std::string expected = HmacSha256(key, token.substr(0, dot2));
    if (expected.empty() || !ConstantTimeEquals(Base64UrlEncode(expected), token.substr(dot2 + 1)))
        return std::nullopt;

    std::optional<std::string> payload = Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!payload)
        return std::nullopt;
    simdjson::dom::parser parser;
    simdjson::padded_string padded(*payload);
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS)
        return std::nullopt;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS)
        return std::nullopt;
    std::string_view subject;
    if (object.at_key("sub").get_string().get(subject) != simdjson::SUCCESS)
        return std::nullopt;
    simdjson::dom::element exp_element;
    int64_t exp = 0;
    if (object.at_key("exp").get(exp_element) != simdjson::SUCCESS ||
        exp_element.type() != simdjson::dom::element_type::INT64 ||
        exp_element.get_int64().get(exp) != simdjson::SUCCESS || exp < 1)
        return std::nullopt;
    if (now == 0)
        now = CurrentTime();
    if (now >= static_cast<uint64_t>(exp))
        return std::nullopt;
    return std::string(subject);
}
