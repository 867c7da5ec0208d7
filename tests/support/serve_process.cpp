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
#include <cstring>
#include <thread>

namespace test {

namespace {

int ConnectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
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
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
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

ServeProcess::ServeProcess(const std::filesystem::path& config,
                           const std::map<std::string, std::string>& env) {
    SpawnEnvironment envp(env);

    // Another process may take the free port first; the server then ends at once: try again.
    for (int attempt = 0; attempt < 3 && !started_ && pid_ <= 0; ++attempt)
        Launch(config, envp.get());
    if (!started_)
        ADD_FAILURE() << "talmox serve did not answer on port " << port_ << ":\n" << Output();
}

void ServeProcess::Launch(const std::filesystem::path& config, char** envp) {
    port_ = FreeLoopbackPort();
    std::string program = BuiltProgram("talmox");
    std::vector<std::string> args = {program,  "serve",     "--config", config.string(),
                                     "--host", "127.0.0.1", "--port",   std::to_string(port_)};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string output = (dir_ / "output.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // drogon makes its upload folders in the working folder.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.str().c_str());
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
            return;
        }
        int fd = ConnectLoopback(port_);
        if (fd >= 0) {
            close(fd);
            started_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ServeProcess::~ServeProcess() {
    if (pid_ > 0 && Stop() == -1) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int ServeProcess::WaitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0)
        return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
            return exit_code_;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ServeProcess::Stop(std::chrono::milliseconds timeout) {
    if (pid_ > 0)
        kill(pid_, SIGTERM);
    return WaitExit(timeout);
}

void ServeProcess::Kill() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    exit_code_ = -1;
}

std::string ServeProcess::Output() const {
    return ReadFile(dir_ / "output.txt");
}

}  // namespace test
