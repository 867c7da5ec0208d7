// The config file's parser: only "config: invalid JSON" may be thrown, and a parsed and
// sanitised record, written and parsed again, comes back the same.
#include <windows.h>
#include <bcrypt.h>

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "config.h"
#include "fuzz_check.h"

// A clear password in the input is made into a verifier, and PBKDF2 at the product's count
// costs a tenth of a second; the fuzzer checks the parser, not the hash, so it derives once.
EXTERN_C NTSTATUS WINAPI BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE prf, PUCHAR password,
                                               ULONG password_size, PUCHAR salt, ULONG salt_size,
                                               ULONGLONG, PUCHAR derived_key,
                                               ULONG derived_key_size, ULONG flags) {
    using Derive = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, PUCHAR, ULONG, ULONGLONG,
                                     PUCHAR, ULONG, ULONG);
    static const auto real = reinterpret_cast<Derive>(dlsym(RTLD_NEXT, "BCryptDeriveKeyPBKDF2"));
    return real(prf, password, password_size, salt, salt_size, 1, derived_key, derived_key_size,
                flags);
}

namespace {

bool Same(const CameraConfig& a, const CameraConfig& b) {
    return a.id == b.id && a.slot == b.slot && a.name == b.name && a.width == b.width &&
           a.height == b.height && a.fps == b.fps && a.playlist == b.playlist && a.loop == b.loop &&
           a.audio_device == b.audio_device && a.volume == b.volume && a.muted == b.muted &&
           a.autoplay == b.autoplay;
}

bool Same(const AppConfig& a, const AppConfig& b) {
    if (a.http_host != b.http_host || a.http_port != b.http_port || a.log_level != b.log_level ||
        a.username != b.username || a.password != b.password ||
        a.cameras.size() != b.cameras.size())
        return false;
    for (size_t i = 0; i < a.cameras.size(); ++i) {
        if (!Same(a.cameras[i], b.cameras[i]))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    AppConfig config;
    try {
        config = ParseConfigJson(text);
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(std::string(e.what()) == "config: invalid JSON");
        return 0;
    }
    FUZZ_CHECK(config.password.empty() || IsPasswordVerifier(config.password));
    for (CameraConfig& camera : config.cameras) {
        SanitizeCameraConfig(camera);
        FUZZ_CHECK(!SanitizeCameraConfig(camera));  // sanitising twice changes nothing
        FUZZ_CHECK(camera.loop == LoopMode::None || camera.loop == LoopMode::One ||
                   camera.loop == LoopMode::All);
    }

    const std::string written = ConfigToJson(config);
    AppConfig again;
    try {
        again = ParseConfigJson(written);
    } catch (const std::runtime_error&) {
        FUZZ_CHECK(!"the written config parses");
    }
    FUZZ_CHECK(Same(config, again));
    FUZZ_CHECK(ConfigToJson(again) == written);
    return 0;
}
