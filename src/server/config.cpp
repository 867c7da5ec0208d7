#include "config.h"

#include <windows.h>

#include <simdjson.h>

#include <algorithm>
#include <stdexcept>

#include "helpers.h"
#include "json_writer.h"

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// A JSON number written without fraction or exponent, in the signed 64-bit range.
bool GetInteger(element value, int64_t& out) {
    return value.type() == element_type::INT64 && value.get_int64().get(out) == simdjson::SUCCESS;
}

bool GetString(element value, std::string& out) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS)
        return false;
    out.assign(text.data(), text.size());
    return true;
}

bool GetBool(element value, bool& out) {
    return value.get_bool().get(out) == simdjson::SUCCESS;
}

// The first member with this key, if any.
bool Member(simdjson::dom::object object, std::string_view key, element& out) {
    return object.at_key(key).get(out) == simdjson::SUCCESS;
}

CameraConfig ReadCamera(element value) {
    CameraConfig camera;
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS)
        return camera;
    element member;
    int64_t n = 0;
    if (Member(object, "id", member))
        GetString(member, camera.id);
    if (Member(object, "slot", member) && GetInteger(member, n))
        camera.slot = static_cast<int32_t>(static_cast<uint32_t>(n));
    if (Member(object, "name", member))
        GetString(member, camera.name);
    if (Member(object, "width", member) && GetInteger(member, n) && n > 0)
        camera.width = static_cast<uint32_t>(n);
    if (Member(object, "height", member) && GetInteger(member, n) && n > 0)
        camera.height = static_cast<uint32_t>(n);
    if (Member(object, "fps", member) && GetInteger(member, n) && n > 0)
        camera.fps = static_cast<uint32_t>(n);
    simdjson::dom::array playlist;
    if (Member(object, "playlist", member) &&
        member.get_array().get(playlist) == simdjson::SUCCESS) {
        for (element item : playlist) {
            std::string path;
            if (GetString(item, path))
                camera.playlist.push_back(std::move(path));
        }
    }
    std::string text;
    if (Member(object, "loop", member) && GetString(member, text)) {
        if (auto mode = ParseLoopMode(text))
            camera.loop = *mode;
    }
    if (Member(object, "audio_device", member))
        GetString(member, camera.audio_device);
    if (Member(object, "volume", member) && GetInteger(member, n) && n >= 0 && n <= 100)
        camera.volume = static_cast<uint32_t>(n);
    if (Member(object, "muted", member))
        GetBool(member, camera.muted);
    if (Member(object, "autoplay", member))
        GetBool(member, camera.autoplay);
    return camera;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The DOM parser refuses integers beyond 64 bits, which are valid JSON. Such a number is no
// integer for any reader here, so it is written with a fraction (".0" appended): integer readers
// take it as absent, as before, and a reader of any number gets its nearest double; everything
// else is copied unchanged, and syntax errors stay errors. Returns false when there was nothing
// to replace.
bool ReplaceHugeIntegers(std::string_view text, std::string& out) {
    out.clear();
    bool replaced = false;
    size_t i = 0, n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == '"') {  // copy a string, escapes included
            size_t j = i + 1;
            while (j < n && text[j] != '"')
                j += text[j] == '\\' ? 2 : 1;
            j = j < n ? j + 1 : n;
            out.append(text.substr(i, j - i));
            i = j;
            continue;
        }
        if (c == '-' || IsDigit(c)) {
            // One whole number token: sign, integer digits, fraction, exponent.
            size_t digits = i + (c == '-' ? 1 : 0);
            size_t j = digits;
            while (j < n && IsDigit(text[j]))
                ++j;
            size_t count = j - digits;
            bool plain = count > 0 && !(count > 1 && text[digits] == '0');
            if (j < n && text[j] == '.') {
                plain = false;
                for (++j; j < n && IsDigit(text[j]);)
                    ++j;
            }
            if (j < n && (text[j] == 'e' || text[j] == 'E')) {
                plain = false;
                ++j;
                if (j < n && (text[j] == '+' || text[j] == '-'))
                    ++j;
                while (j < n && IsDigit(text[j]))
                    ++j;
            }
            // What the parser cannot read: below the signed 64-bit range, or above the unsigned.
            bool huge =
                plain &&
                (c == '-' ? count > 19 ||
                                (count == 19 && text.compare(digits, 19, "9223372036854775808") > 0)
                          : count > 20 || (count == 20 &&
                                           text.compare(digits, 20, "18446744073709551615") > 0));
            out.append(text.substr(i, j - i));
            if (huge) {
                out += ".0";
                replaced = true;
            }
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    return replaced;
}

}  // namespace

const char* LoopModeText(LoopMode mode) {
    switch (mode) {
        case LoopMode::None:
            return "none";
        case LoopMode::One:
            return "one";
        default:
            return "all";
    }
}

std::optional<LoopMode> ParseLoopMode(std::string_view text) {
    if (text == "none")
        return LoopMode::None;
    if (text == "one")
        return LoopMode::One;
    if (text == "all")
        return LoopMode::All;
    return std::nullopt;
}

