// The test website of the desktop tests on loopback: the start page at "/desktop-bootstrap.php"
// with the aspect-ratio select that opens the Output page, the Output page with its moving
// pattern, an update reply that requires nothing, "/control" with what the test has the pages
// choose, and "/report" with what the pages saw and posted.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scripted_http_server.h"
#include "test_support.h"

namespace desktop_test {

class TestWebsite {
  public:
    explicit TestWebsite(bool tls)
        : tls_(tls),
          server_([this](const test::RecordedRequest& request) { return Serve(request); }, tls) {}

    // The base address that MERUV_TEST_WEBSITE takes.
    std::string Base() const {
        return std::string(tls_ ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(server_.port());
    }
    std::string Origin() const { return Base(); }

    // The aspect ratio the pages take (the start page chooses it in its select), what the start
    // page adds to the Output page's query, how many times in all it opens the Output page, and
    // whether it removes its select.
    void SetControl(const std::string& aspect, const std::string& output_query = "", int opens = 1,
                    bool remove_select = false) {
        std::lock_guard lock(mutex_);
        aspect_ = aspect;
        output_query_ = output_query;
        opens_ = opens;
        remove_select_ = remove_select;
    }

    // The start page asks for the camera (getUserMedia) and reports how that ended.
    void AskForCamera() {
        std::lock_guard lock(mutex_);
        camera_ = true;
    }

    std::vector<std::string> Reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // The reports that begin with the prefix.
    std::vector<std::string> ReportsOf(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& r : Reports()) {
            if (r.rfind(prefix, 0) == 0)
                out.push_back(r);
        }
        return out;
    }
    // Waits until a report begins with the prefix; the first such report, or empty.
    std::string WaitForReport(const std::string& prefix,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto found = ReportsOf(prefix);
            if (!found.empty())
                return found.front();
            if (std::chrono::steady_clock::now() > deadline)
                return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

  private:
    static std::string PercentDecoded(const std::string& text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }

    static test::Reply Page(const std::string& file) {
        std::string body =
            test::ReadFile(std::string(TALMOX_SOURCE_DIR) + "/tests/desktop/website/" + file);
        test::Reply reply = test::HttpReply(
            200, body, "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n");
        reply.close = false;
        return reply;
    }

    test::Reply Serve(const test::RecordedRequest& request) {
        const std::string& target = request.target;
        std::string path = target.substr(0, target.find('?'));
        test::Reply reply;
        if (path == "/desktop-bootstrap.php") {
            return Page("desktop-bootstrap.html");
        } else if (path == "/output.html") {
            return Page("output.html");
        } else if (path == "/desktop-update.php") {
            reply = test::HttpReply(
                200,
                "{\"schemaVersion\":1,\"platform\":\"windows\",\"architecture\":\"x64\","
                "\"available\":false,\"required\":false,\"version\":\"0.1.0\",\"build\":1,"
                "\"minimumVersion\":\"0.1.0\",\"minimumBuild\":0,\"downloadPath\":\"\"}",
                "Content-Type: application/json\r\n");
        } else if (path == "/control") {
            std::lock_guard lock(mutex_);
            reply = test::HttpReply(
                200,
                "{\"aspect\":\"" + aspect_ + "\",\"opens\":" + std::to_string(opens_) +
                    ",\"output_query\":\"" + output_query_ +
                    "\",\"remove_select\":" + (remove_select_ ? "true" : "false") +
                    ",\"camera\":" + (camera_ ? "true" : "false") + "}",
                "Content-Type: application/json\r\nCache-Control: no-store\r\n");
        } else if (path == "/report") {
            size_t query = target.find('?');
            std::lock_guard lock(mutex_);
            reports_.push_back(
                query == std::string::npos ? "" : PercentDecoded(target.substr(query + 1)));
            reply = test::HttpReply(204, "", "Cache-Control: no-store\r\n", false);
        } else {
            reply = test::HttpReply(404, "not here");
        }
        reply.close = false;
        return reply;
    }

    bool tls_;
    mutable std::mutex mutex_;
    std::string aspect_ = "9:16";
    int opens_ = 1;
    bool remove_select_ = false;
    bool camera_ = false;
    std::string output_query_;
    std::vector<std::string> reports_;
    // Last, so that it stops before the state its handler uses goes.
    test::ScriptedHttpServer server_;
};

}  // namespace desktop_test
