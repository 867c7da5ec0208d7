#include "serve_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace test {

namespace {

// A connection to the port, or -1. A connect to a loopback port that nothing listens on can land
// on itself when the kernel picks that very port as its source (FreeLoopbackPort's ports come
// from the same ephemeral range): such a socket is no connection to a server.
int ConnectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_port == address.sin_port) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

HttpReply Parse(const std::string& raw) {
    HttpReply reply;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0)
        return reply;
    size_t space = raw.find(' ');
    reply.status = std::atoi(raw.c_str() + space + 1);
    size_t line = raw.find("\r\n") + 2;
    while (line < end) {
        size_t next = raw.find("\r\n", line);
        std::string header = raw.substr(line, next - line);
        size_t colon = header.find(':');
        if (colon != std::string::npos) {
            size_t value = header.find_first_not_of(' ', colon + 1);
            reply.headers[Lower(header.substr(0, colon))] =
                value == std::string::npos ? "" : header.substr(value);
        }
        line = next + 2;
    }
    reply.body = raw.substr(end + 4);
    auto length = reply.headers.find("content-length");
    if (length != reply.headers.end()) {
        size_t n = std::stoul(length->second);
        if (reply.body.size() > n)
            reply.body.resize(n);
    }
    return reply;
}

}  // namespace

HttpReply SendHttp(uint16_t port, const std::string& method, const std::string& path,
                   const std::string& body, const HttpHeaders& headers) {
    int fd = ConnectLoopback(port);
    if (fd < 0)
        return {};
    std::string request = method + " " + path + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [name, value] : headers)
        has_host = has_host || Lower(name) == "host";
    if (!has_host)
        request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    request += "Connection: close\r\n";
    for (const auto& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT")
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request += body;
    std::string raw;
    // The server may answer and close before it has read everything.
    SendAll(fd, request);
    {
        char buffer[65536];
        pollfd p{fd, POLLIN, 0};
        // Generous: a request may create or re-create software cameras.
        while (poll(&p, 1, 30000) > 0) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            raw.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return Parse(raw);
}

uint16_t FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

namespace {

// Whether a socket of the process listens on 127.0.0.1:port (another process may have taken the
// port between FreeLoopbackPort and the server's bind; a connect alone would then reach it).
bool ListensOn(pid_t pid, uint16_t port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (address != local || state != "0A")
            continue;
        const std::string socket = "socket:[" + inode + "]";
        std::error_code error;
        for (const auto& fd :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
            std::error_code link_error;
            if (std::filesystem::read_symlink(fd.path(), link_error).string() == socket)
                return true;
        }
    }
    return false;
}

}  // namespace

bool AcceptsConnections(uint16_t port) {
    int fd = ConnectLoopback(port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

std::vector<std::string> TextLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        if (!lines.back().empty() && lines.back().back() == '\r')
            lines.back().pop_back();
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> LogMessages(const std::string& out) {
    std::vector<std::string> messages;
    for (const std::string& line : TextLines(out)) {
        size_t tid = line.find("[tid ");
        size_t end = tid == std::string::npos ? tid : line.find("] ", tid);
        if (end != std::string::npos)
            messages.push_back(line.substr(end + 2));
    }
    return messages;
}

// ------------------------------------------------------------------ TalmoxProcess

TalmoxProcess::TalmoxProcess(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::filesystem::path& cwd)
    : files_(dir_.path()), cwd_(cwd.empty() ? dir_.path() : cwd) {
    SpawnEnvironment envp(env);
    std::vector<std::string> argv_text{BuiltProgram("talmox")};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string out = (files_ / "stdout").string(), err = (files_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd_.c_str());
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.get());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    }
}

TalmoxProcess::~TalmoxProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool TalmoxProcess::Running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_)
        return true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
}

bool TalmoxProcess::WaitListening(uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!Running())
            return false;
        if (AcceptsConnections(port) && ListensOn(pid_, port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void TalmoxProcess::Signal(int signal_number) {
    if (pid_ > 0)
        kill(pid_, signal_number);
}

void TalmoxProcess::Kill() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    exit_code_ = -1;
}

int TalmoxProcess::Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exit_code_;
}

// ------------------------------------------------------------------ ServeProcess

ServeProcess::ServeProcess(const std::filesystem::path& config,
                           const std::map<std::string, std::string>& env,
                           const std::filesystem::path& cwd) {
    // Another process may take the free port first; the server then ends at once: try again.
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
        port_ = FreeLoopbackPort();
        process_ = std::make_unique<TalmoxProcess>(
            std::vector<std::string>{"serve", "--config", config.string(), "--host", "127.0.0.1",
                                     "--port", std::to_string(port_)},
            env, cwd);
        started_ = process_->WaitListening(port_);
        if (!started_ && process_->Running())
            break;  // neither answering nor ended: no new attempt
    }
    if (!started_)
        ADD_FAILURE() << "talmox serve did not answer on port " << port_ << ":\n" << Output();
}

ServeProcess::~ServeProcess() {
    if (process_ && process_->Running())
        Stop();
}

int ServeProcess::WaitExit(std::chrono::milliseconds timeout) {
    return process_->Wait(timeout);
}

int ServeProcess::Stop(std::chrono::milliseconds timeout) {
    process_->Signal(SIGINT);
    return WaitExit(timeout);
}

int ServeProcess::Close(std::chrono::milliseconds timeout) {
    process_->Signal(SIGTERM);
    return WaitExit(timeout);
}

void ServeProcess::Kill() {
    process_->Kill();
}

std::string ServeProcess::Output() const {
    return process_ ? process_->Out() + process_->Err() : std::string();
}

}  // namespace test
