// What the end-to-end benchmarks share: a `talmox serve` of their own cameras in a temporary
// folder, consumers that read a slot's pipe as a media source does, consumers of the media
// source library itself (its samples and their times), the server's CPU time and memory from
// /proc, and percentiles.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <winrt/base.h>

#include "slot_clsids.h"
#include "slot_pipe_protocol.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

inline double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The calling thread's CPU time, in ms.
inline double ThreadCpuMs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

inline double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// A folder of this run under /tmp that holds every stand-in location of this process and the
// server (set in the environment, which the server inherits).
inline fs::path MakeRoot(const char* prefix) {
    std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(name.data()))
        Fail("cannot make a temporary folder");
    const fs::path root = name;
    for (const char* sub : {"local", "machine", "runtime"})
        fs::create_directories(root / sub);
    fs::permissions(root / "runtime", fs::perms::owner_all);
    setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    setenv("PROGRAMDATA", (root / "machine").c_str(), 1);
    setenv("PLATFORM_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    return root;
}

struct Camera {
    std::string id;
    int slot;
    int width, height;
    int fps = 30;
    std::string more;  // further members of its config object, each after a comma
};

// The name and utime + stime (ms) in a /proc stat file of a process or thread.
struct StatCpuMs {
    std::string name;
    double ms = 0;
};
inline StatCpuMs StatCpu(const fs::path& path) {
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
                   << ",\"fps\":" << cameras[i].fps << cameras[i].more << "}";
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

    // Stops the server's process for `ms` (SIGSTOP, then SIGCONT), as a machine that does not
    // schedule it would.
    void Stall(int ms) const {
        kill(pid_, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        kill(pid_, SIGCONT);
    }

    // The server's resident memory and its peak, in KiB.
    std::pair<long, long> ResidentKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        long rss = 0, peak = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0)
                rss = std::atol(line.c_str() + 6);
            if (line.rfind("VmHWM:", 0) == 0)
                peak = std::atol(line.c_str() + 6);
        }
        return {rss, peak};
    }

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

// Reads every frame of a slot's pipe after saying Hello and Streaming, as a media source does.
class Consumer {
  public:
    struct Arrival {
        Clock::time_point at;
        uint64_t timestamp;  // the frame's, in 100-ns units
        int number;          // from `number` of the constructor, or -1
    };
    // The number a frame shows, from its NV12 luma (width x height bytes).
    using Numbering = std::function<int(const uint8_t* luma, int width, int height)>;

    explicit Consumer(const Camera& camera, Numbering number = {})
        : camera_(camera), number_(std::move(number)) {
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
            const int number = number_ ? number_(payload.data() + sizeof(FrameHeader),
                                                 camera_.width, camera_.height)
                                       : -1;
            FrameHeader frame;
            std::memcpy(&frame, payload.data(), sizeof frame);
            std::lock_guard lock(mutex_);
            arrivals_.push_back({at, frame.timestamp, number});
        }
    }

    Camera camera_;
    Numbering number_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE abort_ = nullptr;
    std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    std::thread thread_;
};

// Loads the media source library (talmox_source.dll beside this program), activates a slot's
// source through its class factory, starts its stream and asks for one sample at a time, as
// `talmox pull-dll` does, keeping each sample's arrival and its sample time.
class SourceConsumer {
  public:
    struct Sample {
        Clock::time_point at;
        int64_t time;  // the sample's, 100-ns units of MFGetSystemTime
    };
    explicit SourceConsumer(int slot) : thread_([this, slot] { Run(slot); }) {}
    ~SourceConsumer() {
        stop_ = true;
        thread_.join();
    }
    std::vector<Sample> Samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    // The samples that arrived from `from` until `until`: their arrivals in ms after `from`, and
    // their sample times in ms.
    void InWindow(Clock::time_point from, Clock::time_point until, std::vector<double>& at_ms,
                  std::vector<double>& time_ms) {
        for (const Sample& s : Samples())
            if (s.at >= from && s.at < until) {
                at_ms.push_back(Ms(s.at - from));
                time_ms.push_back(double(s.time) / 1e4);
            }
    }

