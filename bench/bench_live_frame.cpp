// Decodes per second of DecodeJpegToNV12 next to a bare TurboJPEG decode of the same JPEGs, at
// 1280x720 and 1920x1080 (camera size = JPEG size), plus 1920x1080 JPEGs on 1280x720 and 1600x900
// cameras; the conversions alone (the planar ones at each SIMD level).
#include <benchmark/benchmark.h>

#include <turbojpeg.h>
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "live_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pictures like bench_live_e2e's: frames of ffmpeg's mandelbrot source with noise, compressed
// like a browser's canvas JPEG (TurboJPEG, quality 85, 4:2:0).
constexpr int kPictures = 8;

std::vector<Bytes> MakeJpegs(int width, int height) {
    const std::string command =
        "ffmpeg -nostdin -v error -f lavfi -i 'mandelbrot=s=" + std::to_string(width) + "x" +
        std::to_string(height) + ":rate=30,noise=alls=10:allf=t+u' -frames:v " +
        std::to_string(kPictures) + " -f image2pipe -c:v ppm -";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        std::fprintf(stderr, "cannot run ffmpeg\n");
        std::exit(1);
    }
    tjhandle tj = tjInitCompress();
    std::vector<Bytes> jpegs;
    Bytes rgb(size_t(width) * height * 3);
    for (int n = 0; n < kPictures; ++n) {
        int w = 0, h = 0, max = 0;
        if (std::fscanf(pipe, "P6 %d %d %d", &w, &h, &max) != 3 || w != width || h != height ||
            std::fgetc(pipe) == EOF || std::fread(rgb.data(), 1, rgb.size(), pipe) != rgb.size()) {
            std::fprintf(stderr, "ffmpeg gave no picture\n");
            std::exit(1);
        }
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        if (tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 85,
                        0) != 0) {
            std::fprintf(stderr, "tjCompress2: %s\n", tjGetErrorStr2(tj));
            std::exit(1);
        }
        jpegs.emplace_back(jpeg, jpeg + size);
        tjFree(jpeg);
    }
    tjDestroy(tj);
    pclose(pipe);
    return jpegs;
}

const std::vector<Bytes>& Jpegs(int width, int height) {
    static const std::vector<Bytes> j720 = MakeJpegs(1280, 720);
    static const std::vector<Bytes> j1080 = MakeJpegs(1920, 1080);
    return width == 1280 && height == 720 ? j720 : j1080;
}

void EnsureCom() {
    thread_local bool done = false;
    if (!done) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        done = true;
    }
}

// TurboJPEG alone: the same JPEGs to planar YUV (no colour conversion) and to RGB.
void BM_TurboJpegToYuv(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const auto& jpegs = Jpegs(w, h);
    tjhandle tj = tjInitDecompress();
    Bytes yuv(tjBufSizeYUV2(w, 1, h, TJSAMP_420));
    size_t n = 0;
    for (auto _ : state) {
        const Bytes& jpeg = jpegs[n++ % jpegs.size()];
        if (tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), yuv.data(), w, 1, h, 0) != 0)
            state.SkipWithError("tjDecompressToYUV2 failed");
        benchmark::DoNotOptimize(yuv.data());
    }
    tjDestroy(tj);
    state.counters["decodes/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["jpeg_bytes"] = double(jpegs[0].size());
}