bool SanitizeCameraConfig(CameraConfig& camera) {
    bool reset = false;
    if (camera.width == 0 || camera.width > 4096 || camera.width % 2) {
        camera.width = 1280;
        reset = true;
    }
    if (camera.height == 0 || camera.height > 4096 || camera.height % 2) {
        camera.height = 720;
        reset = true;
    }
    if (camera.fps == 0 || camera.fps > 120) {
        camera.fps = 30;
        reset = true;
    }
    if (camera.volume > 100) {
        camera.volume = 100;
        reset = true;
    }
    return reset;
}

bool ParseJsonDocument(simdjson::dom::parser& parser, std::string_view text, element& root) {
    simdjson::error_code error = parser.parse(simdjson::padded_string(text)).get(root);
    if (error == simdjson::BIGINT_ERROR || error == simdjson::NUMBER_ERROR) {
        std::string rewritten;
        if (ReplaceHugeIntegers(text, rewritten))
            error = parser.parse(simdjson::padded_string(rewritten)).get(root);
    }
    return error == simdjson::SUCCESS;
}

AppConfig ParseConfigJson(const std::string& text) {
    simdjson::dom::parser parser;
    element root;
    if (!ParseJsonDocument(parser, text, root))
        throw std::runtime_error("config: invalid JSON");

    AppConfig config;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS)
        return config;
    element member;
    int64_t n = 0;
    if (Member(object, "http_host", member))
        GetString(member, config.http_host);
    if (Member(object, "http_port", member) && GetInteger(member, n) && n >= 1 && n <= 65535)
        config.http_port = static_cast<uint16_t>(n);
    if (Member(object, "log_level", member))
        GetString(member, config.log_level);
    simdjson::dom::object auth;
    if (Member(object, "auth", member) && member.get_object().get(auth) == simdjson::SUCCESS) {
        if (Member(auth, "username", member))
            GetString(member, config.username);
        std::string password;
        if (Member(auth, "password", member) && GetString(member, password)) {
            // A clear password is never kept.
            config.password = password.empty() || IsPasswordVerifier(password)
                                  ? password
                                  : MakePasswordVerifier(password);
        }
    }
    simdjson::dom::array cameras;
    if (Member(object, "cameras", member) && member.get_array().get(cameras) == simdjson::SUCCESS) {
        for (element camera : cameras)
            config.cameras.push_back(ReadCamera(camera));
    }
    return config;
}

std::string ConfigToJson(const AppConfig& config) {
    JsonWriter w;
    w.BeginObject();
    w.Key("http_host");
    w.StringValue(config.http_host);
    w.Key("http_port");
    w.WriteInt(config.http_port);
    w.Key("log_level");
    w.StringValue(config.log_level);
    w.Key("auth");
    w.BeginObject();
    w.Key("username");
    w.StringValue(config.username);
    w.Key("password");
    w.StringValue(config.password);
    w.EndObject();
    w.Key("cameras");
    w.BeginArray();
    for (const CameraConfig& camera : config.cameras) {
        w.BeginObject();
        w.Key("id");
        w.StringValue(camera.id);
        w.Key("slot");
        w.WriteInt(camera.slot);
        w.Key("name");
        w.StringValue(camera.name);
        w.Key("width");
        w.WriteUint(camera.width);
        w.Key("height");
        w.WriteUint(camera.height);
        w.Key("fps");
        w.WriteUint(camera.fps);
        w.Key("playlist");
        w.BeginArray();
        for (const std::string& path : camera.playlist)
            w.StringValue(path);
        w.EndArray();
        w.Key("loop");
        w.StringValue(LoopModeText(camera.loop));
        w.Key("audio_device");
        w.StringValue(camera.audio_device);
        w.Key("volume");
        w.WriteUint(camera.volume);
        w.Key("muted");
        w.WriteBool(camera.muted);
        w.Key("autoplay");
        w.WriteBool(camera.autoplay);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return std::move(w.out);
}

AppConfig LoadConfig(const std::wstring& path, bool& loaded) {
    loaded = false;
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return AppConfig{};
        throw std::runtime_error("config: cannot access " + WideToUtf8(path) + " (error " +
                                 std::to_string(error) + ")");
    }
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("config: cannot open " + WideToUtf8(path));
    loaded = true;
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            CloseHandle(file);
            throw std::runtime_error("config: cannot open " + WideToUtf8(path));
        }
        if (got == 0)
            break;
        text.append(buffer, got);
    }
    CloseHandle(file);
    return ParseConfigJson(text);
}

void SaveConfig(const std::wstring& path, const AppConfig& config) {
    const std::string text = ConfigToJson(config);
    const std::wstring temp = path + L".tmp";
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("config: cannot write " + WideToUtf8(temp));
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
        DWORD written = 0;
        ok = WriteFile(file, text.data() + done, chunk, &written, nullptr) && written > 0;
        done += written;
    }
    // The data must be on disk before the move, or a power loss can leave an empty file.
    ok = ok && FlushFileBuffers(file);
    CloseHandle(file);
    if (!ok)
        throw std::runtime_error("config: write failed");
    // While another program has the file open (a reader, a backup tool, a virus scanner) the
    // replace fails with access denied or a sharing violation; such opens are mostly brief, so
    // the move is retried for about a second before the save fails.
    for (DWORD waited = 0, pause = 1;; waited += pause, pause = std::min<DWORD>(pause * 2, 50)) {
        if (MoveFileExW(temp.c_str(), path.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return;
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || waited >= 1000)
            break;
        Sleep(pause);
    }
    DeleteFileW(temp.c_str());
    throw std::runtime_error("config: atomic replace failed");
}
