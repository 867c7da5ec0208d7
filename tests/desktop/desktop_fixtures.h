// Shared pieces of the desktop host's tests: the stand-in's user-interface records, a program
// folder laid out as the desktop host's install (the program, and talmox in pask/), and the media
// source registered for the user so that the control server's software cameras start.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <simdjson.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "helpers.h"
#include "slot_clsids.h"
#include "source_registration.h"
#include "test_support.h"
#include "virtual_camera.h"

namespace desktop_test {

namespace fs = std::filesystem;

// One record line: its top-level members, strings as their text, everything else as JSON.
using UiRecord = std::map<std::string, std::string>;

inline std::vector<UiRecord> ParseRecords(const std::vector<std::string>& lines) {
    std::vector<UiRecord> out;
    simdjson::dom::parser parser;
    for (const auto& line : lines) {
        if (line.empty())
            continue;
        simdjson::dom::object object;
        if (parser.parse(line).get(object) != simdjson::SUCCESS) {
            ADD_FAILURE() << "unreadable record " << line;
            continue;
        }
        UiRecord record;
        for (auto field : object) {
            std::string_view text;
            if (field.value.get_string().get(text) == simdjson::SUCCESS)
                record[std::string(field.key)] = std::string(text);
            else
                record[std::string(field.key)] = simdjson::minify(field.value);
        }
        out.push_back(record);
    }
    return out;
}

inline std::vector<UiRecord> ReadRecords(const fs::path& file) {
    std::vector<std::string> lines;
    std::string text = test::ReadFile(file);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return ParseRecords(lines);
}

inline std::vector<UiRecord> OfKind(const std::vector<UiRecord>& records, const std::string& kind) {
    std::vector<UiRecord> out;
    for (const auto& r : records) {
        if (r.count("kind") && r.at("kind") == kind)
            out.push_back(r);
    }
    return out;
}

// A folder holding a program (under `name`) and, unless without_backend, a copy of talmox as
// pask/talmox.exe, as the desktop host's install has it.
class ProgramFolder {
  public:
    ProgramFolder(const std::string& program, const std::string& name, bool with_backend = true) {
        fs::copy_file(test::BuiltProgram(program), dir_ / name);
        program_ = dir_ / name;
        if (with_backend) {
            fs::create_directories(dir_ / "pask");
            fs::copy_file(test::BuiltProgram("talmox"), dir_ / "pask" / "talmox.exe");
        }
    }
    const fs::path& path() const { return dir_.path(); }
    std::string program() const { return program_.string(); }
    fs::path backend() const { return dir_ / "pask" / "talmox.exe"; }

  private:
    test::TempDir dir_;
    fs::path program_;
};

// The desktop data folder under this test's local application data folder.
inline fs::path DesktopDataFolder() {
    return test::IsolationRoot() / "local" / "Meruv" / "Pask";
}

// The built media source, registered for the user under every slot's class id.
inline void RegisterMediaSource() {
    const std::wstring library = test::BuiltSourceLibrary();
    for (int slot = 0; slot < SlotCount; ++slot)
        test::RegisterInprocServer(HKEY_CURRENT_USER, GuidToString(SlotClsids[slot]), library);
}

}  // namespace desktop_test
