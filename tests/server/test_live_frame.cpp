#include <gtest/gtest.h>

#include <platform/faults.h>
#include <turbojpeg.h>
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "live_frame.h"
#include "media_fixtures.h"
#include "test_support.h"

static const char* LevelName(SimdLevel level) {
    switch (level) {
        case SimdLevel::None:
            return "None";
        case SimdLevel::Sse2:
            return "Sse2";
        case SimdLevel::Avx2:
            return "Avx2";
        case SimdLevel::Avx512:
            return "Avx512";
    }
    return "?";
}

// How gtest prints a level (found by argument-dependent lookup: SimdLevel's namespace).
void PrintTo(SimdLevel level, std::ostream* os) {
    *os << LevelName(level);
}

namespace {

using Bytes = std::vector<uint8_t>;
struct Rgb {
    uint8_t r, g, b;
};
using Pattern = std::function<Rgb(int x, int y)>;

// A JPEG of the pattern: quality 100 without chroma subsampling, so that flat grey areas decode
// to exactly their values.
Bytes MakeJpeg(int width, int height, const Pattern& pattern, int subsampling = TJSAMP_444) {
    Bytes rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Rgb p = pattern(x, y);
            uint8_t* d = &rgb[(size_t(y) * width + x) * 3];
            d[0] = p.r;
            d[1] = p.g;
            d[2] = p.b;
        }
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    int rc =
        tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, subsampling, 100, 0);
    Bytes out;
    if (rc == 0)
        out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    EXPECT_EQ(rc, 0) << tjGetErrorStr();
    return out;
}

Pattern Solid(uint8_t r, uint8_t g, uint8_t b) {
    return [=](int, int) { return Rgb{r, g, b}; };
}

// Four flat grey quadrants: 0 top left, 255 top right, 64 bottom left, 192 bottom right.
Pattern Quadrants(int width, int height) {
    return [=](int x, int y) {
        static const uint8_t grey[2][2] = {{0, 255}, {64, 192}};
        uint8_t g = grey[y >= height / 2][x >= width / 2];
        return Rgb{g, g, g};
    };
}

// A busy colour pattern, different in every pixel.
Rgb Busy(int x, int y) {
    return Rgb{uint8_t(x * 37 + y * 11), uint8_t(x * 5 + y * 29 + (x * y) % 7),
               uint8_t(255 - x * 13 - y * 3)};
}

uint8_t Luma(uint8_t grey) {
    return uint8_t(((66 * grey + 129 * grey + 25 * grey + 128) >> 8) + 16);
}

// Patches the size fields of the first baseline frame header.
Bytes WithDeclaredSize(Bytes jpeg, uint16_t width, uint16_t height) {
    for (size_t i = 0; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = uint8_t(height >> 8);
            jpeg[i + 6] = uint8_t(height);
            jpeg[i + 7] = uint8_t(width >> 8);
            jpeg[i + 8] = uint8_t(width);
            return jpeg;
        }
    ADD_FAILURE() << "no baseline frame header";
    return jpeg;
}

class LiveFrame : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override {
        platform::ClearFaults();
        CoUninitialize();
    }
};

struct Bar {
    uint8_t y, u, v;
};
const Bar kWhite{235, 128, 128}, kYellow{210, 16, 146}, kCyan{170, 166, 16}, kGreen{145, 54, 34},
    kMagenta{106, 202, 222}, kRed{81, 90, 240}, kBlue{41, 240, 110}, kBlack{16, 128, 128};

}  // namespace

TEST(IsJpegFramed, SizeAndMarkers) {
    auto framed = [](size_t size) {
        Bytes b(size, 0x00);
        b[0] = 0xFF;
        b[1] = 0xD8;
        b[size - 2] = 0xFF;
        b[size - 1] = 0xD9;
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        bool expected;
    };
    Bytes bad_start = framed(16), bad_end = framed(16);
    bad_start[1] = 0xD9;
    bad_end[15] = 0xD8;
    const Case cases[] = {
        {"empty", {}, false},
        {"3 bytes", {0xFF, 0xD8, 0xD9}, false},
        {"FF D8 FF D9", {0xFF, 0xD8, 0xFF, 0xD9}, true},
        {"4 MiB", framed(4194304), true},
        {"4 MiB + 1", framed(4194305), false},
        {"no start marker", bad_start, false},
        {"no end marker", bad_end, false},
        {"start marker only", {0xFF, 0xD8, 0x00, 0x00}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsJpegFramed(c.bytes), c.expected) << c.what;
}

TEST_F(LiveFrame, SolidColoursGiveStudioLevels) {
    // Same size, reduced and enlarged: flat white and black stay exact through the scaler.
    struct Case {
        Rgb colour;
        int jpeg_w, jpeg_h;
        uint32_t w, h;
        uint8_t y, u, v;
    };
    const Case cases[] = {
        {{255, 255, 255}, 32, 16, 32, 16, 235, 128, 128},
        {{0, 0, 0}, 32, 16, 32, 16, 16, 128, 128},
        {{255, 255, 255}, 100, 60, 30, 18, 235, 128, 128},
        {{0, 0, 0}, 100, 60, 30, 18, 16, 128, 128},
        {{255, 255, 255}, 10, 6, 64, 36, 235, 128, 128},
        {{0, 0, 0}, 10, 6, 64, 36, 16, 128, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.colour.r) << " " << c.jpeg_w << "x" << c.jpeg_h
                                        << " -> " << c.w << "x" << c.h);
        Bytes jpeg = MakeJpeg(c.jpeg_w, c.jpeg_h, Solid(c.colour.r, c.colour.g, c.colour.b));
        Bytes out;
        ASSERT_TRUE(DecodeJpegToNV12(jpeg, c.w, c.h, out));
        const size_t luma = size_t(c.w) * c.h;
        ASSERT_EQ(out.size(), luma * 3 / 2);
        EXPECT_EQ(std::count(out.begin(), out.begin() + luma, c.y), ptrdiff_t(luma));
        for (size_t i = luma; i < out.size(); i += 2) {
            ASSERT_EQ(out[i], c.u) << i;
            ASSERT_EQ(out[i + 1], c.v) << i;
        }
    }
}

