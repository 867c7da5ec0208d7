// The stand-in's user-interface script and record: answers for message boxes, task dialogs and
// the shell, "do" steps acting as the user, and one JSON line for everything shown or done.
#include "ui_internal.h"

#include <platform/ui_test.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace platform::ui {
namespace {

// Serves scripted answers and user steps to the rest of the user interface and collects the JSON
// lines that describe what happened. Parse sorts script lines into one queue per kind of call and
// one queue of actions, and NextAnswer and NextAction take from the front. The script comes from
// SetScript or, at first use, from the file named in the environment. One mutex guards the script,
// the flags and the records.
struct Script {
    std::map<std::string, std::deque<std::string>> answers;
    std::deque<std::string> actions;
};

std::mutex g_mutex;
bool g_loaded = false;
bool g_scripted = false;  // a script was given (by file or in process)
Script g_script;
std::vector<std::string> g_records;

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return {};
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// "MessageBoxW IDYES" queues IDYES under MessageBoxW, and "do close Main" queues the action "close
// Main". Blank lines and lines starting with # are skipped; a kind without more text queues an
// empty answer.
Script Parse(const std::string& text) {
    Script script;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        size_t space = line.find(' ');
        std::string kind = line.substr(0, space);
        std::string rest = space == std::string::npos ? std::string() : Trim(line.substr(space));
        if (kind == "do")
            script.actions.push_back(rest);
        else
            script.answers[kind].push_back(rest);
    }
    return script;
}

// The caller holds g_mutex. g_loaded is set before the variable is read, so a missing path is not
// looked up again.
void LoadLocked() {
    if (g_loaded)
        return;
    g_loaded = true;
    const char* path = std::getenv("PLATFORM_UI_SCRIPT");
    if (!path || !*path)
        return;
    g_scripted = true;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    g_script = Parse(text.str());
}

}  // namespace

std::optional<std::string> NextAnswer(const std::string& kind) {
    std::lock_guard lock(g_mutex);
    LoadLocked();
    auto it = g_script.answers.find(kind);
    if (it == g_script.answers.end() || it->second.empty())
        return std::nullopt;
    std::string answer = it->second.front();
    it->second.pop_front();
    return answer;
}

std::optional<std::string> NextAction() {
    std::lock_guard lock(g_mutex);
    LoadLocked();
    if (g_script.actions.empty())
        return std::nullopt;
    // A step that waits for a file stays first until the file exists; the program runs on.
    const std::string& next = g_script.actions.front();
    // The path starts after the ten characters of the prefix. While it waits, this step also holds
    // back the steps behind it.
    if (next.rfind("wait-file ", 0) == 0 && ::access(Trim(next.substr(10)).c_str(), F_OK) != 0)
        return std::nullopt;
    std::string action = g_script.actions.front();
    g_script.actions.pop_front();
    return action;
}

void Record(const std::string& json) {
    std::lock_guard lock(g_mutex);
    LoadLocked();
    // Kept in memory even when the file cannot be opened, so Records still returns it.
    g_records.push_back(json);
    const char* path = std::getenv("PLATFORM_UI_RECORD");
    if (!path || !*path) {
        // A person running a program without a script sees what it shows on standard error.
        if (!g_scripted)
            std::fprintf(stderr, "ui: %s\n", json.c_str());
        return;
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // The newline is joined on first so that one appending write carries the whole line.
    std::string line = json + "\n";
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

std::string JsonString(const std::string& utf8) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up do not look like control characters; they pass
    // through unchanged.
    for (unsigned char c : utf8) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string JsonString(const wchar_t* text) {
    // The bare word null, without quotes, keeps a missing text apart from an empty one.
    if (!text)
        return "null";
    return JsonString(ToUtf8(text));
}

void SetScript(const std::string& text) {
    std::lock_guard lock(g_mutex);
    // Marks the script as loaded so that a later call does not replace it with the environment's
    // file.
    g_loaded = true;
    g_scripted = true;
    g_script = Parse(text);
}

std::vector<std::string> Records() {
    std::lock_guard lock(g_mutex);
    return g_records;
}

void ClearRecords() {
    std::lock_guard lock(g_mutex);
    g_records.clear();
}

}  // namespace platform::ui
