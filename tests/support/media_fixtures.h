// Media files for tests, made with the ffmpeg command-line tool at test time.
//
// Clips are MP4 files: H.264 video whose top quarter shows the frame number (below: the lavfi
// testsrc2 pattern) and AAC audio with a 440 Hz tone. They are made once per build tree and kept
// in its test-media folder (shared by all test processes; never modify them: copy first).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test {

struct ClipSpec {
    int width = 320;
    int height = 240;
    int fps = 25;
    double video_seconds = 2.0;  // 0: no video stream
    double audio_seconds = 2.0;  // 0: no audio stream
    int audio_rate = 44100;
    int audio_channels = 1;
    int keyframe_interval = 0;  // in frames; 0: one key frame per second
};

// The clip for the spec (made on first use). Odd sizes are encoded as 4:4:4. Throws
// std::runtime_error when ffmpeg fails.
std::filesystem::path MakeClip(const ClipSpec& spec);

std::filesystem::path StandardClip();     // 320x240, 25 fps, 2 s video, 2 s audio
std::filesystem::path AudioLongerClip();  // 320x240, 25 fps, 1 s video, 2 s audio
std::filesystem::path AudioOnlyClip();    // 2 s audio, no video stream
std::filesystem::path VideoOnlyClip();    // 320x240, 25 fps, 2 s video, no audio stream
std::filesystem::path OddSizeClip();      // 321x241, 25 fps, 1 s video, 1 s audio
std::filesystem::path FullHdClip();       // 1920x1080, 25 fps, 1 s video, 1 s audio
std::filesystem::path TenFpsClip();       // 320x240, 10 fps, 2 s video, 2 s audio

// One picture of a lavfi source (ffmpeg's filter syntax, such as "mandelbrot=s=1280x720") after
// the filters (or "null"), as a binary PPM (8-bit RGB) in the test-media folder, made on first
// use. Throws std::runtime_error when ffmpeg fails.
std::filesystem::path MakeStill(const std::string& name, const std::string& source,
                                const std::string& filters);
// An ffmpeg-encoded JPEG (its MJPEG encoder, 4:2:0, -q:v quality) of a still from MakeStill.
std::filesystem::path MakeStillJpeg(const std::filesystem::path& still, int quality);

// An MKV whose video stream (H.264, 320x240) holds no frame, with 1 s of audio.
std::filesystem::path FramelessVideoClip();

// A copy of `clip` at `dest` cut to its first `keep_bytes` bytes. Its index stays at the front, so
// it opens and plays up to the cut, where reads fail with 0x80070026.
void WriteTruncatedCopy(const std::filesystem::path& clip, const std::filesystem::path& dest,
                        uint64_t keep_bytes);

// A uniform grey JPEG (R = G = B = level) of the given size, 4:2:0 at quality 90.
std::string GreyJpeg(int width, int height, uint8_t level);
// A JPEG of one colour, 4:4:4 at quality 95.
std::vector<uint8_t> SolidJpeg(int width, int height, uint8_t r, uint8_t g, uint8_t b);
// Standard Base64 with padding (the text of a data URL).
std::string Base64(const std::vector<uint8_t>& bytes);

// The frame number (0-255, counting wraps at 256) drawn into a frame, read from its luma plane
// at any scale; -1 when the band does not hold a clear number.
int FrameNumberFromLuma(const uint8_t* luma, int width, int height, int pitch);

}  // namespace test
