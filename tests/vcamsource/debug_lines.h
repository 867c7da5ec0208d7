// The debugger lines of the process (the media source's log) collected for a test.
#pragma once

#include <platform/debug_output.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace test {

// Collects the debugger lines (the media source's log) while it lives.
class DebugLines {
  public:
    DebugLines() {
        platform::SetDebugOutputHook([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~DebugLines() { platform::SetDebugOutputHook({}); }
    DebugLines(const DebugLines&) = delete;
    DebugLines& operator=(const DebugLines&) = delete;

    // Lines holding the text.
    size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count_if(
            lines_.begin(), lines_.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    // The log lines of the library ("[Tag] ..." after the time stamp), in order.
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> messages;
        for (const std::string& line : lines_) {
            const size_t tag = line.find("] [");
            if (tag == std::string::npos || line.size() < 2 ||
                line.compare(line.size() - 2, 2, "\r\n"))
                continue;
            messages.push_back(line.substr(tag + 2, line.size() - tag - 4));
        }
        return messages;
    }

    size_t Total() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace test
