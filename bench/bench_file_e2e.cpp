// End-to-end file cameras: makes clips with ffmpeg, starts `talmox serve` with cameras that play
// one clip each (playlist of one, loop all, sound to the stand-in's test audio endpoint), reads
// every frame from their slot pipes as a media source would, and prints for each case the frame
// rate delivered at the consumer against the camera's advertised rate and the clip's own rate
// (file frames are published at the file's rate; a media source repeats the newest one at the
// camera's rate), the interval between frames at the consumer (p50, p99, largest), the clip's
// loops seen and the drift of the frames from their media times, the server's CPU time per
// frame next to the bare library doing the same work in this process and the ratio, and the
// server's resident memory.
//
// The bare work: FFmpeg's demuxer and libavcodec decoder on one thread (the clip's packets of
// every stream read, its video decoded) and libswscale to NV12 at the camera's size (bilinear),
// back to back for 2 s before the case and again after it; CPU time per frame is the thread's
// own. After the case, once more with the clip's sound decoded and converted to 48 kHz stereo
// float as well, as the server's reader does; and that at the clip's rate, one frame per period
// as a camera's worker does, so its caches go cold between frames as the worker's do on a busy
// machine. The server does more for a frame than any of these (its copy into the frame buffer and
// the slot pipe, the test endpoint's consumption of the sound).
//
//   tools/dev run bench_file_e2e [SECONDS] [CASE...]
//
// SECONDS: measured seconds per case (default 10, after 3 s of warm-up). CASE: any of 1080p
// (one 1920x1080 camera, a 1080p30 H.264 clip), 1080p-on-720p (a 1280x720 camera, the same clip
// scaled), 16x720p (16 cameras at 1280x720, a 720p30 H.264 clip), 25-on-30 (a 1280x720 camera at
// 30 fps, a 720p25 H.264 clip), vp9 (a 1280x720 camera, a 720p30 VP9 clip in WebM with Opus
// sound); all of these by default. Named case, only when asked for: rates (in one server, 1280x720
// cameras of other rates than their clips': 23.976 fps on 60, 25 on 24, 29.97 on 30, 30 on 120,
// 50 on 25, 60 on 50, 30 on 1, a 1080p60 clip on a 1920x1080 camera at 60, a clip of half a
// second at 30 fps looping on 15, a 25 fps clip with no sound on 30, and a clip with only sound
// on 30); each camera's frames are read from its slot pipe and its samples, at the same time,
// from the media source library (talmox_source.dll, loaded here, one sample asked for at a time
// as `talmox pull-dll` does), and the lines give the rate and the steps between arrivals, media
// times and sample times against the clip's and the camera's periods, next to a bare thread of
// this process waking at the clip's rate in the same seconds. Named case stall: a 1280x720
// camera at 30 fps playing a 720p30 clip and one at 30 fps given a JPEG 30 times a second from
// here, in one server that is stopped for a second (SIGSTOP) after 3 s; the lines give, for the
// second before the stall and the two after it, the frames at each slot pipe and the samples of
// each media source, the steps between them and their time stamps. The H.264 clips are MP4 with AAC
// sound. Not part of the test command.
// The test endpoint records what it plays (384,000 bytes a second per camera), which the
// resident memory includes; the line says how much that is.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace {

using namespace e2e;

constexpr int kCameraFps = 30;
constexpr int kClipSeconds = 5;
constexpr double kAudioRecordBytesPerSecond = 48000 * 2 * 4;

// ------------------------------------------------------------------ clips

struct Clip {
    const char* key;
    int width, height, fps;
    bool vp9;  // VP9 in WebM with Opus sound; else H.264 in MP4 with AAC sound
};

