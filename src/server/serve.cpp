// `talmox serve`: start-up, the HTTP main loop on the main thread, and the orderly shutdown.
// drogon first: on Windows its socket headers must come before windows.h.
#include <drogon/HttpAppFramework.h>
#include <spdlog/spdlog.h>
#include <trantor/net/InetAddress.h>

#include <windows.h>
#include <mfapi.h>
#include <objbase.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "camera_manager.h"
#include "commands.h"
#include "config.h"
#include "helpers.h"
#include "http_api.h"
#include "logging.h"
#include "path_join.h"
#include "serve.h"
#include "version.h"

namespace {

std::atomic<uint8_t> quitPosted{0};
// The framework has been asked to quit.
std::atomic<bool> quitAsked{false};
// RunServe has installed the console handler; the console's close event has come.
std::atomic<bool> serving{false};
std::atomic<bool> closing{false};
// How long the handler holds the close event; Windows ends the process 5 seconds after it at the
// latest.
constexpr DWORD kCloseHoldMs = 4000;

const char kAlreadyRunning[] =
    "another 'talmox serve' is already running in this session; stop it first (the cameras live "
    "in that instance).\n";

// The value of --port: a decimal number read as the commands read numbers (leading blanks, a
// sign, the digits up to the first other character), checked digit by digit; 0 when it is not 1
// to 65535, however many digits it has.
int32_t ParsePort(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        if (value > 65535)
            return 0;
    }
    return negative ? 0 : static_cast<int32_t>(value);
}

// The listener takes IP addresses only; a host name would end the framework at its start.
bool IsIpAddress(const std::string& host) {
    return !trantor::InetAddress(host, 0, host.find(':') != std::string::npos).isUnspecified();
}

// The host as a URL writes it: an IPv6 address in brackets.
std::string UrlHost(const std::string& host) {
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace

BOOL WINAPI ConsoleCtrlHandler(DWORD event) {
    if (event >= 3)
        return FALSE;
    if (event == CTRL_CLOSE_EVENT)
        closing = true;
    if (quitPosted.exchange(1) == 0)
        drogon::app().getLoop()->queueInLoop(QuitMainLoop);
    // Windows ends the process as soon as the handler of the close event returns: hold it (a few
    // seconds at most) while RunServe shuts down in order and ends the process itself.
    if (event == CTRL_CLOSE_EVENT && serving)
        Sleep(kCloseHoldMs);
    return TRUE;
}

void QuitMainLoop() {
    // The framework's quit queues a task that stops its listeners and frees them, and a second
    // quit before that task ran (the console handler's and the shutdown route's, or two shutdown
    // requests, in one turn of the loop) queued it again, on what it had freed: only the first
    // one is passed on.
    if (!quitAsked.exchange(true))
        drogon::app().quit();
}

int RunServe(const std::vector<std::string>& args) {
    const std::wstring data_dir = UserDataDir();
    std::wstring config_path = JoinPath(data_dir, L"config.json");
    std::string host_override;
    int32_t port_override = 0;
    for (size_t i = 2; i < args.size(); i += 2) {
        const std::string& option = args[i];
        bool has_value = i + 1 < args.size();
        if (option == "--config" && has_value) {
            config_path = Utf8ToWide(args[i + 1]);
        } else if (option == "--host" && has_value) {
            host_override = args[i + 1];
        } else if (option == "--port" && has_value) {
            port_override = ParsePort(args[i + 1]);
        } else {
            std::fprintf(stderr, "unknown argument: %s\n", option.c_str());
            return 2;
        }
    }

    SetLastError(ERROR_SUCCESS);
    HANDLE singleton = CreateMutexW(nullptr, TRUE, L"Local\\talmox.serve.singleton");
    if (!singleton || GetLastError() == ERROR_ALREADY_EXISTS) {
        std::fputs(kAlreadyRunning, stderr);
        return 1;
    }
    // The handle stays open until the process ends.

    AppConfig config;
    bool loaded = false;
    try {
        config = LoadConfig(config_path, loaded);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    if (!host_override.empty())
        config.http_host = host_override;
    if (port_override >= 1 && port_override <= 65535)
        config.http_port = static_cast<uint16_t>(port_override);
    // Checked before anything starts, and so before the cameras' restore saves it.
    if (!IsIpAddress(config.http_host)) {
        std::fprintf(stderr, "cannot listen on '%s': not an IP address (for example 127.0.0.1)\n",
                     config.http_host.c_str());
        return 1;
    }

    SetupLogging(config.log_level);
    spdlog::info("talmox {} starting, config {} ({})", kVersionText, WideToUtf8(config_path),
                 loaded ? "loaded" : "new");

    HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HRESULT mf = MFStartup(MF_VERSION, MFSTARTUP_FULL);
    if (FAILED(mf)) {
        spdlog::critical("MFStartup failed: {}", HResultToString(static_cast<uint32_t>(mf)));
        return 1;
    }

    auto manager = std::make_unique<CameraManager>(std::wstring(config_path), AppConfig(config));
    int exit_code = 0;
    try {
        manager->LoadFromConfig();
        // With authentication on and no token key (it throws then), no request may be answered.
        RegisterHttpApi(*manager, config);
        serving = true;
        SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);

        auto& app = drogon::app();
        app.setLogLevel(trantor::Logger::kWarn);
        app.addListener(config.http_host, config.http_port);
        app.setThreadNum(2);
        app.disableSigtermHandling();
        // Nothing is spooled there (bodies stay in memory), but the framework makes the folder.
        app.setUploadPath(WideToUtf8(JoinPath(data_dir, L"uploads")));
        spdlog::info("HTTP API on http://{}:{}", UrlHost(config.http_host), config.http_port);
        app.run();
    } catch (const std::exception& error) {
        spdlog::critical("serve failed: {}", error.what());
        exit_code = 1;
    } catch (...) {
        spdlog::critical("serve failed: an unknown error");
        exit_code = 1;
    }
    StopHttpApi();

    spdlog::info("shutting down cameras");
    manager->StopAll();
    manager.reset();
    MFShutdown();
    if (SUCCEEDED(com))
        CoUninitialize();
    spdlog::info("bye");
    // After the console's close event, whose handler holds it meanwhile, the process ends here.
    if (closing) {
        spdlog::default_logger()->flush();
        ExitProcess(static_cast<UINT>(exit_code));
    }
    return exit_code;
}
