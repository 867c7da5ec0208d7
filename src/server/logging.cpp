// The control server's default logger: the console, the daily log file and the line pattern.
#include "logging.h"

#include <windows.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <type_traits>
#include <vector>

#include "helpers.h"
#include "path_join.h"

namespace {

// The message (%v) with every control character written as "\x" and two hex digits: names,
// paths and headers that come from clients can neither start a line nor break one.
class EscapedMessage : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        static const char kHex[] = "0123456789abcdef";
        for (char c : msg.payload) {
            auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte != 0x7F) {
                dest.push_back(c);
            } else {
                const char escaped[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
                dest.append(escaped, escaped + 4);
            }
        }
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<EscapedMessage>();
    }
};

// The file name as the library takes it: UTF-16 where it is built for wide names (Windows),
// else UTF-8.
template <class Name = spdlog::filename_t>
Name LogFileName(const std::wstring& path) {
    if constexpr (std::is_same_v<Name, std::wstring>)
        return path;
    else
        return WideToUtf8(path);
}

}  // namespace

void SetupLogging(const std::string& level_name) {
    auto console =
        std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    console->set_level(spdlog::level::info);
    std::vector<spdlog::sink_ptr> sinks{console};

    try {
        std::wstring log_dir = JoinPath(MachineDataDir(), L"logs");
        if (GetFileAttributesW(log_dir.c_str()) != INVALID_FILE_ATTRIBUTES) {
            sinks.push_back(std::make_shared<spdlog::sinks::daily_file_sink_mt>(
                LogFileName(JoinPath(log_dir, L"server.log")), 0, 0, false, 7));
        }
    } catch (...) {
        // No file log: the console alone.
    }

    auto logger = std::make_shared<spdlog::logger>("talmox", sinks.begin(), sinks.end());
    spdlog::set_default_logger(logger);
    auto formatter =
        std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\r\n");
    formatter->add_flag<EscapedMessage>('v').set_pattern(
        "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [tid %5t] %v");
    spdlog::set_formatter(std::move(formatter));
    spdlog::set_level(spdlog::level::from_str(level_name));
    spdlog::flush_on(spdlog::level::warn);
    spdlog::flush_every(std::chrono::seconds(3));
}
