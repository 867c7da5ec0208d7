// A loopback HTTP or HTTPS server for tests whose replies a test writes byte for byte, in steps
// with pauses between them, and which records every request as it arrived. The HTTPS form uses
// a certificate of a test certificate authority made at test time with the openssl command.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string head;  // the request line and header lines as received, CR LF included
    std::string body;
    // The value of a header (name matched without regard to case); empty when absent.
    std::string header(const std::string& name) const;
    // The header names in the order sent, in lower case.
    std::vector<std::string> header_names() const;
};

struct ReplyStep {
    std::string bytes;
    int pause_ms_before = 0;
};

struct Reply {
    std::vector<ReplyStep> steps;
    bool close = true;  // close the connection after the reply
};

// A complete reply with the status, the body and its Content-Length (when with_length).
Reply HttpReply(int status, const std::string& body, const std::string& extra_headers = "",
                bool with_length = true);

// The test certificate authority and a server certificate for 127.0.0.1 and localhost it signed
// (PEM files), made once per test process.
struct TestCertificates {
    std::filesystem::path ca;
    std::filesystem::path certificate;
    std::filesystem::path key;
};
const TestCertificates& MakeTestCertificates();

class ScriptedHttpServer {
  public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    // Listens on 127.0.0.1 (port 0: a free one); HTTPS with the test certificates when tls.
    explicit ScriptedHttpServer(Handler handler, bool tls = false, uint16_t port = 0);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    uint16_t port() const { return port_; }
    std::vector<RecordedRequest> Requests() const;

  private:
    void AcceptLoop();
    void Serve(int fd);

    Handler handler_;
    bool tls_;
    void* ssl_ctx_ = nullptr;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<int> connection_fds_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace test