// ffmpeg's testsrc2 pattern with light noise and a sine tone, kClipSeconds long.
fs::path MakeClip(const Clip& clip, const fs::path& dir) {
    const fs::path path = dir / (std::string(clip.key) + (clip.vp9 ? ".webm" : ".mp4"));
    if (fs::exists(path))
        return path;
    const std::string video = clip.vp9 ? "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 2M "
                                         "-g 60 -c:a libopus -b:a 96k"
                                       : "-c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p "
                                         "-c:a aac -b:a 128k";
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=size=" + std::to_string(clip.width) +
        "x" + std::to_string(clip.height) + ":rate=" + std::to_string(clip.fps) +
        ",noise=alls=4:allf=t' -f lavfi -i 'sine=frequency=440:sample_rate=48000' -t " +
        std::to_string(kClipSeconds) + " -pix_fmt yuv420p " + video + " '" + path.string() + "'";
    if (std::system(command.c_str()) != 0)
        Fail("ffmpeg could not make " + path.string());
    return path;
}

// ------------------------------------------------------------------ the bare library

// Thread CPU time (ms) per frame of demuxing and decoding the clip on one thread and scaling
// each frame to NV12 at width x height, back to back for 2 s (rewinding at the end). With
// `sound`, its first audio stream is decoded too and converted to 48 kHz stereo float. With
// `fps`, one frame at a time on deadlines at that rate, as a camera's worker does (its caches
// go cold between frames on a busy machine), for 3 s.
double BareMsPerFrame(const fs::path& clip, int width, int height, bool sound = false,
                      int fps = 0) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, clip.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(format, nullptr) < 0)
        Fail("libavformat cannot open " + clip.string());
    const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0)
        Fail("no video stream in " + clip.string());
    const AVStream* stream = format->streams[video];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* codec = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(codec, stream->codecpar);
    codec->thread_count = 1;
    if (avcodec_open2(codec, decoder, nullptr) < 0)
        Fail("libavcodec cannot decode " + clip.string());
    const int audio =
        sound ? av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0) : -1;
    AVCodecContext* audio_codec = nullptr;
    SwrContext* swr = nullptr;
    if (audio >= 0) {
        const AVCodecParameters* par = format->streams[audio]->codecpar;
        const AVCodec* audio_decoder = avcodec_find_decoder(par->codec_id);
        audio_codec = avcodec_alloc_context3(audio_decoder);
        avcodec_parameters_to_context(audio_codec, par);
        audio_codec->thread_count = 1;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        if (avcodec_open2(audio_codec, audio_decoder, nullptr) < 0 ||
            swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, 48000, &audio_codec->ch_layout,
                                audio_codec->sample_fmt, audio_codec->sample_rate, 0,
                                nullptr) < 0 ||
            swr_init(swr) < 0)
            Fail("libavcodec cannot decode the sound of " + clip.string());
    }
    std::vector<float> pcm;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* sws = nullptr;
    Bytes nv12(size_t(width) * height * 3 / 2);
    uint8_t* planes[4] = {nv12.data(), nv12.data() + size_t(width) * height, nullptr, nullptr};
    int strides[4] = {width, width, 0, 0};

    int frames = 0;
    const auto paced_from = Clock::now();
    auto receive = [&] {
        while (avcodec_receive_frame(codec, frame) == 0) {
            sws = sws_getCachedContext(sws, frame->width, frame->height,
                                       static_cast<AVPixelFormat>(frame->format), width, height,
                                       AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
            av_frame_unref(frame);
            ++frames;
            if (fps)
                std::this_thread::sleep_until(paced_from +
                                              std::chrono::nanoseconds(1000000000 / fps) * frames);
        }
    };
    auto receive_sound = [&] {
        while (avcodec_receive_frame(audio_codec, frame) == 0) {
            const int room = swr_get_out_samples(swr, frame->nb_samples);
            pcm.resize(size_t(std::max(room, 0)) * 2);
            uint8_t* out = reinterpret_cast<uint8_t*>(pcm.data());
            swr_convert(swr, &out, room, const_cast<const uint8_t**>(frame->extended_data),
                        frame->nb_samples);
            av_frame_unref(frame);
        }
    };
    const double start = ThreadCpuMs();
    const auto until = Clock::now() + std::chrono::seconds(fps ? 3 : 2);
    while (Clock::now() < until) {
        if (av_read_frame(format, packet) < 0) {
            avcodec_send_packet(codec, nullptr);
            receive();
            avcodec_flush_buffers(codec);
            if (audio_codec)
                avcodec_flush_buffers(audio_codec);
            av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD);
            continue;
        }
        if (packet->stream_index == video && avcodec_send_packet(codec, packet) == 0)
            receive();
        if (packet->stream_index == audio && avcodec_send_packet(audio_codec, packet) == 0)
            receive_sound();
        av_packet_unref(packet);
    }
    const double ms = (ThreadCpuMs() - start) / std::max(frames, 1);
    sws_freeContext(sws);
    swr_free(&swr);
    avcodec_free_context(&audio_codec);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return ms;
}

