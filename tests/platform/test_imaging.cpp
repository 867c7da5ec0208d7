// The imaging stand-in: what the live-frame decoder relies on.
#include <gtest/gtest.h>

#include <platform/faults.h>
#include <turbojpeg.h>
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <winrt/base.h>

#include <cstdio>
// windows.h has its own INT32, which jmorecfg.h would declare again.
#define XMD_H
#include <jpeglib.h>
#undef XMD_H

#include "helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A JPEG at quality 100 (without chroma subsampling unless asked), from RGB (or grey) pixels.
Bytes MakeJpeg(int width, int height, const std::function<std::array<uint8_t, 3>(int, int)>& px,
               bool grey = false, int subsampling = TJSAMP_444, int flags = 0) {
    const int channels = grey ? 1 : 3;
    Bytes pixels(size_t(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto p = px(x, y);
            for (int c = 0; c < channels; ++c)
                pixels[(size_t(y) * width + x) * channels + c] = p[c];
        }
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(tj, pixels.data(), width, 0, height, grey ? TJPF_GRAY : TJPF_RGB, &jpeg,
                         &size, grey ? TJSAMP_GRAY : subsampling, 100, flags);
    Bytes out;
    if (rc == 0)
        out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    EXPECT_EQ(rc, 0);
    return out;
}

std::function<std::array<uint8_t, 3>(int, int)> Solid(uint8_t r, uint8_t g, uint8_t b) {
    return [=](int, int) { return std::array<uint8_t, 3>{r, g, b}; };
}

std::array<uint8_t, 3> Busy(int x, int y) {
    return {uint8_t(x * 37 + y * 3), uint8_t(y * 29 - x), uint8_t(x * y + 40)};
}

Bytes Jpeg420(int width, int height) {
    return MakeJpeg(width, height, Busy, false, TJSAMP_420);
}

// A progressive 4:2:0 JPEG of w x h whose scan script refines every coefficient of every
// component bit by bit from bit `top`: 3 x 63 x (top + 1) + top + 1 scans.
Bytes ManyScanJpeg(int w, int h, int top) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* data = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &data, &size);
    cinfo.image_width = JDIMENSION(w);
    cinfo.image_height = JDIMENSION(h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    std::vector<jpeg_scan_info> scans;
    scans.push_back({3, {0, 1, 2, 0}, 0, 0, 0, top});
    for (int al = top - 1; al >= 0; --al)
        scans.push_back({3, {0, 1, 2, 0}, 0, 0, al + 1, al});
    for (int c = 0; c < 3; ++c)
        for (int k = 1; k < 64; ++k) {
            scans.push_back({1, {c, 0, 0, 0}, k, k, 0, top});
            for (int al = top - 1; al >= 0; --al)
                scans.push_back({1, {c, 0, 0, 0}, k, k, al + 1, al});
        }
    cinfo.scan_info = scans.data();
    cinfo.num_scans = int(scans.size());
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(size_t(w) * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        for (int x = 0; x < w; ++x) {
            auto p = Busy(x, int(cinfo.next_scanline));
            std::copy(p.begin(), p.end(), row.begin() + 3 * x);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes out(data, data + size);
    free(data);
    return out;
}

const GUID kThreePlanes[] = {GUID_WICPixelFormat8bppY, GUID_WICPixelFormat8bppCb,
                             GUID_WICPixelFormat8bppCr};
const GUID kTwoPlanes[] = {GUID_WICPixelFormat8bppY, GUID_WICPixelFormat16bppCbCr};

// TurboJPEG's own planes of the JPEG at width x height (one of its reduced sizes).
std::array<Bytes, 3> TurboPlanes(const Bytes& jpeg, int width, int height, int subsampling) {
    std::array<Bytes, 3> planes;
    unsigned char* dst[3];
    int strides[3];
    for (int i = 0; i < 3; ++i) {
        strides[i] = tjPlaneWidth(i, width, subsampling);
        planes[i].resize(size_t(strides[i]) * tjPlaneHeight(i, height, subsampling));
        dst[i] = planes[i].data();
    }
    tjhandle tj = tjInitDecompress();
    EXPECT_EQ(tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), dst, width, strides, height, 0),
              0);
    tjDestroy(tj);
    return planes;
}