void BM_TurboJpegToRgb(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const auto& jpegs = Jpegs(w, h);
    tjhandle tj = tjInitDecompress();
    Bytes rgb(size_t(w) * h * 3);
    size_t n = 0;
    for (auto _ : state) {
        const Bytes& jpeg = jpegs[n++ % jpegs.size()];
        if (tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) != 0)
            state.SkipWithError("tjDecompress2 failed");
        benchmark::DoNotOptimize(rgb.data());
    }
    tjDestroy(tj);
    state.counters["decodes/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The product's conversion: JPEG of size (0, 1) on a camera of size (2, 3).
void BM_DecodeJpegToNV12(benchmark::State& state) {
    EnsureCom();
    const auto& jpegs = Jpegs(int(state.range(0)), int(state.range(1)));
    const uint32_t w = uint32_t(state.range(2)), h = uint32_t(state.range(3));
    Bytes out;
    size_t n = 0;
    for (auto _ : state) {
        // As the engine decodes: into its room for the next image.
        if (!DecodeJpegToNV12(jpegs[n++ % jpegs.size()], w, h, out, DecodeOutput::Scratch))
            state.SkipWithError("DecodeJpegToNV12 failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["decodes/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The same with the caches swept between decodes (64 MiB written), as a server with other work
// meets each JPEG; TurboJPEG's decode to planes likewise (1).
void BM_ColdDecode(benchmark::State& state) {
    EnsureCom();
    const auto& jpegs = Jpegs(int(state.range(0)), int(state.range(1)));
    const uint32_t w = uint32_t(state.range(2)), h = uint32_t(state.range(3));
    const bool bare = state.range(4) != 0;
    static Bytes sweep(64u << 20);
    tjhandle tj = tjInitDecompress();
    Bytes out, yuv(tjBufSizeYUV2(int(state.range(0)), 1, int(state.range(1)), TJSAMP_420));
    size_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < sweep.size(); i += 64)
            sweep[i] = uint8_t(sweep[i] + 1);
        state.ResumeTiming();
        const Bytes& jpeg = jpegs[n++ % jpegs.size()];
        if (bare)
            tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), yuv.data(), int(state.range(0)), 1,
                               int(state.range(1)), 0);
        else if (!DecodeJpegToNV12(jpeg, w, h, out, DecodeOutput::Scratch))
            state.SkipWithError("DecodeJpegToNV12 failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(yuv.data());
    }
    tjDestroy(tj);
}

// The RGB24 to NV12 conversion alone, fast (0) or the block-at-a-time reference (1), at 1080p.
void BM_Rgb24ToNV12(benchmark::State& state) {
    const uint32_t w = 1920, h = 1080;
    Bytes rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t(i * 2654435761u >> 13);
    Bytes out(size_t(w) * h * 3 / 2);
    const bool reference = state.range(0) != 0;
    for (auto _ : state) {
        if (reference)
            Rgb24ToNV12Reference(rgb.data(), size_t(w) * 3, w, h, out.data());
        else
            Rgb24ToNV12(rgb.data(), size_t(w) * 3, w, h, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

// TurboJPEG's planes of the first 1080p JPEG, with the room the conversions need.
struct Planes1080 {
    static constexpr int w = 1920, h = 1080;
    size_t stride = w / 2 + 2 * kPlanarChromaPad;
    Bytes y = Bytes(size_t(w) * h), cb = Bytes(stride * h / 2), cr = Bytes(stride * h / 2);
    uint8_t* Cb() { return cb.data() + kPlanarChromaPad; }
    uint8_t* Cr() { return cr.data() + kPlanarChromaPad; }
    Planes1080() {
        const Bytes& jpeg = Jpegs(w, h)[0];
        unsigned char* planes[3] = {y.data(), Cb(), Cr()};
        int strides[3] = {w, int(stride), int(stride)};
        tjhandle tj = tjInitDecompress();
        tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, w, strides, h, 0);
        tjDestroy(tj);
    }
};

// The SIMD level of range n, skipping the benchmark where the processor lacks it.
bool Level(benchmark::State& state, int n, SimdLevel& level) {
    level = SimdLevel(state.range(n));
    if (level > WidestSimdLevel()) {
        state.SkipWithError("the processor lacks this level");
        return false;
    }
    return true;
}

// The reduction alone, of those planes to (0, 1), with the passes of level (2): 2 AVX2, 3
// AVX-512.
void BM_ReduceYCbCr420ToNV12(benchmark::State& state) {
    Planes1080 p;
    const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
    SimdLevel level;
    if (!Level(state, 2, level))
        return;
    Bytes out(size_t(w) * h * 3 / 2);
    for (auto _ : state) {
        ReduceYCbCr420ToNV12(p.y.data(), p.w, p.Cb(), p.Cr(), p.stride, p.w, p.h, w, h, out.data(),
                             level);
        benchmark::DoNotOptimize(out.data());
    }
}

// The planar conversion alone, of those planes, at level (0).
void BM_YCbCr420ToNV12(benchmark::State& state) {
    Planes1080 p;
    SimdLevel level;
    if (!Level(state, 0, level))
        return;
    Bytes out(size_t(p.w) * p.h * 3 / 2);
    for (auto _ : state) {
        YCbCr420ToNV12(p.y.data(), p.w, p.Cb(), p.Cr(), p.stride, p.w, p.h, out.data(), level);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_MakeColourBars(benchmark::State& state) {
    Bytes out;
    for (auto _ : state) {
        MakeColourBars(uint32_t(state.range(0)), uint32_t(state.range(1)), out);
        benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

BENCHMARK(BM_TurboJpegToYuv)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboJpegToRgb)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeJpegToNV12)
    ->Args({1280, 720, 1280, 720})
    ->Args({1920, 1080, 1920, 1080})
    ->Args({1920, 1080, 1280, 720})
    ->Args({1920, 1080, 1600, 900})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdDecode)
    ->Args({1920, 1080, 1280, 720, 0})
    ->Args({1920, 1080, 1920, 1080, 0})
    ->Args({1920, 1080, 0, 0, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rgb24ToNV12)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YCbCr420ToNV12)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReduceYCbCr420ToNV12)
    ->Args({1280, 720, 2})
    ->Args({1280, 720, 3})
    ->Args({1600, 900, 2})
    ->Args({1600, 900, 3})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeColourBars)->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