TEST_F(LiveFrame, PrimaryColoursKeepChannelOrder) {
    // Red and blue swapped would give each other's values. JPEG rounding allows a little slack.
    struct Case {
        Rgb colour;
        Bar expected;
    };
    const Case cases[] = {
        {{255, 0, 0}, {82, 90, 240}},
        {{0, 0, 255}, {41, 240, 110}},
        {{0, 255, 0}, {144, 54, 34}},
    };
    for (const auto& c : cases) {
        Bytes out;
        ASSERT_TRUE(DecodeJpegToNV12(MakeJpeg(16, 16, Solid(c.colour.r, c.colour.g, c.colour.b)),
                                     16, 16, out));
        EXPECT_NEAR(out[0], c.expected.y, 2);
        EXPECT_NEAR(out[256], c.expected.u, 2);
        EXPECT_NEAR(out[257], c.expected.v, 2);
    }
}

TEST_F(LiveFrame, ConversionFollowsTheIntegerFormulas) {
    // At the JPEG's own size the picture is TurboJPEG's RGB decode; the NV12 must be exactly the
    // BT.601 integer formulas of it, chroma from the 2 x 2 block's averaged colour.
    const int w = 34, h = 18;
    Bytes jpeg = MakeJpeg(w, h, Busy);
    Bytes rgb(size_t(w) * h * 3);
    tjhandle tj = tjInitDecompress();
    ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
    tjDestroy(tj);
    auto at = [&](int x, int y, int c) { return int(rgb[(size_t(y) * w + x) * 3 + c]); };
    auto floor_div = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };

    Bytes out;
    ASSERT_TRUE(DecodeJpegToNV12(jpeg, w, h, out));
    ASSERT_EQ(out.size(), size_t(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int luma = (66 * at(x, y, 0) + 129 * at(x, y, 1) + 25 * at(x, y, 2) + 128) / 256 + 16;
            ASSERT_EQ(out[size_t(y) * w + x], std::min(luma, 255)) << x << "," << y;
        }
    for (int by = 0; by < h / 2; ++by)
        for (int bx = 0; bx < w / 2; ++bx) {
            int mean[3];
            for (int c = 0; c < 3; ++c)
                mean[c] = (at(2 * bx, 2 * by, c) + at(2 * bx + 1, 2 * by, c) +
                           at(2 * bx, 2 * by + 1, c) + at(2 * bx + 1, 2 * by + 1, c)) /
                          4;
            int u = floor_div(-38 * mean[0] - 74 * mean[1] + 112 * mean[2] + 128, 256) + 128;
            int v = floor_div(112 * mean[0] - 94 * mean[1] - 18 * mean[2] + 128, 256) + 128;
            size_t at_uv = size_t(w) * h + size_t(by) * w + 2 * bx;
            ASSERT_EQ(out[at_uv], std::clamp(u, 0, 255)) << bx << "," << by;
            ASSERT_EQ(out[at_uv + 1], std::clamp(v, 0, 255)) << bx << "," << by;
        }
}

TEST_F(LiveFrame, ScalesToTheCameraSizeWithoutKeepingAspect) {
    // Grey quadrants land in the camera's quadrants whatever the JPEG's shape.
    struct Case {
        int jpeg_w, jpeg_h;
        uint32_t w, h;
    };
    const Case cases[] = {{1920, 1080, 1280, 720}, {640, 480, 1280, 720}, {320, 320, 64, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.jpeg_w << "x" << c.jpeg_h);
        Bytes out;
        ASSERT_TRUE(DecodeJpegToNV12(MakeJpeg(c.jpeg_w, c.jpeg_h, Quadrants(c.jpeg_w, c.jpeg_h)),
                                     c.w, c.h, out));
        ASSERT_EQ(out.size(), size_t(c.w) * c.h * 3 / 2);
        auto y_at = [&](uint32_t x, uint32_t y) { return out[size_t(y) * c.w + x]; };
        // Points a quarter and three quarters in, and near the corners.
        const uint32_t qx = c.w / 4, qy = c.h / 4, ex = c.w - 2, ey = c.h - 2;
        EXPECT_EQ(y_at(qx, qy), Luma(0));
        EXPECT_EQ(y_at(c.w - qx, qy), Luma(255));
        EXPECT_EQ(y_at(qx, c.h - qy), Luma(64));
        EXPECT_EQ(y_at(c.w - qx, c.h - qy), Luma(192));
        EXPECT_EQ(y_at(1, 1), Luma(0));
        EXPECT_EQ(y_at(ex, 1), Luma(255));
        EXPECT_EQ(y_at(1, ey), Luma(64));
        EXPECT_EQ(y_at(ex, ey), Luma(192));
    }
}

TEST_F(LiveFrame, RefusedOrUndecodableInputLeavesOutputAlone) {
    Bytes good = MakeJpeg(64, 32, Busy);
    Bytes truncated(good.begin(), good.begin() + good.size() * 6 / 10);
    truncated.insert(truncated.end(), {0xFF, 0xD9});
    Bytes trailing = good;
    trailing.push_back(0x00);
    Bytes garbage = {0xFF, 0xD8, 0xFF};
    for (int i = 0; i < 300; ++i)
        garbage.push_back(uint8_t(i * 77 + 3));
    garbage.insert(garbage.end(), {0xFF, 0xD9});
    struct Case {
        const char* what;
        Bytes jpeg;
        uint32_t w, h;
    };
    const Case cases[] = {
        {"markers only", {0xFF, 0xD8, 0xFF, 0xD9}, 64, 32},
        {"truncated", truncated, 64, 32},
        {"garbage after the markers", garbage, 64, 32},
        {"byte after the end marker", trailing, 64, 32},
        {"declares 65000 x 65000", WithDeclaredSize(good, 65000, 65000), 64, 32},
        {"declares 65535 x 65535", WithDeclaredSize(good, 65535, 65535), 64, 32},
        {"declares width 0", WithDeclaredSize(good, 0, 32), 64, 32},
        {"odd width", good, 63, 32},
        {"odd height", good, 64, 31},
        {"zero width", good, 0, 32},
        {"zero height", good, 64, 0},
    };
    for (const auto& c : cases) {
        Bytes out = {1, 2, 3};
        EXPECT_FALSE(DecodeJpegToNV12(c.jpeg, c.w, c.h, out)) << c.what;
        EXPECT_EQ(out, (Bytes{1, 2, 3})) << c.what;
    }
    // Nothing is left behind: a good JPEG still decodes.
    Bytes out;
    EXPECT_TRUE(DecodeJpegToNV12(good, 64, 32, out));
}