// ------------------------------------------------------------------ cases

struct Case {
    const char* name;
    const char* what;
    int cameras;
    int width, height;  // camera size
    Clip clip;
};

// One camera's frames in the measured window.
struct Figures {
    double fps = 0;
    std::vector<double> intervals;  // ms between frames at the consumer
    int loops = 0;                  // media time went back
    double drift_ms = 0;            // consumer time elapsed - media time elapsed
    double loop_gap_ms = 0;         // largest interval across a loop
};

Figures Measure(const std::vector<Consumer::Arrival>& a, size_t from, double elapsed_s) {
    Figures f;
    const size_t n = a.size() - std::min(from, a.size());
    f.fps = double(n) / elapsed_s;
    if (n < 2)
        return f;
    // Media time elapsed over the window: each loop adds the frame before the wrap and one
    // frame's duration (the median step between frames).
    std::vector<double> steps;
    for (size_t k = from + 1; k < a.size(); ++k)
        if (a[k].timestamp > a[k - 1].timestamp)
            steps.push_back(double(a[k].timestamp - a[k - 1].timestamp) / 1e4);
    const double step_ms = Percentile(steps, 0.5);
    double media_ms = 0;
    for (size_t k = from + 1; k < a.size(); ++k) {
        const double interval = Ms(a[k].at - a[k - 1].at);
        f.intervals.push_back(interval);
        if (a[k].timestamp > a[k - 1].timestamp) {
            media_ms += double(a[k].timestamp - a[k - 1].timestamp) / 1e4;
        } else {
            ++f.loops;
            media_ms += step_ms + double(a[k].timestamp) / 1e4;
            f.loop_gap_ms = std::max(f.loop_gap_ms, interval);
        }
    }
    f.drift_ms = Ms(a.back().at - a[from].at) - media_ms;
    return f;
}