// A bitmap source of this test's own: RGB pixels in memory, read through CopyPixels only.
class MemorySource : public IWICBitmapSource {
  public:
    MemorySource(UINT w, UINT h, Bytes rgb) : w_(w), h_(h), rgb_(std::move(rgb)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IWICBitmapSource)) {
            *ppv = static_cast<IWICBitmapSource*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetSize(UINT* w, UINT* h) override {
        *w = w_;
        *h = h_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID* f) override {
        *f = GUID_WICPixelFormat24bppRGB;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetResolution(double* x, double* y) override {
        *x = *y = 96;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rc, UINT stride, UINT size,
                                         BYTE* buf) override {
        WICRect r = rc ? *rc : WICRect{0, 0, INT(w_), INT(h_)};
        if (r.X < 0 || r.Y < 0 || UINT(r.X + r.Width) > w_ || UINT(r.Y + r.Height) > h_ ||
            stride < UINT(r.Width) * 3 || size < stride * (r.Height - 1) + r.Width * 3)
            return E_INVALIDARG;
        for (INT y = 0; y < r.Height; ++y)
            std::memcpy(buf + size_t(y) * stride, &rgb_[(size_t(r.Y + y) * w_ + r.X) * 3],
                        size_t(r.Width) * 3);
        return S_OK;
    }

  private:
    virtual ~MemorySource() = default;
    std::atomic<ULONG> refs_{1};
    UINT w_, h_;
    Bytes rgb_;
};

class Imaging : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(factory_.put())),
                  S_OK);
    }
    void TearDown() override {
        factory_ = nullptr;
        CoUninitialize();
    }

    // The decoder's frame 0 of bytes (which must outlive it), or the failing HRESULT.
    HRESULT Frame(const Bytes& bytes, winrt::com_ptr<IWICBitmapFrameDecode>& frame) {
        winrt::com_ptr<IWICStream> stream;
        HRESULT hr = factory_->CreateStream(stream.put());
        if (SUCCEEDED(hr))
            hr = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), DWORD(bytes.size()));
        winrt::com_ptr<IWICBitmapDecoder> decoder;
        if (SUCCEEDED(hr))
            hr = factory_->CreateDecoderFromStream(stream.get(), nullptr,
                                                   WICDecodeMetadataCacheOnLoad, decoder.put());
        if (SUCCEEDED(hr))
            hr = decoder->GetFrame(0, frame.put());
        return hr;
    }
    // The planar access of the decoder's frame 0 of bytes (which must outlive it).
    HRESULT Planar(const Bytes& bytes, winrt::com_ptr<IWICPlanarBitmapSourceTransform>& planar) {
        winrt::com_ptr<IWICBitmapFrameDecode> frame;
        HRESULT hr = Frame(bytes, frame);
        return SUCCEEDED(hr) ? frame->QueryInterface(IID_PPV_ARGS(planar.put())) : hr;
    }
    winrt::com_ptr<IWICBitmapSource> Scaled(IWICBitmapSource* source, UINT w, UINT h) {
        winrt::com_ptr<IWICBitmapScaler> scaler;
        EXPECT_EQ(factory_->CreateBitmapScaler(scaler.put()), S_OK);
        EXPECT_EQ(scaler->Initialize(source, w, h, WICBitmapInterpolationModeFant), S_OK);
        winrt::com_ptr<IWICBitmapSource> out;
        scaler->QueryInterface(IID_PPV_ARGS(out.put()));
        return out;
    }
    winrt::com_ptr<IWICBitmapSource> AsRgb(IWICBitmapSource* source) {
        winrt::com_ptr<IWICFormatConverter> converter;
        EXPECT_EQ(factory_->CreateFormatConverter(converter.put()), S_OK);
        EXPECT_EQ(
            converter->Initialize(source, GUID_WICPixelFormat24bppRGB, WICBitmapDitherTypeNone,
                                  nullptr, 0.0, WICBitmapPaletteTypeCustom),
            S_OK);
        winrt::com_ptr<IWICBitmapSource> out;
        converter->QueryInterface(IID_PPV_ARGS(out.put()));
        return out;
    }
    static Bytes Pixels(IWICBitmapSource* source, UINT bpp) {
        UINT w = 0, h = 0;
        EXPECT_EQ(source->GetSize(&w, &h), S_OK);
        Bytes out(size_t(w) * h * bpp);
        EXPECT_EQ(source->CopyPixels(nullptr, w * bpp, UINT(out.size()), out.data()), S_OK);
        return out;
    }

    winrt::com_ptr<IWICImagingFactory> factory_;
};

}  // namespace

TEST(ImagingFactory, NeedsComOnTheThread) {
    winrt::com_ptr<IWICImagingFactory> factory;
    EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_PPV_ARGS(factory.put())),
              CO_E_NOTINITIALIZED);
    EXPECT_FALSE(factory);
}