TEST_F(LiveFrame, AnyImagingFailureFailsTheDecode) {
    Bytes jpeg = MakeJpeg(32, 16, Busy);
    const char* functions[] = {
        "CoCreateInstance",
        "IWICImagingFactory::CreateStream",
        "IWICImagingFactory::CreateDecoderFromStream",
        "IWICImagingFactory::CreateBitmapScaler",
        "IWICImagingFactory::CreateFormatConverter",
        "IWICBitmapSource::CopyPixels",
    };
    for (const char* f : functions) {
        platform::InjectFault(f, 1, uint32_t(E_OUTOFMEMORY));
        Bytes out = {7};
        EXPECT_FALSE(DecodeJpegToNV12(jpeg, 32, 16, out)) << f;
        EXPECT_EQ(out, Bytes{7}) << f;
        platform::ClearFaults();
        EXPECT_TRUE(DecodeJpegToNV12(jpeg, 32, 16, out)) << f;
    }
}

TEST_F(LiveFrame, OutputOfTheRightSizeIsReused) {
    Bytes jpeg = MakeJpeg(64, 32, Busy);
    Bytes out(64 * 32 * 3 / 2);
    const uint8_t* before = out.data();
    ASSERT_TRUE(DecodeJpegToNV12(jpeg, 64, 32, out));
    EXPECT_EQ(out.data(), before);
    Bytes first = out;
    ASSERT_TRUE(DecodeJpegToNV12(MakeJpeg(64, 32, Solid(255, 255, 255)), 64, 32, out));
    EXPECT_EQ(out.data(), before);
    EXPECT_NE(out, first);
    // A vector of another size is sized to the image.
    Bytes big(100000, 9);
    ASSERT_TRUE(DecodeJpegToNV12(jpeg, 64, 32, big));
    EXPECT_EQ(big, first);
}

TEST_F(LiveFrame, DecodesOnSeveralThreadsAtOnce) {
    // One worker per camera: decodes of different images and sizes run side by side.
    struct Job {
        Bytes jpeg;
        uint32_t w, h;
        Bytes expected;
    };
    std::vector<Job> jobs;
    for (int i = 0; i < 4; ++i) {
        Job j{MakeJpeg(40 + 16 * i, 24 + 8 * i, Busy),
              uint32_t(32 + 8 * i),
              uint32_t(16 + 4 * i),
              {}};
        ASSERT_TRUE(DecodeJpegToNV12(j.jpeg, j.w, j.h, j.expected));
        jobs.push_back(std::move(j));
    }
    std::vector<std::thread> threads;
    std::array<int, 4> mismatches{};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            Bytes out;
            for (int n = 0; n < 20; ++n)
                if (!DecodeJpegToNV12(jobs[i].jpeg, jobs[i].w, jobs[i].h, out) ||
                    out != jobs[i].expected)
                    ++mismatches[i];
            CoUninitialize();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches, (std::array<int, 4>{}));
}

TEST(Rgb24ToNV12, EqualsTheReferenceOnRandomImages) {
    // Widths around the 8-pixel step of the fast path, odd and even numbers of blocks, rows with
    // padding; pixels random, or drawn from the extremes where rounding and clamping show.
    struct Size {
        uint32_t w, h;
        size_t pad;
    };
    const Size sizes[] = {{2, 2, 0},   {6, 2, 0},    {8, 2, 0},    {10, 4, 0},   {14, 6, 3},
                          {16, 16, 0}, {18, 10, 5},  {34, 18, 0},  {62, 2, 0},   {66, 14, 1},
                          {640, 2, 0}, {1282, 6, 7}, {1920, 8, 0}, {322, 242, 0}};
    std::mt19937 random(1);
    for (const auto& size : sizes) {
        for (int extremes = 0; extremes < 2; ++extremes) {
            SCOPED_TRACE(testing::Message() << size.w << "x" << size.h << " pad " << size.pad
                                            << (extremes ? " extremes" : " random"));
            const size_t stride = size_t(size.w) * 3 + size.pad;
            Bytes rgb(stride * size.h);
            for (auto& b : rgb) {
                static const uint8_t kEdges[] = {0, 1, 2, 127, 128, 253, 254, 255};
                b = extremes ? kEdges[random() % 8] : uint8_t(random());
            }
            Bytes fast(size_t(size.w) * size.h * 3 / 2, 0xAA), reference(fast.size(), 0x55);
            Rgb24ToNV12(rgb.data(), stride, size.w, size.h, fast.data());
            Rgb24ToNV12Reference(rgb.data(), stride, size.w, size.h, reference.data());
            ASSERT_EQ(fast, reference);
        }
    }
}

// ------------------------------------------------------------------ planar path

struct Picture {
    int w = 0, h = 0;
    Bytes rgb;
};

// An 8-bit binary PPM.
Picture ReadPpm(const std::filesystem::path& path) {
    const std::string data = test::ReadFile(path);
    Picture p;
    int max = 0, used = 0;
    EXPECT_EQ(std::sscanf(data.c_str(), "P6 %d %d %d%n", &p.w, &p.h, &max, &used), 3) << path;
    const size_t at = size_t(used) + 1;
    p.rgb.assign(data.begin() + std::ptrdiff_t(at), data.end());
    EXPECT_EQ(p.rgb.size(), size_t(p.w) * p.h * 3) << path;
    return p;
}

Bytes Compress(const Picture& p, int quality, int subsampling = TJSAMP_420) {
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(
        tjCompress2(tj, p.rgb.data(), p.w, 0, p.h, TJPF_RGB, &jpeg, &size, subsampling, quality, 0),
        0);
    Bytes out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    return out;
}

