// The control server's default logger: the console, the daily log file and the line pattern.
#include "logging.h"

#include <windows.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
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

constexpr uint16_t kKeptLogFiles = 7;

// A daily file name of the base name "server.log": "server_", the date as YYYY-MM-DD, ".log".
bool IsDailyLogName(const std::wstring& name) {
    static const wchar_t kForm[] = L"server_DDDD-DD-DD.log";
    if (name.size() != std::size(kForm) - 1)
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        bool digit = name[i] >= L'0' && name[i] <= L'9';
        if (kForm[i] == L'D' ? !digit : name[i] != kForm[i])
            return false;
    }
    return true;
}

// The library's daily file sink counts only the files of the run of days that ends with the day
// of the start, so older files (after a day without a start) stayed for ever. This one writes
// through it and at each rotation also deletes every daily file but the newest 7; a file that
// cannot be deleted stays.
class DailyLogFile : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit DailyLogFile(const std::wstring& folder)
        : file_(LogFileName(JoinPath(folder, L"server.log")), 0, 0, false, kKeptLogFiles),
          folder_(folder),
          rotation_(NextMidnight()) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.time < rotation_) {
            file_.log(msg);
            return;
        }
        rotation_ = NextMidnight();
        try {
            file_.log(msg);
        } catch (...) {
            DeleteOldFiles();
            throw;
        }
        DeleteOldFiles();
    }
    void flush_() override { file_.flush(); }
    void set_pattern_(const std::string& pattern) override { file_.set_pattern(pattern); }
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override {
        file_.set_formatter(std::move(formatter));
    }

  private:
    // The next 00:00 local time, as the library computes its rotation.
    static spdlog::log_clock::time_point NextMidnight() {
        auto now = spdlog::log_clock::now();
        std::tm date = spdlog::details::os::localtime(spdlog::log_clock::to_time_t(now));
        date.tm_hour = date.tm_min = date.tm_sec = 0;
        auto midnight = spdlog::log_clock::from_time_t(std::mktime(&date));
        return midnight > now ? midnight : midnight + std::chrono::hours(24);
    }

    void DeleteOldFiles() const {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW(JoinPath(folder_, L"server_*.log").c_str(), &found);
        if (find == INVALID_HANDLE_VALUE)
            return;
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                IsDailyLogName(found.cFileName))
                names.emplace_back(found.cFileName);
        } while (FindNextFileW(find, &found));
        FindClose(find);
        // The dates sort as the names do: newest first.
        std::sort(names.rbegin(), names.rend());
        for (size_t i = kKeptLogFiles; i < names.size(); ++i)
            DeleteFileW(JoinPath(folder_, names[i]).c_str());
    }

    spdlog::sinks::daily_file_sink_st file_;
    const std::wstring folder_;
    spdlog::log_clock::time_point rotation_;
};

}  // namespace

void SetupLogging(const std::string& level_name) {
    auto console =
        std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    console->set_level(spdlog::level::info);
    std::vector<spdlog::sink_ptr> sinks{console};

    try {
        std::wstring log_dir = JoinPath(MachineDataDir(), L"logs");
        if (GetFileAttributesW(log_dir.c_str()) != INVALID_FILE_ATTRIBUTES) {
            sinks.push_back(std::make_shared<DailyLogFile>(log_dir));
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
