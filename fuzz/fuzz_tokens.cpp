// Access tokens: no unsigned or foreign token verifies, a token signed with the key verifies
// whatever its payload bytes say as the payload rules say, and base64url round-trips. The input
// is four parameter bytes and then the bytes under test.
#include <platform/crypto_test.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "jwt.h"

namespace {

const std::string kKey(32, '\x5C');  // the key of `Ours`, queued for its draw
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const JwtHs256& Ours() {
    static const JwtHs256* tokens = [] {
        platform::QueueRandomBytes(kKey);
        return new JwtHs256;
    }();
    return *tokens;
}

const JwtHs256& Foreign() {
    static const JwtHs256* tokens = new JwtHs256;
    return *tokens;
}

// HMAC-SHA256 under the key, computed apart from the product.
std::string Sign(std::string_view input) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
    return Base64UrlEncode(std::string_view(reinterpret_cast<char*>(mac), size));
}

bool SignedWithTheKey(std::string_view token) {
    size_t first = token.find('.');
    size_t second = first == token.npos ? token.npos : token.find('.', first + 1);
    if (second == token.npos || token.find('.', second + 1) != token.npos)
        return false;
    return token.substr(second + 1) == Sign(token.substr(0, second));
}

// What the payload rules give for payload bytes at now: the subject, or nothing.
std::optional<std::string> Expected(std::string_view payload, uint64_t now) {
    simdjson::dom::parser parser;
    simdjson::dom::object root;
    if (parser.parse(simdjson::padded_string(payload)).get_object().get(root) != simdjson::SUCCESS)
        return std::nullopt;
    std::string_view subject;
    simdjson::dom::element exp;
    int64_t value = 0;
    if (root.at_key("sub").get_string().get(subject) != simdjson::SUCCESS ||
        root.at_key("exp").get(exp) != simdjson::SUCCESS ||
        exp.type() != simdjson::dom::element_type::INT64 ||
        exp.get_int64().get(value) != simdjson::SUCCESS || value < 1 ||
        now >= static_cast<uint64_t>(value))
        return std::nullopt;
    return std::string(subject);
}

void CheckBase64(std::string_view bytes) {
    const std::string text = Base64UrlEncode(bytes);
    FUZZ_CHECK(text.size() == (bytes.size() * 4 + 2) / 3);
    FUZZ_CHECK(text.find_first_not_of(kAlphabet) == text.npos);
    FUZZ_CHECK(Base64UrlDecode(text) == std::string(bytes));

    // The bytes read as text: a decoded text encodes back to the same length, and that encoding
    // decodes to the same bytes (only its spare bits may differ from the text).
    if (auto decoded = Base64UrlDecode(bytes)) {
        FUZZ_CHECK(bytes.size() % 4 != 1);
        FUZZ_CHECK(bytes.find_first_not_of(kAlphabet) == bytes.npos);
        const std::string again = Base64UrlEncode(*decoded);
        FUZZ_CHECK(again.size() == bytes.size());
        FUZZ_CHECK(Base64UrlDecode(again) == decoded);
    } else {
        FUZZ_CHECK(bytes.size() % 4 == 1 || bytes.find_first_not_of(kAlphabet) != bytes.npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    // now and lifetime from the parameter bytes: small times, or times around the largest
    // expiry a token can carry (INT64_MAX).
    uint16_t now_bits, lifetime_bits;
    std::memcpy(&now_bits, data, 2);
    std::memcpy(&lifetime_bits, data + 2, 2);
    const uint64_t offset = now_bits & 0x7FFF;
    const uint64_t now = now_bits & 0x8000 ? uint64_t(INT64_MAX) - 0x4000 + offset : 1 + offset;
    const uint64_t lifetime = lifetime_bits & 0x7FFF;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 4, size - 4);

    CheckBase64(bytes);
    const size_t half = bytes.size() / 2;
    FUZZ_CHECK(ConstantTimeEquals(bytes.substr(0, half), bytes.substr(half)) ==
               (bytes.substr(0, half) == bytes.substr(half)));

    // The bytes as a token: only one signed with the key may verify, and then as its payload
    // says.
    const auto verified = Ours().Verify(bytes, now);
    if (!SignedWithTheKey(bytes)) {
        FUZZ_CHECK(!verified);
    } else {
        size_t first = bytes.find('.');
        size_t second = bytes.find('.', first + 1);
        auto payload = Base64UrlDecode(bytes.substr(first + 1, second - first - 1));
        FUZZ_CHECK(verified == (payload ? Expected(*payload, now) : std::nullopt));
    }

    // The bytes as a payload signed with the key: verified exactly as the payload rules say.
    const std::string input = Base64UrlEncode(kHeader) + "." + Base64UrlEncode(bytes);
    FUZZ_CHECK(Ours().Verify(input + "." + Sign(input), now) == Expected(bytes, now));
    // Unsigned, or signed with another key: never.
    FUZZ_CHECK(!Ours().Verify(input + ".", now));
    FUZZ_CHECK(!Ours().Verify(input, now));

    // The bytes as a subject: issued tokens verify with that subject until they expire, when
    // the subject is text that JSON can carry.
    const std::string token = Ours().Issue(bytes, lifetime, now);
    FUZZ_CHECK(std::count(token.begin(), token.end(), '.') == 2);
    FUZZ_CHECK(token.size() - token.rfind('.') - 1 == 43);
    const bool text = simdjson::validate_utf8(bytes.data(), bytes.size());
    const bool in_range = now + lifetime <= uint64_t(INT64_MAX);
    const auto subject = Ours().Verify(token, now);
    FUZZ_CHECK(subject.has_value() == (text && in_range && lifetime > 0));
    if (subject)
        FUZZ_CHECK(*subject == bytes);
    FUZZ_CHECK(!Ours().Verify(token, now + lifetime));
    FUZZ_CHECK(!Ours().Verify(Foreign().Issue(bytes, lifetime, now), now));
    for (size_t at : {size_t{0}, token.size() / 2, token.size() - 1}) {
        std::string changed = token;
        changed[at] = changed[at] == 'A' ? 'B' : 'A';
        FUZZ_CHECK(!Ours().Verify(changed, now));
    }
    return 0;
}