// What the RGB path makes of the JPEG at w x h, one of the decoder's own sizes: the formulas
// applied to the decoder's RGB.
Bytes ThroughRgb(const Bytes& jpeg, int w, int h) {
    Bytes rgb(size_t(w) * h * 3), out(size_t(w) * h * 3 / 2);
    tjhandle tj = tjInitDecompress();
    EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
    tjDestroy(tj);
    Rgb24ToNV12Reference(rgb.data(), size_t(w) * 3, uint32_t(w), uint32_t(h), out.data());
    return out;
}

// Chroma planes with the room the planar conversion needs around each row.
struct PaddedChroma {
    size_t stride;
    Bytes cb, cr;
    PaddedChroma(int cw, int ch)
        : stride(size_t(cw) + 2 * kPlanarChromaPad), cb(stride * ch), cr(stride * ch) {}
    uint8_t* Cb() { return cb.data() + kPlanarChromaPad; }
    uint8_t* Cr() { return cr.data() + kPlanarChromaPad; }
};

// The planar conversion of the decoder's own planes of the JPEG at w x h.
Bytes ThroughPlanes(const Bytes& jpeg, int w, int h) {
    Bytes y(size_t(w) * h), out(size_t(w) * h * 3 / 2);
    PaddedChroma c(w / 2, h / 2);
    unsigned char* planes[3] = {y.data(), c.Cb(), c.Cr()};
    int strides[3] = {w, int(c.stride), int(c.stride)};
    tjhandle tj = tjInitDecompress();
    EXPECT_EQ(tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, w, strides, h, 0), 0);
    tjDestroy(tj);
    YCbCr420ToNV12(y.data(), size_t(w), c.Cb(), c.Cr(), c.stride, uint32_t(w), uint32_t(h),
                   out.data());
    return out;
}

int MaxDifference(const Bytes& a, const Bytes& b) {
    int most = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return a.size() == b.size() ? most : 256;
}

// Synthetic edges: saturated and extreme colours meeting at hard, odd-placed edges.
Picture Edges(int kind) {
    Picture p{640, 360, Bytes(size_t(640) * 360 * 3)};
    std::mt19937 random{uint32_t(kind)};
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            uint8_t* d = &p.rgb[(size_t(y) * p.w + x) * 3];
            const int cell = (x / 7) * 131 + (y / 5) * 71;
            switch (kind) {
                case 0:  // blocks of the eight corner colours of the RGB cube
                    for (int c = 0; c < 3; ++c)
                        d[c] = ((cell >> c) & 1) ? 255 : 0;
                    break;
                case 1:  // one-pixel lines of primaries on white and black
                    for (int c = 0; c < 3; ++c)
                        d[c] =
                            (x % 3 == 0) ? (c == (y / 3) % 3 ? 255 : 0) : ((y / 40) % 2 ? 255 : 0);
                    break;
                case 2:  // near black and near white with noise
                    for (int c = 0; c < 3; ++c)
                        d[c] = uint8_t(((x / 64) % 2 ? 250 : 0) + random() % 6);
                    break;
                default:  // random saturated colours in small cells
                    for (int c = 0; c < 3; ++c)
                        d[c] = uint8_t((cell * 2654435761u >> (8 * c)) & 0xFF) > 127
                                   ? 255
                                   : uint8_t(cell * (c + 3));
            }
        }
    return p;
}

// A test for each level of the SIMD passes, skipped where the processor lacks it.
class AtLevel : public testing::TestWithParam<SimdLevel> {
  protected:
    void SetUp() override {
        if (WidestSimdLevel() < GetParam())
            GTEST_SKIP() << "the processor or system does not run " << LevelName(GetParam());
    }
    void TearDown() override { platform::ClearFaults(); }
};

INSTANTIATE_TEST_SUITE_P(Levels, AtLevel,
                         testing::Values(SimdLevel::None, SimdLevel::Sse2, SimdLevel::Avx2,
                                         SimdLevel::Avx512),
                         [](const testing::TestParamInfo<SimdLevel>& info) {
                             return LevelName(info.param);
                         });

TEST(SimdLevels, AProcessorWithoutAFeatureRunsTheNarrowerPasses) {
    // The processor's AVX-512 refused, then its AVX2 too.
    const SimdLevel widest = WidestSimdLevel();
    platform::InjectFault("IsProcessorFeaturePresent", 1, 0);
    EXPECT_EQ(WidestSimdLevel(), std::min(widest, SimdLevel::Avx2));
    platform::InjectFault("IsProcessorFeaturePresent", 1, 0);
    platform::InjectFault("IsProcessorFeaturePresent", 2, 0);
    EXPECT_EQ(WidestSimdLevel(), std::min(widest, SimdLevel::Sse2));
    EXPECT_EQ(WidestSimdLevel(), widest);
    platform::ClearFaults();
}

TEST_P(AtLevel, PlanarConversionEqualsTheReferenceOnRandomPlanes) {
    // Sizes around the eight-, sixteen- and 32-block steps; random planes (many colours clamped),
    // smooth ones and dark or bright ones with some colour (blocks on both sides of the gamut's
    // edge).
    const std::pair<int, int> sizes[] = {
        {2, 2},  {14, 6},   {16, 4},  {18, 2},  {30, 10}, {32, 8},  {34, 12}, {62, 2},   {64, 4},
        {66, 6}, {100, 18}, {126, 4}, {128, 2}, {130, 6}, {190, 4}, {646, 8}, {1280, 4}, {512, 64}};
    std::mt19937 random(3);
    auto around = [&](int base, int spread) {
        return uint8_t(std::clamp(base + int(random() % (2 * spread + 1)) - spread, 0, 255));
    };
    for (const auto& [w, h] : sizes)
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(testing::Message() << w << "x" << h << " kind " << kind);
            Bytes y(size_t(w) * h);
            PaddedChroma c(w / 2, h / 2);
            for (auto& v : y)
                v = kind == 0   ? uint8_t(random())
                    : kind == 1 ? around(128, 60)
                                : around(random() % 2 ? 12 : 243, 12);
            for (int r = 0; r < h / 2; ++r)
                for (int x = 0; x < w / 2; ++x)
                    for (uint8_t* plane : {c.Cb(), c.Cr()})
                        plane[r * c.stride + x] = kind == 0   ? uint8_t(random())
                                                  : kind == 1 ? around(128, 20)
                                                              : around(128, 14);
            PaddedChroma c2 = c;
            Bytes fast(size_t(w) * h * 3 / 2, 0xAA), reference(fast.size(), 0x55);
            YCbCr420ToNV12(y.data(), size_t(w), c.Cb(), c.Cr(), c.stride, uint32_t(w), uint32_t(h),
                           fast.data(), GetParam());
            YCbCr420ToNV12Reference(y.data(), size_t(w), c2.Cb(), c2.Cr(), c2.stride, uint32_t(w),
                                    uint32_t(h), reference.data());
            ASSERT_EQ(fast, reference);
        }
}

