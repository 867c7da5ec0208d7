// A `talmox serve` child on a free loopback port, and a minimal HTTP/1.1 client for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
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
// its Content-Length.
HttpReply SendHttp(uint16_t port, const std::string& method, const std::string& path,
                   const std::string& body = "", const HttpHeaders& headers = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeLoopbackPort();

// `talmox serve --config CONFIG --host 127.0.0.1 --port PORT`, run in a temporary working
// folder; the constructor returns once the server answers (or fails the test).
class ServeProcess {
  public:
    explicit ServeProcess(const std::filesystem::path& config,
                          const std::map<std::string, std::string>& env = {});
    ~ServeProcess();
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    bool started() const { return started_; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

    HttpReply Request(const std::string& method, const std::string& path,
                      const std::string& body = "", const HttpHeaders& headers = {}) const {
        return SendHttp(port_, method, path, body, headers);
    }

    // Waits for the process to end by itself; its exit code, or -1 when it did not end in time.
    int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // SIGTERM (the console's close event), then WaitExit.
    int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // SIGKILL: the process ends where it is, and is reaped.
    void Kill();
    // What the process wrote to standard output and standard error so far.
    std::string Output() const;

  private:
    // One start on a fresh port; started_ once it answers.
    void Launch(const std::filesystem::path& config, char** envp);

    TempDir dir_;
    pid_t pid_ = -1;
    int exit_code_ = -1;
    uint16_t port_ = 0;
    bool started_ = false;
};

}  // namespace test
