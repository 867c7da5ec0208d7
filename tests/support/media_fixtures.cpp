#include "media_fixtures.h"

#include <turbojpeg.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "test_support.h"

namespace test {
namespace fs = std::filesystem;

namespace {

constexpr int kRecipe = 1;  // bump when the way clips are made changes

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        start = end + 1;
    }
    throw std::runtime_error(name + " not found in PATH");
}

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", s);
    return text;
}

// Frame number n as 8 bars in the top quarter, bit k in bar k (white = 1), grey chroma there.
std::string CounterFilter() {
    return "geq=lum='if(lt(Y,H/4),if(bitand(N,pow(2,floor(X*8/W))),235,16),lum(X,Y))'"
           ":cb='if(lt(Y,H/4),128,cb(X,Y))':cr='if(lt(Y,H/4),128,cr(X,Y))'";
}

}  // namespace

fs::path MakeClip(const ClipSpec& spec) {
    if (spec.video_seconds <= 0 && spec.audio_seconds <= 0)
        throw std::invalid_argument("a clip needs video or audio");
    int gop = spec.keyframe_interval > 0 ? spec.keyframe_interval : spec.fps;
    bool odd = spec.width % 2 || spec.height % 2;
    std::string name = "clip-r" + std::to_string(kRecipe);
    if (spec.video_seconds > 0) {
        name += "-" + std::to_string(spec.width) + "x" + std::to_string(spec.height) + "-" +
                std::to_string(spec.fps) + "fps-g" + std::to_string(gop) + "-v" +
                Seconds(spec.video_seconds);
    }
    if (spec.audio_seconds > 0) {
        name += "-" + std::to_string(spec.audio_rate) + "x" + std::to_string(spec.audio_channels) +
                "-a" + Seconds(spec.audio_seconds);
    }
    fs::path dir = fs::path(TALMOX_BINARY_DIR) / "test-media";
    fs::path clip = dir / (name + ".mp4");
    if (fs::exists(clip))
        return clip;
    fs::create_directories(dir);

    std::vector<std::string> args = {"-nostdin", "-v", "error", "-y"};
    if (spec.video_seconds > 0) {
        args.insert(args.end(),
                    {"-f", "lavfi", "-t", Seconds(spec.video_seconds), "-i",
                     "testsrc2=size=" + std::to_string(spec.width) + "x" +
                         std::to_string(spec.height) + ":rate=" + std::to_string(spec.fps)});
    }
    if (spec.audio_seconds > 0) {
        std::string tone = "sine=frequency=440:sample_rate=" + std::to_string(spec.audio_rate);
        if (spec.audio_channels == 2) {
            tone += ",pan=stereo|c0=c0|c1=c0";
        } else if (spec.audio_channels != 1) {
            throw std::invalid_argument("clips have one or two audio channels");
        }
        args.insert(args.end(), {"-f", "lavfi", "-t", Seconds(spec.audio_seconds), "-i", tone});
    }
    if (spec.video_seconds > 0) {
        args.insert(args.end(),
                    {"-vf", CounterFilter(), "-c:v", "libx264", "-preset", "ultrafast", "-g",
                     std::to_string(gop), "-pix_fmt", odd ? "yuv444p" : "yuv420p"});
    }
    if (spec.audio_seconds > 0)
        args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k"});
    // Two threads: the suite runs many processes side by side.
    fs::path partial = dir / (name + "." + std::to_string(getpid()) + ".part.mp4");
    args.insert(args.end(), {"-threads", "2", "-movflags", "+faststart", partial.string()});

    ProcessResult r = RunProcess(FindProgram("ffmpeg"), args, {}, std::chrono::seconds(120));
    if (r.exit_code != 0) {
        std::error_code ec;
        fs::remove(partial, ec);
        throw std::runtime_error("ffmpeg failed for " + name + ": " + r.err);
    }
    // Atomic publication: concurrent makers of the same clip each rename a complete file.
    fs::rename(partial, clip);
    return clip;
}

fs::path StandardClip() {
    return MakeClip({});
}

fs::path AudioLongerClip() {
    ClipSpec s;
    s.video_seconds = 1.0;
    return MakeClip(s);
}

fs::path AudioOnlyClip() {
    ClipSpec s;
    s.video_seconds = 0;
    return MakeClip(s);
}

fs::path VideoOnlyClip() {
    ClipSpec s;
    s.audio_seconds = 0;
    return MakeClip(s);
}

fs::path OddSizeClip() {
    ClipSpec s;
    s.width = 321;
    s.height = 241;
    s.video_seconds = s.audio_seconds = 1.0;
    return MakeClip(s);
}