TEST_P(AtLevel, PlanarConversionConvertsTheLumaInPlace) {
    // The luma given as the output's own first width x height bytes gives what a luma plane of its
    // own gives (widths off the eight-, sixteen- and 32-block steps included).
    const std::pair<int, int> sizes[] = {{2, 2},   {18, 4},  {34, 6},  {66, 10},
                                         {190, 4}, {646, 8}, {1280, 6}};
    std::mt19937 random(5);
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        Bytes y(size_t(w) * h);
        PaddedChroma c(w / 2, h / 2);
        for (auto& v : y)
            v = uint8_t(random());
        for (int r = 0; r < h / 2; ++r)
            for (int x = 0; x < w / 2; ++x)
                for (uint8_t* plane : {c.Cb(), c.Cr()})
                    plane[r * c.stride + x] = uint8_t(random());
        PaddedChroma c2 = c;
        Bytes reference(size_t(w) * h * 3 / 2, 0x55), in_place(reference.size(), 0xAA);
        std::copy(y.begin(), y.end(), in_place.begin());
        YCbCr420ToNV12Reference(y.data(), size_t(w), c.Cb(), c.Cr(), c.stride, uint32_t(w),
                                uint32_t(h), reference.data());
        YCbCr420ToNV12(in_place.data(), size_t(w), c2.Cb(), c2.Cr(), c2.stride, uint32_t(w),
                       uint32_t(h), in_place.data(), GetParam());
        ASSERT_EQ(in_place, reference);
    }
}

TEST_F(LiveFrame, AScratchImageOfTheRightSizeIsDecodedIntoAsAFreshOne) {
    // A 4:2:0 JPEG at its own size, into a scratch output that already has the image's size
    // (converted into band by band, in its own room), an empty scratch output and an empty kept
    // one; heights off the decoder's 16-row blocks included, down to a last block of one row pair.
    const std::pair<int, int> sizes[] = {{64, 32}, {96, 54}, {142, 38}, {48, 34}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const Bytes jpeg = MakeJpeg(w, h, Busy, TJSAMP_420);
        const Bytes expected = ThroughPlanes(jpeg, w, h);
        // Another picture decoded first, so that nothing of it may stand in for this one's luma.
        Bytes other;
        ASSERT_TRUE(DecodeJpegToNV12(MakeJpeg(w, h, Solid(200, 30, 90), TJSAMP_420), uint32_t(w),
                                     uint32_t(h), other));
        Bytes sized(expected.size(), 0x33);
        const uint8_t* before = sized.data();
        ASSERT_TRUE(DecodeJpegToNV12(jpeg, uint32_t(w), uint32_t(h), sized, DecodeOutput::Scratch));
        EXPECT_EQ(sized.data(), before);
        EXPECT_EQ(sized, expected);
        Bytes empty_scratch;
        ASSERT_TRUE(
            DecodeJpegToNV12(jpeg, uint32_t(w), uint32_t(h), empty_scratch, DecodeOutput::Scratch));
        EXPECT_EQ(empty_scratch, expected);
        Bytes fresh;
        ASSERT_TRUE(DecodeJpegToNV12(jpeg, uint32_t(w), uint32_t(h), fresh));
        EXPECT_EQ(fresh, expected) << "not the planar path";
    }
}

struct CorpusItem {
    std::string what;
    Bytes jpeg;
    int w, h;
};

// Photograph-like pictures from ffmpeg's sources and filters (1280x720) and synthetic edges
// (640x360), as browser canvases (TurboJPEG, 4:2:0, two qualities) and ffmpeg's encoder make
// their JPEGs.
std::vector<CorpusItem> Corpus() {
    struct Still {
        const char* name;
        const char* source;
        const char* filters;
    };
    const Still stills[] = {
        {"mandelbrot", "mandelbrot=s=1280x720", "noise=alls=12:allf=t,gblur=sigma=0.7"},
        {"life", "life=s=1280x720:mold=10:r=100:ratio=0.1", "gblur=sigma=1.2,noise=alls=8:allf=t"},
        {"gradients", "gradients=s=1280x720:n=6:speed=0.01", "noise=alls=6:allf=t"},
        {"colorchart", "colorchart=patch_size=128x128", "scale=1280:720,noise=alls=4:allf=t"},
        {"spectrum", "colorspectrum=s=1280x720", "null"},
        {"testsrc2", "testsrc2=s=1280x720", "null"},
        {"smptehdbars", "smptehdbars=s=1280x720", "null"},
        {"zoneplate", "zoneplate=s=1280x720:kx2=80:ky2=80", "null"},
    };
    std::vector<CorpusItem> items;
    for (const auto& still : stills) {
        const auto path = test::MakeStill(still.name, still.source, still.filters);
        const Picture p = ReadPpm(path);
        for (int q : {75, 95})
            items.push_back(
                {std::string(still.name) + " q" + std::to_string(q), Compress(p, q), p.w, p.h});
        const std::string jpeg = test::ReadFile(test::MakeStillJpeg(path, 3));
        items.push_back(
            {std::string(still.name) + " ffmpeg", Bytes(jpeg.begin(), jpeg.end()), p.w, p.h});
    }
    for (int kind = 0; kind < 4; ++kind) {
        const Picture p = Edges(kind);
        for (int q : {75, 95})
            items.push_back({"edges " + std::to_string(kind) + " q" + std::to_string(q),
                             Compress(p, q), p.w, p.h});
    }
    return items;
}