  private:
    void Run(int slot) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        MFStartup(MF_VERSION);
        {
            const std::string path =
                (fs::read_symlink("/proc/self/exe").parent_path() / "talmox_source.dll").string();
            const std::wstring wide(path.begin(), path.end());
            HMODULE library = LoadLibraryW(wide.c_str());
            using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
            auto entry = library ? reinterpret_cast<GetClassObject>(reinterpret_cast<void (*)()>(
                                       GetProcAddress(library, "DllGetClassObject")))
                                 : nullptr;
            winrt::com_ptr<IClassFactory> factory;
            winrt::com_ptr<IMFActivate> activator;
            winrt::com_ptr<IMFMediaSource> source;
            winrt::com_ptr<IMFPresentationDescriptor> descriptor;
            if (!entry || FAILED(entry(SlotClsids[slot], IID_PPV_ARGS(factory.put()))) ||
                FAILED(factory->CreateInstance(nullptr, IID_PPV_ARGS(activator.put()))) ||
                FAILED(activator->ActivateObject(IID_PPV_ARGS(source.put()))) ||
                FAILED(source->CreatePresentationDescriptor(descriptor.put())))
                Fail("cannot activate the media source of slot " + std::to_string(slot));
            descriptor->SelectStream(0);
            PROPVARIANT start;
            PropVariantInit(&start);
            if (FAILED(source->Start(descriptor.get(), nullptr, &start)))
                Fail("the media source of slot " + std::to_string(slot) + " does not start");
            winrt::com_ptr<IMFMediaStream> stream;
            while (!stream && !stop_) {
                winrt::com_ptr<IMFMediaEvent> event;
                const HRESULT hr = source->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put());
                if (hr == MF_E_NO_EVENTS_AVAILABLE) {
                    Sleep(1);
                    continue;
                }
                MediaEventType type = MEUnknown;
                PROPVARIANT value;
                PropVariantInit(&value);
                if (FAILED(hr) || FAILED(event->GetType(&type)))
                    Fail("the media source of slot " + std::to_string(slot) + " has no stream");
                if (type == MENewStream && SUCCEEDED(event->GetValue(&value)) &&
                    value.vt == VT_UNKNOWN && value.punkVal)
                    value.punkVal->QueryInterface(IID_PPV_ARGS(stream.put()));
                PropVariantClear(&value);
            }
            bool requested = false;
            while (stream && !stop_) {
                if (!requested && FAILED(stream->RequestSample(nullptr)))
                    break;
                requested = true;
                winrt::com_ptr<IMFMediaEvent> event;
                const HRESULT hr = stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put());
                if (hr == MF_E_NO_EVENTS_AVAILABLE) {
                    Sleep(1);
                    continue;
                }
                if (FAILED(hr))
                    break;
                const auto at = Clock::now();
                MediaEventType type = MEUnknown;
                if (FAILED(event->GetType(&type)) || type != MEMediaSample)
                    continue;
                requested = false;
                PROPVARIANT value;
                PropVariantInit(&value);
                winrt::com_ptr<IMFSample> sample;
                if (SUCCEEDED(event->GetValue(&value)) && value.vt == VT_UNKNOWN && value.punkVal)
                    value.punkVal->QueryInterface(IID_PPV_ARGS(sample.put()));
                PropVariantClear(&value);
                LONGLONG time = 0;
                if (sample)
                    sample->GetSampleTime(&time);
                std::lock_guard lock(mutex_);
                samples_.push_back({at, time});
            }
            source->Shutdown();
            PropVariantClear(&start);
        }
        MFShutdown();
        CoUninitialize();
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Sample> samples_;
    std::thread thread_;
};

