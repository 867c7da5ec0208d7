#include "live_frame.h"

#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(_M_X64) || defined(__x86_64__) || defined(__SSE2__)
#include <emmintrin.h>
#define LIVE_FRAME_SSE2 1
#else
#define LIVE_FRAME_SSE2 0
#endif

#include "com_ptr.h"

namespace {

struct Bar {
    uint8_t y, u, v;
};
// BT.601 100% colour bars at 8-bit video levels: white, yellow, cyan, green, magenta, red, blue,
// black.
constexpr Bar kBars[8] = {
    {235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
    {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128},
};

// Decodes the JPEG scaled to width x height into rgb (R, G, B bytes, stride width x 3).
bool DecodeToRgb(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                 std::vector<uint8_t>& rgb) {
    ComPtr<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(factory.put()))))
        return false;
    ComPtr<IWICStream> stream;
    if (FAILED(factory->CreateStream(stream.put())) ||
        FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size))))
        return false;
    ComPtr<IWICBitmapDecoder> decoder;
    if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnLoad,
                                                decoder.put())))
        return false;
    ComPtr<IWICBitmapFrameDecode> frame;
    if (FAILED(decoder->GetFrame(0, frame.put())))
        return false;
    ComPtr<IWICBitmapScaler> scaler;
    if (FAILED(factory->CreateBitmapScaler(scaler.put())) ||
        FAILED(scaler->Initialize(frame.get(), width, height, WICBitmapInterpolationModeFant)))
        return false;
    ComPtr<IWICFormatConverter> converter;
    if (FAILED(factory->CreateFormatConverter(converter.put())) ||
        FAILED(converter->Initialize(scaler.get(), GUID_WICPixelFormat24bppRGB,
                                     WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom)))
        return false;
    // Grows zero-filled; a buffer of the right size is reused as it is.
    const size_t bytes = size_t(width) * height * 3;
    if (rgb.size() != bytes)
        rgb.resize(bytes);
    return SUCCEEDED(
        converter->CopyPixels(nullptr, width * 3, static_cast<UINT>(bytes), rgb.data()));
}

// One 2 x 2 block: four Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16 and the U, V of the block's
// truncated mean colour. a and b point at the block's pixels in the top and bottom row.
inline void ConvertBlock(const uint8_t* a, const uint8_t* b, uint8_t* y_top, uint8_t* y_bottom,
                         uint8_t* uv) {
    auto luma = [](const uint8_t* p) {
        const uint32_t v = ((66u * p[0] + 129u * p[1] + 25u * p[2] + 128u) >> 8) + 16u;
        return uint8_t(v < 255u ? v : 255u);
    };
    y_top[0] = luma(a);
    y_top[1] = luma(a + 3);
    y_bottom[0] = luma(b);
    y_bottom[1] = luma(b + 3);
    const int rm = (a[0] + a[3] + b[0] + b[3]) >> 2;
    const int gm = (a[1] + a[4] + b[1] + b[4]) >> 2;
    const int bm = (a[2] + a[5] + b[2] + b[5]) >> 2;
    // >> of a negative value is an arithmetic shift (the floor of the quotient).
    const int u = ((-38 * rm - 74 * gm + 112 * bm + 128) >> 8) + 128;
    const int v = ((112 * rm - 94 * gm - 18 * bm + 128) >> 8) + 128;
    uv[0] = uint8_t(std::clamp(u, 0, 255));
    uv[1] = uint8_t(std::clamp(v, 0, 255));
}

// Blocks from column c to the end of a row pair.
void ConvertBlocks(const uint8_t* top, const uint8_t* bottom, uint8_t* y_top, uint8_t* y_bottom,
                   uint8_t* uv, uint32_t c, uint32_t width) {
    for (; c < width; c += 2)
        ConvertBlock(top + 3 * c, bottom + 3 * c, y_top + c, y_bottom + c, uv + c);
}

