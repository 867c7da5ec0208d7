// End-to-end live cameras: starts `talmox serve` with live cameras, pushes JPEGs to their
// live-frame routes over HTTP at each camera's rate, reads every frame from their slot pipes as a
// media source would, and prints for each case the delivered frame rate, the server's CPU time
// per delivered frame next to a bare TurboJPEG decode of the same JPEGs (to Y'CbCr planes, in
// this process, in the same run) and the ratio, and the latency from a POST to the first frame
// showing its picture (p50, p99) with its parts: the POST itself, the wait for the tick that
// takes the JPEG up (a camera's ticks keep a phase set by its first push), and that tick to the
// frame.
//
// The bare decode is measured three ways, each with the server's ratio to it:
// - before the case: one thread decoding the JPEGs back to back for 2 s
//   (hot caches, a quiet process, no server running; the lowest figure);
// - during the case: in the measured seconds, one thread per camera decoding that camera's
//   JPEGs at its rate (30/s, on its pushes' deadlines, into planes of its own), so each decode
//   meets the machine the server's decodes meet (the HTTP side, the pipe writers, the
//   consumers' reads). This adds one decode per camera per frame to the machine, as a second
//   consumer of the same pictures would (not in the repeat case: the server decodes one JPEG);
// - after the case: as before it, to show how far the machine moved during the case.
// - after the case once more, the decodes taking turns over sets of planes of 64 MiB in all, so
//   each writes its planes into memory out of the cache, as the server's decode of a live frame
//   does (its image is last touched a frame or two earlier).
// CPU time per decode is the decoding thread's own (CLOCK_THREAD_CPUTIME_ID).
//
//   tools/dev run bench_live_e2e [SECONDS] [CASE...]
//
// SECONDS: measured seconds per case (default 10, after 2 s of warm-up). CASE: any of
// 1080p (one 1920x1080 camera), 1080p-on-720p (1920x1080 JPEGs on a 1280x720 camera),
// 16x720p (16 cameras at 1280x720), repeat (a 1280x720 camera given one JPEG, then none);
// all by default. Not part of the test command. The pictures are frames of ffmpeg's mandelbrot
// source with noise, as TurboJPEG makes 4:2:0 JPEGs at quality 85, each with its number in a
// band of six bars at the top.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <turbojpeg.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "slot_pipe_protocol.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kPictures = 64;  // distinct JPEGs per size; their number (0..63) is in the bars
constexpr int kFps = 30;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bench_live_e2e: %s\n", what.c_str());
    std::exit(1);
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// ------------------------------------------------------------------ pictures

// Frames of ffmpeg's mandelbrot source with noise, each with its number drawn as six bars (white
// for a set bit) across the top sixteenth, compressed like a browser's canvas JPEG.
std::vector<Bytes> MakeJpegs(int width, int height) {
    const std::string command =
        "ffmpeg -nostdin -v error -f lavfi -i 'mandelbrot=s=" + std::to_string(width) + "x" +
        std::to_string(height) + ":rate=30,noise=alls=10:allf=t+u' -frames:v " +
        std::to_string(kPictures) + " -f image2pipe -c:v ppm -";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        Fail("cannot run ffmpeg");
    tjhandle tj = tjInitCompress();
    std::vector<Bytes> jpegs;
    Bytes rgb(size_t(width) * height * 3);
    for (int n = 0; n < kPictures; ++n) {
        int w = 0, h = 0, max = 0;
        if (std::fscanf(pipe, "P6 %d %d %d", &w, &h, &max) != 3 || w != width || h != height ||
            std::fgetc(pipe) == EOF || std::fread(rgb.data(), 1, rgb.size(), pipe) != rgb.size())
            Fail("ffmpeg gave no picture");
        for (int y = 0; y < height / 16; ++y)
            for (int x = 0; x < width; ++x) {
                const int bit = std::min(x * 6 / width, 5);
                std::memset(&rgb[(size_t(y) * width + x) * 3], (n >> bit) & 1 ? 255 : 0, 3);
            }
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        if (tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 85,
                        0) != 0)
            Fail("tjCompress2 failed");
        jpegs.emplace_back(jpeg, jpeg + size);
        tjFree(jpeg);
    }
    tjDestroy(tj);
    pclose(pipe);
    return jpegs;
}