// Prints the case's figures; returns the server's CPU time per frame (ms).
double Run(const Case& c, const fs::path& clip, double bare_ms, int seconds, const fs::path& root) {
    const fs::path dir = root / c.name;
    fs::create_directories(dir);
    std::vector<Camera> cameras;
    const std::string more = ",\"playlist\":[\"" + clip.string() +
                             "\"],\"loop\":\"all\",\"audio_device\":\"test-endpoint\"";
    for (int i = 0; i < c.cameras; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "bf%06x", i);
        cameras.push_back({id, i, c.width, c.height, kCameraFps, more});
    }
    Server server(dir, cameras);
    const auto served = Clock::now();
    // A consumer's Streaming starts its camera's clip (autoplay).
    std::vector<std::unique_ptr<Consumer>> consumers;
    for (const auto& camera : cameras)
        consumers.push_back(std::make_unique<Consumer>(camera));

    const Window w = MeasureWindow(server, consumers, 3, seconds);
    const auto [rss, peak] = server.ResidentKiB();
    const std::vector<size_t>& from = w.from;
    const double cpu = w.cpu_ms;
    const double elapsed = w.Seconds();

    size_t frames = 0;
    double fps_min = 1e9, fps_max = 0, drift_min = 1e9, drift_max = -1e9, loop_gap = 0;
    int loops = 0;
    std::vector<double> intervals;
    for (size_t i = 0; i < cameras.size(); ++i) {
        const auto a = consumers[i]->Arrivals();
        const Figures f = Measure(a, from[i], elapsed);
        frames += a.size() - std::min(from[i], a.size());
        fps_min = std::min(fps_min, f.fps);
        fps_max = std::max(fps_max, f.fps);
        drift_min = std::min(drift_min, f.drift_ms);
        drift_max = std::max(drift_max, f.drift_ms);
        loop_gap = std::max(loop_gap, f.loop_gap_ms);
        loops += f.loops;
        intervals.insert(intervals.end(), f.intervals.begin(), f.intervals.end());
    }
    const double fps = double(frames) / elapsed / double(cameras.size());
    const double per_frame = cpu / double(std::max<size_t>(frames, 1));
    std::printf("%s: %s, %d s\n", c.name, c.what, seconds);
    std::printf(
        "  delivered at the consumer: %.2f fps per camera (cameras %.2f to %.2f); the camera "
        "advertises %d fps, the clip has %d (file frames are published at the clip's rate)\n",
        fps, fps_min, fps_max, kCameraFps, c.clip.fps);
    std::printf(
        "  interval between frames: p50 %.1f ms, p99 %.1f ms, largest %.1f ms (the clip's "
        "period %.1f ms)\n",
        Percentile(intervals, 0.5), Percentile(intervals, 0.99),
        intervals.empty() ? 0.0 : *std::max_element(intervals.begin(), intervals.end()),
        1000.0 / c.clip.fps);
    std::printf(
        "  loops: %d (%.1f per camera), largest interval across one %.1f ms; drift of the "
        "frames from their media times over the window: %.1f to %.1f ms\n",
        loops, double(loops) / double(cameras.size()), loop_gap, drift_min, drift_max);
    std::printf(
        "  server CPU per frame: %.2f ms; bare demux + one-thread decode + swscale to NV12 "
        "%dx%d of the same clip: %.2f ms; ratio %.2f\n",
        per_frame, c.width, c.height, bare_ms, per_frame / bare_ms);
    const double record_mib = kAudioRecordBytesPerSecond * double(cameras.size()) *
                              std::chrono::duration<double>(w.end - served).count() / 1048576.0;
    std::printf(
        "  server resident memory: %.1f MiB (peak %.1f MiB), of which the test endpoint's "
        "record of the sound is up to %.1f MiB\n",
        double(rss) / 1024.0, double(peak) / 1024.0, record_mib);
    // The busiest threads, per frame of one camera (a camera's worker decodes, scales and
    // copies; its pipe writer sends; the test endpoint's clients consume the sound).
    PrintBusiestThreads(w.threads_start, w.threads, frames, cameras.size());
    std::fflush(stdout);
    return per_frame;
}

// ------------------------------------------------------------------ rates

struct RateClip {
    const char* key;
    int width, height;
    const char* rate;  // ffmpeg's form: 30, 24000/1001
    double fps;
    double seconds;
    bool video, sound;
};

fs::path MakeRateClip(const RateClip& clip, const fs::path& dir) {
    const fs::path path = dir / (std::string(clip.key) + ".mp4");
    std::string inputs, codecs;
    if (clip.video) {
        inputs += " -f lavfi -i 'testsrc2=size=" + std::to_string(clip.width) + "x" +
                  std::to_string(clip.height) + ":rate=" + clip.rate + "'";
        codecs += " -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p";
    }
    if (clip.sound) {
        inputs += " -f lavfi -i 'sine=frequency=440:sample_rate=48000'";
        codecs += " -c:a aac -b:a 128k";
    }
    const std::string command = "ffmpeg -nostdin -v error -y" + inputs + " -t " +
                                std::to_string(clip.seconds) + codecs + " '" + path.string() + "'";
    if (std::system(command.c_str()) != 0)
        Fail("ffmpeg could not make " + path.string());
    return path;
}

// The times in [from, until), in ms from `from`.
std::vector<double> MsIn(const std::vector<Clock::time_point>& at, Clock::time_point from,
                         Clock::time_point until) {
    std::vector<double> ms;
    for (const auto& t : at)
        if (t >= from && t < until)
            ms.push_back(Ms(t - from));
    return ms;
}

