// Decodes per second of DecodeJpegToNV12 next to a bare TurboJPEG decode of the same JPEG, at
// 1280x720 and 1920x1080 (camera size = JPEG size), plus a 1920x1080 JPEG on a 1280x720 camera.
#include <benchmark/benchmark.h>

#include <turbojpeg.h>
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "live_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A synthetic picture (gradients with some texture), compressed like a browser's canvas JPEG:
// quality 85, 4:2:0.
Bytes MakeJpeg(int width, int height) {
    Bytes rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
            p[0] = uint8_t(x * 255 / width);
            p[1] = uint8_t(y * 255 / height);
            p[2] = uint8_t(((x / 16 + y / 16) % 2) * 96 + ((x * y) >> 6) % 64);
        }
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 85, 0) !=
        0) {
        std::fprintf(stderr, "tjCompress2: %s\n", tjGetErrorStr2(tj));
        std::exit(1);
    }
    Bytes out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    return out;
}

const Bytes& Jpeg(int width, int height) {
    static const Bytes j720 = MakeJpeg(1280, 720);
    static const Bytes j1080 = MakeJpeg(1920, 1080);
    return width == 1280 && height == 720 ? j720 : j1080;
}

void EnsureCom() {
    thread_local bool done = false;
    if (!done) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        done = true;
    }
}

// TurboJPEG alone: the same JPEG to planar YUV (no colour conversion) and to RGB.
void BM_TurboJpegToYuv(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const Bytes& jpeg = Jpeg(w, h);
    tjhandle tj = tjInitDecompress();
    Bytes yuv(tjBufSizeYUV2(w, 1, h, TJSAMP_420));
    for (auto _ : state) {
        if (tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), yuv.data(), w, 1, h, 0) != 0)
            state.SkipWithError("tjDecompressToYUV2 failed");
        benchmark::DoNotOptimize(yuv.data());
    }
    tjDestroy(tj);
    state.counters["decodes/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["jpeg_bytes"] = double(jpeg.size());
}

void BM_TurboJpegToRgb(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const Bytes& jpeg = Jpeg(w, h);
    tjhandle tj = tjInitDecompress();
    Bytes rgb(size_t(w) * h * 3);
    for (auto _ : state) {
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
    const Bytes& jpeg = Jpeg(int(state.range(0)), int(state.range(1)));
    const uint32_t w = uint32_t(state.range(2)), h = uint32_t(state.range(3));
    Bytes out;
    for (auto _ : state) {
        if (!DecodeJpegToNV12(jpeg, w, h, out))
            state.SkipWithError("DecodeJpegToNV12 failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["decodes/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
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

// The planar conversion alone on TurboJPEG's planes of the 1080p JPEG.
void BM_YCbCr420ToNV12(benchmark::State& state) {
    const int w = 1920, h = 1080;
    const Bytes& jpeg = Jpeg(w, h);
    const size_t stride = w / 2 + 2 * kPlanarChromaPad;
    Bytes y(size_t(w) * h), cb(stride * h / 2), cr(stride * h / 2), out(size_t(w) * h * 3 / 2);
    unsigned char* planes[3] = {y.data(), cb.data() + kPlanarChromaPad,
                                cr.data() + kPlanarChromaPad};
    int strides[3] = {w, int(stride), int(stride)};
    tjhandle tj = tjInitDecompress();
    tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, w, strides, h, 0);
    tjDestroy(tj);
    for (auto _ : state) {
        YCbCr420ToNV12(y.data(), w, planes[1], planes[2], stride, w, h, out.data());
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
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rgb24ToNV12)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YCbCr420ToNV12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeColourBars)->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
