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
// all of these by default. Named cases, only when asked for: rates (1280x720 cameras at 1, 5,
// 15, 24, 25, 30, 50, 60 and 120 fps, the highest the server takes, in one server, each pushed
// at its rate), 16-rates (16 such cameras: 5 to 60 fps twice, 1 and 120 once) and push-patterns
// (1280x720 cameras at 30 fps pushed at 30/s, 60/s, 10/s, in bursts of six back to back every 200
// ms, and at 30/s stopped halfway through the measured seconds). For these each camera's frames are
// read from its slot pipe and, at the same time, its samples from the media source library
// (talmox_source.dll, loaded here, one sample asked for at a time as `talmox pull-dll` does); the
// lines give the rate and the steps between arrivals and between time stamps at both ends, and the
// distinct pictures the pipe showed, next to a bare thread of this process waking on a grid at the
// camera's rate in the same seconds. Not part of the test command. The pictures are frames of
// ffmpeg's mandelbrot source with noise, as TurboJPEG makes 4:2:0 JPEGs at quality 85, each with
// its number in a band of six bars at the top.
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace {

using namespace e2e;

constexpr int kPictures = 64;  // distinct JPEGs per size; their number (0..63) is in the bars
constexpr int kFps = 30;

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

// ------------------------------------------------------------------ cases

struct Case {
    const char* name;
    const char* what;
    int cameras;
    int width, height;            // camera size
    int jpeg_width, jpeg_height;  // JPEG size
    bool repeat;                  // one JPEG, then none
};

// Prints the case's figures; returns the server's CPU time per frame (ms).
double Run(const Case& c, const std::vector<Bytes>& jpegs, double bare_ms, int seconds,
           const fs::path& root) {
    const fs::path dir = root / c.name;
    fs::create_directories(dir);
    std::vector<Camera> cameras;
    for (int i = 0; i < c.cameras; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "be%06x", i);
        cameras.push_back({id, i, c.width, c.height, kFps, ""});
    }
    Server server(dir, cameras);
    std::vector<std::unique_ptr<Consumer>> consumers;
    for (const auto& camera : cameras)
        consumers.push_back(std::make_unique<Consumer>(camera, PictureNumber));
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

    const Window w = MeasureWindow(server, consumers, 2, seconds);
    const std::vector<size_t>& from = w.from;
    const double cpu = w.cpu_ms;
    const double elapsed = w.Seconds();
    std::vector<std::vector<Consumer::Arrival>> arrivals;
    for (size_t i = 0; i < cameras.size(); ++i)
        arrivals.push_back(consumers[i]->Arrivals());
    double bare_during_ms = 0;
    int bare_during_decodes = 0;
    for (auto& d : decoders) {
        d->Stop();
        const auto [ms, n] = d->Decodes(w.start, w.end);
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
                    // A live frame's timestamp is the server's steady clock at its tick, which
                    // is this process's (one machine).
                    const Clock::time_point tick{std::chrono::nanoseconds(a[k].timestamp * 100)};
                    camera.push_back(Ms(a[k].at - post->sent));
                    replies.push_back(Ms(post->answered - post->sent));
                    to_tick.push_back(Ms(tick - post->sent));
                    from_tick.push_back(Ms(a[k].at - tick));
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
    PrintBusiestThreads(w.threads_start, w.threads, frames, cameras.size());
    if (failures)
        std::printf("  %d pushes failed\n", failures);
    std::fflush(stdout);
    return cpu / double(std::max<size_t>(frames, 1));
}

// ------------------------------------------------------------------ rates

// A live camera of the rate cases: its rate and when its pushes are due (push k, from the first;
// nullopt: no more pushes).
struct RateCamera {
    std::string what;
    int fps;
    std::function<std::optional<std::chrono::nanoseconds>(int k)> due;
};

// Pushes the JPEGs round-robin on the camera's schedule.
class SchedulePusher {
  public:
    SchedulePusher(uint16_t port, const std::string& id, const std::vector<Bytes>& jpegs,
                   const RateCamera& camera)
        : thread_([this, port, id, &jpegs, camera] {
              Server::HttpConnection http(port);
              const std::string path = "/api/v1/cameras/" + id + "/live-frame";
              const auto first = Clock::now();
              for (int k = 0; !stop_; ++k) {
                  const auto due = camera.due(k);
                  if (!due)
                      break;
                  std::this_thread::sleep_until(first + *due);
                  if (http.Send("POST", path, "image/jpeg", jpegs[size_t(k) % jpegs.size()].data(),
                                jpegs[size_t(k) % jpegs.size()].size()) != 200)
                      ++failures_;
              }
          }) {}
    ~SchedulePusher() {
        stop_ = true;
        thread_.join();
    }
    int failures() const { return failures_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> failures_{0};
    std::thread thread_;
};

std::vector<double> MsSince(Clock::time_point origin, const std::vector<Clock::time_point>& at,
                            Clock::time_point from, Clock::time_point until) {
    std::vector<double> ms;
    for (const auto& t : at)
        if (t >= from && t < until)
            ms.push_back(Ms(t - origin));
    return ms;
}

void RunRates(const char* name, const std::vector<RateCamera>& list,
              const std::vector<Bytes>& jpegs, int seconds, const fs::path& root) {
    const fs::path dir = root / name;
    fs::create_directories(dir);
    std::vector<Camera> cameras;
    for (size_t i = 0; i < list.size(); ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "br%06x", unsigned(i));
        cameras.push_back({id, int(i), 1280, 720, list[i].fps, ""});
    }
    Server server(dir, cameras);
    std::vector<std::unique_ptr<Consumer>> consumers;
    std::vector<std::unique_ptr<SourceConsumer>> sources;
    std::vector<std::unique_ptr<BarePacer>> pacers;
    std::vector<std::unique_ptr<SchedulePusher>> pushers;
    for (size_t i = 0; i < cameras.size(); ++i) {
        consumers.push_back(std::make_unique<Consumer>(cameras[i], PictureNumber));
        sources.push_back(std::make_unique<SourceConsumer>(cameras[i].slot));
        pacers.push_back(std::make_unique<BarePacer>(list[i].fps));
    }
    for (size_t i = 0; i < cameras.size(); ++i)
        pushers.push_back(
            std::make_unique<SchedulePusher>(server.port(), cameras[i].id, jpegs, list[i]));
    const Window w = MeasureWindow(server, consumers, 2, seconds);
    const double elapsed = w.Seconds();
    double load[3];
    getloadavg(load, 3);
    std::printf("%s: %zu cameras at 1280x720 in one server, %d s (load average %.1f)\n", name,
                cameras.size(), seconds, load[0]);
    size_t frames = 0;
    for (size_t i = 0; i < cameras.size(); ++i) {
        const double period = 1000.0 / list[i].fps;
        std::vector<double> pipe_at, pipe_ts;
        int pictures = 0;
        const auto a = consumers[i]->Arrivals();
        for (size_t k = std::min(w.from[i], a.size()); k < a.size(); ++k) {
            if (a[k].at >= w.end)
                break;
            pipe_at.push_back(Ms(a[k].at - w.start));
            pipe_ts.push_back(double(a[k].timestamp) / 1e4);
            if (k > 0 && a[k].number != a[k - 1].number)
                ++pictures;
        }
        frames += pipe_at.size();
        std::vector<double> source_at, source_ts;
        sources[i]->InWindow(w.start, w.end, source_at, source_ts);
        const auto bare = MsSince(w.start, pacers[i]->Woke(), w.start, w.end);
        std::printf("  %d fps camera, %s:\n", list[i].fps, list[i].what.c_str());
        std::printf("    pipe arrivals: %s\n", Describe(Rates(pipe_at, elapsed, period)).c_str());
        std::printf("    pipe time stamps: %s; %.2f distinct pictures a second\n",
                    Describe(Rates(pipe_ts, elapsed, period)).c_str(), pictures / elapsed);
        std::printf("    source samples: %s\n",
                    Describe(Rates(source_at, elapsed, period)).c_str());
        std::printf("    source sample times: %s\n",
                    Describe(Rates(source_ts, elapsed, period)).c_str());
        std::printf("    bare pacer at %d/s: %s\n", list[i].fps,
                    Describe(Rates(bare, elapsed, period)).c_str());
        if (pushers[i]->failures())
            std::printf("    %d pushes failed\n", pushers[i]->failures());
    }
    std::printf("  server CPU: %.2f ms per pipe frame\n",
                w.cpu_ms / double(std::max<size_t>(frames, 1)));
    PrintBusiestThreads(w.threads_start, w.threads, frames, cameras.size());
    std::fflush(stdout);
    pushers.clear();
    sources.clear();
    consumers.clear();
}

std::function<std::optional<std::chrono::nanoseconds>(int)> Every(double per_second,
                                                                  int until = -1) {
    return [per_second, until](int k) -> std::optional<std::chrono::nanoseconds> {
        if (until >= 0 && k >= until)
            return std::nullopt;
        return std::chrono::nanoseconds(int64_t(double(k) * 1e9 / per_second));
    };
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    std::vector<std::string> wanted;
    ParseBenchArgs(argc, argv, seconds, wanted);
    // Every stand-in location in a folder of this run, for this process and the server.
    const fs::path root = MakeRoot("bench-live");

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
    auto asked = [&](const char* name) {
        return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    };
    if (asked("rates")) {
        std::vector<RateCamera> list;
        for (int fps : {1, 5, 15, 24, 25, 30, 50, 60, 120})
            list.push_back({"pushed at its rate", fps, Every(fps)});
        if (jpegs720.empty())
            jpegs720 = MakeJpegs(1280, 720);
        RunRates("rates", list, jpegs720, seconds, root);
    }
    if (asked("16-rates")) {
        // Two of every rate but 1 and 120, which appear once.
        std::vector<RateCamera> list;
        for (int fps : {1, 5, 15, 24, 25, 30, 50, 60, 120, 5, 15, 24, 25, 30, 50, 60})
            list.push_back({"pushed at its rate", fps, Every(fps)});
        if (jpegs720.empty())
            jpegs720 = MakeJpegs(1280, 720);
        RunRates("16-rates", list, jpegs720, seconds, root);
    }
    if (asked("push-patterns")) {
        // Pushing stops halfway through the measured seconds (after 2 s of warm-up).
        const int stop_at = (2 + seconds / 2) * kFps;
        const std::vector<RateCamera> list = {
            {"pushed at 30/s", kFps, Every(30)},
            {"pushed at 60/s", kFps, Every(60)},
            {"pushed at 10/s", kFps, Every(10)},
            {"pushed in bursts of six back to back every 200 ms", kFps,
             [](int k) -> std::optional<std::chrono::nanoseconds> {
                 return std::chrono::milliseconds(200) * (k / 6);
             }},
            {"pushed at 30/s, stopped halfway", kFps, Every(30, stop_at)},
        };
        if (jpegs720.empty())
            jpegs720 = MakeJpegs(1280, 720);
        RunRates("push-patterns", list, jpegs720, seconds, root);
    }
    getloadavg(load, 3);
    std::printf("machine: load average %.1f %.1f %.1f at the end\n", load[0], load[1], load[2]);
    fs::remove_all(root);
    return 0;
}
