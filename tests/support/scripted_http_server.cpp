#include "scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "test_support.h"

namespace test {
namespace fs = std::filesystem;

namespace {

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One connection's transport: plain or TLS.
class Channel {
  public:
    Channel(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~Channel() {
        Close();
        if (ssl_)
            SSL_free(ssl_);
    }
    // Ends the connection: TLS with its close notification, so a body that runs to the end of
    // the connection ends cleanly.
    void Close() {
        if (closed_)
            return;
        closed_ = true;
        if (ssl_)
            SSL_shutdown(ssl_);
        ::shutdown(fd_, SHUT_RDWR);
    }
    int Read(char* buffer, int size) {
        if (ssl_)
            return SSL_read(ssl_, buffer, size);
        return static_cast<int>(::recv(fd_, buffer, static_cast<size_t>(size), 0));
    }
    bool Write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            int n =
                ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                     : static_cast<int>(
                           ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

  private:
    int fd_;
    SSL* ssl_;
    bool closed_ = false;
};

}  // namespace

namespace {

// The header lines of a request head as (lower-case name, value) pairs, in order.
std::vector<std::pair<std::string, std::string>> HeaderLines(const std::string& head) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos || end == start)
            break;
        std::string line = head.substr(start, end - start);
        size_t colon = line.find(':');
        std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        out.emplace_back(Lower(line.substr(0, colon)), value);
        pos = end;
    }
    return out;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : HeaderLines(head)) {
        if (key == Lower(name))
            return value;
    }
    return {};
}

std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& line : HeaderLines(head))
        names.push_back(line.first);
    return names;
}

Reply HttpReply(int status, const std::string& body, const std::string& extra_headers,
                bool with_length) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + extra_headers;
    if (with_length)
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    return Reply{{{head + body, 0}}, true};
}

const TestCertificates& MakeTestCertificates() {
    static TestCertificates certificates = [] {
        // Kept for the life of the test process (in its isolation folder).
        fs::path dir = IsolationRoot() / "test-ca";
        fs::create_directories(dir);
        TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
        std::string d = dir.string();
        WriteFile(dir / "server.ext",
                  "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n");
        std::string script =
            "set -e; cd '" + d +
            "'; openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
            "-keyout ca.key -out ca.pem -subj '/CN=Talmox Test CA' -days 2 "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
            "2>/dev/null; openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
            "-keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null; openssl x509 "
            "-req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days "
            "2 -extfile server.ext 2>/dev/null";
        ProcessResult r = RunProcess("/bin/sh", {"-c", script});
        if (r.exit_code != 0)
            throw std::runtime_error("openssl failed: " + r.err);
        return c;
    }();
    return certificates;
}

ScriptedHttpServer::ScriptedHttpServer(Handler handler, bool tls, uint16_t port)
    : handler_(std::move(handler)), tls_(tls) {
    if (tls_) {
        const TestCertificates& c = MakeTestCertificates();
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, c.certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, c.key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("test TLS context failed");
        ssl_ctx_ = ctx;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("test server cannot listen");
    socklen_t length = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int fd : connection_fds_)
            ::shutdown(fd, SHUT_RDWR);
        threads = std::move(connections_);
    }
    for (auto& t : threads)
        t.join();
    for (int fd : connection_fds_)
        ::close(fd);
    if (ssl_ctx_)
        SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::vector<RecordedRequest> ScriptedHttpServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedHttpServer::AcceptLoop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_)
                return;
            continue;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        connection_fds_.push_back(fd);
        connections_.emplace_back([this, fd] { Serve(fd); });
    }
}

void ScriptedHttpServer::Serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
    Channel channel(fd, ssl);
    std::string pending;
    for (;;) {
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            char buffer[65536];
            int n = channel.Read(buffer, sizeof(buffer));
            if (n <= 0)
                return;
            pending.append(buffer, static_cast<size_t>(n));
        }
        RecordedRequest request;
        request.head = pending.substr(0, end + 2);
        pending.erase(0, end + 4);
        size_t space = request.head.find(' ');
        request.method = request.head.substr(0, space);
        request.target =
            request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
        size_t length = std::strtoull(request.header("content-length").c_str(), nullptr, 10);
        while (pending.size() < length) {
            char buffer[65536];
            int n = channel.Read(buffer, sizeof(buffer));
            if (n <= 0)
                return;
            pending.append(buffer, static_cast<size_t>(n));
        }
        request.body = pending.substr(0, length);
        pending.erase(0, length);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        Reply reply = handler_(request);
        bool ok = true;
        for (const auto& step : reply.steps) {
            if (step.pause_ms_before > 0) {
                auto until = std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(step.pause_ms_before);
                while (!stopping_ && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (stopping_ || !channel.Write(step.bytes)) {
                ok = false;
                break;
            }
        }
        if (!ok || reply.close)
            return;
    }
}

}  // namespace test