TEST_F(Imaging, FrameIsBgrOrGreyAndConvertsToRgb) {
    struct Case {
        const char* what;
        Bytes jpeg;
        GUID native;
        UINT native_bpp;
        std::array<uint8_t, 3> native_px, rgb_px;
    };
    const Case cases[] = {
        {"red",
         MakeJpeg(24, 8, Solid(255, 0, 0)),
         GUID_WICPixelFormat24bppBGR,
         3,
         {0, 0, 254},
         {254, 0, 0}},
        {"grey",
         MakeJpeg(24, 8, Solid(200, 200, 200), true),
         GUID_WICPixelFormat8bppGray,
         1,
         {200, 0, 0},
         {200, 200, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        winrt::com_ptr<IWICBitmapFrameDecode> frame;
        ASSERT_EQ(Frame(c.jpeg, frame), S_OK);
        UINT w = 0, h = 0;
        WICPixelFormatGUID format{};
        EXPECT_EQ(frame->GetSize(&w, &h), S_OK);
        EXPECT_EQ(w, 24u);
        EXPECT_EQ(h, 8u);
        EXPECT_EQ(frame->GetPixelFormat(&format), S_OK);
        EXPECT_EQ(format, c.native);
        Bytes native = Pixels(frame.get(), c.native_bpp);
        for (UINT i = 0; i < c.native_bpp; ++i)
            EXPECT_NEAR(native[i], c.native_px[i], 1) << i;
        Bytes rgb = Pixels(AsRgb(frame.get()).get(), 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(rgb[i], c.rgb_px[i], 1) << i;
    }
}

TEST_F(Imaging, FantAveragesAreasAndInterpolatesEnlargements) {
    // One channel shown; all three carry the same values. Rows of a source of this test's own.
    struct Case {
        const char* what;
        UINT sw, sh;
        Bytes src;
        UINT dw, dh;
        Bytes expected;
    };
    const Case cases[] = {
        {"halving", 4, 1, {0, 100, 200, 50}, 2, 1, {50, 125}},
        {"two thirds", 3, 1, {0, 90, 180}, 2, 1, {30, 150}},
        {"2 x 2 to 1", 2, 2, {0, 100, 200, 60}, 1, 1, {90}},
        {"doubling", 2, 1, {0, 200}, 4, 1, {0, 50, 150, 200}},
        {"vertical", 1, 4, {10, 30, 50, 70}, 1, 2, {20, 60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes rgb;
        for (uint8_t v : c.src)
            rgb.insert(rgb.end(), {v, v, v});
        auto* source = new MemorySource(c.sw, c.sh, rgb);
        winrt::com_ptr<IWICBitmapSource> scaled = Scaled(source, c.dw, c.dh);
        source->Release();
        Bytes out = Pixels(scaled.get(), 3);
        Bytes expected;
        for (uint8_t v : c.expected)
            expected.insert(expected.end(), {v, v, v});
        EXPECT_EQ(out, expected);
    }
}

TEST_F(Imaging, PartialCopiesMatchTheWhole) {
    Bytes jpeg = MakeJpeg(48, 32, [](int x, int y) {
        return std::array<uint8_t, 3>{uint8_t(x * 5), uint8_t(y * 7), uint8_t(x * y)};
    });
    winrt::com_ptr<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(Frame(jpeg, frame), S_OK);
    winrt::com_ptr<IWICBitmapSource> sources[] = {AsRgb(frame.get()),
                                                  AsRgb(Scaled(frame.get(), 20, 12).get())};
    for (auto& source : sources) {
        UINT w = 0, h = 0;
        source->GetSize(&w, &h);
        Bytes whole = Pixels(source.get(), 3);
        const WICRect rect{3, 2, INT(w) - 5, INT(h) - 4};
        const UINT stride = rect.Width * 3 + 7;
        Bytes part(size_t(stride) * rect.Height, 0xEE);
        ASSERT_EQ(source->CopyPixels(&rect, stride, UINT(part.size()), part.data()), S_OK);
        for (INT y = 0; y < rect.Height; ++y) {
            EXPECT_TRUE(std::equal(part.begin() + y * stride,
                                   part.begin() + y * stride + rect.Width * 3,
                                   whole.begin() + ((rect.Y + y) * w + rect.X) * 3))
                << "row " << y;
            EXPECT_EQ(part[y * stride + rect.Width * 3], 0xEE) << "padding of row " << y;
        }
    }
}

TEST_F(Imaging, CopyPixelsChecksItsArguments) {
    Bytes jpeg = MakeJpeg(16, 8, Solid(1, 2, 3));
    winrt::com_ptr<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(Frame(jpeg, frame), S_OK);
    winrt::com_ptr<IWICBitmapSource> rgb = AsRgb(frame.get());
    Bytes buf(16 * 8 * 3);
    struct Case {
        const char* what;
        WICRect rect;
        UINT stride, size;
        HRESULT expected;
    };
    const Case cases[] = {
        {"outside", {8, 0, 9, 8}, 48, UINT(buf.size()), E_INVALIDARG},
        {"negative", {-1, 0, 4, 4}, 48, UINT(buf.size()), E_INVALIDARG},
        {"stride too small", {0, 0, 16, 8}, 47, UINT(buf.size()), E_INVALIDARG},
        {"buffer too small",
         {0, 0, 16, 8},
         48,
         UINT(buf.size()) - 1,
         WINCODEC_ERR_INSUFFICIENTBUFFER},
        {"last row needs no padding", {0, 0, 16, 8}, 50, 50 * 7 + 48, S_OK},
    };
    Bytes big(1000);
    for (const auto& c : cases)
        EXPECT_EQ(rgb->CopyPixels(&c.rect, c.stride, c.size, big.data()), c.expected) << c.what;
}

TEST_F(Imaging, BadStreamsFailWithImagingCodes) {
    Bytes good = MakeJpeg(64, 32, [](int x, int y) {
        return std::array<uint8_t, 3>{uint8_t(x * 37 + y), uint8_t(y * 29 - x), uint8_t(x * y)};
    });
    auto declared = [&](uint16_t w, uint16_t h) {
        Bytes b = good;
        for (size_t i = 0; i + 9 < b.size(); ++i)
            if (b[i] == 0xFF && b[i + 1] == 0xC0) {
                b[i + 5] = uint8_t(h >> 8);
                b[i + 6] = uint8_t(h);
                b[i + 7] = uint8_t(w >> 8);
                b[i + 8] = uint8_t(w);
                break;
            }
        return b;
    };
    Bytes truncated(good.begin(), good.begin() + good.size() * 6 / 10);
    truncated.insert(truncated.end(), {0xFF, 0xD9});
    struct Case {
        const char* what;
        Bytes bytes;
        HRESULT open, copy;  // copy: the result of CopyPixels when opening succeeds
    };
    const Case cases[] = {
        {"two bytes", {0xFF, 0xD8}, WINCODEC_ERR_COMPONENTNOTFOUND, S_OK},
        {"not a JPEG", {'G', 'I', 'F', '8', '9', 'a'}, WINCODEC_ERR_COMPONENTNOTFOUND, S_OK},
        {"markers only", {0xFF, 0xD8, 0xFF, 0xD9}, WINCODEC_ERR_BADHEADER, S_OK},
        {"beyond the pixel cap", declared(8192, 4097), WINCODEC_ERR_IMAGESIZEOUTOFRANGE, S_OK},
        {"65000 x 65000", declared(65000, 65000), WINCODEC_ERR_IMAGESIZEOUTOFRANGE, S_OK},
        {"truncated", truncated, S_OK, WINCODEC_ERR_BADIMAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        winrt::com_ptr<IWICBitmapFrameDecode> frame;
        ASSERT_EQ(Frame(c.bytes, frame), c.open);
        if (FAILED(c.open))
            continue;
        Bytes out(64 * 32 * 3);
        EXPECT_EQ(frame->CopyPixels(nullptr, 64 * 3, UINT(out.size()), out.data()), c.copy);
    }
    // The size cap itself decodes the header fine.
    winrt::com_ptr<IWICBitmapFrameDecode> frame;
    Bytes at_cap = declared(8192, 4096);
    EXPECT_EQ(Frame(at_cap, frame), S_OK);
}

TEST_F(Imaging, FrameOutlivesStreamAndDecoder) {
    Bytes jpeg = MakeJpeg(16, 16, Solid(0, 0, 0));
    winrt::com_ptr<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(Frame(jpeg, frame), S_OK);  // stream and decoder released on return
    Bytes rgb = Pixels(AsRgb(frame.get()).get(), 3);
    EXPECT_EQ(std::count(rgb.begin(), rgb.end(), 0), ptrdiff_t(rgb.size()));

    winrt::com_ptr<IWICStream> stream;
    ASSERT_EQ(factory_->CreateStream(stream.put()), S_OK);
    ASSERT_EQ(stream->InitializeFromMemory(jpeg.data(), DWORD(jpeg.size())), S_OK);
    EXPECT_EQ(stream->InitializeFromMemory(jpeg.data(), DWORD(jpeg.size())),
              WINCODEC_ERR_WRONGSTATE);
    winrt::com_ptr<IWICBitmapDecoder> decoder;
    ASSERT_EQ(factory_->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnLoad,
                                                decoder.put()),
              S_OK);
    EXPECT_EQ(decoder->GetFrame(1, frame.put()), WINCODEC_ERR_FRAMEMISSING);
}

TEST_F(Imaging, PlanarTransformOffersTheDecodersReductions) {
    struct Case {
        const char* what;
        Bytes jpeg;
        UINT w, h;                  // asked
        UINT out_w, out_h, cw, ch;  // offered: Y and chroma planes
    };
    const Bytes j420 = Jpeg420(64, 48), odd = Jpeg420(63, 47);
    const Bytes j422 = MakeJpeg(64, 48, Busy, false, TJSAMP_422);
    const Bytes j444 = MakeJpeg(64, 48, Busy);
    const Case cases[] = {
        {"own size", j420, 64, 48, 64, 48, 32, 24},
        {"half", j420, 32, 24, 32, 24, 16, 12},
        {"just above half", j420, 33, 24, 64, 48, 32, 24},
        {"a quarter by height", j420, 10, 12, 16, 12, 8, 6},
        {"an eighth", j420, 8, 6, 8, 6, 4, 3},
        {"below an eighth", j420, 1, 1, 8, 6, 4, 3},
        {"above its size", j420, 100, 100, 64, 48, 32, 24},
        {"odd size", odd, 63, 47, 63, 47, 32, 24},
        {"odd size, a quarter", odd, 16, 12, 16, 12, 8, 6},
        {"4:2:2", j422, 64, 48, 64, 48, 32, 48},
        {"4:4:4 halved", j444, 32, 24, 32, 24, 32, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        winrt::com_ptr<IWICPlanarBitmapSourceTransform> planar;
        ASSERT_EQ(Planar(c.jpeg, planar), S_OK);
        for (UINT count : {3u, 2u}) {
            UINT w = c.w, h = c.h;
            WICBitmapPlaneDescription planes[3] = {};
            BOOL supported = FALSE;
            ASSERT_EQ(planar->DoesSupportTransform(
                          &w, &h, WICBitmapTransformRotate0, WICPlanarOptionsPreserveSubsampling,
                          count == 3 ? kThreePlanes : kTwoPlanes, planes, count, &supported),
                      S_OK);
            ASSERT_TRUE(supported);
            EXPECT_EQ(w, c.out_w);
            EXPECT_EQ(h, c.out_h);
            EXPECT_EQ(planes[0].Format, GUID_WICPixelFormat8bppY);
            EXPECT_EQ(planes[0].Width, c.out_w);
            EXPECT_EQ(planes[0].Height, c.out_h);
            for (UINT i = 1; i < count; ++i) {
                EXPECT_EQ(planes[i].Format, (count == 3 ? kThreePlanes : kTwoPlanes)[i]);
                EXPECT_EQ(planes[i].Width, c.cw);
                EXPECT_EQ(planes[i].Height, c.ch);
            }
        }
    }
}

TEST_F(Imaging, PlanarTransformRefusesWhatItCannotDo) {
    const Bytes j420 = Jpeg420(32, 16);
    const Bytes grey = MakeJpeg(32, 16, Solid(9, 9, 9), true);
    const Bytes j411 = MakeJpeg(32, 16, Busy, false, TJSAMP_411);
    const GUID swapped[] = {GUID_WICPixelFormat8bppY, GUID_WICPixelFormat8bppCr,
                            GUID_WICPixelFormat8bppCb};
    const GUID cbcr_and_cr[] = {GUID_WICPixelFormat8bppY, GUID_WICPixelFormat16bppCbCr,
                                GUID_WICPixelFormat8bppCr};
    struct Case {
        const char* what;
        const Bytes& jpeg;
        WICBitmapTransformOptions transform;
        const GUID* formats;
        UINT count;
    };
    const Case cases[] = {
        {"grey JPEG", grey, WICBitmapTransformRotate0, kThreePlanes, 3},
        {"4:1:1", j411, WICBitmapTransformRotate0, kThreePlanes, 3},
        {"rotated", j420, WICBitmapTransformRotate90, kThreePlanes, 3},
        {"flipped", j420, WICBitmapTransformFlipVertical, kThreePlanes, 3},
        {"Cr before Cb", j420, WICBitmapTransformRotate0, swapped, 3},
        {"Y alone", j420, WICBitmapTransformRotate0, kThreePlanes, 1},
        {"CbCr and Cr", j420, WICBitmapTransformRotate0, cbcr_and_cr, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        winrt::com_ptr<IWICPlanarBitmapSourceTransform> planar;
        ASSERT_EQ(Planar(c.jpeg, planar), S_OK);
        UINT w = 32, h = 16;
        WICBitmapPlaneDescription planes[3];
        BOOL supported = TRUE;
        EXPECT_EQ(planar->DoesSupportTransform(&w, &h, c.transform, WICPlanarOptionsDefault,
                                               c.formats, planes, c.count, &supported),
                  S_OK);
        EXPECT_FALSE(supported);
        // CopyPixels refuses the same request with the code Windows documents for it.
        Bytes y(32 * 16), cb(16 * 8), cr(16 * 8);
        WICBitmapPlane dst[3] = {{c.formats[0], y.data(), 32, UINT(y.size())},
                                 {c.formats[1 % c.count], cb.data(), 16, UINT(cb.size())},
                                 {c.formats[2 % c.count], cr.data(), 16, UINT(cr.size())}};
        EXPECT_EQ(
            planar->CopyPixels(nullptr, 32, 16, c.transform, WICPlanarOptionsDefault, dst, c.count),
            WINCODEC_ERR_INVALIDPARAMETER);
    }
    // Missing pointers.
    winrt::com_ptr<IWICPlanarBitmapSourceTransform> planar;
    ASSERT_EQ(Planar(j420, planar), S_OK);
    UINT w = 32, h = 16;
    WICBitmapPlaneDescription planes[3];
    BOOL supported;
    EXPECT_EQ(
        planar->DoesSupportTransform(&w, &h, WICBitmapTransformRotate0, WICPlanarOptionsDefault,
                                     kThreePlanes, planes, 3, nullptr),
        E_INVALIDARG);
    EXPECT_EQ(
        planar->DoesSupportTransform(nullptr, &h, WICBitmapTransformRotate0,
                                     WICPlanarOptionsDefault, kThreePlanes, planes, 3, &supported),
        E_INVALIDARG);
    EXPECT_EQ(planar->CopyPixels(nullptr, 32, 16, WICBitmapTransformRotate0,
                                 WICPlanarOptionsDefault, nullptr, 3),
              E_INVALIDARG);
}

TEST_F(Imaging, PlanarCopyIsTheDecodersYCbCr) {
    // Every offered size, three planes or Y and interleaved CbCr, with room at the rows' ends:
    // the planes are TurboJPEG's own YUV decode, written where the caller says.
    struct Case {
        int w, h, subsampling;
    };
    const Case cases[] = {{64, 48, TJSAMP_420},
                          {62, 38, TJSAMP_420},
                          {63, 47, TJSAMP_420},
                          {40, 24, TJSAMP_422},
                          {32, 16, TJSAMP_444}};
    for (const auto& c : cases) {
        const Bytes jpeg = MakeJpeg(c.w, c.h, Busy, false, c.subsampling);
        winrt::com_ptr<IWICPlanarBitmapSourceTransform> planar;
        ASSERT_EQ(Planar(jpeg, planar), S_OK);
        for (int d : {1, 2, 4, 8}) {
            for (UINT count : {3u, 2u}) {
                SCOPED_TRACE(testing::Message()
                             << c.w << "x" << c.h << " sampling " << c.subsampling << " 1/" << d
                             << " " << count << " planes");
                UINT w = UINT((c.w + d - 1) / d), h = UINT((c.h + d - 1) / d);
                WICBitmapPlaneDescription desc[3];
                BOOL supported = FALSE;
                ASSERT_EQ(planar->DoesSupportTransform(&w, &h, WICBitmapTransformRotate0,
                                                       WICPlanarOptionsPreserveSubsampling,
                                                       count == 3 ? kThreePlanes : kTwoPlanes, desc,
                                                       count, &supported),
                          S_OK);
                ASSERT_TRUE(supported);
                Bytes buffers[3];
                WICBitmapPlane planes[3];
                for (UINT i = 0; i < count; ++i) {
                    const UINT bpp = i == 1 && count == 2 ? 2 : 1;
                    const UINT stride = desc[i].Width * bpp + 5;
                    buffers[i].assign(size_t(stride) * desc[i].Height, 0xEE);
                    planes[i] = {desc[i].Format, buffers[i].data(), stride,
                                 UINT(buffers[i].size())};
                }
                ASSERT_EQ(planar->CopyPixels(nullptr, w, h, WICBitmapTransformRotate0,
                                             WICPlanarOptionsPreserveSubsampling, planes, count),
                          S_OK);
                const auto turbo = TurboPlanes(jpeg, int(w), int(h), c.subsampling);
                for (UINT i = 0; i < 3; ++i) {
                    const UINT plane = i < count ? i : 1;
                    const UINT bpp = plane == 1 && count == 2 ? 2 : 1;
                    const int turbo_stride = tjPlaneWidth(int(i), int(w), c.subsampling);
                    const WICBitmapPlaneDescription& dd = desc[plane];
                    for (UINT y = 0; y < dd.Height; ++y) {
                        const BYTE* row =
                            buffers[plane].data() + size_t(y) * planes[plane].cbStride;
                        for (UINT x = 0; x < dd.Width; ++x) {
                            const BYTE got = bpp == 2 ? row[2 * x + (i - 1)] : row[x];
                            ASSERT_EQ(got, turbo[i][size_t(y) * turbo_stride + x])
                                << "plane " << i << " at " << x << "," << y;
                        }
                        EXPECT_EQ(row[dd.Width * bpp], 0xEE) << "past row " << y;
                    }
                }
                // A part of it is the same part of the whole.
                if (w >= 8 && h >= 8) {
                    const WICRect rect{2, 4, INT(w) - 4, INT(h) - 6};
                    Bytes y_part(size_t(rect.Width) * rect.Height);
                    Bytes c_parts[2];
                    WICBitmapPlane part[3];
                    part[0] = {GUID_WICPixelFormat8bppY, y_part.data(), UINT(rect.Width),
                               UINT(y_part.size())};
                    for (UINT i = 1; i < count; ++i) {
                        c_parts[i - 1].resize(buffers[i].size());
                        part[i] = {desc[i].Format, c_parts[i - 1].data(), planes[i].cbStride,
                                   UINT(c_parts[i - 1].size())};
                    }
                    ASSERT_EQ(planar->CopyPixels(&rect, w, h, WICBitmapTransformRotate0,
                                                 WICPlanarOptionsPreserveSubsampling, part, count),
                              S_OK);
                    for (INT y = 0; y < rect.Height; ++y)
                        ASSERT_TRUE(std::equal(
                            y_part.begin() + y * rect.Width, y_part.begin() + (y + 1) * rect.Width,
                            turbo[0].begin() +
                                (rect.Y + y) * tjPlaneWidth(0, int(w), c.subsampling) + rect.X))
                            << "part row " << y;
                }
            }
        }
    }
}

TEST_F(Imaging, PlanarBandsInAnyOrderAreTheDecodersPlanes) {
    // Rectangles of full rows read top to bottom in bands of several heights (within and across
    // the decoder's 8- and 16-row blocks), bottom to top, every other band, and parts of rows:
    // every sample is TurboJPEG's own decode of the whole image, at each offered size, also for
    // progressive JPEGs and sizes off the blocks.
    struct Case {
        int w, h, subsampling, flags;
    };
    const Case cases[] = {
        {64, 48, TJSAMP_420, 0}, {62, 38, TJSAMP_420, 0}, {63, 47, TJSAMP_420, TJFLAG_PROGRESSIVE},
        {46, 50, TJSAMP_422, 0}, {41, 30, TJSAMP_440, 0}, {30, 21, TJSAMP_444, TJFLAG_PROGRESSIVE}};
    auto noisy = [](int x, int y) {
        const uint32_t v = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
        return std::array<uint8_t, 3>{uint8_t(v >> 3), uint8_t(x * 9 + (v >> 13) % 32),
                                      uint8_t(y * 7 + (v >> 21) % 16)};
    };
    for (const auto& c : cases) {
        const Bytes jpeg = MakeJpeg(c.w, c.h, noisy, false, c.subsampling, c.flags);
        const int sx = c.subsampling == TJSAMP_420 || c.subsampling == TJSAMP_422 ? 2 : 1;
        const int sy = c.subsampling == TJSAMP_420 || c.subsampling == TJSAMP_440 ? 2 : 1;
        for (int d : {1, 2, 4, 8}) {
            const UINT w = UINT((c.w + d - 1) / d), h = UINT((c.h + d - 1) / d);
            const auto turbo = TurboPlanes(jpeg, int(w), int(h), c.subsampling);
            // One band: the rectangle's planes, checked against TurboJPEG's, with room past the
            // rows that must stay untouched.
            auto band = [&](IWICPlanarBitmapSourceTransform* planar, WICRect rect, UINT count) {
                SCOPED_TRACE(testing::Message()
                             << "rect " << rect.X << "," << rect.Y << " " << rect.Width << "x"
                             << rect.Height << ", " << count << " planes");
                const UINT px[3] = {UINT(rect.X), UINT(rect.X / sx), UINT(rect.X / sx)};
                const UINT py[3] = {UINT(rect.Y), UINT(rect.Y / sy), UINT(rect.Y / sy)};
                const UINT pw[3] = {UINT(rect.Width),
                                    UINT((rect.X + rect.Width + sx - 1) / sx) - px[1],
                                    UINT((rect.X + rect.Width + sx - 1) / sx) - px[1]};
                const UINT ph[3] = {UINT(rect.Height),
                                    UINT((rect.Y + rect.Height + sy - 1) / sy) - py[1],
                                    UINT((rect.Y + rect.Height + sy - 1) / sy) - py[1]};
                Bytes buffers[3];
                WICBitmapPlane planes[3];
                for (UINT i = 0; i < count; ++i) {
                    const UINT bpp = i == 1 && count == 2 ? 2 : 1;
                    const UINT stride = pw[i] * bpp + 3;
                    buffers[i].assign(size_t(stride) * ph[i], 0xEE);
                    planes[i] = {(count == 3 ? kThreePlanes : kTwoPlanes)[i], buffers[i].data(),
                                 stride, UINT(buffers[i].size())};
                }
                ASSERT_EQ(planar->CopyPixels(&rect, w, h, WICBitmapTransformRotate0,
                                             WICPlanarOptionsPreserveSubsampling, planes, count),
                          S_OK);
                for (UINT i = 0; i < 3; ++i) {
                    const UINT plane = i < count ? i : 1;
                    const UINT bpp = plane == 1 && count == 2 ? 2 : 1;
                    const int turbo_stride = tjPlaneWidth(int(i), int(w), c.subsampling);
                    for (UINT y = 0; y < ph[i]; ++y) {
                        const BYTE* row =
                            buffers[plane].data() + size_t(y) * planes[plane].cbStride;
                        for (UINT x = 0; x < pw[i]; ++x)
                            ASSERT_EQ(bpp == 2 ? row[2 * x + (i - 1)] : row[x],
                                      turbo[i][size_t(py[i] + y) * turbo_stride + px[i] + x])
                                << "plane " << i << " at " << x << "," << y;
                        ASSERT_EQ(row[pw[i] * bpp], 0xEE) << "past row " << y << " of plane " << i;
                    }
                }
            };
            for (int step : {16, 32, 6, 24, 2}) {
                SCOPED_TRACE(testing::Message()
                             << c.w << "x" << c.h << " sampling " << c.subsampling << " 1/" << d
                             << " bands of " << step);
                auto rows = [&](int y) {
                    return WICRect{0, y, INT(w), std::min(step, INT(h) - y)};
                };
                winrt::com_ptr<IWICPlanarBitmapSourceTransform> planar;
                ASSERT_EQ(Planar(jpeg, planar), S_OK);
                for (int y = 0; y < INT(h); y += step)
                    band(planar.get(), rows(y), step == 6 ? 2 : 3);
                for (int y = (INT(h) - 1) / step * step; y >= 0; y -= step)
                    band(planar.get(), rows(y), 3);
                for (int y = 0; y < INT(h); y += 2 * step)
                    band(planar.get(), rows(y), 3);
                // Parts of rows, the next one starting where the last ended.
                const int x = w > 4 ? 2 * sx : 0;
                for (int y = 0; y < INT(h); y += step)
                    band(planar.get(), WICRect{x, y, INT(w) - x, std::min(step, INT(h) - y)}, 3);
            }
        }
    }
}

TEST_F(Imaging, PlanarCopyChecksItsArguments) {
    const Bytes jpeg = Jpeg420(32, 16);
    winrt::com_ptr<IWICPlanarBitmapSourceTransform> planar;
    ASSERT_EQ(Planar(jpeg, planar), S_OK);
    Bytes y(32 * 16), cb(16 * 8), cr(16 * 8);
    auto planes = [&](UINT y_stride, UINT y_size, BYTE* y_buffer) {
        return std::array<WICBitmapPlane, 3>{
            WICBitmapPlane{GUID_WICPixelFormat8bppY, y_buffer, y_stride, y_size},
            WICBitmapPlane{GUID_WICPixelFormat8bppCb, cb.data(), 16, UINT(cb.size())},
            WICBitmapPlane{GUID_WICPixelFormat8bppCr, cr.data(), 16, UINT(cr.size())}};
    };
    struct Case {
        const char* what;
        const WICRect* rect;
        UINT w, h;
        std::array<WICBitmapPlane, 3> planes;
        HRESULT expected;
    };
    const WICRect outside{16, 0, 17, 16}, negative{-2, 0, 4, 4}, empty{4, 4, 0, 2};
    const WICRect odd_x{3, 0, 4, 4}, odd_y{0, 5, 4, 4}, odd_size{2, 2, 5, 7};
    const Case cases[] = {
        {"whole", nullptr, 32, 16, planes(32, UINT(y.size()), y.data()), S_OK},
        {"half", nullptr, 16, 8, planes(32, UINT(y.size()), y.data()), S_OK},
        {"a size not offered", nullptr, 24, 12, planes(32, UINT(y.size()), y.data()), E_INVALIDARG},
        {"width and height of two sizes", nullptr, 32, 8, planes(32, UINT(y.size()), y.data()),
         E_INVALIDARG},
        {"outside", &outside, 32, 16, planes(32, UINT(y.size()), y.data()), E_INVALIDARG},
        {"negative", &negative, 32, 16, planes(32, UINT(y.size()), y.data()), E_INVALIDARG},
        {"empty", &empty, 32, 16, planes(32, UINT(y.size()), y.data()), S_OK},
        {"odd X", &odd_x, 32, 16, planes(32, UINT(y.size()), y.data()), E_INVALIDARG},
        {"odd Y", &odd_y, 32, 16, planes(32, UINT(y.size()), y.data()), E_INVALIDARG},
        {"odd width and height", &odd_size, 32, 16, planes(32, UINT(y.size()), y.data()), S_OK},
        {"stride too small", nullptr, 32, 16, planes(31, UINT(y.size()), y.data()), E_INVALIDARG},
        {"buffer too small", nullptr, 32, 16, planes(32, UINT(y.size()) - 1, y.data()),
         WINCODEC_ERR_INSUFFICIENTBUFFER},
        {"no buffer", nullptr, 32, 16, planes(32, UINT(y.size()), nullptr), E_INVALIDARG},
    };
    for (const auto& c : cases)
        EXPECT_EQ(planar->CopyPixels(c.rect, c.w, c.h, WICBitmapTransformRotate0,
                                     WICPlanarOptionsPreserveSubsampling, c.planes.data(), 3),
                  c.expected)
            << c.what;
    // A damaged stream fails as the frame's own CopyPixels does.
    Bytes truncated(jpeg.begin(), jpeg.begin() + jpeg.size() * 6 / 10);
    truncated.insert(truncated.end(), {0xFF, 0xD9});
    ASSERT_EQ(Planar(truncated, planar), S_OK);
    auto whole = planes(32, UINT(y.size()), y.data());
    EXPECT_EQ(planar->CopyPixels(nullptr, 32, 16, WICBitmapTransformRotate0,
                                 WICPlanarOptionsPreserveSubsampling, whole.data(), 3),
              WINCODEC_ERR_BADIMAGE);
    // Where the chroma is halved only across, Y may be odd; without subsampling, X too.
    for (int subsampling : {TJSAMP_422, TJSAMP_444}) {
        const Bytes other = MakeJpeg(32, 16, Busy, false, subsampling);
        ASSERT_EQ(Planar(other, planar), S_OK);
        const UINT cw = subsampling == TJSAMP_422 ? 16 : 32;
        Bytes c1(cw * 16), c2(cw * 16);
        const WICBitmapPlane dst[3] = {{GUID_WICPixelFormat8bppY, y.data(), 32, UINT(y.size())},
                                       {GUID_WICPixelFormat8bppCb, c1.data(), cw, UINT(c1.size())},
                                       {GUID_WICPixelFormat8bppCr, c2.data(), cw, UINT(c2.size())}};
        EXPECT_EQ(planar->CopyPixels(&odd_y, 32, 16, WICBitmapTransformRotate0,
                                     WICPlanarOptionsPreserveSubsampling, dst, 3),
                  S_OK);
        EXPECT_EQ(planar->CopyPixels(&odd_x, 32, 16, WICBitmapTransformRotate0,
                                     WICPlanarOptionsPreserveSubsampling, dst, 3),
                  subsampling == TJSAMP_444 ? S_OK : E_INVALIDARG);
    }
}

TEST_F(Imaging, PlanarBandsOfADamagedStreamFailWhereTheDamageIs) {
    // Bands above the damage decode; the band that reaches it fails, and so does the last band of
    // a stream damaged after its last row (the last band reads on to the end).
    const Bytes jpeg = Jpeg420(64, 128);
    Bytes truncated(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
    truncated.insert(truncated.end(), {0xFF, 0xD9});
    Bytes y(64 * 16), cb(32 * 8), cr(32 * 8);
    const WICBitmapPlane dst[3] = {{GUID_WICPixelFormat8bppY, y.data(), 64, UINT(y.size())},
                                   {GUID_WICPixelFormat8bppCb, cb.data(), 32, UINT(cb.size())},
                                   {GUID_WICPixelFormat8bppCr, cr.data(), 32, UINT(cr.size())}};
    auto band = [&](IWICPlanarBitmapSourceTransform* planar, int row) {
        const WICRect rect{0, row, 64, 16};
        return planar->CopyPixels(&rect, 64, 128, WICBitmapTransformRotate0,
                                  WICPlanarOptionsPreserveSubsampling, dst, 3);
    };
    winrt::com_ptr<IWICPlanarBitmapSourceTransform> planar;
    ASSERT_EQ(Planar(truncated, planar), S_OK);
    EXPECT_EQ(band(planar.get(), 0), S_OK);
    HRESULT last = S_OK;
    int row = 16;
    for (; row < 128 && last == S_OK; row += 16)
        last = band(planar.get(), row);
    EXPECT_EQ(last, WINCODEC_ERR_BADIMAGE);
    EXPECT_LT(row, 128) << "the damage is in the middle";
    EXPECT_EQ(band(planar.get(), 0), S_OK) << "a read from the top starts again";

    // No end of image marker after the last scan, or a comment after it that runs past the end.
    const Bytes unended(jpeg.begin(), jpeg.end() - 2);
    Bytes comment(jpeg.begin(), jpeg.end() - 2);
    comment.insert(comment.end(), {0xFF, 0xFE, 0x01, 0x00, 'x', 0xFF, 0xD9});
    for (const Bytes* damaged : {&unended, static_cast<const Bytes*>(&comment)}) {
        ASSERT_EQ(Planar(*damaged, planar), S_OK);
        for (row = 0; row < 112; row += 16)
            ASSERT_EQ(band(planar.get(), row), S_OK) << row;
        EXPECT_EQ(band(planar.get(), 112), WINCODEC_ERR_BADIMAGE);
    }
}

TEST_F(Imaging, StreamsOfMoreThan500ScansAreRefused) {
    // A progressive stream of 2,090 scans fails the planar copy (whole and a band) and the RGB
    // copy; one of 380 scans decodes.
    struct Case {
        int top;
        HRESULT expected;
    };
    for (const Case& c : {Case{10, WINCODEC_ERR_BADIMAGE}, Case{1, S_OK}}) {
        SCOPED_TRACE(c.top);
        const Bytes jpeg = ManyScanJpeg(32, 32, c.top);
        winrt::com_ptr<IWICPlanarBitmapSourceTransform> planar;
        ASSERT_EQ(Planar(jpeg, planar), S_OK);
        Bytes y(32 * 32), cb(16 * 16), cr(16 * 16);
        const WICBitmapPlane dst[3] = {{GUID_WICPixelFormat8bppY, y.data(), 32, UINT(y.size())},
                                       {GUID_WICPixelFormat8bppCb, cb.data(), 16, UINT(cb.size())},
                                       {GUID_WICPixelFormat8bppCr, cr.data(), 16, UINT(cr.size())}};
        const WICRect band{0, 16, 32, 16};
        for (const WICRect* rect : {static_cast<const WICRect*>(nullptr), &band})
            EXPECT_EQ(planar->CopyPixels(rect, 32, 32, WICBitmapTransformRotate0,
                                         WICPlanarOptionsPreserveSubsampling, dst, 3),
                      c.expected);
        winrt::com_ptr<IWICBitmapFrameDecode> frame;
        ASSERT_EQ(Frame(jpeg, frame), S_OK);
        Bytes rgb(32 * 32 * 3);
        EXPECT_EQ(frame->CopyPixels(nullptr, 32 * 3, UINT(rgb.size()), rgb.data()), c.expected);
    }
}

TEST_F(Imaging, ScalerReducesFromTheDecodersOwnReduction) {
    // A JPEG frame scaled to exactly half is the decoder's half-size decode; scaled to less, it is
    // the area average of that decode, as the same scaler makes of those pixels.
    const Bytes jpeg = MakeJpeg(64, 48, Busy);
    Bytes half(32 * 24 * 3);
    tjhandle tj = tjInitDecompress();
    ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), half.data(), 32, 0, 24, TJPF_RGB, 0), 0);
    tjDestroy(tj);
    winrt::com_ptr<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(Frame(jpeg, frame), S_OK);
    EXPECT_EQ(Pixels(AsRgb(Scaled(frame.get(), 32, 24).get()).get(), 3), half);
    auto* source = new MemorySource(32, 24, half);
    Bytes from_half = Pixels(Scaled(source, 20, 15).get(), 3);
    source->Release();
    EXPECT_EQ(Pixels(AsRgb(Scaled(frame.get(), 20, 15).get()).get(), 3), from_half);
    // Not a reduction in both directions: from the whole image.
    Bytes whole(64 * 48 * 3);
    tj = tjInitDecompress();
    ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), whole.data(), 64, 0, 48, TJPF_RGB, 0), 0);
    tjDestroy(tj);
    source = new MemorySource(64, 48, whole);
    Bytes wide = Pixels(Scaled(source, 100, 20).get(), 3);
    source->Release();
    EXPECT_EQ(Pixels(AsRgb(Scaled(frame.get(), 100, 20).get()).get(), 3), wide);
}

TEST_F(Imaging, FantGivesTheSameWithOrWithoutAvx2) {
    // Random pictures reduced and enlarged, across the two-pixel step of the AVX2 pass and with
    // more rows per output row than its vertical pass takes at once: the processor's AVX2 denied
    // (the SSE2 passes) and not, the same pixels.
    struct Case {
        UINT sw, sh, dw, dh;
    } const cases[] = {{1920, 1080, 1280, 720}, {37, 23, 20, 11}, {640, 480, 123, 77},
                       {101, 7, 50, 7},         {9, 5, 3, 2},     {64, 48, 200, 100},
                       {300, 200, 17, 5}};
    uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
        Bytes rgb(size_t(c.sw) * c.sh * 3);
        for (auto& v : rgb)
            v = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
        auto* source = new MemorySource(c.sw, c.sh, rgb);
        platform::InjectFault("IsProcessorFeaturePresent", 1, 0);
        const Bytes without = Pixels(Scaled(source, c.dw, c.dh).get(), 3);
        const Bytes with = Pixels(Scaled(source, c.dw, c.dh).get(), 3);
        source->Release();
        EXPECT_TRUE(with == without);
    }
}

TEST(ImagingMessages, CodesHaveTexts) {
    const HRESULT codes[] = {WINCODEC_ERR_COMPONENTNOTFOUND,  WINCODEC_ERR_BADHEADER,
                             WINCODEC_ERR_BADIMAGE,           WINCODEC_ERR_IMAGESIZEOUTOFRANGE,
                             WINCODEC_ERR_INSUFFICIENTBUFFER, WINCODEC_ERR_WRONGSTATE};
    for (HRESULT code : codes) {
        std::string text = HResultToString(uint32_t(code));
        EXPECT_GT(text.size(), 12u) << text;
        EXPECT_EQ(text.back(), ')') << text;
    }
}