// What the scaler route makes of the JPEG at w x h: the imaging factory's Fant scaler to 24-bit
// RGB, then the formulas.
Bytes ThroughScaler(const Bytes& jpeg, int w, int h) {
    IWICImagingFactory* factory = nullptr;
    IWICStream* stream = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICBitmapScaler* scaler = nullptr;
    IWICFormatConverter* converter = nullptr;
    Bytes rgb(size_t(w) * h * 3), out(size_t(w) * h * 3 / 2);
    const bool ok =
        SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(&factory))) &&
        SUCCEEDED(factory->CreateStream(&stream)) &&
        SUCCEEDED(
            stream->InitializeFromMemory(const_cast<BYTE*>(jpeg.data()), DWORD(jpeg.size()))) &&
        SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnLoad,
                                                   &decoder)) &&
        SUCCEEDED(decoder->GetFrame(0, &frame)) &&
        SUCCEEDED(factory->CreateBitmapScaler(&scaler)) &&
        SUCCEEDED(scaler->Initialize(frame, UINT(w), UINT(h), WICBitmapInterpolationModeFant)) &&
        SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
        SUCCEEDED(converter->Initialize(scaler, GUID_WICPixelFormat24bppRGB,
                                        WICBitmapDitherTypeNone, nullptr, 0.0,
                                        WICBitmapPaletteTypeCustom)) &&
        SUCCEEDED(converter->CopyPixels(nullptr, UINT(w) * 3, UINT(rgb.size()), rgb.data()));
    for (IUnknown* object :
         std::initializer_list<IUnknown*>{converter, scaler, frame, decoder, stream, factory})
        if (object)
            object->Release();
    EXPECT_TRUE(ok);
    Rgb24ToNV12Reference(rgb.data(), size_t(w) * 3, uint32_t(w), uint32_t(h), out.data());
    return out;
}

// The reduction of the decoder's planes of the JPEG (its own size) to w x h.
Bytes ThroughReducedPlanes(const Bytes& jpeg, int jpeg_w, int jpeg_h, int w, int h) {
    Bytes y(size_t(jpeg_w) * jpeg_h), out(size_t(w) * h * 3 / 2);
    PaddedChroma c(jpeg_w / 2, jpeg_h / 2);
    unsigned char* planes[3] = {y.data(), c.Cb(), c.Cr()};
    int strides[3] = {jpeg_w, int(c.stride), int(c.stride)};
    tjhandle tj = tjInitDecompress();
    EXPECT_EQ(
        tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, jpeg_w, strides, jpeg_h, 0),
        0);
    tjDestroy(tj);
    ReduceYCbCr420ToNV12(y.data(), size_t(jpeg_w), c.Cb(), c.Cr(), c.stride, uint32_t(jpeg_w),
                         uint32_t(jpeg_h), uint32_t(w), uint32_t(h), out.data());
    return out;
}

TEST_F(LiveFrame, PlanarPathStaysWithinTwoOfTheFormulasOnACorpus) {
    // On a camera of the JPEG's size a 4:2:0 JPEG takes the planar path (the result is the planar
    // conversion of the decoder's planes), and every sample is within two code values of the
    // formulas applied to the decoder's RGB. The decoder's reduced planes (half, quarter) would
    // stray much further, so sizes it reduces to by itself keep the RGB path.
    const std::vector<CorpusItem> items = Corpus();
    int worst = 0, worst_reduced = 0;
    for (const auto& item : items) {
        SCOPED_TRACE(item.what);
        Bytes out;
        ASSERT_TRUE(DecodeJpegToNV12(item.jpeg, uint32_t(item.w), uint32_t(item.h), out));
        ASSERT_EQ(out, ThroughPlanes(item.jpeg, item.w, item.h)) << "not the planar path";
        const int difference = MaxDifference(out, ThroughRgb(item.jpeg, item.w, item.h));
        EXPECT_LE(difference, 2);
        worst = std::max(worst, difference);
        const int w = item.w / 2, h = item.h / 2;
        ASSERT_TRUE(DecodeJpegToNV12(item.jpeg, uint32_t(w), uint32_t(h), out));
        const Bytes rgb_path = ThroughRgb(item.jpeg, w, h);
        EXPECT_EQ(out, rgb_path) << "a reduced size left the RGB path";
        worst_reduced =
            std::max(worst_reduced, MaxDifference(ThroughPlanes(item.jpeg, w, h), rgb_path));
    }
    RecordProperty("max_difference", worst);
    RecordProperty("max_difference_half_size_planes", worst_reduced);
    std::printf(
        "planar path, %zu JPEGs: largest difference from the formulas %d at the JPEG's "
        "size, %d with the decoder's half-size planes (not used)\n",
        items.size(), worst, worst_reduced);
}

