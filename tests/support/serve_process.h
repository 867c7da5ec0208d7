// `talmox` as a child process in its own working folder, `talmox serve` on a free loopback port,
// and a minimal HTTP/1.1 client for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace test {

struct HttpReply {
    int status = 0;                              // 0 when no reply arrived
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection to 127.0.0.1:port ("Connection: close"); a body is sent with
// its Content-Length. The Host header is "127.0.0.1:port" unless the headers hold one.
HttpReply SendHttp(uint16_t port, const std::string& method, const std::string& path,
                   const std::string& body = "", const HttpHeaders& headers = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeLoopbackPort();

// True when 127.0.0.1:port accepts a connection now.
bool AcceptsConnections(uint16_t port);

// The lines of a text, without their line ends (LF or CR LF).
std::vector<std::string> TextLines(const std::string& text);
// The message part of each log line of an output (the text after the time, level and thread).
std::vector<std::string> LogMessages(const std::string& out);

// One `talmox` process: arguments after the program name, extra environment, standard input
// closed, standard output and error in files of its working folder (a fresh one unless given).
// Killed if it still runs at the end of its scope.
class TalmoxProcess {
  public:
    explicit TalmoxProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {},
                           const std::filesystem::path& cwd = {});
    ~TalmoxProcess();
    TalmoxProcess(const TalmoxProcess&) = delete;
    TalmoxProcess& operator=(const TalmoxProcess&) = delete;

    // True once the port accepts connections; false when the process ended or time ran out.
    bool WaitListening(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // SIGINT is Ctrl+C, SIGTERM closes the console.
    void Signal(int signal_number);
    // The exit code: -1 when it ended by a signal or did not end in time.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // SIGKILL: the process ends where it is, and is reaped.
    void Kill();
    bool Running();
    pid_t pid() const { return pid_; }

    std::string Out() const { return ReadFile(files_ / "stdout"); }
    std::string Err() const { return ReadFile(files_ / "stderr"); }
    const std::filesystem::path& Cwd() const { return cwd_; }

  private:
    TempDir dir_;
    std::filesystem::path files_;
    std::filesystem::path cwd_;
    pid_t pid_ = -1;
    int exit_code_ = -1;
};

// `talmox serve --config CONFIG --host 127.0.0.1 --port PORT` on a free port; the constructor
// returns once the server answers (or fails the test).
class ServeProcess {
  public:
    explicit ServeProcess(const std::filesystem::path& config,
                          const std::map<std::string, std::string>& env = {},
                          const std::filesystem::path& cwd = {});
    ~ServeProcess();
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    bool started() const { return started_; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }

    HttpReply Request(const std::string& method, const std::string& path,
                      const std::string& body = "", const HttpHeaders& headers = {}) const {
        return SendHttp(port_, method, path, body, headers);
    }

    // Waits for the process to end by itself; its exit code, or -1 when it did not end in time.
    int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Ctrl+C, then WaitExit.
    int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Closes the console, then WaitExit.
    int Close(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // SIGKILL: the process ends where it is, and is reaped.
    void Kill();
    // What the process wrote to standard output and standard error so far.
    std::string Output() const;

  private:
    std::unique_ptr<TalmoxProcess> process_;
    uint16_t port_ = 0;
    bool started_ = false;
};

}  // namespace test