// The picture number in an NV12 frame's luma, or -1.
int PictureNumber(const uint8_t* luma, int width, int height) {
    const uint8_t* row = luma + size_t(height / 32) * width;
    int n = 0;
    for (int bit = 0; bit < 6; ++bit) {
        const int v = row[(2 * bit + 1) * width / 12];
        if (v > 170)
            n |= 1 << bit;
        else if (v > 80)
            return -1;
    }
    return n;
}

// The calling thread's CPU time, in ms.
double ThreadCpuMs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// A TurboJPEG decoder to Y'CbCr planes of its own.
class PlaneDecoder {
  public:
    PlaneDecoder(int width, int height)
        : tj_(tjInitDecompress()),
          width_(width),
          height_(height),
          y_(size_t(width) * height),
          cb_(size_t(width / 2) * (height / 2)),
          cr_(cb_.size()) {}
    ~PlaneDecoder() { tjDestroy(tj_); }
    PlaneDecoder(const PlaneDecoder&) = delete;
    PlaneDecoder& operator=(const PlaneDecoder&) = delete;

    void Decode(const Bytes& jpeg) {
        unsigned char* planes[3] = {y_.data(), cb_.data(), cr_.data()};
        int strides[3] = {width_, width_ / 2, width_ / 2};
        if (tjDecompressToYUVPlanes(tj_, jpeg.data(), jpeg.size(), planes, width_, strides, height_,
                                    0) != 0)
            Fail("tjDecompressToYUVPlanes failed");
    }

  private:
    tjhandle tj_;
    int width_, height_;
    Bytes y_, cb_, cr_;
};

// Thread CPU time of one TurboJPEG decode to Y'CbCr planes, averaged over the JPEGs, back to
// back for 2 s. With `sets` > 1 the decodes take turns over that many sets of planes, so that
// each writes memory that has left the cache, as each live frame's does.
double BareDecodeMs(const std::vector<Bytes>& jpegs, int width, int height, int sets = 1) {
    std::vector<std::unique_ptr<PlaneDecoder>> decoders;
    for (int i = 0; i < sets; ++i)
        decoders.push_back(std::make_unique<PlaneDecoder>(width, height));
    int decodes = 0;
    const double start = ThreadCpuMs();
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until || decodes < int(jpegs.size())) {
        decoders[size_t(decodes) % decoders.size()]->Decode(jpegs[size_t(decodes) % jpegs.size()]);
        ++decodes;
    }
    return (ThreadCpuMs() - start) / decodes;
}

// Sets of planes that together hold 64 MiB, twice the processor's largest cache here.
int ColdPlaneSets(int width, int height) {
    return std::max(2, int((64 << 20) / (size_t(width) * height * 3 / 2)));
}

// Decodes a camera's JPEGs in a thread of its own at the camera's rate, on absolute deadlines
// in the phase of the camera's pushes (`phase`: its first push's deadline), the picture the
// camera is pushed at each deadline, from the next deadline until stopped.
class PacedBareDecoder {
  public:
    PacedBareDecoder(const std::vector<Bytes>& jpegs, int width, int height,
                     Clock::time_point phase)
        : thread_([this, &jpegs, width, height, phase] {
              PlaneDecoder decoder(width, height);
              const auto period = std::chrono::nanoseconds(1000000000 / kFps);
              const auto now = Clock::now();
              long long k = now > phase ? (now - phase) / period + 1 : 0;
              for (;; ++k) {
                  const auto due = phase + k * period;
                  {
                      std::unique_lock lock(mutex_);
                      if (stopped_.wait_until(lock, due, [this] { return stop_; }))
                          break;
                  }
                  const double start = ThreadCpuMs();
                  decoder.Decode(jpegs[size_t(k) % jpegs.size()]);
                  const double ms = ThreadCpuMs() - start;
                  std::lock_guard lock(mutex_);
                  decodes_.push_back({due, ms});
              }
          }) {}
    ~PacedBareDecoder() { Stop(); }
    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    // The CPU time (ms) and number of the decodes due in [from, until).
    std::pair<double, int> Decodes(Clock::time_point from, Clock::time_point until) {
        std::lock_guard lock(mutex_);
        std::pair<double, int> sum{0, 0};
        for (const auto& [due, ms] : decodes_)
            if (due >= from && due < until)
                sum = {sum.first + ms, sum.second + 1};
        return sum;
    }