// Rate figures of a series of times (ms): the rate over [from, until) of the series, the
// steps between them (p50, p99, largest, smallest), and how many steps were off `period_ms` by
// more than half a period.
struct RateFigures {
    double fps = 0, p50 = 0, p99 = 0, largest = 0, smallest = 0;
    int off = 0;
    size_t count = 0;
};
inline RateFigures Rates(const std::vector<double>& times_ms, double seconds, double period_ms) {
    RateFigures r;
    r.count = times_ms.size();
    r.fps = double(times_ms.size()) / seconds;
    std::vector<double> steps;
    for (size_t k = 1; k < times_ms.size(); ++k) {
        const double step = times_ms[k] - times_ms[k - 1];
        steps.push_back(step);
        if (std::abs(step - period_ms) > period_ms / 2)
            ++r.off;
    }
    if (steps.empty())
        return r;
    r.p50 = Percentile(steps, 0.5);
    r.p99 = Percentile(steps, 0.99);
    r.largest = *std::max_element(steps.begin(), steps.end());
    r.smallest = *std::min_element(steps.begin(), steps.end());
    return r;
}
inline std::string Describe(const RateFigures& r) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "%.2f fps; steps p50 %.1f, p99 %.1f, largest %.1f, smallest %.1f ms; %d off "
                  "the period by more than half of it",
                  r.fps, r.p50, r.p99, r.largest, r.smallest, r.off);
    return text;
}

// A thread of this process that wakes on a grid at `fps` until stopped, as a bare reference
// for how well this machine keeps a period at the moment: the times it woke.
class BarePacer {
  public:
    explicit BarePacer(double fps)
        : thread_([this, fps] {
              const auto period = std::chrono::nanoseconds(int64_t(1e9 / fps));
              auto due = Clock::now();
              while (!stop_) {
                  due += period;
                  std::this_thread::sleep_until(due);
                  std::lock_guard lock(mutex_);
                  woke_.push_back(Clock::now());
              }
          }) {}
    ~BarePacer() {
        stop_ = true;
        thread_.join();
    }
    std::vector<Clock::time_point> Woke() {
        std::lock_guard lock(mutex_);
        return woke_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Clock::time_point> woke_;
    std::thread thread_;
};

// The measured seconds of a case: where each consumer's arrivals stood at their start, and the
// server's CPU time over them, of the process and of each thread.
struct Window {
    std::vector<size_t> from;
    double cpu_ms = 0;
    std::map<int, StatCpuMs> threads_start, threads;
    Clock::time_point start, end;
    double Seconds() const { return std::chrono::duration<double>(end - start).count(); }
};

// Waits `warmup` seconds, then measures `seconds`.
inline Window MeasureWindow(const Server& server,
                            const std::vector<std::unique_ptr<Consumer>>& consumers, int warmup,
                            int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(warmup));
    Window w;
    for (const auto& consumer : consumers)
        w.from.push_back(consumer->Arrivals().size());
    const double cpu_start = server.CpuMs();
    w.threads_start = server.ThreadCpuMs();
    w.start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    w.cpu_ms = server.CpuMs() - cpu_start;
    w.threads = server.ThreadCpuMs();
    w.end = Clock::now();
    return w;
}

// The command line of a bench: SECONDS (all digits) and the names of the cases to run.
inline void ParseBenchArgs(int argc, char** argv, int& seconds, std::vector<std::string>& wanted) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (std::all_of(arg.begin(), arg.end(),
                        [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }))
            seconds = std::atoi(argv[i]);
        else
            wanted.push_back(argv[i]);
    }
}

// Prints the six busiest of the server's threads between two readings, CPU per frame of one
// camera.
inline void PrintBusiestThreads(const std::map<int, StatCpuMs>& start,
                                const std::map<int, StatCpuMs>& end, size_t frames,
                                size_t cameras) {
    std::vector<std::pair<double, std::string>> busiest;
    for (const auto& [tid, thread] : end) {
        const auto before = start.find(tid);
        busiest.push_back(
            {thread.ms - (before == start.end() ? 0 : before->second.ms), thread.name});
    }
    std::sort(busiest.rbegin(), busiest.rend());
    const double frames_per_camera = double(std::max<size_t>(frames, 1)) / double(cameras);
    std::printf("  busiest server threads, CPU per frame of one camera:");
    for (size_t i = 0; i < busiest.size() && i < 6; ++i)
        std::printf(" %.2f ms (%s)", busiest[i].first / frames_per_camera,
                    busiest[i].second.c_str());
    std::printf("\n");
}

}  // namespace e2e