TEST_F(LiveFrame, ReducedPlanarPathStaysWithinTwoOfTheScalerOnACorpus) {
    // A 4:2:0 JPEG larger than the camera, where the decoder has no reduction of its own at or
    // above the camera's size, is averaged down from its planes: within two code values of the
    // scaler route on every sample, for factors like 1920x1080 on 1280x720 (2/3), odd ones, one
    // axis only and barely smaller. Sizes the decoder reaches by itself keep the scaler route.
    struct Size {
        int num, den;  // of the JPEG's size
        int extra_w, extra_h;
    };
    const Size reduced[] = {{2, 3, 0, 0}, {4, 5, 0, 2}, {1, 2, 2, 2}, {3, 4, 0, 0}};
    const Size one_axis_and_barely[] = {{1, 1, -2, -2}};
    std::vector<CorpusItem> items = Corpus();
    // Two pictures at 1920x1080, the usual size of a browser's frames.
    for (const auto& [name, source] : {std::pair{"mandelbrot1080", "mandelbrot=s=1920x1080"},
                                       std::pair{"testsrc1080", "testsrc2=s=1920x1080"}}) {
        const Picture p = ReadPpm(test::MakeStill(name, source, "noise=alls=8:allf=t"));
        items.push_back({std::string(name) + " q85", Compress(p, 85), p.w, p.h});
    }
    int worst = 0;
    auto even = [](int v) { return v - v % 2; };
    for (const auto& item : items) {
        std::vector<std::pair<int, int>> sizes;
        for (const Size& s : reduced)
            sizes.push_back({even(item.w * s.num / s.den) + s.extra_w,
                             even(item.h * s.num / s.den) + s.extra_h});
        for (const Size& s : one_axis_and_barely)
            sizes.push_back({item.w + s.extra_w, item.h + s.extra_h});
        sizes.push_back({item.w, even(item.h / 2) + 2});
        for (const auto& [w, h] : sizes) {
            SCOPED_TRACE(testing::Message() << item.what << " on " << w << "x" << h);
            Bytes out;
            ASSERT_TRUE(DecodeJpegToNV12(item.jpeg, uint32_t(w), uint32_t(h), out));
            ASSERT_EQ(out, ThroughReducedPlanes(item.jpeg, item.w, item.h, w, h))
                << "not the reduced planar path";
            const int difference = MaxDifference(out, ThroughScaler(item.jpeg, w, h));
            EXPECT_LE(difference, 2);
            worst = std::max(worst, difference);
        }
        // Half the size: the decoder's own reduction, then the scaler.
        SCOPED_TRACE(item.what + " halved");
        Bytes out;
        ASSERT_TRUE(DecodeJpegToNV12(item.jpeg, uint32_t(item.w / 2), uint32_t(item.h / 2), out));
        EXPECT_EQ(out, ThroughScaler(item.jpeg, item.w / 2, item.h / 2));
    }
    RecordProperty("max_difference_reduced", worst);
    std::printf("reduced planar path, %zu JPEGs: largest difference from the scaler route %d\n",
                items.size(), worst);
}

TEST_F(LiveFrame, ReducedPlanarPathKeepsFlatColoursExact) {
    // A flat colour stays flat whatever the factor: every sample equals the scaler route's,
    // extremes and greys included (weights that do not sum to one, or a biased rounding, show
    // here first).
    const Rgb colours[] = {{0, 0, 0},   {255, 255, 255}, {128, 128, 128},
                           {255, 0, 0}, {0, 0, 255},     {20, 200, 90}};
    const std::pair<int, int> sizes[] = {{1280, 720}, {1000, 562}, {962, 542}, {1918, 1078}};
    for (const Rgb& c : colours) {
        const Bytes jpeg = MakeJpeg(1920, 1080, Solid(c.r, c.g, c.b), TJSAMP_420);
        for (const auto& [w, h] : sizes) {
            SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b)
                                            << " on " << w << "x" << h);
            Bytes out;
            ASSERT_TRUE(DecodeJpegToNV12(jpeg, uint32_t(w), uint32_t(h), out));
            ASSERT_EQ(out, ThroughReducedPlanes(jpeg, 1920, 1080, w, h));
            EXPECT_EQ(MaxDifference(out, ThroughScaler(jpeg, w, h)), 0);
        }
    }
}

TEST_F(LiveFrame, AReductionByALargeFactorKeepsTheScalerRoute) {
    // Reduced by less than two on one axis and by hundreds on the other: the area weights of such
    // an axis would round away, so these go the scaler's way, exactly.
    const std::pair<std::pair<int, int>, std::pair<int, int>> cases[] = {
        {{66, 4000}, {64, 2}},
        {{4000, 66}, {2, 64}},
        {{130, 3000}, {128, 4}},
    };
    for (const auto& [jpeg_size, size] : cases) {
        const auto [jw, jh] = jpeg_size;
        const auto [w, h] = size;
        SCOPED_TRACE(testing::Message() << jw << "x" << jh << " on " << w << "x" << h);
        // A gradient along both axes, so that every output's area holds different values.
        const Bytes jpeg = MakeJpeg(
            jw, jh,
            [&](int x, int y) {
                const uint8_t g =
                    uint8_t((int64_t(x) * jh + int64_t(y) * jw) * 255 / (2 * jw * jh));
                return Rgb{g, uint8_t(255 - g), uint8_t(g / 2)};
            },
            TJSAMP_420);
        Bytes out;
        ASSERT_TRUE(DecodeJpegToNV12(jpeg, uint32_t(w), uint32_t(h), out));
        EXPECT_EQ(MaxDifference(out, ThroughScaler(jpeg, w, h)), 0);
    }
}

TEST_P(AtLevel, ReductionEqualsTheReferenceOnRandomPlanes) {
    // Reductions by factors below 2, odd ones, large ones on one axis, and none on one axis, with
    // widths around the SIMD steps; random planes (many colours clamped) and smooth ones.
    struct Case {
        int sw, sh, w, h;
    };
    const Case cases[] = {{4, 4, 2, 2},         {16, 8, 10, 6},      {34, 18, 22, 12},
                          {66, 20, 40, 14},     {96, 64, 64, 42},    {200, 50, 198, 48},
                          {130, 70, 130, 8},    {190, 20, 120, 12},  {640, 36, 100, 36},
                          {1920, 16, 1280, 10}, {322, 182, 214, 120}};
    std::mt19937 random(5);
    for (const auto& c : cases)
        for (int kind = 0; kind < 2; ++kind) {
            SCOPED_TRACE(testing::Message()
                         << c.sw << "x" << c.sh << " to " << c.w << "x" << c.h << " kind " << kind);
            Bytes y(size_t(c.sw) * c.sh);
            PaddedChroma chroma(c.sw / 2, c.sh / 2);
            for (auto& v : y)
                v = kind == 0 ? uint8_t(random()) : uint8_t(100 + random() % 50);
            for (int r = 0; r < c.sh / 2; ++r)
                for (int x = 0; x < c.sw / 2; ++x)
                    for (uint8_t* plane : {chroma.Cb(), chroma.Cr()})
                        plane[r * chroma.stride + x] =
                            kind == 0 ? uint8_t(random()) : uint8_t(110 + random() % 36);
            PaddedChroma chroma2 = chroma;
            Bytes fast(size_t(c.w) * c.h * 3 / 2, 0xAA), reference(fast.size(), 0x55);
            ReduceYCbCr420ToNV12(y.data(), size_t(c.sw), chroma.Cb(), chroma.Cr(), chroma.stride,
                                 uint32_t(c.sw), uint32_t(c.sh), uint32_t(c.w), uint32_t(c.h),
                                 fast.data(), GetParam());
            ReduceYCbCr420ToNV12Reference(y.data(), size_t(c.sw), chroma2.Cb(), chroma2.Cr(),
                                          chroma2.stride, uint32_t(c.sw), uint32_t(c.sh),
                                          uint32_t(c.w), uint32_t(c.h), reference.data());
            ASSERT_EQ(fast, reference);
        }
}

