// tools/wincheck: code that is wrong for Windows fails the cross-compile, code that is right
// passes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>

#include "test_support.h"

namespace {

const char kCompiler[] = "/usr/bin/x86_64-w64-mingw32-g++-posix";

// Splits the check's output into the text after each "wincheck: FAILED <file>" or
// "wincheck: warnings in <file>" line, by file.
std::map<std::string, std::string> Sections(const std::string& out, const std::string& kind) {
    std::map<std::string, std::string> sections;
    std::istringstream in(out);
    std::string line, current;
    const std::string marker = "wincheck: " + kind + " ";
    while (std::getline(in, line)) {
        if (line.rfind("wincheck: ", 0) == 0) {
            current = line.rfind(marker, 0) == 0 ? line.substr(marker.size()) : "";
            if (!current.empty())
                sections[current];
        } else if (!current.empty()) {
            sections[current] += line + "\n";
        }
    }
    return sections;
}

}  // namespace

TEST(WinCheck, FailsWhatWindowsRejectsAndPassesTheRest) {
    if (access(kCompiler, X_OK) != 0)
        GTEST_SKIP() << "no MinGW-w64 cross compiler";
    struct Case {
        const char* name;
        const char* code;
        const char* error;  // nullptr: compiles for Windows
    };
    const Case cases[] = {
        {"clean.cpp",
         "#include <windows.h>\n#include <objbase.h>\n#include <spdlog/spdlog.h>\n"
         "#include <fmt/format.h>\n#include <simdjson.h>\n"
         "void F() { spdlog::info(\"{}\", fmt::format(\"{}\", GetCurrentProcessId()));\n"
         "  CoInitializeEx(nullptr, COINIT_MULTITHREADED); }\n",
         nullptr},
        {"server_first.cpp",
         "#include <drogon/drogon.h>\n#include <windows.h>\n"
         "void F() { drogon::app().setThreadNum(1); Sleep(1); }\n",
         nullptr},
        {"clean_header.h", "#pragma once\n#include <windows.h>\ninline DWORD F() { return 0; }\n",
         nullptr},
        {"posix_call.cpp", "#include <windows.h>\nint F() { return getpid(); }\n",
         "was not declared"},
        {"wrong_type.cpp",
         "#include <windows.h>\n#include <string>\n"
         "DWORD F(const std::string& p) { return GetFileAttributesW(p.c_str()); }\n",
         "LPCWSTR"},
        {"literal_as_buffer.cpp",
         "#include <windows.h>\nBOOL F(STARTUPINFOW* si, PROCESS_INFORMATION* pi) {\n"
         "  return CreateProcessW(nullptr, L\"x\", nullptr, nullptr, FALSE, 0, nullptr, nullptr, "
         "si, pi); }\n",
         "-Werror=write-strings"},
        {"dword_format.cpp",
         "#include <windows.h>\n#include <cstdio>\nvoid F() { std::printf(\"%u\", GetLastError()); "
         "}\n",
         "-Werror=format"},
        {"long_shift.cpp", "unsigned long F() { return 1UL << 40; }\n",
         "-Werror=shift-count-overflow"},
        {"winsock_late.cpp", "#include <windows.h>\n#include <winsock2.h>\n", "-Werror=cpp"},
        {"vla.cpp", "void F(int n) { char b[n]; b[0] = 0; }\n", "-Werror=vla"},
        {"posix_header.cpp", "#include <unistd.h>\nint F() { return access(\"x\", 0); }\n",
         "not a Windows SDK header"},
        {"linux_library.cpp", "#include <turbojpeg.h>\n", "turbojpeg.h"},
        {"stand_in_header.cpp", "#include <platform/faults.h>\n", "platform/faults.h"},
        {"broken_header.h", "#pragma once\ninline DWORD F() { return 0; }\n", "DWORD"},
        // The Windows build defines NOMINMAX; without it the SDK's min and max macros break these.
        {"std_min_max.cpp",
         "#include <algorithm>\n#include <limits>\n#include <windows.h>\n"
         "int F(int a, int b) { return std::min(a, b) + std::numeric_limits<int>::max(); }\n",
         nullptr},
        {"sdk_min_max.cpp",
         "#undef NOMINMAX\n#include <algorithm>\n#include <windows.h>\n"
         "int F(int a, int b) { return std::min(a, b); }\n",
         "expected unqualified-id"},
    };
    test::TempDir dir;
    std::vector<std::string> args{std::string(TALMOX_SOURCE_DIR) + "/tools/wincheck"};
    for (const auto& c : cases) {
        test::WriteFile(dir / c.name, c.code);
        args.push_back((dir / c.name).string());
    }
    auto r = test::RunProcess("/bin/bash", args, {}, std::chrono::seconds(240));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;

    auto failed = Sections(r.out, "FAILED");
    auto warned = Sections(r.out, "warnings in");
    size_t failures = 0;
    for (const auto& c : cases) {
        const std::string path = (dir / c.name).string();
        if (!c.error) {
            EXPECT_EQ(failed.count(path), 0u) << c.name << ":\n" << failed[path];
            EXPECT_EQ(warned.count(path), 0u) << c.name << ":\n" << warned[path];
            continue;
        }
        ++failures;
        ASSERT_EQ(failed.count(path), 1u) << c.name << " passed:\n" << r.out;
        EXPECT_NE(failed[path].find(c.error), std::string::npos) << c.name << ":\n" << failed[path];
    }
    EXPECT_NE(r.out.find(std::to_string(std::size(cases)) + " files compiled for Windows"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(", " + std::to_string(failures) + " failed,"), std::string::npos) << r.out;
}

// The stand-in's constants, enumerators and ids against MinGW-w64's: only the wrong ones are named.
TEST(WinCheck, ValuesThatDifferFromWindowsAreNamed) {
    if (access(kCompiler, X_OK) != 0)
        GTEST_SKIP() << "no MinGW-w64 cross compiler";
    test::TempDir checkout;
    const auto include = checkout / "src/platform/include";
    std::filesystem::create_directories(include);
    test::WriteFile(include / "windows.h", "#pragma once\n");
    test::WriteFile(include / "winerror.h",
                    "#define ERROR_ACCESS_DENIED 5L\n"
                    "#define ERROR_SHARING_VIOLATION 33L\n"
                    "#define E_FAIL _HRESULT_TYPEDEF_(0x80004005L)\n"
                    "#define E_NOINTERFACE _HRESULT_TYPEDEF_(0x80004003L)\n"
                    "#define NOT_A_WINDOWS_NAME 7\n");
    test::WriteFile(include / "mmdeviceapi.h",
                    "typedef enum { eRender = 0, eCapture, eAll } EDataFlow;\n"
                    "typedef enum { eConsole, eMultimedia = 2 } ERole;\n"
                    "PLATFORM_UUID_DECL(IMMDevice, 0xD666063F, 0x1587, 0x4E43, 0x81, 0xF1, 0xB9, "
                    "0x48, 0xE8, 0x07, 0x36, 0x3F);\n"
                    "PLATFORM_UUID_DECL(IMMDeviceCollection, 0x0BD7A1BE, 0x7A1A, 0x44DB, 0x83, "
                    "0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5F);\n"
                    "DEFINE_GUID(CLSID_MMDeviceEnumerator, 0xBCDE0395, 0xE52F, 0x467C, 0x8E, 0x3D, "
                    "0xC4, 0x57, 0x92, 0x91, 0x69, 0x2F);\n");
    test::WriteFile(
        include / "functiondiscoverykeys_devpkey.h",
        "DEFINE_PROPERTYKEY(PKEY_Device_FriendlyName, 0xa45c254e, 0xdf1c, 0x4efd, 0x80, "
        "0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0, 14);\n");
    // A value that differs on purpose, and a header of declarations MinGW-w64 lacks, are left out.
    test::WriteFile(include / "wincodec.h",
                    "DEFINE_GUID(CLSID_WICImagingFactory, 0x317d06e8, 0x5f24, 0x433d, 0xbd, 0xf7, "
                    "0x79, 0xce, 0x68, 0xd8, 0xab, 0xc2);\n");
    test::WriteFile(include / "mfvirtualcamera.h", "#define ERROR_ACCESS_DENIED 9L\n");

    test::TempDir work;
    auto r = test::RunProcess(
        "/usr/bin/python3",
        {std::string(TALMOX_SOURCE_DIR) + "/tools/wincheck-values", kCompiler, work.str(),
         checkout.str(), "--allow=CLSID_WICImagingFactory", "mfvirtualcamera.h"},
        {}, std::chrono::seconds(120));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const char* wrong[] = {"ERROR_SHARING_VIOLATION is 33 here, 32 in MinGW-w64",
                           "E_NOINTERFACE is -2147467261 here, -2147467262 in MinGW-w64",
                           "eMultimedia is 2 here, 1 in MinGW-w64",
                           "the id of IMMDeviceCollection differs",
                           "CLSID_MMDeviceEnumerator is {BCDE0395-E52F-467C-8E3D-C4579291692F} "
                           "here, {BCDE0395-E52F-467C-8E3D-C4579291692E} in MinGW-w64"};
    for (const char* w : wrong)
        EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
    for (const char* right : {"ERROR_ACCESS_DENIED", "E_FAIL", "eRender", "eCapture", "eAll",
                              "eConsole", "id of IMMDevice ", "PKEY_Device_FriendlyName",
                              "NOT_A_WINDOWS_NAME", "CLSID_WICImagingFactory"}) {
        EXPECT_EQ(r.out.find(right), std::string::npos) << right << "\n" << r.out;
    }
    EXPECT_NE(r.out.find(", 5 differ"), std::string::npos) << r.out;
}