  private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::vector<std::pair<Clock::time_point, double>> decodes_;  // deadline, CPU ms
    std::thread thread_;
};

// ------------------------------------------------------------------ the server

struct Camera {
    std::string id;
    int slot;
    int width, height;
};

// The name and utime + stime (ms) in a /proc stat file of a process or thread.
struct StatCpuMs {
    std::string name;
    double ms = 0;
};
StatCpuMs StatCpu(const fs::path& path) {
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > text.size())
        return {};
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return {text.substr(open + 1, close - open - 1),
            double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK))};
}

class Server {
  public:
    Server(const fs::path& dir, const std::vector<Camera>& cameras) : dir_(dir) {
        port_ = FreePort();
        std::ofstream config(dir / "config.json");
        config << "{\"http_host\":\"127.0.0.1\",\"http_port\":" << port_
               << ",\"log_level\":\"info\",\"cameras\":[";
        for (size_t i = 0; i < cameras.size(); ++i)
            config << (i ? "," : "") << "{\"id\":\"" << cameras[i].id
                   << "\",\"slot\":" << cameras[i].slot << ",\"name\":\"bench " << i
                   << "\",\"width\":" << cameras[i].width << ",\"height\":" << cameras[i].height
                   << ",\"fps\":" << kFps << "}";
        config << "]}";
        config.close();
        const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "talmox");
        const std::string config_path = (dir / "config.json").string();
        const std::string port = std::to_string(port_);
        std::vector<const char*> argv = {
            program.c_str(), "serve",      "--config", config_path.c_str(),
            "--port",        port.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (dir / "serve.log").string();
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr,
                        const_cast<char* const*>(argv.data()), environ) != 0)
            Fail("cannot start " + program);
        posix_spawn_file_actions_destroy(&actions);
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (Request("GET", "/api/v1/status", "", "") != 200) {
            if (Clock::now() > until) {
                kill(pid_, SIGTERM);
                waitpid(pid_, nullptr, 0);
                Fail("talmox serve did not answer; its log is " + log);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~Server() {
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    uint16_t port() const { return port_; }

    // utime + stime of the server process, in ms.
    double CpuMs() const { return StatCpu("/proc/" + std::to_string(pid_) + "/stat").ms; }

    // CPU time of each thread of the server, in ms, with its name: the scheduler's run time
    // (ns) where the kernel keeps it, else utime + stime (clock ticks, 0.03 ms per frame of a
    // 10 s case).
    std::map<int, StatCpuMs> ThreadCpuMs() const {
        std::map<int, StatCpuMs> threads;
        std::error_code error;
        for (const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
            StatCpuMs& thread = threads[std::stoi(entry.path().filename().string())];
            thread = StatCpu(entry.path() / "stat");
            std::ifstream schedstat(entry.path() / "schedstat");
            unsigned long long run_ns = 0;
            if (schedstat >> run_ns)
                thread.ms = double(run_ns) / 1e6;
        }
        return threads;
    }

    // One request on a fresh connection; the status, or 0.
    int Request(const std::string& method, const std::string& path, const std::string& type,
                const std::string& body) const {
        HttpConnection c(port_);
        return c.Send(method, path, type, body.data(), body.size());
    }

    class HttpConnection {
      public:
        explicit HttpConnection(uint16_t port) : host_("127.0.0.1:" + std::to_string(port)) {
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd_);
                fd_ = -1;
            }
            int one = 1;
            if (fd_ >= 0)
                setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        ~HttpConnection() {
            if (fd_ >= 0)
                close(fd_);
        }
        // Keeps the connection open; the status, or 0.
        int Send(const std::string& method, const std::string& path, const std::string& type,
                 const void* body, size_t size) {
            if (fd_ < 0)
                return 0;
            std::string head = method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
            if (!type.empty())
                head += "Content-Type: " + type + "\r\n";
            head += "Content-Length: " + std::to_string(size) + "\r\n\r\n";
            if (!SendAll(head.data(), head.size()) || !SendAll(body, size))
                return 0;
            // The reply: headers, then Content-Length bytes.
            std::string reply;
            char chunk[4096];
            size_t end;
            while ((end = reply.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return 0;
                reply.append(chunk, size_t(n));
            }
            size_t length = 0;
            std::string lower = reply.substr(0, end);
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            if (auto at = lower.find("content-length:"); at != std::string::npos)
                length = std::stoul(lower.substr(at + 15));
            while (reply.size() < end + 4 + length) {
                ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return 0;
                reply.append(chunk, size_t(n));
            }
            return std::atoi(reply.c_str() + reply.find(' ') + 1);
        }

      private:
        bool SendAll(const void* data, size_t size) {
            const char* p = static_cast<const char*>(data);
            while (size) {
                ssize_t n = send(fd_, p, size, MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                p += n;
                size -= size_t(n);
            }
            return true;
        }
        std::string host_;  // the Host header: the server checks it names the address it serves
        int fd_ = -1;
    };

  private:
    static uint16_t FreePort() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        close(fd);
        return ntohs(a.sin_port);
    }

    fs::path dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// ------------------------------------------------------------------ one camera's ends

// Pushes the JPEGs round-robin at the camera's rate, on absolute deadlines from `first`;
// remembers when each picture number was last posted.
class Pusher {
  public:
    Pusher(uint16_t port, const std::string& id, const std::vector<Bytes>& jpegs, bool once,
           Clock::time_point first)
        : first_(first), thread_([this, port, id, &jpegs, once] {
              Server::HttpConnection http(port);
              const std::string path = "/api/v1/cameras/" + id + "/live-frame";
              const auto period = std::chrono::nanoseconds(1000000000 / kFps);
              auto due = first_;
              for (int k = 0; !stop_; ++k, due += period) {
                  std::this_thread::sleep_until(due);
                  const Bytes& jpeg = jpegs[size_t(k) % jpegs.size()];
                  const auto posted = Clock::now();
                  {
                      std::lock_guard lock(mutex_);
                      posts_.push_back({posted, posted});
                  }
                  if (http.Send("POST", path, "image/jpeg", jpeg.data(), jpeg.size()) != 200)
                      ++failures_;
                  const auto answered = Clock::now();
                  std::lock_guard lock(mutex_);
                  posts_.back().answered = answered;
                  if (once)
                      break;
              }
          }) {}
    ~Pusher() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    struct Post {
        Clock::time_point sent, answered;  // the POST's start and its reply
    };
    // The post of the picture shown at `at`: the latest post of its number before then.
    std::optional<Post> Posted(int number, Clock::time_point at) {
        std::lock_guard lock(mutex_);
        for (size_t k = posts_.size(); k-- > 0;)
            if (int(k % kPictures) == number && posts_[k].sent <= at)
                return posts_[k];
        return std::nullopt;
    }
    int failures() const { return failures_; }
    // The first push's deadline; push k is due a period later than push k - 1.
    Clock::time_point first() const { return first_; }

  private:
    const Clock::time_point first_;
    std::mutex mutex_;
    std::vector<Post> posts_;  // by push
    std::atomic<bool> stop_{false};
    std::atomic<int> failures_{0};
    std::thread thread_;
};

// Reads every frame of a slot's pipe after saying Hello and Streaming, as a media source does.
class Consumer {
  public:
    struct Arrival {
        Clock::time_point at;
        Clock::time_point tick;  // the frame's timestamp: when the server's tick began
        int number;
    };

    explicit Consumer(const Camera& camera) : camera_(camera) {
        abort_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        wchar_t name[SlotPipeNameChars];
        SlotPipeName(camera.slot, name, SlotPipeNameChars);
        const auto until = Clock::now() + std::chrono::seconds(10);
        while ((pipe_ = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr)) == INVALID_HANDLE_VALUE) {
            if (Clock::now() > until)
                Fail("cannot open the slot pipe of camera " + camera.id);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~Consumer() {
        SetEvent(abort_);
        thread_.join();
        CloseHandle(pipe_);
        CloseHandle(abort_);
    }
    std::vector<Arrival> Arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

  private:
    void Run() {
        auto send = [&](PipeMessageType type, const void* payload, uint64_t size) {
            PipeMessageHeader header{PipeMagic, uint32_t(type), size};
            return PipeWriteExact(pipe_, &header, sizeof header, abort_) &&
                   PipeWriteExact(pipe_, payload, size_t(size), abort_);
        };
        HelloPayload hello{PipeProtocolVersion, uint32_t(camera_.slot), uint32_t(getpid()), 0};
        StreamingPayload streaming{1, 0};
        if (!send(PipeMessageType::Hello, &hello, sizeof hello) ||
            !send(PipeMessageType::Streaming, &streaming, sizeof streaming))
            return;
        Bytes payload;
        for (;;) {
            PipeMessageHeader header;
            if (!PipeReadExact(pipe_, &header, sizeof header, abort_) ||
                header.magic != PipeMagic || header.length > MaxPipePayload)
                return;
            payload.resize(size_t(header.length));
            if (!PipeReadExact(pipe_, payload.data(), payload.size(), abort_))
                return;
            const auto at = Clock::now();
            if (header.type != uint32_t(PipeMessageType::Frame) ||
                payload.size() < sizeof(FrameHeader) + size_t(camera_.width) * camera_.height)
                continue;
            const int number =
                PictureNumber(payload.data() + sizeof(FrameHeader), camera_.width, camera_.height);
            FrameHeader frame;
            std::memcpy(&frame, payload.data(), sizeof frame);
            // The server's steady clock is this process's (one machine), in 100-ns units.
            const Clock::time_point tick{std::chrono::nanoseconds(frame.timestamp * 100)};
            std::lock_guard lock(mutex_);
            arrivals_.push_back({at, tick, number});
        }
    }

    Camera camera_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE abort_ = nullptr;
    std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    std::thread thread_;
};

// ------------------------------------------------------------------ cases

struct Case {
    const char* name;
    const char* what;
    int cameras;
    int width, height;            // camera size
    int jpeg_width, jpeg_height;  // JPEG size
    bool repeat;                  // one JPEG, then none
};

double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Prints the case's figures; returns the server's CPU time per frame (ms).
double Run(const Case& c, const std::vector<Bytes>& jpegs, double bare_ms, int seconds,
           const fs::path& root) {
    const fs::path dir = root / c.name;
    fs::create_directories(dir);
    std::vector<Camera> cameras;
    for (int i = 0; i < c.cameras; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "be%06x", i);
        cameras.push_back({id, i, c.width, c.height});
    }
    Server server(dir, cameras);
    std::vector<std::unique_ptr<Consumer>> consumers;
    for (const auto& camera : cameras)
        consumers.push_back(std::make_unique<Consumer>(camera));
    // Cameras fed by independent sources push in phases of their own: spread over one period, so
    // that the latencies sample every phase against the ticks and the pushes do not come in
    // bursts of one per camera.
    std::vector<std::unique_ptr<Pusher>> pushers;
    const auto pushes_from = Clock::now();
    for (size_t i = 0; i < cameras.size(); ++i)
        pushers.push_back(std::make_unique<Pusher>(
            server.port(), cameras[i].id, jpegs, c.repeat,
            pushes_from + std::chrono::nanoseconds(1000000000 / kFps) * i / cameras.size()));
    // The bare decode during the case: one decoder per camera, as a second consumer would.
    std::vector<std::unique_ptr<PacedBareDecoder>> decoders;
    if (!c.repeat)
        for (const auto& pusher : pushers)
            decoders.push_back(std::make_unique<PacedBareDecoder>(jpegs, c.jpeg_width,
                                                                  c.jpeg_height, pusher->first()));

    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<size_t> from(cameras.size());
    for (size_t i = 0; i < cameras.size(); ++i)
        from[i] = consumers[i]->Arrivals().size();
    const double cpu_start = server.CpuMs();
    const auto threads_start = server.ThreadCpuMs();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = server.CpuMs() - cpu_start;
    auto threads = server.ThreadCpuMs();
    const auto end = Clock::now();
    const double elapsed = std::chrono::duration<double>(end - start).count();
    std::vector<std::vector<Consumer::Arrival>> arrivals;
    for (size_t i = 0; i < cameras.size(); ++i)
        arrivals.push_back(consumers[i]->Arrivals());
    double bare_during_ms = 0;
    int bare_during_decodes = 0;
    for (auto& d : decoders) {
        d->Stop();
        const auto [ms, n] = d->Decodes(start, end);
        bare_during_ms += ms;
        bare_during_decodes += n;
    }
    for (auto& p : pushers)
        p->Stop();

    // Frames in the window; latency: the first frame of each newly shown picture number.
    size_t frames = 0;
    double fps_min = 1e9;
    // Latency and its parts: the POST's reply (the JPEG is with the camera by then), the wait
    // from the POST to the tick that took it up, and the tick to the frame at the consumer.
    std::vector<double> latencies, replies, to_tick, from_tick, camera_p50s;
    int failures = 0;
    for (size_t i = 0; i < cameras.size(); ++i) {
        const auto& a = arrivals[i];
        const size_t n = a.size() - std::min(from[i], a.size());
        frames += n;
        fps_min = std::min(fps_min, double(n) / elapsed);
        failures += pushers[i]->failures();
        std::vector<double> camera;
        for (size_t k = std::max<size_t>(from[i], 1); k < a.size(); ++k)
            if (a[k].number >= 0 && a[k].number != a[k - 1].number)
                if (auto post = pushers[i]->Posted(a[k].number, a[k].at)) {
                    camera.push_back(Ms(a[k].at - post->sent));
                    replies.push_back(Ms(post->answered - post->sent));
                    to_tick.push_back(Ms(a[k].tick - post->sent));
                    from_tick.push_back(Ms(a[k].at - a[k].tick));
                }
        latencies.insert(latencies.end(), camera.begin(), camera.end());
        camera_p50s.push_back(Percentile(camera, 0.5));
    }
    const double fps = double(frames) / elapsed / double(cameras.size());
    std::printf("%s: %s, %d s\n", c.name, c.what, seconds);
    std::printf("  delivered: %.2f fps per camera (slowest camera %.2f)\n", fps, fps_min);
    if (!c.repeat) {
        const double per_frame = cpu / double(std::max<size_t>(frames, 1));
        std::printf(
            "  server CPU per frame: %.2f ms; bare TurboJPEG decode to Y'CbCr of the same "
            "JPEGs: %.2f ms; ratio %.2f\n",
            per_frame, bare_ms, per_frame / bare_ms);
        const double during = bare_during_ms / double(std::max(bare_during_decodes, 1));
        std::printf(
            "  bare decode at the camera's rate during the case (%zu thread%s, %d decodes): "
            "%.2f ms; ratio to it %.2f\n",
            decoders.size(), decoders.size() == 1 ? "" : "s", bare_during_decodes, during,
            per_frame / during);
        const double period = 1000.0 / kFps;
        std::printf(
            "  latency POST to frame: p50 %.1f ms, p99 %.1f ms (%zu pictures; period %.1f ms; "
            "half a period + the decode during %.1f ms, a period + that decode %.1f ms)\n",
            Percentile(latencies, 0.5), Percentile(latencies, 0.99), latencies.size(), period,
            period / 2 + during, period + during);
        std::printf(
            "  its parts, p50 / p99: the POST's reply %.1f / %.1f ms; POST to the tick that took "
            "the JPEG %.1f / %.1f ms; that tick to the frame at the consumer %.1f / %.1f ms\n",
            Percentile(replies, 0.5), Percentile(replies, 0.99), Percentile(to_tick, 0.5),
            Percentile(to_tick, 0.99), Percentile(from_tick, 0.5), Percentile(from_tick, 0.99));
        if (cameras.size() > 1)
            std::printf(
                "  latency p50 of each camera (its pushes' phase against its ticks, set by its "
                "first push): %.1f to %.1f ms\n",
                *std::min_element(camera_p50s.begin(), camera_p50s.end()),
                *std::max_element(camera_p50s.begin(), camera_p50s.end()));
    } else {
        std::printf("  server CPU per frame: %.2f ms (repeats only)\n",
                    cpu / double(std::max<size_t>(frames, 1)));
    }
    // The busiest threads, per frame of one camera (the process's threads are not named by
    // role: a camera's worker, its pipe writer, the HTTP I/O threads, the pipe reactor).
    std::vector<std::pair<double, std::string>> busiest;
    for (auto& [tid, thread] : threads) {
        auto before = threads_start.find(tid);
        busiest.push_back(
            {thread.ms - (before == threads_start.end() ? 0 : before->second.ms), thread.name});
    }
    std::sort(busiest.rbegin(), busiest.rend());
    const double frames_per_camera = double(std::max<size_t>(frames, 1)) / double(cameras.size());
    std::printf("  busiest server threads, CPU per frame of one camera:");
    for (size_t i = 0; i < busiest.size() && i < 6; ++i)
        std::printf(" %.2f ms (%s)", busiest[i].first / frames_per_camera,
                    busiest[i].second.c_str());
    std::printf("\n");
    if (failures)
        std::printf("  %d pushes failed\n", failures);
    std::fflush(stdout);
    return cpu / double(std::max<size_t>(frames, 1));
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (std::all_of(arg.begin(), arg.end(),
                        [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }))
            seconds = std::atoi(argv[i]);
        else
            wanted.push_back(argv[i]);
    }
    // Every stand-in location in a folder of this run, for this process and the server.
    char root_template[] = "/tmp/bench-live-XXXXXX";
    if (!mkdtemp(root_template))
        Fail("cannot make a temporary folder");
    const fs::path root = root_template;
    for (const char* sub : {"local", "machine", "runtime"})
        fs::create_directories(root / sub);
    fs::permissions(root / "runtime", fs::perms::owner_all);
    setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    setenv("PROGRAMDATA", (root / "machine").c_str(), 1);
    setenv("PLATFORM_RUNTIME_DIR", (root / "runtime").c_str(), 1);

    const Case cases[] = {
        {"1080p", "one 1920x1080 camera, 1920x1080 JPEGs at 30/s", 1, 1920, 1080, 1920, 1080,
         false},
        {"1080p-on-720p", "a 1280x720 camera, 1920x1080 JPEGs at 30/s", 1, 1280, 720, 1920, 1080,
         false},
        {"16x720p", "16 cameras at 1280x720, 1280x720 JPEGs at 30/s each", 16, 1280, 720, 1280, 720,
         false},
        {"repeat", "a 1280x720 camera given one JPEG, then none", 1, 1280, 720, 1280, 720, true},
    };
    double load[3];
    getloadavg(load, 3);
    std::printf("machine: %ld processors, load average %.1f %.1f %.1f\n",
                sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
    std::vector<Bytes> jpegs1080, jpegs720;
    for (const auto& c : cases) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end())
            continue;
        auto& jpegs = c.jpeg_width == 1920 ? jpegs1080 : jpegs720;
        if (jpegs.empty())
            jpegs = MakeJpegs(c.jpeg_width, c.jpeg_height);
        const double bare = BareDecodeMs(jpegs, c.jpeg_width, c.jpeg_height);
        const double per_frame = Run(c, jpegs, bare, seconds, root);
        // The same bare decode once more: how far the machine moved during the case.
        if (!c.repeat) {
            const double after = BareDecodeMs(jpegs, c.jpeg_width, c.jpeg_height);
            std::printf("  bare decode again after the case: %.2f ms; ratio to it %.2f\n", after,
                        per_frame / after);
            const int sets = ColdPlaneSets(c.jpeg_width, c.jpeg_height);
            const double cold = BareDecodeMs(jpegs, c.jpeg_width, c.jpeg_height, sets);
            std::printf(
                "  the same, taking turns over %d sets of planes (64 MiB: each decode writes "
                "memory out of the cache, as a live frame's decode does): %.2f ms; ratio to it "
                "%.2f\n",
                sets, cold, per_frame / cold);
        }
    }
    getloadavg(load, 3);
    std::printf("machine: load average %.1f %.1f %.1f at the end\n", load[0], load[1], load[2]);
    fs::remove_all(root);
    return 0;
}
