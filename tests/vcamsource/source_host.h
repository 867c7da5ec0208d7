// A host of the built talmox_source library for tests: loads it as the camera frame server does
// (LoadLibraryW of the file next to talmox, the four exports by name), and collects the library's
// log lines from the debugger output.
#pragma once

#include <windows.h>

#include <platform/debug_output.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "helpers.h"
#include "test_support.h"

namespace test {

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
using PlainEntryFunction = HRESULT(STDAPICALLTYPE*)();

// The built library, where an installed system keeps it: next to the talmox program.
inline std::string SourceLibraryPath() {
    return BuiltProgram("talmox_source.dll");
}

// The loaded library and its exports; unloaded at the end of its scope unless released.
class SourceLibrary {
  public:
    explicit SourceLibrary(const std::string& path = SourceLibraryPath()) {
        module_ = LoadLibraryW(Utf8ToWide(path).c_str());
        EXPECT_NE(module_, nullptr) << path << " error " << GetLastError();
        if (!module_)
            return;
        getClassObject = reinterpret_cast<GetClassObjectFunction>(
            reinterpret_cast<void (*)()>(GetProcAddress(module_, "DllGetClassObject")));
        canUnloadNow = Plain("DllCanUnloadNow");
        registerServer = Plain("DllRegisterServer");
        unregisterServer = Plain("DllUnregisterServer");
        EXPECT_TRUE(getClassObject && canUnloadNow && registerServer && unregisterServer);
    }
    ~SourceLibrary() { Unload(); }
    SourceLibrary(const SourceLibrary&) = delete;
    SourceLibrary& operator=(const SourceLibrary&) = delete;

    bool loaded() const { return getClassObject != nullptr; }
    HMODULE module() const { return module_; }
    void Unload() {
        if (module_)
            FreeLibrary(module_);
        module_ = nullptr;
    }

    GetClassObjectFunction getClassObject = nullptr;
    PlainEntryFunction canUnloadNow = nullptr;
    PlainEntryFunction registerServer = nullptr;
    PlainEntryFunction unregisterServer = nullptr;

  private:
    PlainEntryFunction Plain(const char* name) {
        return reinterpret_cast<PlainEntryFunction>(
            reinterpret_cast<void (*)()>(GetProcAddress(module_, name)));
    }

    HMODULE module_ = nullptr;
};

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

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace test
