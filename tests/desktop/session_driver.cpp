// A test program that drives the desktop host's camera session (and its entry) from the command
// line, run from a folder laid out as the desktop host's program folder, with the control server
// in its pask subfolder. Each argument group is one step; results go to standard output, one line
// a step; the session's debugger lines go to standard error.
//
//   resolution W H       the page's size message
//   message TEXT         any web message
//   start                CameraSession::Start: "start 0x%08X <stage or ->"
//   frame FILE [N [MS]]  the JPEG as a data URL, N times MS apart (default once)
//   backend              "backend <pid>" of the control server the session started, or "backend
//   none" cwd                  "cwd <working folder of that control server>" status "status
//   <active> <width> <height> <camera path>" hold-gate            takes the shared camera-session
//   gate as another program would: "gate 0x%08X" wait MS winmain              the program's
//   wWinMain: "winmain <exit code>" stop                 CameraSession::Stop: "stop <exit code of
//   the started backend or none>"
//
// Started as "<folder>/pask/talmox.exe serve ..." with DESKTOP_FAKE_BACKEND=ignore-shutdown in
// its environment, it is instead a control server that answers the session's requests and stays
// running after its shutdown route answered.
#include <windows.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "camera_session.h"
#include "desktop_main.h"

namespace {

std::string Base64(const std::string& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                kAlphabet[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        uint32_t v = at(i) << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

// ---------------------------------------------------------------- the fake control server

std::string Number(const std::string& body, const char* key, const char* fallback) {
    std::string pattern = std::string("\"") + key + "\":";
    size_t at = body.find(pattern);
    if (at == std::string::npos)
        return fallback;
    size_t begin = at + pattern.size();
    size_t end = body.find_first_not_of("0123456789", begin);
    return body.substr(begin, end - begin);
}

int FakeBackend() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(8686);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0)
        return 1;
    std::string width = "1280", height = "720";
    for (;;) {
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::string data;
        char buffer[65536];
        size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            data.append(buffer, static_cast<size_t>(n));
        }
        if (head_end == std::string::npos) {
            ::close(client);
            continue;
        }
        std::string head = data.substr(0, head_end);
        size_t length = 0;
        if (size_t at = head.find("Content-Length: "); at != std::string::npos)
            length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
        while (data.size() < head_end + 4 + length) {
            ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            data.append(buffer, static_cast<size_t>(n));
        }
        std::string body = data.substr(head_end + 4);
        std::string line = head.substr(0, head.find("\r\n"));
        int status = 200;
        std::string reply = "{\"ok\":true}";
        if (line.rfind("POST /api/v1/cameras ", 0) == 0 ||
            line.rfind("PUT /api/v1/cameras/", 0) == 0) {
            width = Number(body, "width", width.c_str());
            height = Number(body, "height", height.c_str());
            status = line[0] == 'P' && line[1] == 'O' ? 201 : 200;
            reply = "{\"id\":\"0123abcd\",\"name\":\"Meruv Camera\",\"slot\":0,\"width\":" + width +
                    ",\"height\":" + height + ",\"fps\":24,\"vcam_active\":true}";
        } else if (line.rfind("GET /api/v1/cameras ", 0) == 0) {
            reply = "[]";
        }
        std::string response = "HTTP/1.1 " + std::to_string(status) +
                               " OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" +
                               reply;
        ssize_t sent = ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
        (void)sent;
        ::close(client);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0 && std::getenv("DESKTOP_FAKE_BACKEND"))
        return FakeBackend();

    CameraSession& session = TheCameraSession();
    HANDLE backend = nullptr;  // a second handle to the started control server
    HANDLE gate = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        if (step == "resolution" && i + 2 < argc) {
            std::string text = std::string("meruv-resolution:") + argv[i + 1] + "," + argv[i + 2];
            HandleCameraWebMessage(Wide(text).c_str());
            i += 2;
        } else if (step == "message" && i + 1 < argc) {
            HandleCameraWebMessage(Wide(argv[++i]).c_str());
        } else if (step == "start") {
            const wchar_t* stage = nullptr;
            HRESULT hr = StartCameraSession(&stage);
            std::string text;
            for (const wchar_t* p = stage; p && *p; ++p)
                text += static_cast<char>(*p);
            Say("start " + Hex(hr) + " " + (stage ? text : "-"));
            if (session.backendProcess && !backend)
                DuplicateHandle(GetCurrentProcess(), session.backendProcess.get(),
                                GetCurrentProcess(), &backend, 0, FALSE, DUPLICATE_SAME_ACCESS);
        } else if (step == "frame" && i + 1 < argc) {
            std::ifstream in(argv[++i], std::ios::binary);
            std::string jpeg((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            int count = 1, pause = 0;
            if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
                count = std::atoi(argv[++i]);
            if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
                pause = std::atoi(argv[++i]);
            std::wstring url = L"data:image/jpeg;base64," + Wide(Base64(jpeg));
            for (int n = 0; n < count; ++n) {
                HandleCameraWebMessage(url.c_str());
                if (pause)
                    Sleep(static_cast<DWORD>(pause));
            }
            Say("frame " + std::to_string(count));
        } else if (step == "backend") {
            Say(session.backendProcess
                    ? "backend " + std::to_string(GetProcessId(session.backendProcess.get()))
                    : "backend none");
        } else if (step == "cwd") {
            char path[4096] = {};
            std::string link =
                "/proc/" +
                std::to_string(session.backendProcess ? GetProcessId(session.backendProcess.get())
                                                      : 0) +
                "/cwd";
            ssize_t n = ::readlink(link.c_str(), path, sizeof(path) - 1);
            Say(std::string("cwd ") + (n > 0 ? std::string(path, static_cast<size_t>(n)) : "-"));
        } else if (step == "status") {
            std::string path;
            for (wchar_t c : session.cameraPath)
                path += static_cast<char>(c);
            Say("status " + std::to_string(session.active.load()) + " " +
                std::to_string(session.width) + " " + std::to_string(session.height) + " " +
                (path.empty() ? "-" : path));
        } else if (step == "hold-gate") {
            gate = CreateSemaphoreW(nullptr, 1, 1, L"Local\\MeruvDesktop.PaskSession");
            DWORD wait = gate ? WaitForSingleObject(gate, 0) : WAIT_FAILED;
            Say("gate " + Hex(wait == WAIT_OBJECT_0 ? S_OK : HRESULT_FROM_WIN32(ERROR_BUSY)));
        } else if (step == "wait" && i + 1 < argc) {
            Sleep(static_cast<DWORD>(std::atoi(argv[++i])));
        } else if (step == "winmain") {
            int code = wWinMain(GetModuleHandleW(nullptr), nullptr, nullptr, SW_SHOWDEFAULT);
            Say("winmain " + std::to_string(code));
        } else if (step == "stop") {
            StopCameraSession();
            DWORD code = 0;
            if (backend && GetExitCodeProcess(backend, &code))
                Say("stop " + std::to_string(code));
            else
                Say("stop none");
        } else {
            Say("unknown step " + step);
            return 2;
        }
    }
    if (backend)
        CloseHandle(backend);
    if (gate)
        CloseHandle(gate);
    return 0;
}