fs::path FullHdClip() {
    ClipSpec s;
    s.width = 1920;
    s.height = 1080;
    s.video_seconds = s.audio_seconds = 1.0;
    return MakeClip(s);
}

fs::path TenFpsClip() {
    ClipSpec s;
    s.fps = 10;
    return MakeClip(s);
}

namespace {

// Runs ffmpeg to make `target` unless it exists; concurrent makers each rename a complete file.
void MakeWithFfmpeg(const fs::path& target, std::vector<std::string> args) {
    if (fs::exists(target))
        return;
    fs::create_directories(target.parent_path());
    fs::path partial =
        target.parent_path() / (target.stem().string() + "." + std::to_string(getpid()) + ".part" +
                                target.extension().string());
    args.push_back(partial.string());
    ProcessResult r = RunProcess(FindProgram("ffmpeg"), args, {}, std::chrono::seconds(120));
    if (r.exit_code != 0) {
        std::error_code ec;
        fs::remove(partial, ec);
        throw std::runtime_error("ffmpeg failed for " + target.string() + ": " + r.err);
    }
    fs::rename(partial, target);
}

}  // namespace

fs::path MakeStill(const std::string& name, const std::string& source, const std::string& filters) {
    fs::path still = fs::path(TALMOX_BINARY_DIR) / "test-media" /
                     ("still-r" + std::to_string(kRecipe) + "-" + name + ".ppm");
    MakeWithFfmpeg(still,
                   {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-vf", filters,
                    "-frames:v", "1", "-pix_fmt", "rgb24", "-f", "image2", "-c:v", "ppm"});
    return still;
}

fs::path MakeStillJpeg(const fs::path& still, int quality) {
    fs::path jpeg =
        still.parent_path() / (still.stem().string() + "-q" + std::to_string(quality) + ".jpg");
    MakeWithFfmpeg(jpeg,
                   {"-nostdin", "-v", "error", "-y", "-i", still.string(), "-pix_fmt", "yuvj420p",
                    "-q:v", std::to_string(quality), "-f", "image2", "-c:v", "mjpeg"});
    return jpeg;
}

fs::path FramelessVideoClip() {
    fs::path clip = fs::path(TALMOX_BINARY_DIR) / "test-media" /
                    ("r" + std::to_string(kRecipe) + "-frameless.mkv");
    // Trimming past the end of the source leaves the encoder no frame to encode.
    MakeWithFfmpeg(
        clip,
        {"-nostdin", "-v",           "error", "-y",
         "-f",       "lavfi",        "-i",    "testsrc2=size=320x240:rate=25:duration=1",
         "-f",       "lavfi",        "-i",    "sine=frequency=440:sample_rate=48000:duration=1",
         "-vf",      "trim=start=5", "-c:v",  "libx264",
         "-c:a",     "aac",          "-f",    "matroska"});
    return clip;
}

void WriteTruncatedCopy(const fs::path& clip, const fs::path& dest, uint64_t keep_bytes) {
    std::string data = ReadFile(clip);
    if (data.size() > keep_bytes)
        data.resize(keep_bytes);
    WriteFile(dest, data);
}

int FrameNumberFromLuma(const uint8_t* luma, int width, int height, int pitch) {
    const uint8_t* row = luma + static_cast<ptrdiff_t>(height / 8) * pitch;
    int n = 0;
    for (int bit = 0; bit < 8; ++bit) {
        int x = (2 * bit + 1) * width / 16;
        int v = row[x];
        if (v > 170) {
            n |= 1 << bit;
        } else if (v > 80) {
            return -1;
        }
    }
    return n;
}

namespace {

// A JPEG of one colour; empty when TurboJPEG fails.
std::vector<uint8_t> UniformJpeg(int width, int height, uint8_t r, uint8_t g, uint8_t b,
                                 int subsampling, int quality) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = r;
        pixels[i + 1] = g;
        pixels[i + 2] = b;
    }
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> out;
    if (tjCompress2(handle, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size, subsampling,
                    quality, 0) == 0)
        out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    return out;
}

}  // namespace

std::string GreyJpeg(int width, int height, uint8_t level) {
    std::vector<uint8_t> jpeg = UniformJpeg(width, height, level, level, level, TJSAMP_420, 90);
    return std::string(jpeg.begin(), jpeg.end());
}

std::vector<uint8_t> SolidJpeg(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    return UniformJpeg(width, height, r, g, b, TJSAMP_444, 95);
}

std::string Base64(const std::vector<uint8_t>& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                kAlphabet[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace test