TEST_P(AtLevel, AnAxisReducedByThousandsAveragesEveryRowAlike) {
    // Grey planes (neutral chroma: the decoder's RGB is the luma) whose first quarter of rows is
    // black, the rest grey 200, reduced to two rows: the top row's mean is 100, the bottom's 200,
    // whatever each input's share rounds to.
    const int sw = 4, sh = 8000;
    Bytes y(size_t(sw) * sh, 200);
    std::fill(y.begin(), y.begin() + sw * (sh / 4), 0);
    PaddedChroma chroma(sw / 2, sh / 2);
    for (int r = 0; r < sh / 2; ++r)
        for (uint8_t* plane : {chroma.Cb(), chroma.Cr()})
            std::fill_n(plane + r * chroma.stride, sw / 2, 128);
    Bytes out(size_t(sw) * 2 * 3 / 2);
    ReduceYCbCr420ToNV12(y.data(), sw, chroma.Cb(), chroma.Cr(), chroma.stride, sw, sh, sw, 2,
                         out.data(), GetParam());
    const Bytes expected = {Luma(100), Luma(100), Luma(100), Luma(100), Luma(200), Luma(200),
                            Luma(200), Luma(200), 128,       128,       128,       128};
    EXPECT_EQ(out, expected);
}

TEST_F(LiveFrame, OtherJpegsAndSizesTakeTheRgbPath) {
    // 4:4:4 and 4:2:2, and a size the decoder does not reach by itself: the formulas exactly.
    const Picture edges = Edges(0);
    struct Case {
        const char* what;
        Bytes jpeg;
        int w, h;
    };
    const Case cases[] = {
        {"4:4:4", Compress(edges, 90, TJSAMP_444), 640, 360},
        {"4:2:2", Compress(edges, 90, TJSAMP_422), 640, 360},
        {"4:2:0 halved", Compress(edges, 90), 320, 180},
        {"4:2:0 a quarter", Compress(edges, 90), 160, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        ASSERT_TRUE(DecodeJpegToNV12(c.jpeg, uint32_t(c.w), uint32_t(c.h), out));
        EXPECT_EQ(out, ThroughRgb(c.jpeg, c.w, c.h));
    }
    // A failing planar copy, of the first band or of one after bands already converted, fails the
    // decode and leaves the output alone, at the JPEG's size and reduced, also an output of the
    // image's size.
    const Bytes jpeg = Compress(edges, 90);
    for (const auto& [w, h] : {std::pair{640u, 360u}, std::pair{426u, 240u}})
        for (int nth : {1, 4})
            for (size_t size : {size_t{1}, size_t(w) * h * 3 / 2}) {
                SCOPED_TRACE(testing::Message() << w << "x" << h << ", copy " << nth);
                platform::InjectFault("IWICPlanarBitmapSourceTransform::CopyPixels", nth,
                                      uint32_t(E_OUTOFMEMORY));
                Bytes kept(size, 5);
                EXPECT_FALSE(DecodeJpegToNV12(jpeg, w, h, kept));
                EXPECT_EQ(kept, Bytes(size, 5));
                platform::ClearFaults();
            }
}

TEST(ColourBars, EightBarsLeftToRight) {
    const Bar order[8] = {kWhite, kYellow, kCyan, kGreen, kMagenta, kRed, kBlue, kBlack};
    struct Case {
        uint32_t w, h;
        std::vector<int> bar_of_x;  // bar index of each column; empty: width / 8 columns each
    };
    const Case cases[] = {
        {16, 2, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7}},
        {8, 2, {0, 1, 2, 3, 4, 5, 6, 7}},
        {1280, 720, {}},
        // Not a multiple of 8: bar (x * 8) / width.
        {10, 4, {0, 0, 1, 2, 3, 4, 4, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        Bytes out;
        MakeColourBars(c.w, c.h, out);
        ASSERT_EQ(out.size(), size_t(c.w) * c.h * 3 / 2);
        auto bar = [&](uint32_t x) {
            return c.bar_of_x.empty() ? order[x / (c.w / 8)] : order[c.bar_of_x[x]];
        };
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x)
                ASSERT_EQ(out[size_t(y) * c.w + x], bar(x).y) << x << "," << y;
        for (uint32_t r = 0; r < c.h / 2; ++r)
            for (uint32_t x = 0; x < c.w; x += 2) {
                const uint8_t* uv = &out[size_t(c.w) * c.h + size_t(r) * c.w + x];
                ASSERT_EQ(uv[0], bar(x).u) << x << "," << r;
                ASSERT_EQ(uv[1], bar(x).v) << x << "," << r;
            }
    }
    // 1280 wide: 160 columns per bar, the edges exactly there.
    Bytes out;
    MakeColourBars(1280, 720, out);
    EXPECT_EQ(out[159], kWhite.y);
    EXPECT_EQ(out[160], kYellow.y);
    EXPECT_EQ(out[1119], kBlue.y);
    EXPECT_EQ(out[1120], kBlack.y);
}

TEST(ColourBars, OddOrZeroSizeLeavesOutputAlone) {
    const std::pair<uint32_t, uint32_t> sizes[] = {{0, 0}, {0, 2}, {2, 0}, {3, 2}, {2, 3}, {15, 9}};
    for (auto [w, h] : sizes) {
        Bytes out = {4, 5, 6};
        MakeColourBars(w, h, out);
        EXPECT_EQ(out, (Bytes{4, 5, 6})) << w << "x" << h;
    }
}
