// The control server's configuration records and its config file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "password.h"

namespace simdjson::dom {
class element;
class parser;
}  // namespace simdjson::dom

// What happens at the end of a playlist item. Stored as a signed 32-bit value; any value other
// than None and One is treated and written as All.
enum class LoopMode : int32_t {
    None = 0,  // stop at the end of the playlist
    One = 1,   // repeat the current item
    All = 2,   // wrap to the first item
};

struct CameraConfig {
    std::string id;  // 8 lower-case hex digits when made by the server; kept as read
    int32_t slot = -1;
    std::string name;
    uint32_t width = 1280;
    uint32_t height = 720;
    uint32_t fps = 30;
    std::vector<std::string> playlist;  // UTF-8 paths in play order
    LoopMode loop = LoopMode::All;
    std::string audio_device;  // empty: no audio; "default": the default output; else endpoint id
    uint32_t volume = 100;
    bool muted = false;
    bool autoplay = true;
};

struct AppConfig {
    std::string http_host = "127.0.0.1";
    uint16_t http_port = 8686;
    std::string log_level = "debug";
    std::string username;
    std::string password;  // empty or a password verifier, never the password itself
    std::vector<CameraConfig> cameras;
};

// Exactly "none", "one" or "all".
std::optional<LoopMode> ParseLoopMode(std::string_view text);
// "none", "one", or "all" for every other value.
const char* LoopModeText(LoopMode mode);

// Resets a width, height or fps outside the valid range and a volume above 100 to the defaults;
// true when anything was reset.
bool SanitizeCameraConfig(CameraConfig& camera);

// Parses one JSON document (a leading byte-order mark skipped) into the parser; root is valid
// while the parser lives and parses nothing else. An integer beyond 64 bits, which the parser
// itself refuses, reads as a number with a fraction: absent for every integer reader, its
// nearest double for a reader of any number.
bool ParseJsonDocument(simdjson::dom::parser& parser, std::string_view text,
                       simdjson::dom::element& root);

// The config file's text as a record; wrong types and out-of-range values keep the defaults, and
// a clear password becomes a verifier. Throws std::runtime_error("config: invalid JSON").
AppConfig ParseConfigJson(const std::string& text);

// The record as compact JSON, keys in file order.
std::string ConfigToJson(const AppConfig& config);

// Reads the config file; a missing file or folder gives the defaults with `loaded` false. Throws
// std::runtime_error with the reason.
AppConfig LoadConfig(const std::wstring& path, bool& loaded);

// Writes path + ".tmp" and moves it over the path. Throws std::runtime_error with the reason.
void SaveConfig(const std::wstring& path, const AppConfig& config);