#if LIVE_FRAME_SSE2
// Four pixels as 32-bit lanes R | G << 8 | B << 16 | junk << 24, reading exactly 12 bytes.
inline __m128i LoadPixels4(const uint8_t* p) {
    uint32_t a, b, c, d;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 3, 4);
    std::memcpy(&c, p + 6, 4);
    std::memcpy(&d, p + 8, 4);
    return _mm_setr_epi32(int(a), int(b), int(c), int(d >> 8));
}

// Eight pixels of two rows at a time: 16-bit lanes hold (R, B) and (G, junk) per pixel, so that
// one multiply-add per pair gives the weighted sums of the formulas exactly.
void ConvertRowPair(const uint8_t* top, const uint8_t* bottom, uint8_t* y_top, uint8_t* y_bottom,
                    uint8_t* uv, uint32_t width) {
    const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
    const __m128i y_rb = _mm_set1_epi32(66 | (25 << 16));
    const __m128i y_g = _mm_set1_epi32(129);
    const __m128i u_rb = _mm_set1_epi32(int(uint32_t(uint16_t(-38)) | (112u << 16)));
    const __m128i u_g = _mm_set1_epi32(int(uint32_t(uint16_t(-74))));
    const __m128i v_rb = _mm_set1_epi32(int(112u | (uint32_t(uint16_t(-18)) << 16)));
    const __m128i v_g = _mm_set1_epi32(int(uint32_t(uint16_t(-94))));
    const __m128i round = _mm_set1_epi32(128);
    const __m128i y_offset = _mm_set1_epi32(16);

    auto luma = [&](__m128i rb, __m128i g) {
        __m128i sum = _mm_add_epi32(_mm_madd_epi16(rb, y_rb), _mm_madd_epi16(g, y_g));
        return _mm_add_epi32(_mm_srli_epi32(_mm_add_epi32(sum, round), 8), y_offset);
    };
    // Two blocks of four pixels: (U, V) words in lanes 0 and 1.
    auto chroma = [&](__m128i rb_t, __m128i g_t, __m128i rb_b, __m128i g_b) {
        __m128i rb = _mm_add_epi16(rb_t, rb_b);
        __m128i g = _mm_add_epi16(g_t, g_b);
        rb = _mm_srli_epi16(_mm_add_epi16(rb, _mm_srli_epi64(rb, 32)), 2);
        g = _mm_srli_epi16(_mm_add_epi16(g, _mm_srli_epi64(g, 32)), 2);
        __m128i u = _mm_add_epi32(_mm_madd_epi16(rb, u_rb), _mm_madd_epi16(g, u_g));
        __m128i v = _mm_add_epi32(_mm_madd_epi16(rb, v_rb), _mm_madd_epi16(g, v_g));
        u = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(u, round), 8), round);
        v = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(v, round), 8), round);
        const __m128i both = _mm_or_si128(u, _mm_slli_epi32(v, 16));
        return _mm_shuffle_epi32(both, _MM_SHUFFLE(3, 1, 2, 0));
    };

    uint32_t c = 0;
    for (; c + 8 <= width; c += 8) {
        // Four pixels each: top left, top right, bottom left, bottom right.
        const __m128i tl = LoadPixels4(top + 3 * c), tr = LoadPixels4(top + 3 * c + 12);
        const __m128i bl = LoadPixels4(bottom + 3 * c), br = LoadPixels4(bottom + 3 * c + 12);
        const __m128i rb_tl = _mm_and_si128(tl, low_bytes),
                      g_tl = _mm_and_si128(_mm_srli_epi32(tl, 8), low_bytes);
        const __m128i rb_tr = _mm_and_si128(tr, low_bytes),
                      g_tr = _mm_and_si128(_mm_srli_epi32(tr, 8), low_bytes);
        const __m128i rb_bl = _mm_and_si128(bl, low_bytes),
                      g_bl = _mm_and_si128(_mm_srli_epi32(bl, 8), low_bytes);
        const __m128i rb_br = _mm_and_si128(br, low_bytes),
                      g_br = _mm_and_si128(_mm_srli_epi32(br, 8), low_bytes);
        const __m128i yt = _mm_packs_epi32(luma(rb_tl, g_tl), luma(rb_tr, g_tr));
        const __m128i yb = _mm_packs_epi32(luma(rb_bl, g_bl), luma(rb_br, g_br));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y_top + c), _mm_packus_epi16(yt, yt));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y_bottom + c), _mm_packus_epi16(yb, yb));
        const __m128i uv8 =
            _mm_unpacklo_epi64(chroma(rb_tl, g_tl, rb_bl, g_bl), chroma(rb_tr, g_tr, rb_br, g_br));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + c), _mm_packus_epi16(uv8, uv8));
    }
    ConvertBlocks(top, bottom, y_top, y_bottom, uv, c, width);
}
#else
void ConvertRowPair(const uint8_t* top, const uint8_t* bottom, uint8_t* y_top, uint8_t* y_bottom,
                    uint8_t* uv, uint32_t width) {
    ConvertBlocks(top, bottom, y_top, y_bottom, uv, 0, width);
}
#endif

}  // namespace

