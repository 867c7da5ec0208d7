// The live JPEG frames' conversion to NV12 through Wine's WIC, compared with the same JPEGs
// converted on Linux through the stand-in (tools/dev test writes them with wine_reference and
// names the folder in TALMOX_WINE_REFERENCE).
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <winrt/base.h>

#include "live_frame.h"
#include "wine_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct Reference {
    std::string name;
    fs::path jpeg;
    uint32_t width = 0, height = 0;
    Bytes nv12;
};

// NAME_WxH.nv12 beside NAME.jpg.
std::vector<Reference> References() {
    std::vector<Reference> out;
    const std::wstring folder = wine::Environment(L"TALMOX_WINE_REFERENCE");
    if (folder.empty())
        return out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != L".nv12")
            continue;
        const std::string stem = entry.path().stem().string();
        const size_t sep = stem.rfind('_');
        Reference r;
        if (sep == std::string::npos ||
            std::sscanf(stem.c_str() + sep + 1, "%ux%u", &r.width, &r.height) != 2)
            continue;
        r.name = stem.substr(0, sep);
        r.jpeg = entry.path().parent_path() / (r.name + ".jpg");
        const std::string bytes = wine::ReadWholeFile(entry.path());
        r.nv12.assign(bytes.begin(), bytes.end());
        out.push_back(std::move(r));
    }
    std::sort(out.begin(), out.end(),
              [](const Reference& a, const Reference& b) { return a.name < b.name; });
    return out;
}

struct Difference {
    int max = 0;
    double mean = 0;
};

Difference Compare(const uint8_t* a, const uint8_t* b, size_t n) {
    Difference d;
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const int diff = std::abs(int(a[i]) - int(b[i]));
        d.max = std::max(d.max, diff);
        sum += diff;
    }
    d.mean = n ? double(sum) / double(n) : 0;
    return d;
}

class WineLiveFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        references = References();
        ASSERT_GE(references.size(), 6u) << "no reference JPEGs in TALMOX_WINE_REFERENCE";
    }
    void TearDown() override { CoUninitialize(); }

    // Converts the reference's JPEG through Wine's WIC and compares it with the stand-in's NV12.
    void ExpectClose(const Reference& r) {
        SCOPED_TRACE(r.name);
        const std::string text = wine::ReadWholeFile(r.jpeg);
        const Bytes jpeg(text.begin(), text.end());
        Bytes nv12;
        ASSERT_TRUE(DecodeJpegToNV12(jpeg, r.width, r.height, nv12));
        ASSERT_EQ(nv12.size(), r.nv12.size());
        const size_t luma = size_t(r.width) * r.height;
        const Difference y = Compare(nv12.data(), r.nv12.data(), luma);
        const Difference uv = Compare(nv12.data() + luma, r.nv12.data() + luma, luma / 2);
        std::printf("%s at %ux%u: Y max %d mean %.2f, UV max %d mean %.2f\n", r.name.c_str(),
                    r.width, r.height, y.max, y.mean, uv.max, uv.mean);
        if (r.name == "white") {  // flat: both give the exact studio levels
            EXPECT_EQ(y.max, 0);
            EXPECT_EQ(uv.max, 0);
        }
        // Two JPEG decoders (chroma upsampling) and two Fant scalers: they part most at the hard
        // edges of the pattern, by a few levels on average.
        EXPECT_LE(y.mean, 1.5);
        EXPECT_LE(uv.mean, 3.5);
        EXPECT_LE(y.max, 16);
        EXPECT_LE(uv.max, 40);
    }

    std::vector<Reference> references;
};

TEST_F(WineLiveFrame, WicConversionMatchesTheStandIn) {
    for (const Reference& r : references)
        if (r.name != "grey")
            ExpectClose(r);
}

// A greyscale JPEG decodes to 8bppGray, which the format converter turns into 24bppRGB.
TEST_F(WineLiveFrame, GreyscaleJpegMatchesTheStandIn) {
    winrt::com_ptr<IWICImagingFactory> factory;
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_PPV_ARGS(factory.put()))));
    winrt::com_ptr<IWICBitmap> grey;
    uint8_t pixels[4] = {0, 64, 128, 255};
    ASSERT_TRUE(SUCCEEDED(factory->CreateBitmapFromMemory(2, 2, GUID_WICPixelFormat8bppGray, 2,
                                                          sizeof(pixels), pixels, grey.put())));
    winrt::com_ptr<IWICFormatConverter> converter;
    ASSERT_TRUE(SUCCEEDED(factory->CreateFormatConverter(converter.put())));
    ASSERT_TRUE(SUCCEEDED(converter->Initialize(grey.get(), GUID_WICPixelFormat24bppRGB,
                                                WICBitmapDitherTypeNone, nullptr, 0.0,
                                                WICBitmapPaletteTypeCustom)));
    uint8_t rgb[12] = {};
    const HRESULT hr = converter->CopyPixels(nullptr, 6, sizeof(rgb), rgb);
    if (hr == WINCODEC_ERR_UNSUPPORTEDOPERATION)
        GTEST_SKIP() << "Wine's WIC format converter lacks 8bppGray to 24bppRGB "
                        "(IWICFormatConverter::CopyPixels: WINCODEC_ERR_UNSUPPORTEDOPERATION)";
    ASSERT_TRUE(SUCCEEDED(hr));
    for (const Reference& r : references)
        if (r.name == "grey")
            ExpectClose(r);
}

}  // namespace
