// The doctor command as a user runs it: the built talmox with the media source installed for the
// user, for all users, not at all, or with a library that fails to activate, and with an old
// Windows build.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "frame_server_end.h"
#include "helpers.h"
#include "registry_text.h"
#include "serve_process.h"  // TextLines
#include "slot_clsids.h"
#include "source_registration.h"
#include "test_support.h"
#include "virtual_camera.h"

namespace {

namespace fs = std::filesystem;

test::ProcessResult Talmox(const std::string& command,
                           const std::map<std::string, std::string>& env = {}) {
    return test::RunProcess(test::BuiltProgram("talmox"), {command}, env);
}

// The check lines before the audio line (which is not counted).
std::vector<std::string> CountedLines(const std::string& out) {
    std::vector<std::string> lines;
    for (const std::string& line : test::TextLines(out)) {
        if (line.find("audio render devices") != std::string::npos)
            break;
        lines.push_back(line);
    }
    return lines;
}

const char kOkLines[] =
    "  [ok] MFStartup : 0x00000000 (The operation completed successfully.)\n"
    "  [ok] MFCreateVirtualCamera : 0x00000000 (The operation completed successfully.)\n"
    "  [ok] IMFVirtualCamera::Start (activates media source) : 0x00000000 (The operation "
    "completed successfully.)\n"
    "  [ok] camera visible in device enumeration (1 capture devices)\n";

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The frame server that the doctor's camera started ends with the test.
class Doctor : public ::testing::Test {
  protected:
    void TearDown() override { test::EndFrameServer(); }

    std::string InstallUser() {
        const test::ProcessResult r = Talmox("install-user");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const size_t start = r.out.find(": ") + 2;
        return r.out.substr(start, r.out.find('\n') - start);
    }
};

}  // namespace

TEST_F(Doctor, WithTheLibraryInstalledEveryCheckPasses) {
    const std::string library = InstallUser();
    const test::ProcessResult r = Talmox("doctor");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Joined(CountedLines(r.out)),
              "talmox doctor\n"
              "  [ok] Windows build 22631 (virtual cameras need 22000+)\n"
              "  [ok] media source registered (current-user): " +
                  library + "\n" + kOkLines);
    // The audio line and one line per output device close the report.
    const std::vector<std::string> lines = test::TextLines(r.out);
    const size_t audio = CountedLines(r.out).size();
    ASSERT_LT(audio, lines.size());
    EXPECT_TRUE(lines[audio].rfind("  [ok] ", 0) == 0 || lines[audio].rfind("  [warn] 0 ", 0) == 0)
        << lines[audio];
    for (size_t i = audio + 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("      ", 0), 0u) << lines[i];
}

TEST_F(Doctor, WithoutARegistrationTheHintLineFailsAndTheCameraChecksStillRun) {
    const test::ProcessResult r = Talmox("doctor");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Joined(CountedLines(r.out)),
              "talmox doctor\n"
              "  [ok] Windows build 22631 (virtual cameras need 22000+)\n"
              "  [FAIL] media source not registered (run 'talmox install-user')\n"
              "  [ok] MFStartup : 0x00000000 (The operation completed successfully.)\n"
              "  [ok] MFCreateVirtualCamera : 0x00000000 (The operation completed "
              "successfully.)\n"
              "  [FAIL] IMFVirtualCamera::Start (activates media source) : 0x80040154 (Class not "
              "registered)\n"
              "  [FAIL] camera visible in device enumeration (0 capture devices)\n");
}

TEST_F(Doctor, TheRegistrationLineNamesItsScopeAndAMissingFile) {
    const std::wstring library = test::BuiltSourceLibrary();
    const std::string missing = (test::IsolationRoot() / "gone.dll").string();
    struct Case {
        const char* name;
        HKEY root;
        std::wstring path;
        std::string line;
        int exit_code;
    } cases[] = {
        {"machine only", HKEY_LOCAL_MACHINE, library,
         "  [ok] media source registered (all-users): " + WideToUtf8(library), 0},
        {"per-user file deleted", HKEY_CURRENT_USER, Utf8ToWide(missing),
         "  [FAIL] media source registered (current-user): " + missing + " (file missing)", 1},
    };
    for (const Case& c : cases) {
        // Every slot of the scope, so that the test camera (slot 15) starts in the first case.
        for (int slot = 0; slot < SlotCount; ++slot)
            test::RegisterInprocServer(c.root, GuidToString(SlotClsids[slot]), c.path);
        const test::ProcessResult r = Talmox("doctor");
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out;
        const std::vector<std::string> lines = CountedLines(r.out);
        ASSERT_GE(lines.size(), 3u) << c.name;
        EXPECT_EQ(lines[2], c.line) << c.name;
    }
}

TEST_F(Doctor, ALibraryThatFailsToActivateFailsTheStartCheckWithItsResult) {
    InstallUser();
    // The test camera's slot loads a library whose activation fails with E_ACCESSDENIED.
    const std::wstring clsid = GuidToString(SlotClsids[15]);
    test::RegisterInprocServer(HKEY_CURRENT_USER, clsid, Utf8ToWide(test::TestSourceLibrary()));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (L"Software\\Classes\\CLSID\\" + clsid).c_str(), 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring options = L"activate=0x80070005";
    ASSERT_EQ(RegSetValueExW(key, L"FrameTestSource", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(options.c_str()),
                             RegistryTextBytes(options.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);

    const test::ProcessResult r = Talmox("doctor");
    EXPECT_EQ(r.exit_code, 1);
    const std::vector<std::string> lines = CountedLines(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[5],
              "  [FAIL] IMFVirtualCamera::Start (activates media source) : 0x80070005 (Access is "
              "denied.)");
}

TEST_F(Doctor, AnOldWindowsBuildFailsItsLineAndTheOtherChecksStillRun) {
    const std::string library = InstallUser();
    const test::ProcessResult r = Talmox("doctor", {{"PLATFORM_WINDOWS_BUILD", "19045"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(Joined(CountedLines(r.out)),
              "talmox doctor\n"
              "  [FAIL] Windows build 19045 (virtual cameras need 22000+)\n"
              "  [ok] media source registered (current-user): " +
                  library + "\n" + kOkLines);
}

TEST_F(Doctor, AFailedMediaFoundationStartSkipsTheCameraChecks) {
    InstallUser();
    const test::ProcessResult r = Talmox("doctor", {{"PLATFORM_FAULTS", "MFStartup:1:0x80004005"}});
    EXPECT_EQ(r.exit_code, 1);
    const std::vector<std::string> lines = CountedLines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[3], "  [FAIL] MFStartup : 0x80004005 (Unspecified error)");
    EXPECT_NE(r.out.find("audio render devices"), std::string::npos);
}