bool IsJpegFramed(const uint8_t* data, size_t size) {
    return data && size >= 4 && size <= kMaxLiveJpegBytes && data[0] == 0xFF && data[1] == 0xD8 &&
           data[size - 2] == 0xFF && data[size - 1] == 0xD9;
}

bool DecodeJpegToNV12(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                      std::vector<uint8_t>& out) {
    if (!IsJpegFramed(data, size) || width == 0 || height == 0 || (width % 2) != 0 ||
        (height % 2) != 0)
        return false;
    // The RGB image must fit the UINT sizes of CopyPixels.
    if (uint64_t(width) * height * 3 > UINT_MAX)
        return false;
    // One RGB buffer per thread: the worker that decodes every tick allocates it once.
    thread_local std::vector<uint8_t> rgb;
    if (!DecodeToRgb(data, size, width, height, rgb))
        return false;

    const size_t luma = size_t(width) * height;
    if (out.size() != luma * 3 / 2)
        out.resize(luma * 3 / 2);
    Rgb24ToNV12(rgb.data(), size_t(width) * 3, width, height, out.data());
    return true;
}

void Rgb24ToNV12(const uint8_t* rgb, size_t stride, uint32_t width, uint32_t height, uint8_t* out) {
    uint8_t* uv = out + size_t(width) * height;
    for (uint32_t r = 0; r < height; r += 2)
        ConvertRowPair(rgb + r * stride, rgb + (r + 1) * stride, out + size_t(r) * width,
                       out + size_t(r + 1) * width, uv + size_t(r / 2) * width, width);
}

void Rgb24ToNV12Reference(const uint8_t* rgb, size_t stride, uint32_t width, uint32_t height,
                          uint8_t* out) {
    uint8_t* uv = out + size_t(width) * height;
    for (uint32_t r = 0; r < height; r += 2)
        ConvertBlocks(rgb + r * stride, rgb + (r + 1) * stride, out + size_t(r) * width,
                      out + size_t(r + 1) * width, uv + size_t(r / 2) * width, 0, width);
}

void MakeColourBars(uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
    if (width == 0 || height == 0 || (width % 2) != 0 || (height % 2) != 0)
        return;
    const size_t luma = size_t(width) * height;
    out.resize(luma * 3 / 2);
    // The first luma row and the first chroma row, then copies of them.
    uint8_t* y_row = out.data();
    uint8_t* uv_row = out.data() + luma;
    for (uint32_t x = 0; x < width; ++x) {
        const Bar& bar = kBars[uint64_t(x) * 8 / width];
        y_row[x] = bar.y;
        if (x % 2 == 0) {
            uv_row[x] = bar.u;
            uv_row[x + 1] = bar.v;
        }
    }
    for (uint32_t r = 1; r < height; ++r)
        std::copy_n(y_row, width, y_row + size_t(r) * width);
    for (uint32_t r = 1; r < height / 2; ++r)
        std::copy_n(uv_row, width, uv_row + size_t(r) * width);
}