void RunRates(int seconds, const fs::path& root, const fs::path& clips) {
    struct Entry {
        RateClip clip;
        int camera_fps;
    };
    const Entry entries[] = {
        {{"r23976", 1280, 720, "24000/1001", 24000.0 / 1001, 5, true, true}, 60},
        {{"r25", 1280, 720, "25", 25, 5, true, true}, 24},
        {{"r2997", 1280, 720, "30000/1001", 30000.0 / 1001, 5, true, true}, 30},
        {{"r30", 1280, 720, "30", 30, 5, true, true}, 120},
        {{"r50", 1280, 720, "50", 50, 5, true, true}, 25},
        {{"r60", 1280, 720, "60", 60, 5, true, true}, 50},
        {{"r30b", 1280, 720, "30", 30, 5, true, true}, 1},
        {{"r60-1080p", 1920, 1080, "60", 60, 5, true, true}, 60},
        {{"r30-short", 1280, 720, "30", 30, 0.5, true, true}, 15},
        {{"r25-silent", 1280, 720, "25", 25, 5, true, false}, 30},
        {{"sound-only", 1280, 720, "30", 30, 5, false, true}, 30},
    };
    const fs::path dir = root / "rates";
    fs::create_directories(dir);
    std::vector<Camera> cameras;
    for (size_t i = 0; i < std::size(entries); ++i) {
        const fs::path clip = MakeRateClip(entries[i].clip, clips);
        char id[16];
        std::snprintf(id, sizeof id, "bq%06x", unsigned(i));
        cameras.push_back({id, int(i), entries[i].clip.width, entries[i].clip.height,
                           entries[i].camera_fps,
                           ",\"playlist\":[\"" + clip.string() +
                               "\"],\"loop\":\"all\",\"audio_device\":\"test-endpoint\""});
    }
    Server server(dir, cameras);
    std::vector<std::unique_ptr<Consumer>> consumers;
    std::vector<std::unique_ptr<SourceConsumer>> sources;
    std::vector<std::unique_ptr<BarePacer>> pacers;
    for (size_t i = 0; i < cameras.size(); ++i) {
        consumers.push_back(std::make_unique<Consumer>(cameras[i]));
        sources.push_back(std::make_unique<SourceConsumer>(cameras[i].slot));
        pacers.push_back(std::make_unique<BarePacer>(entries[i].clip.fps));
    }
    const Window w = MeasureWindow(server, consumers, 3, seconds);
    const double elapsed = w.Seconds();
    double load[3];
    getloadavg(load, 3);
    std::printf("rates: %zu cameras in one server, each its own clip, %d s (load average %.1f)\n",
                cameras.size(), seconds, load[0]);
    size_t frames = 0;
    for (size_t i = 0; i < cameras.size(); ++i) {
        const Entry& e = entries[i];
        const double clip_period = 1000.0 / e.clip.fps, camera_period = 1000.0 / e.camera_fps;
        std::vector<double> pipe_at, media;
        int loops = 0;
        double media_ms = 0;
        const auto a = consumers[i]->Arrivals();
        for (size_t k = std::min(w.from[i], a.size()); k < a.size() && a[k].at < w.end; ++k) {
            pipe_at.push_back(Ms(a[k].at - w.start));
            if (!media.empty() && a[k].timestamp <= a[k - 1].timestamp) {
                ++loops;
                media_ms += clip_period;  // the last frame's duration, then the clip again
            } else if (!media.empty()) {
                media_ms += double(a[k].timestamp - a[k - 1].timestamp) / 1e4;
            }
            media.push_back(media_ms);
        }
        frames += pipe_at.size();
        std::vector<double> source_at, source_ts;
        sources[i]->InWindow(w.start, w.end, source_at, source_ts);
        // Drift: how far the frames' lateness against their media times moved from the first
        // frames of the window to its last (medians of a quarter, at most 100 frames, each),
        // so that one late frame at either end does not count as drift.
        double drift = 0;
        if (pipe_at.size() >= 8) {
            const size_t n = std::min<size_t>(100, pipe_at.size() / 4);
            std::vector<double> first, last;
            for (size_t k = 0; k < n; ++k) {
                first.push_back(pipe_at[k] - media[k]);
                last.push_back(pipe_at[pipe_at.size() - 1 - k] - media[pipe_at.size() - 1 - k]);
            }
            drift = Percentile(last, 0.5) - Percentile(first, 0.5);
        }
        std::printf("  %s %dx%d %.3f fps clip of %.1f s%s%s on a %d fps camera:\n", e.clip.key,
                    e.clip.width, e.clip.height, e.clip.fps, e.clip.seconds,
                    e.clip.video ? "" : " (no video)", e.clip.sound ? "" : " (no sound)",
                    e.camera_fps);
        std::printf("    pipe arrivals: %s\n",
                    Describe(Rates(pipe_at, elapsed, clip_period)).c_str());
        std::printf("    pipe media times (loops joined): %s; %d loops; drift from them %.1f ms\n",
                    Describe(Rates(media, elapsed, clip_period)).c_str(), loops, drift);
        std::printf("    source samples: %s\n",
                    Describe(Rates(source_at, elapsed, camera_period)).c_str());
        std::printf("    source sample times: %s\n",
                    Describe(Rates(source_ts, elapsed, camera_period)).c_str());
        std::printf(
            "    bare pacer at %.3f/s: %s\n", e.clip.fps,
            Describe(Rates(MsIn(pacers[i]->Woke(), w.start, w.end), elapsed, clip_period)).c_str());
    }
    std::printf("  server CPU: %.2f ms per pipe frame\n",
                w.cpu_ms / double(std::max<size_t>(frames, 1)));
    PrintBusiestThreads(w.threads_start, w.threads, frames, cameras.size());
    std::fflush(stdout);
    sources.clear();
    consumers.clear();
}

