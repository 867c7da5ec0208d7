// Windows CNG on OpenSSL.
#include "kobject.h"

#include <bcrypt.h>
#include <platform/crypto_test.h>
#include <platform/faults.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace {

constexpr NTSTATUS kStatusInvalidHandle = static_cast<NTSTATUS>(0xC0000008L);
constexpr NTSTATUS kStatusNotFound = static_cast<NTSTATUS>(0xC0000225L);

// The object behind a BCRYPT_ALG_HANDLE.
struct AlgorithmProvider {
    static constexpr uint32_t kMagic = 0x414C4748;  // "ALGH"
    uint32_t magic = kMagic;
    const EVP_MD* digest = nullptr;
    bool hmac = false;
};

// Opened providers, or the pseudo-handles of SHA-256 and HMAC-SHA256.
AlgorithmProvider* LookupProvider(BCRYPT_ALG_HANDLE handle) {
    static AlgorithmProvider sha256{AlgorithmProvider::kMagic, EVP_sha256(), false};
    static AlgorithmProvider hmac_sha256{AlgorithmProvider::kMagic, EVP_sha256(), true};
    if (handle == BCRYPT_SHA256_ALG_HANDLE)
        return &sha256;
    if (handle == BCRYPT_HMAC_SHA256_ALG_HANDLE)
        return &hmac_sha256;
    if (reinterpret_cast<uintptr_t>(handle) < 0x10000)
        return nullptr;  // another pseudo-handle, or none
    auto* provider = static_cast<AlgorithmProvider*>(handle);
    return provider->magic == AlgorithmProvider::kMagic ? provider : nullptr;
}

bool IsPseudoHandle(BCRYPT_ALG_HANDLE handle) {
    return reinterpret_cast<uintptr_t>(handle) < 0x10000;
}

// The object behind a BCRYPT_HASH_HANDLE: a digest or, for HMAC providers, a MAC.
struct HashObject {
    static constexpr uint32_t kMagic = 0x48415348;  // "HASH"
    uint32_t magic = kMagic;
    EVP_MD_CTX* digest = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    size_t size = 0;
    bool finished = false;
    ~HashObject() {
        EVP_MD_CTX_free(digest);
        EVP_MAC_CTX_free(mac);
    }
};

HashObject* LookupHash(BCRYPT_HASH_HANDLE handle) {
    auto* hash = static_cast<HashObject*>(handle);
    return hash && hash->magic == HashObject::kMagic ? hash : nullptr;
}

std::mutex g_random_mutex;
std::string g_queued_random;
bool g_random_env_read = false;

// A child process's queued bytes: PLATFORM_RANDOM_BYTES in hexadecimal, taken at the first draw.
void QueueRandomFromEnvironment() {
    if (std::exchange(g_random_env_read, true))
        return;
    const char* hex = std::getenv("PLATFORM_RANDOM_BYTES");
    for (size_t i = 0; hex && hex[i] && hex[i + 1]; i += 2) {
        const char pair[3] = {hex[i], hex[i + 1], 0};
        g_queued_random += static_cast<char>(std::strtoul(pair, nullptr, 16));
    }
}

// Takes queued test bytes first; the count taken.
size_t TakeQueuedRandom(PUCHAR buffer, size_t size) {
    std::lock_guard lock(g_random_mutex);
    QueueRandomFromEnvironment();
    size_t n = std::min(size, g_queued_random.size());
    std::memcpy(buffer, g_queued_random.data(), n);
    g_queued_random.erase(0, n);
    return n;
}

}  // namespace

NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE alg, PUCHAR buffer, ULONG size, ULONG flags) {
    if (auto code = platform::CheckFault("BCryptGenRandom"))
        return static_cast<NTSTATUS>(*code);
    if (!alg && !(flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG))
        return kStatusInvalidHandle;
    if (!buffer && size)
        return STATUS_INVALID_PARAMETER;
    if (size == 0)
        return STATUS_SUCCESS;
    size_t queued = TakeQueuedRandom(buffer, size);
    if (queued == size)
        return STATUS_SUCCESS;
    return RAND_bytes(buffer + queued, static_cast<int>(size - queued)) == 1 ? STATUS_SUCCESS
                                                                             : STATUS_UNSUCCESSFUL;
}

namespace platform {

void QueueRandomBytes(const std::string& bytes) {
    std::lock_guard lock(g_random_mutex);
    g_queued_random += bytes;
}

}  // namespace platform

NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* alg, LPCWSTR alg_id,
                                            LPCWSTR /*implementation*/, ULONG flags) {
    if (auto code = platform::CheckFault("BCryptOpenAlgorithmProvider"))
        return static_cast<NTSTATUS>(*code);
    if (!alg || !alg_id || (flags & ~static_cast<ULONG>(BCRYPT_ALG_HANDLE_HMAC_FLAG)))
        return STATUS_INVALID_PARAMETER;
    *alg = nullptr;
    if (std::wstring(alg_id) != BCRYPT_SHA256_ALGORITHM)
        return kStatusNotFound;
    auto* provider = new AlgorithmProvider;
    provider->digest = EVP_sha256();
    provider->hmac = (flags & BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0;
    *alg = provider;
    return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE alg, ULONG /*flags*/) {
    AlgorithmProvider* provider = IsPseudoHandle(alg) ? nullptr : LookupProvider(alg);
    if (!provider)
        return kStatusInvalidHandle;
    provider->magic = 0;
    delete provider;
    return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE prf, PUCHAR password, ULONG password_size,
                                      PUCHAR salt, ULONG salt_size, ULONGLONG iterations,
                                      PUCHAR derived_key, ULONG derived_key_size, ULONG flags) {
    if (auto code = platform::CheckFault("BCryptDeriveKeyPBKDF2"))
        return static_cast<NTSTATUS>(*code);
    AlgorithmProvider* provider = LookupProvider(prf);
    if (!provider || !provider->hmac)
        return kStatusInvalidHandle;
    // OpenSSL counts in int; larger requests are refused here rather than truncated.
    if (flags != 0 || iterations == 0 || iterations > INT_MAX || !derived_key ||
        derived_key_size == 0 || derived_key_size > INT_MAX || password_size > INT_MAX ||
        salt_size > INT_MAX || (!password && password_size) || (!salt && salt_size))
        return STATUS_INVALID_PARAMETER;
    static const unsigned char kEmpty = 0;
    int ok = PKCS5_PBKDF2_HMAC(
        password ? reinterpret_cast<const char*>(password) : reinterpret_cast<const char*>(&kEmpty),
        static_cast<int>(password_size), salt ? salt : &kEmpty, static_cast<int>(salt_size),
        static_cast<int>(iterations), provider->digest, static_cast<int>(derived_key_size),
        derived_key);
    return ok == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The hash object lives in memory of its own: a caller-supplied object buffer is not used.
NTSTATUS WINAPI BCryptCreateHash(BCRYPT_ALG_HANDLE alg, BCRYPT_HASH_HANDLE* hash_out, PUCHAR, ULONG,
                                 PUCHAR secret, ULONG secret_size, ULONG flags) {
    if (auto code = platform::CheckFault("BCryptCreateHash"))
        return static_cast<NTSTATUS>(*code);
    AlgorithmProvider* provider = LookupProvider(alg);
    if (!provider)
        return kStatusInvalidHandle;
    if (!hash_out || flags != 0 || (!secret && secret_size))
        return STATUS_INVALID_PARAMETER;
    *hash_out = nullptr;
    auto hash = std::make_unique<HashObject>();
    hash->size = static_cast<size_t>(EVP_MD_get_size(provider->digest));
    if (provider->hmac) {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        hash->mac = mac ? EVP_MAC_CTX_new(mac) : nullptr;
        EVP_MAC_free(mac);
        char digest_name[] = "SHA256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
            OSSL_PARAM_construct_end()};
        static const unsigned char kNoKey = 0;
        if (!hash->mac ||
            EVP_MAC_init(hash->mac, secret ? secret : &kNoKey, secret_size, params) != 1)
            return STATUS_UNSUCCESSFUL;
    } else {
        hash->digest = EVP_MD_CTX_new();
        if (!hash->digest || EVP_DigestInit_ex(hash->digest, provider->digest, nullptr) != 1)
            return STATUS_UNSUCCESSFUL;
    }
    *hash_out = hash.release();
    return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptHashData(BCRYPT_HASH_HANDLE handle, PUCHAR input, ULONG size, ULONG flags) {
    if (auto code = platform::CheckFault("BCryptHashData"))
        return static_cast<NTSTATUS>(*code);
    HashObject* hash = LookupHash(handle);
    if (!hash || hash->finished)
        return kStatusInvalidHandle;
    if (flags != 0 || (!input && size))
        return STATUS_INVALID_PARAMETER;
    if (size == 0)
        return STATUS_SUCCESS;
    int ok = hash->mac ? EVP_MAC_update(hash->mac, input, size)
                       : EVP_DigestUpdate(hash->digest, input, size);
    return ok == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE handle, PUCHAR output, ULONG size,
                                 ULONG flags) {
    if (auto code = platform::CheckFault("BCryptFinishHash"))
        return static_cast<NTSTATUS>(*code);
    HashObject* hash = LookupHash(handle);
    if (!hash || hash->finished)
        return kStatusInvalidHandle;
    if (flags != 0 || !output || size != hash->size)
        return STATUS_INVALID_PARAMETER;
    hash->finished = true;
    size_t written = 0;
    unsigned int digest_size = 0;
    int ok = hash->mac ? EVP_MAC_final(hash->mac, output, &written, size)
                       : EVP_DigestFinal_ex(hash->digest, output, &digest_size);
    return ok == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS WINAPI BCryptDestroyHash(BCRYPT_HASH_HANDLE handle) {
    HashObject* hash = LookupHash(handle);
    if (!hash)
        return kStatusInvalidHandle;
    hash->magic = 0;
    delete hash;
    return STATUS_SUCCESS;
}
