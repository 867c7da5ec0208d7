// Program entry: the command table, usage text, version line and audio-device listing.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "audio_devices.h"
#include "commands.h"
#include "helpers.h"
#include "version.h"

namespace {

const char kUsage[] =
    "talmox - Media Foundation virtual camera controlled over HTTP\n"
    "\n"
    "usage:\n"
    "  talmox serve [--config <path>] [--host <ip>] [--port <n>]\n"
    "  talmox install-user  register camera for the current user (no admin)\n"
    "  talmox uninstall-user  remove current-user camera registration\n"
    "  talmox install        (admin: register media source DLL, %d slots)\n"
    "  talmox uninstall      (admin)\n"
    "  talmox doctor         step-by-step self check (exit 0 = all ok)\n"
    "  talmox audio-devices  list WASAPI render endpoints\n"
    "  talmox pull [<name substring>] [<seconds>]\n"
    "                        consume a camera through the real pipeline\n"
    "  talmox pull-dll <dll path> <slot> [<seconds>]\n"
    "                        consume a source DLL in-process (no admin/install)\n"
    "  talmox version        print version\n";

void PrintUsage() {
    std::printf(kUsage, SlotCount);
}

// Signed decimal as atoi reads it: leading blanks, a sign, digits up to the first other character.
// A value beyond the 32-bit range gives the nearest limit, as the Windows C runtime's atoi does.
int32_t ParseNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), limit);
    return static_cast<int32_t>(negative ? -value : value);
}

int32_t ParseSeconds(const std::vector<std::string>& args, size_t index) {
    int32_t seconds = args.size() > index ? ParseNumber(args[index]) : 10;
    return seconds <= 0 ? 10 : seconds;
}

int RunAudioDevices() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (const AudioDeviceInfo& device : ListAudioDevices()) {
        std::printf("%s %s\n    id: %s\n", device.is_default ? "*" : " ", device.name.c_str(),
                    device.id.c_str());
    }
    std::fflush(stdout);
    if (SUCCEEDED(hr))
        CoUninitialize();
    return 0;
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& args) {
    const std::string word = args.size() > 1 ? args[1] : "serve";
    if (word == "serve")
        return RunServe(args);
    if (word == "install-user")
        return RunInstallUser();
    if (word == "uninstall-user")
        return RunUninstallUser();
    if (word == "install")
        return RunInstall();
    if (word == "uninstall")
        return RunUninstall();
    if (word == "doctor")
        return RunDoctor();
    if (word == "audio-devices")
        return RunAudioDevices();
    if (word == "version" || word == "--version") {
        std::printf("talmox %s\n", kVersionText);
        return 0;
    }
    if (word == "pull") {
        std::wstring name = args.size() > 2 ? Utf8ToWide(args[2]) : L"Windows Virtual Camera";
        return RunPull(name, ParseSeconds(args, 3));
    }
    if (word == "pull-dll") {
        if (args.size() < 4) {
            PrintUsage();
            return 2;
        }
        return RunPullDll(Utf8ToWide(args[2]), ParseNumber(args[3]), ParseSeconds(args, 4));
    }
    PrintUsage();
    return word == "help" || word == "--help" ? 0 : 2;
}

int wmain(int argc, wchar_t* argv[]) {
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
        args.push_back(WideToUtf8(argv[i]));
    return RunCommandLine(args);
}