void RunStall(const fs::path& root, const fs::path& clips) {
    const fs::path clip = MakeRateClip({"s30", 1280, 720, "30", 30, 5, true, true}, clips);
    const fs::path jpeg = clips / "s30.jpg";
    if (std::system(
            ("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720 -frames:v 1 '" +
             jpeg.string() + "'")
                .c_str()) != 0)
        Fail("ffmpeg could not make " + jpeg.string());
    std::ifstream in(jpeg, std::ios::binary);
    const Bytes picture((std::istreambuf_iterator<char>(in)), {});
    const fs::path dir = root / "stall";
    fs::create_directories(dir);
    const std::vector<Camera> cameras = {
        {"bs000000", 0, 1280, 720, 30,
         ",\"playlist\":[\"" + clip.string() +
             "\"],\"loop\":\"all\",\"audio_device\":\"test-endpoint\""},
        {"bs000001", 1, 1280, 720, 30, ""}};
    Server server(dir, cameras);
    std::vector<std::unique_ptr<Consumer>> consumers;
    std::vector<std::unique_ptr<SourceConsumer>> sources;
    for (const auto& camera : cameras) {
        consumers.push_back(std::make_unique<Consumer>(camera));
        sources.push_back(std::make_unique<SourceConsumer>(camera.slot));
    }
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        Server::HttpConnection http(server.port());
        auto due = Clock::now();
        while (!stop) {
            http.Send("POST", "/api/v1/cameras/bs000001/live-frame", "image/jpeg", picture.data(),
                      picture.size());
            due += std::chrono::nanoseconds(1000000000 / 30);
            std::this_thread::sleep_until(due);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto stalled = Clock::now();
    server.Stall(1000);
    const auto resumed = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    pusher.join();
    std::printf(
        "stall: the server stopped for %.0f ms; a file camera and a live camera at 30 fps\n",
        Ms(resumed - stalled));
    const char* names[] = {"file camera (720p30 clip)", "live camera (pushed at 30/s)"};
    for (size_t i = 0; i < cameras.size(); ++i) {
        std::printf("  %s:\n", names[i]);
        const auto a = consumers[i]->Arrivals();
        const std::pair<Clock::time_point, Clock::time_point> spans[] = {
            {stalled - std::chrono::seconds(1), stalled},
            {resumed, resumed + std::chrono::seconds(2)}};
        const char* span_names[] = {"the second before", "the two seconds after"};
        for (int k = 0; k < 2; ++k) {
            const auto [from, until] = spans[k];
            const double seconds = Ms(until - from) / 1000;
            std::vector<double> pipe_at, pipe_ts, source_at, source_ts;
            for (const auto& f : a)
                if (f.at >= from && f.at < until) {
                    pipe_at.push_back(Ms(f.at - from));
                    pipe_ts.push_back(double(f.timestamp) / 1e4);
                }
            sources[i]->InWindow(from, until, source_at, source_ts);
            const double first_pipe = pipe_at.empty() ? -1 : pipe_at.front();
            const double first_source = source_at.empty() ? -1 : source_at.front();
            std::printf("    %s: pipe arrivals %s (first at %.1f ms)\n", span_names[k],
                        Describe(Rates(pipe_at, seconds, 1000.0 / 30)).c_str(), first_pipe);
            std::printf("      pipe time stamps %s\n",
                        Describe(Rates(pipe_ts, seconds, 1000.0 / 30)).c_str());
            std::printf("      source samples %s (first at %.1f ms)\n",
                        Describe(Rates(source_at, seconds, 1000.0 / 30)).c_str(), first_source);
            std::printf("      source sample times %s\n",
                        Describe(Rates(source_ts, seconds, 1000.0 / 30)).c_str());
        }
    }
    std::fflush(stdout);
    sources.clear();
    consumers.clear();
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    std::vector<std::string> wanted;
    ParseBenchArgs(argc, argv, seconds, wanted);
    const fs::path root = MakeRoot("bench-file");
    // The sound goes to the stand-in's test endpoint (no sound server needed).
    setenv("PLATFORM_TEST_AUDIO_ENDPOINT", "1", 1);
    const fs::path clips = root / "clips";
    fs::create_directories(clips);

    const Clip h264_1080p30{"h264-1080p30", 1920, 1080, 30, false};
    const Clip h264_720p30{"h264-720p30", 1280, 720, 30, false};
    const Clip h264_720p25{"h264-720p25", 1280, 720, 25, false};
    const Clip vp9_720p30{"vp9-720p30", 1280, 720, 30, true};
    const Case cases[] = {
        {"1080p", "one 1920x1080 camera at 30 fps, a 1080p30 H.264 clip", 1, 1920, 1080,
         h264_1080p30},
        {"1080p-on-720p", "a 1280x720 camera at 30 fps, a 1080p30 H.264 clip (scaled)", 1, 1280,
         720, h264_1080p30},
        {"16x720p", "16 cameras at 1280x720 30 fps, each a 720p30 H.264 clip", 16, 1280, 720,
         h264_720p30},
        {"25-on-30", "a 1280x720 camera at 30 fps, a 720p25 H.264 clip", 1, 1280, 720, h264_720p25},
        {"vp9", "a 1280x720 camera at 30 fps, a 720p30 VP9 clip in WebM with Opus", 1, 1280, 720,
         vp9_720p30},
    };
    double load[3];
    getloadavg(load, 3);
    std::printf("machine: %ld processors, load average %.1f %.1f %.1f\n",
                sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
    for (const auto& c : cases) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end())
            continue;
        const fs::path clip = MakeClip(c.clip, clips);
        const double bare = BareMsPerFrame(clip, c.width, c.height);
        const double per_frame = Run(c, clip, bare, seconds, root);
        const double after = BareMsPerFrame(clip, c.width, c.height);
        std::printf("  bare work again after the case: %.2f ms; ratio to it %.2f\n", after,
                    per_frame / after);
        const double with_sound = BareMsPerFrame(clip, c.width, c.height, true);
        std::printf(
            "  the same with the clip's sound decoded and converted to 48 kHz stereo float "
            "(libswresample): %.2f ms; ratio to it %.2f\n",
            with_sound, per_frame / with_sound);
        const double paced = BareMsPerFrame(clip, c.width, c.height, true, c.clip.fps);
        std::printf(
            "  the same at the clip's rate, one frame per period (3 s): %.2f ms; ratio to it "
            "%.2f\n",
            paced, per_frame / paced);
    }
    if (std::find(wanted.begin(), wanted.end(), "rates") != wanted.end())
        RunRates(seconds, root, clips);
    if (std::find(wanted.begin(), wanted.end(), "stall") != wanted.end())
        RunStall(root, clips);
    getloadavg(load, 3);
    std::printf("machine: load average %.1f %.1f %.1f at the end\n", load[0], load[1], load[2]);
    fs::remove_all(root);
    return 0;
}
