#include "live_frame.h"

#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(_M_X64) || defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#include <intrin.h>
#define LIVE_FRAME_SSE2 1
#else
#define LIVE_FRAME_SSE2 0
#endif

#include <winrt/base.h>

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

// The imaging factory and frame 0 of the JPEG in memory.
bool OpenFrame(const uint8_t* data, size_t size, winrt::com_ptr<IWICImagingFactory>& factory,
               winrt::com_ptr<IWICBitmapFrameDecode>& frame) {
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(factory.put()))))
        return false;
    winrt::com_ptr<IWICStream> stream;
    if (FAILED(factory->CreateStream(stream.put())) ||
        FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size))))
        return false;
    winrt::com_ptr<IWICBitmapDecoder> decoder;
    if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnLoad,
                                                decoder.put())))
        return false;
    return SUCCEEDED(decoder->GetFrame(0, frame.put()));
}

// The frame scaled to width x height into rgb (R, G, B bytes, stride width x 3).
bool DecodeToRgb(IWICImagingFactory* factory, IWICBitmapFrameDecode* frame, uint32_t width,
                 uint32_t height, std::vector<uint8_t>& rgb) {
    winrt::com_ptr<IWICBitmapScaler> scaler;
    if (FAILED(factory->CreateBitmapScaler(scaler.put())) ||
        FAILED(scaler->Initialize(frame, width, height, WICBitmapInterpolationModeFant)))
        return false;
    winrt::com_ptr<IWICFormatConverter> converter;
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

const WICPixelFormatGUID kPlanarFormats[3] = {GUID_WICPixelFormat8bppY, GUID_WICPixelFormat8bppCb,
                                              GUID_WICPixelFormat8bppCr};

// The decoder's planar transform, its size for a request of *width x *height (the smallest of its
// own sizes not below it, written back) and the planes' descriptions; false when it offers none.
bool OfferedPlanes(IWICBitmapFrameDecode* frame, UINT* width, UINT* height,
                   WICBitmapPlaneDescription (&desc)[3],
                   winrt::com_ptr<IWICPlanarBitmapSourceTransform>& planar) {
    BOOL supported = FALSE;
    return SUCCEEDED(frame->QueryInterface(IID_PPV_ARGS(planar.put()))) &&
           SUCCEEDED(planar->DoesSupportTransform(width, height, WICBitmapTransformRotate0,
                                                  WICPlanarOptionsPreserveSubsampling,
                                                  kPlanarFormats, desc, 3, &supported)) &&
           supported;
}

// The planar transform of a 4:2:0 JPEG of exactly width x height, for its own planes. The
// decoder's reduced planes (a half, a quarter, an eighth) are not taken: their chroma is not what
// its reduced RGB is made from, and the result strays far from the formulas at edges.
bool Planar420At(IWICBitmapFrameDecode* frame, uint32_t width, uint32_t height,
                 winrt::com_ptr<IWICPlanarBitmapSourceTransform>& planar) {
    UINT frame_width = 0, frame_height = 0;
    if (FAILED(frame->GetSize(&frame_width, &frame_height)) || frame_width != width ||
        frame_height != height)
        return false;
    UINT w = width, h = height;
    WICBitmapPlaneDescription desc[3] = {};
    if (!OfferedPlanes(frame, &w, &h, desc, planar) || w != width || h != height)
        return false;
    for (int i = 1; i < 3; ++i)
        if (desc[i].Width != width / 2 || desc[i].Height != height / 2)
            return false;
    return true;
}

// The largest reduction of one axis that the area average takes: below it every input's weight
// is large enough that the weights' rounding stays a small fraction of a code value.
constexpr uint32_t kMaxAreaReduction = 8;

// The size of a JPEG larger than the camera (width x height) whose decoder has no reduced size of
// its own at or above the camera's, when its planes at that size are 4:2:0 of an even size and
// neither axis is reduced by kMaxAreaReduction or more.
bool OnlyFullSizePlanes(IWICBitmapFrameDecode* frame, uint32_t width, uint32_t height,
                        uint32_t* jpeg_width, uint32_t* jpeg_height) {
    UINT fw = 0, fh = 0;
    if (FAILED(frame->GetSize(&fw, &fh)) || fw < width || fh < height ||
        (fw == width && fh == height) || fw % 2 != 0 || fh % 2 != 0 ||
        uint64_t(fw) >= uint64_t(width) * kMaxAreaReduction ||
        uint64_t(fh) >= uint64_t(height) * kMaxAreaReduction)
        return false;
    winrt::com_ptr<IWICPlanarBitmapSourceTransform> planar;
    UINT w = width, h = height;
    WICBitmapPlaneDescription desc[3] = {};
    if (!OfferedPlanes(frame, &w, &h, desc, planar) || w != fw || h != fh)
        return false;
    *jpeg_width = fw;
    *jpeg_height = fh;
    return true;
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

// ------------------------------------------------------------------ planar Y'CbCr 4:2:0

// The chroma rows of one block row: above (or the row itself at the top), the row, below (or the
// row itself at the bottom).
struct ChromaRows {
    const uint8_t* up;
    const uint8_t* mid;
    const uint8_t* down;
};

// The JPEG decoder's Y'CbCr to RGB in 16.16 fixed point, as the IJG decoder's tables round it:
// R = Y + 1.402 Cr, G = Y - 0.34414 Cb - 0.71414 Cr, B = Y + 1.772 Cb (Cb, Cr less 128).
constexpr int kCrToR = 91881, kCbToG = -22554, kCrToG = -46802, kCbToB = 116130;

// The decoder's RGB of one 2 x 2 block of the planes (rgb[row][3 x column + channel]): its fancy
// upsampling of the chroma (3/4 of the nearest sample and 1/4 of the next one on each axis,
// rounded up on the left and down on the right), then the conversion above clamped to 0..255.
// c is the block's column; the chroma rows hold a copy of their edge samples beyond both ends.
void DecoderRgbBlock(const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                     const ChromaRows& cr, int c, uint8_t (&rgb)[2][6]) {
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            auto upsampled = [&](const ChromaRows& rows) {
                const uint8_t* beyond = dy ? rows.down : rows.up;
                auto column = [&](int x) { return 3 * rows.mid[x] + beyond[x]; };
                return dx ? (3 * column(c) + column(c + 1) + 7) >> 4
                          : (3 * column(c) + column(c - 1) + 8) >> 4;
            };
            const int y = (dy ? y_bottom : y_top)[2 * c + dx];
            const int u = upsampled(cb) - 128, v = upsampled(cr) - 128;
            // >> of a negative value is an arithmetic shift (the floor of the quotient).
            uint8_t* p = rgb[dy] + 3 * dx;
            p[0] = uint8_t(std::clamp(y + ((kCrToR * v + 32768) >> 16), 0, 255));
            p[1] = uint8_t(std::clamp(y + ((kCbToG * u + kCrToG * v + 32768) >> 16), 0, 255));
            p[2] = uint8_t(std::clamp(y + ((kCbToB * u + 32768) >> 16), 0, 255));
        }
}

// One 2 x 2 block of the planes through the decoder's RGB, then the formulas (ConvertBlock).
void PlanarBlock(const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                 const ChromaRows& cr, int c, uint8_t* out_top, uint8_t* out_bottom, uint8_t* uv) {
    uint8_t rgb[2][6];
    DecoderRgbBlock(y_top, y_bottom, cb, cr, c, rgb);
    ConvertBlock(rgb[0], rgb[1], out_top + 2 * c, out_bottom + 2 * c, uv + 2 * c);
}

void PlanarBlocks(const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                  const ChromaRows& cr, int c, int blocks, uint8_t* out_top, uint8_t* out_bottom,
                  uint8_t* uv) {
    for (; c < blocks; ++c)
        PlanarBlock(y_top, y_bottom, cb, cr, c, out_top, out_bottom, uv);
}

// What a reduction averages of each pixel: L = 66 R + 129 G + 25 B less kLumaSumOffset (so that
// it fits 16 bits with a sign), U = -38 R - 74 G + 112 B and V = 112 R - 94 G - 18 B, the sums of
// the formulas before their rounding. All three are linear in the colour and never clamp, so the
// mean of a sum over an area is the sum of the area's mean colour.
constexpr int kLumaSumOffset = 220 * 255 / 2;

// One row of those sums, in pixel order.
struct PixelSums {
    int16_t* l;
    int16_t* u;
    int16_t* v;
};

// The sums of the blocks from column c to the end of a row pair, from the decoder's RGB.
void SumsBlocks(const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                const ChromaRows& cr, int c, int blocks, const PixelSums& top,
                const PixelSums& bottom) {
    for (; c < blocks; ++c) {
        uint8_t rgb[2][6];
        DecoderRgbBlock(y_top, y_bottom, cb, cr, c, rgb);
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) {
                const uint8_t* p = rgb[dy] + 3 * dx;
                const PixelSums& row = dy ? bottom : top;
                const int x = 2 * c + dx;
                row.l[x] = int16_t(66 * p[0] + 129 * p[1] + 25 * p[2] - kLumaSumOffset);
                row.u[x] = int16_t(-38 * p[0] - 74 * p[1] + 112 * p[2]);
                row.v[x] = int16_t(112 * p[0] - 94 * p[1] - 18 * p[2]);
            }
    }
}

// Bits of the weights of a reduction's area averages (AreaTaps).
constexpr int kAreaBits = 14;

// (sum of weights x values + half) >> kAreaBits, with the taps' rounding.
inline int32_t AreaRound(int32_t sum) {
    return (sum + (1 << (kAreaBits - 1))) >> kAreaBits;
}

// One row of the vertical pass: the weighted rows, rounded back to 16 bits (a weighted mean of
// 16-bit values fits).
void VerticalRow(const int16_t* const* rows, const int16_t* weights, int taps, size_t n,
                 int16_t* out, size_t from = 0) {
    for (size_t x = from; x < n; ++x) {
        int32_t sum = 0;
        for (int k = 0; k < taps; ++k)
            sum += int32_t(weights[k]) * rows[k][x];
        out[x] = int16_t(AreaRound(sum));
    }
}

#if LIVE_FRAME_SSE2
// 16-bit lanes, one per block, of eight blocks.
struct Sse2 {
    using V = __m128i;
    static constexpr int kBlocks = 8;
    // The bytes of the blocks' pixels in one row (two per block).
    static V Pixels(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
    static void Store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
    // The lanes of the blocks' left and right pixels, in pixel order.
    static void StorePixels(int16_t* p, V left, V right) {
        _mm_storeu_si128(reinterpret_cast<V*>(p), _mm_unpacklo_epi16(left, right));
        _mm_storeu_si128(reinterpret_cast<V*>(p + 8), _mm_unpackhi_epi16(left, right));
    }
    // One byte per block, widened.
    static V Samples(const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const V*>(p)),
                                 _mm_setzero_si128());
    }
    static V Set(int v) { return _mm_set1_epi16(short(v)); }
    static V Add(V a, V b) { return _mm_add_epi16(a, b); }
    static V Sub(V a, V b) { return _mm_sub_epi16(a, b); }
    // b as it is: GCC makes a multiplication by a constant into shifts and adds, several times
    // the instructions.
    static V Mul(V a, V b) {
#if defined(__GNUC__)
        __asm__("" : "+x"(b));
#endif
        return _mm_mullo_epi16(a, b);
    }
    static V MulHigh(V a, V b) { return _mm_mulhi_epi16(a, b); }
    static V And(V a, V b) { return _mm_and_si128(a, b); }
    static V Or(V a, V b) { return _mm_or_si128(a, b); }
    static V Min(V a, V b) { return _mm_min_epi16(a, b); }
    static V Max(V a, V b) { return _mm_max_epi16(a, b); }
    template <int n>
    static V ShiftRight(V v) {
        return _mm_srai_epi16(v, n);
    }
    template <int n>
    static V ShiftRightLogical(V v) {
        return _mm_srli_epi16(v, n);
    }
    template <int n>
    static V ShiftLeft(V v) {
        return _mm_slli_epi16(v, n);
    }
    // 16-bit values, and the weighted sums of two rows of them in 32-bit lanes.
    static V Words(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
    static void StoreWords(int16_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
    static V SetPairs(int32_t pair) { return _mm_set1_epi32(pair); }
    static V Add32(V a, V b) { return _mm_add_epi32(a, b); }
    static V MulAddLow(V a, V b, V pair) { return _mm_madd_epi16(_mm_unpacklo_epi16(a, b), pair); }
    static V MulAddHigh(V a, V b, V pair) { return _mm_madd_epi16(_mm_unpackhi_epi16(a, b), pair); }
    template <int n>
    static V PackShifted32(V low, V high) {
        return _mm_packs_epi32(_mm_srai_epi32(low, n), _mm_srai_epi32(high, n));
    }
    // (ka a + kb b + 32768) >> 16 of each lane, in 32 bits.
    static V MulAddRound16(V a, V b, int ka, int kb) {
        const V k = _mm_set1_epi32(int(uint32_t(uint16_t(ka)) | (uint32_t(uint16_t(kb)) << 16)));
        const V half = _mm_set1_epi32(32768);
        const V low =
            _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), k), half), 16);
        const V high =
            _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), k), half), 16);
        return _mm_packs_epi32(low, high);
    }
};
#endif

// The kernel's lambdas are inlined wherever they are used (GCC otherwise keeps the largest one
// out of line, passing its vectors through memory).
#if defined(__GNUC__)
#define LIVE_FRAME_INLINE __attribute__((always_inline))
#else
#define LIVE_FRAME_INLINE
#endif

#if LIVE_FRAME_SSE2
namespace sse2 {
#include "live_frame_planar.inc"
}  // namespace sse2

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
// The same in 256-bit registers: sixteen blocks.
struct Avx2 {
    using V = __m256i;
    static constexpr int kBlocks = 16;
    static V Pixels(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
    static void Store(uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
    static void StorePixels(int16_t* p, V left, V right) {
        // Unpacking stays within each 128-bit half: pixels 0-7 and 16-23, then 8-15 and 24-31.
        const V low = _mm256_unpacklo_epi16(left, right), high = _mm256_unpackhi_epi16(left, right);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), _mm256_castsi256_si128(high));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(low, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 24), _mm256_extracti128_si256(high, 1));
    }
    static V Samples(const uint8_t* p) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static V Set(int v) { return _mm256_set1_epi16(short(v)); }
    static V Add(V a, V b) { return _mm256_add_epi16(a, b); }
    static V Sub(V a, V b) { return _mm256_sub_epi16(a, b); }
    static V Mul(V a, V b) {
#if defined(__GNUC__)
        __asm__("" : "+x"(b));
#endif
        return _mm256_mullo_epi16(a, b);
    }
    static V MulHigh(V a, V b) { return _mm256_mulhi_epi16(a, b); }
    static V And(V a, V b) { return _mm256_and_si256(a, b); }
    static V Or(V a, V b) { return _mm256_or_si256(a, b); }
    static V Min(V a, V b) { return _mm256_min_epi16(a, b); }
    static V Max(V a, V b) { return _mm256_max_epi16(a, b); }
    template <int n>
    static V ShiftRight(V v) {
        return _mm256_srai_epi16(v, n);
    }
    template <int n>
    static V ShiftRightLogical(V v) {
        return _mm256_srli_epi16(v, n);
    }
    template <int n>
    static V ShiftLeft(V v) {
        return _mm256_slli_epi16(v, n);
    }
    // Unpacking and packing stay within each 128-bit half, so the lanes keep their order.
    static V Words(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
    static void StoreWords(int16_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
    static V SetPairs(int32_t pair) { return _mm256_set1_epi32(pair); }
    static V Add32(V a, V b) { return _mm256_add_epi32(a, b); }
    static V MulAddLow(V a, V b, V pair) {
        return _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pair);
    }
    static V MulAddHigh(V a, V b, V pair) {
        return _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pair);
    }
    template <int n>
    static V PackShifted32(V low, V high) {
        return _mm256_packs_epi32(_mm256_srai_epi32(low, n), _mm256_srai_epi32(high, n));
    }
    static V MulAddRound16(V a, V b, int ka, int kb) {
        const V k = _mm256_set1_epi32(int(uint32_t(uint16_t(ka)) | (uint32_t(uint16_t(kb)) << 16)));
        const V half = _mm256_set1_epi32(32768);
        const V low = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), k), half), 16);
        const V high = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), k), half), 16);
        return _mm256_packs_epi32(low, high);
    }
};

#include "live_frame_planar.inc"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl"))), \
                             apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl")
#endif
namespace avx512 {
// The same in 512-bit registers: 32 blocks.
struct Avx512 {
    using V = __m512i;
    static constexpr int kBlocks = 32;
    static V Pixels(const uint8_t* p) { return _mm512_loadu_si512(p); }
    static void Store(uint8_t* p, V v) { _mm512_storeu_si512(p, v); }
    static void StorePixels(int16_t* p, V left, V right) {
        // Unpacking stays within each 128-bit quarter: pixels 0-7, 16-23, 32-39, 48-55, then 8-15,
        // 24-31, 40-47, 56-63; the quarters' halves are put back in pixel order.
        const V low = _mm512_unpacklo_epi16(left, right), high = _mm512_unpackhi_epi16(left, right);
        _mm512_storeu_si512(
            p, _mm512_permutex2var_epi64(low, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), high));
        _mm512_storeu_si512(p + 32, _mm512_permutex2var_epi64(
                                        low, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), high));
    }
    static V Samples(const uint8_t* p) {
        return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    static V Set(int v) { return _mm512_set1_epi16(short(v)); }
    static V Add(V a, V b) { return _mm512_add_epi16(a, b); }
    static V Sub(V a, V b) { return _mm512_sub_epi16(a, b); }
    // b as it is: GCC makes a multiplication by a constant into shifts and adds, several times
    // the instructions.
    static V Mul(V a, V b) {
#if defined(__GNUC__)
        __asm__("" : "+v"(b));
#endif
        return _mm512_mullo_epi16(a, b);
    }
    static V MulHigh(V a, V b) { return _mm512_mulhi_epi16(a, b); }
    static V And(V a, V b) { return _mm512_and_si512(a, b); }
    static V Or(V a, V b) { return _mm512_or_si512(a, b); }
    static V Min(V a, V b) { return _mm512_min_epi16(a, b); }
    static V Max(V a, V b) { return _mm512_max_epi16(a, b); }
    template <int n>
    static V ShiftRight(V v) {
        return _mm512_srai_epi16(v, n);
    }
    template <int n>
    static V ShiftRightLogical(V v) {
        return _mm512_srli_epi16(v, n);
    }
    template <int n>
    static V ShiftLeft(V v) {
        return _mm512_slli_epi16(v, n);
    }
    // Unpacking and packing stay within each 128-bit quarter, so the lanes keep their order.
    static V Words(const int16_t* p) { return _mm512_loadu_si512(p); }
    static void StoreWords(int16_t* p, V v) { _mm512_storeu_si512(p, v); }
    static V SetPairs(int32_t pair) { return _mm512_set1_epi32(pair); }
    static V Add32(V a, V b) { return _mm512_add_epi32(a, b); }
    static V MulAddLow(V a, V b, V pair) {
        return _mm512_madd_epi16(_mm512_unpacklo_epi16(a, b), pair);
    }
    static V MulAddHigh(V a, V b, V pair) {
        return _mm512_madd_epi16(_mm512_unpackhi_epi16(a, b), pair);
    }
    template <int n>
    static V PackShifted32(V low, V high) {
        return _mm512_packs_epi32(_mm512_srai_epi32(low, n), _mm512_srai_epi32(high, n));
    }
    static V MulAddRound16(V a, V b, int ka, int kb) {
        const V k = _mm512_set1_epi32(int(uint32_t(uint16_t(ka)) | (uint32_t(uint16_t(kb)) << 16)));
        const V half = _mm512_set1_epi32(32768);
        const V low = _mm512_srai_epi32(
            _mm512_add_epi32(_mm512_madd_epi16(_mm512_unpacklo_epi16(a, b), k), half), 16);
        const V high = _mm512_srai_epi32(
            _mm512_add_epi32(_mm512_madd_epi16(_mm512_unpackhi_epi16(a, b), k), half), 16);
        return _mm512_packs_epi32(low, high);
    }
};

#include "live_frame_planar.inc"
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif
#endif

using PlanarRowPairFunction = void (*)(const uint8_t*, const uint8_t*, const ChromaRows&,
                                       const ChromaRows&, int, uint8_t*, uint8_t*, uint8_t*);

void PlanarRowPair(const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                   const ChromaRows& cr, int blocks, uint8_t* out_top, uint8_t* out_bottom,
                   uint8_t* uv) {
#if LIVE_FRAME_SSE2
    sse2::PlanarRowPairSimd<Sse2>(y_top, y_bottom, cb, cr, blocks, out_top, out_bottom, uv);
#else
    PlanarBlocks(y_top, y_bottom, cb, cr, 0, blocks, out_top, out_bottom, uv);
#endif
}

#if LIVE_FRAME_SSE2
void PlanarRowPairAvx2(const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                       const ChromaRows& cr, int blocks, uint8_t* out_top, uint8_t* out_bottom,
                       uint8_t* uv) {
    avx2::PlanarRowPairSimd<avx2::Avx2>(y_top, y_bottom, cb, cr, blocks, out_top, out_bottom, uv);
}

// The chroma rows from block c on.
ChromaRows ChromaRowsFrom(const ChromaRows& rows, int c) {
    return ChromaRows{rows.up + c, rows.mid + c, rows.down + c};
}

// Blocks 32 at a time, the rest sixteen at a time (and one at a time).
void PlanarRowPairAvx512(const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                         const ChromaRows& cr, int blocks, uint8_t* out_top, uint8_t* out_bottom,
                         uint8_t* uv) {
    const int wide = blocks / avx512::Avx512::kBlocks * avx512::Avx512::kBlocks;
    avx512::PlanarRowPairSimd<avx512::Avx512>(y_top, y_bottom, cb, cr, wide, out_top, out_bottom,
                                              uv);
    if (wide < blocks)
        PlanarRowPairAvx2(y_top + 2 * wide, y_bottom + 2 * wide, ChromaRowsFrom(cb, wide),
                          ChromaRowsFrom(cr, wide), blocks - wide, out_top + 2 * wide,
                          out_bottom + 2 * wide, uv + 2 * wide);
}

// EBX of CPUID leaf 7: AVX-512 F, BW and VL.
constexpr int kAvx512FBwVl = (1 << 16) | (1 << 30) | int(1u << 31);
// XCR0: the SSE and AVX state, the opmask registers and both halves of the ZMM registers.
constexpr unsigned long long kZmmState = 0x2 | 0x4 | 0x20 | 0x40 | 0x80;

// Whether CPUID reports AVX-512 F, BW and VL and the system's saving of their registers.
__attribute__((target("xsave"))) bool CpuidHasAvx512BwVl() {
    int info[4] = {};
    __cpuidex(info, 0, 0);
    if (info[0] < 7)
        return false;
    __cpuidex(info, 1, 0);
    const bool os_saves_state = (info[2] & (1 << 27)) != 0;  // OSXSAVE
    __cpuidex(info, 7, 0);
    return (info[1] & kAvx512FBwVl) == kAvx512FBwVl && os_saves_state &&
           (_xgetbv(0) & kZmmState) == kZmmState;
}

// Whether the processor has AVX-512 F, BW and VL and the system saves their registers. (CPUID
// is asked once: in a virtual machine each use costs microseconds.)
bool HasAvx512BwVl() {
    static const bool cpuid = CpuidHasAvx512BwVl();
    return IsProcessorFeaturePresent(PF_AVX512F_INSTRUCTIONS_AVAILABLE) && cpuid;
}
#endif

// The widest level no wider than `widest` that the processor runs.
SimdLevel RunnableLevel(SimdLevel widest) {
    return widest == SimdLevel::None ? widest : std::min(widest, WidestSimdLevel());
}

// The widest conversion the processor runs, no wider than `widest`.
PlanarRowPairFunction FastestPlanarRowPair(SimdLevel widest = SimdLevel::Avx512) {
    switch (RunnableLevel(widest)) {
#if LIVE_FRAME_SSE2
        case SimdLevel::Avx512:
            return PlanarRowPairAvx512;
        case SimdLevel::Avx2:
            return PlanarRowPairAvx2;
        case SimdLevel::Sse2:
            return PlanarRowPair;
#endif
        default:
            return [](const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                      const ChromaRows& cr, int blocks, uint8_t* out_top, uint8_t* out_bottom,
                      uint8_t* uv) {
                PlanarBlocks(y_top, y_bottom, cb, cr, 0, blocks, out_top, out_bottom, uv);
            };
    }
}

// Copies the edge samples of the chroma rows into their room, so that every block sees
// neighbours.
void PadChromaRows(uint8_t* cb, uint8_t* cr, size_t c_stride, int blocks, int rows) {
    for (int r = 0; r < rows; ++r)
        for (uint8_t* plane : {cb, cr}) {
            uint8_t* row = plane + size_t(r) * c_stride;
            row[-1] = row[0];
            row[blocks] = row[blocks - 1];
        }
}

// The chroma rows of block row r of a plane of `rows` rows.
ChromaRows ChromaRowsOf(const uint8_t* plane, size_t c_stride, int r, int rows) {
    return ChromaRows{plane + size_t(std::max(r - 1, 0)) * c_stride, plane + size_t(r) * c_stride,
                      plane + size_t(std::min(r + 1, rows - 1)) * c_stride};
}

// Asks for the cache lines of bytes at p ahead of their use.
inline void PrefetchBytes(const uint8_t* p, size_t bytes) {
#if LIVE_FRAME_SSE2
    for (size_t i = 0; i < bytes; i += 64)
        _mm_prefetch(reinterpret_cast<const char*>(p + i), _MM_HINT_T0);
#else
    (void)p;
    (void)bytes;
#endif
}

// The rows of one row pair of 4:2:0 planes: its two luma rows and the chroma rows of its block
// row with those above and below.
struct RowPairPlanes {
    const uint8_t* y_top;
    const uint8_t* y_bottom;
    ChromaRows cb, cr;
};

// Row pairs of whole planes, each asking for the next one's lines while it is worked on.
struct WholePlanes {
    const uint8_t* y;
    size_t y_stride;
    const uint8_t* cb;
    const uint8_t* cr;
    size_t c_stride;
    int rows;  // block rows
    uint32_t width;

    bool operator()(int r, RowPairPlanes& pair) const {
        if (r + 1 < rows) {
            PrefetchBytes(y + size_t(2 * r + 2) * y_stride, width);
            PrefetchBytes(y + size_t(2 * r + 3) * y_stride, width);
            if (r + 2 < rows) {
                PrefetchBytes(cb + size_t(r + 2) * c_stride, width / 2);
                PrefetchBytes(cr + size_t(r + 2) * c_stride, width / 2);
            }
        }
        pair = {y + size_t(2 * r) * y_stride, y + size_t(2 * r + 1) * y_stride,
                ChromaRowsOf(cb, c_stride, r, rows), ChromaRowsOf(cr, c_stride, r, rows)};
        return true;
    }
};

// Luma rows of a band of the banded planar decode: one row of the decoder's MCUs of 4:2:0. A band
// and the one after it (about 90 KB at 1920 pixels a row) stay in the cache from their decode to
// their conversion. (At 1080p in the server, bands of 16 rows decoded in about 4.5 ms of CPU, of
// 32 in 4.7, of 64 in 4.9.)
constexpr uint32_t kBandRows = 16;

// A 4:2:0 JPEG's planes decoded band by band from its planar transform, for row pairs asked for in
// order: each band goes into the room of one of two, and a band's last row pair is handed out
// once the next band (its chroma row below) is decoded. Decoding a band overwrites the one before
// the last, whose rows no later row pair reads.
class PlanarBands {
  public:
    void Start(IWICPlanarBitmapSourceTransform* planar, uint32_t width, uint32_t height) {
        planar_ = planar;
        width_ = width;
        height_ = height;
        bands_ = (height + kBandRows - 1) / kBandRows;
        decoded_ = 0;
        chroma_stride_ = width / 2 + 2 * kPlanarChromaPad;
        for (int slot = 0; slot < 2; ++slot) {
            cb_[slot].resize(chroma_stride_ * (kBandRows / 2));
            cr_[slot].resize(chroma_stride_ * (kBandRows / 2));
            y_[slot].resize(size_t(width) * kBandRows);
        }
    }

    // Row pair r; false when the decode fails.
    bool operator()(int r, RowPairPlanes& pair) {
        const uint32_t band = uint32_t(2 * r) / kBandRows;
        const int row = r - int(band * kBandRows / 2);
        const int rows = BlockRows(band);
        if (!DecodeThrough(row + 1 < rows ? band : std::min(band + 1, bands_ - 1)))
            return false;
        pair.y_top = Luma(band, 2 * row);
        pair.y_bottom = Luma(band, 2 * row + 1);
        pair.cb = Rows(cb_, band, row, rows);
        pair.cr = Rows(cr_, band, row, rows);
        return true;
    }

  private:
    int BlockRows(uint32_t band) const {
        return int(std::min(kBandRows, height_ - band * kBandRows) / 2);
    }
    const uint8_t* Luma(uint32_t band, int row) const {
        return y_[band % 2].data() + size_t(row) * width_;
    }
    const uint8_t* Chroma(const std::vector<uint8_t> (&plane)[2], uint32_t band, int row) const {
        return plane[band % 2].data() + kPlanarChromaPad + size_t(row) * chroma_stride_;
    }
    ChromaRows Rows(const std::vector<uint8_t> (&plane)[2], uint32_t band, int row,
                    int rows) const {
        const uint8_t* mid = Chroma(plane, band, row);
        const uint8_t* up = row > 0    ? Chroma(plane, band, row - 1)
                            : band > 0 ? Chroma(plane, band - 1, BlockRows(band - 1) - 1)
                                       : mid;
        const uint8_t* down = row + 1 < rows      ? Chroma(plane, band, row + 1)
                              : band + 1 < bands_ ? Chroma(plane, band + 1, 0)
                                                  : mid;
        return ChromaRows{up, mid, down};
    }
    bool DecodeThrough(uint32_t band) {
        for (; decoded_ <= band; ++decoded_)
            if (!Decode(decoded_))
                return false;
        return true;
    }
    bool Decode(uint32_t band) {
        const uint32_t top = band * kBandRows, rows = std::min(kBandRows, height_ - top);
        const int slot = int(band % 2);
        uint8_t* y = y_[slot].data();
        uint8_t* cb = cb_[slot].data() + kPlanarChromaPad;
        uint8_t* cr = cr_[slot].data() + kPlanarChromaPad;
        const UINT chroma_bytes = UINT(chroma_stride_ * (rows / 2 - 1) + width_ / 2);
        const WICRect rect{0, INT(top), INT(width_), INT(rows)};
        const WICBitmapPlane dst[3] = {
            {GUID_WICPixelFormat8bppY, y, width_, UINT(size_t(width_) * rows)},
            {GUID_WICPixelFormat8bppCb, cb, UINT(chroma_stride_), chroma_bytes},
            {GUID_WICPixelFormat8bppCr, cr, UINT(chroma_stride_), chroma_bytes}};
        if (FAILED(planar_->CopyPixels(&rect, width_, height_, WICBitmapTransformRotate0,
                                       WICPlanarOptionsPreserveSubsampling, dst, 3)))
            return false;
        PadChromaRows(cb, cr, chroma_stride_, int(width_ / 2), int(rows / 2));
        return true;
    }

    IWICPlanarBitmapSourceTransform* planar_ = nullptr;
    uint32_t width_ = 0, height_ = 0, bands_ = 0, decoded_ = 0;
    size_t chroma_stride_ = 0;
    std::vector<uint8_t> y_[2], cb_[2], cr_[2];
};

// Both conversions, row pair by row pair of the planes that rows hands out (false when it fails).
// The planes of a whole frame come from the decoder mostly out of the cache: WholePlanes asks for
// the next row pair's lines while one is converted (about a fifth less time at 1080p in the
// server), and the output's chroma row is asked for one ahead.
template <class Rows, class RowPair>
bool ConvertRowPairs(Rows& rows, uint32_t width, uint32_t height, uint8_t* out, RowPair row_pair) {
    const int blocks = int(width / 2), block_rows = int(height / 2);
    uint8_t* uv = out + size_t(width) * height;
    for (int r = 0; r < block_rows; ++r) {
        RowPairPlanes pair;
        if (!rows(r, pair))
            return false;
        if (r + 1 < block_rows)
            PrefetchBytes(uv + size_t(r + 1) * width, width);
        row_pair(pair.y_top, pair.y_bottom, pair.cb, pair.cr, blocks, out + size_t(2 * r) * width,
                 out + size_t(2 * r + 1) * width, uv + size_t(r) * width);
    }
    return true;
}

template <class RowPair>
void ConvertPlanes(const uint8_t* y, size_t y_stride, uint8_t* cb, uint8_t* cr, size_t c_stride,
                   uint32_t width, uint32_t height, uint8_t* out, RowPair row_pair) {
    PadChromaRows(cb, cr, c_stride, int(width / 2), int(height / 2));
    WholePlanes planes{y, y_stride, cb, cr, c_stride, int(height / 2), width};
    ConvertRowPairs(planes, width, height, out, row_pair);
}

// The planar conversion of a 4:2:0 JPEG of the camera size, band by band. (Its luma decoded
// straight into out, cold, and converted in place cost about 0.5 ms more per 1080p frame.)
bool ConvertBands(IWICPlanarBitmapSourceTransform* planar, uint32_t width, uint32_t height,
                  uint8_t* out) {
    thread_local PlanarBands bands;
    bands.Start(planar, width, height);
    return ConvertRowPairs(bands, width, height, out, FastestPlanarRowPair());
}

// ------------------------------------------------------------------ planar, reduced

// Area-average weights of one axis: output i is the sum of inputs start[i] .. start[i] + taps - 1
// times weights[i x taps + k], each input's share of the span the output covers, in kAreaBits
// bits summing to exactly 1 << kAreaBits. taps is even (zero weights fill up), and the taps never
// reach past the last input of an even count.
struct AreaTaps {
    int taps = 0;
    std::vector<int32_t> start;
    std::vector<int16_t> weights;
    // Weights in pairs for a multiply-add of two neighbouring inputs: [q x outputs + i] holds
    // those of taps 2q and 2q + 1 of output i.
    std::vector<int32_t> pairs;
    // Where every group of eight outputs reads its inputs within sixteen from an even base (the
    // reductions by less than two), the inputs come from two loads and a permutation: the base of
    // group g, and for output i its pair's index from the base (or from base + 1 for an odd start)
    // and whether its start is odd (all bits set).
    bool grouped = false;
    std::vector<int32_t> group_base, group_index, group_odd;
    // Whether every group of sixteen outputs likewise reads its inputs within 32 from an even
    // base (one 512-bit load).
    bool grouped16 = false;
};

// Room past the end of a row of the vertical pass that the grouped loads read.
constexpr size_t kAreaRowSlack = 32;

AreaTaps MakeAreaTaps(uint32_t in, uint32_t out) {
    // In units of 1/out of an input: output i covers [i in, (i + 1) in), input j [j out, (j + 1)
    // out).
    auto first = [&](uint32_t i) { return uint32_t(uint64_t(i) * in / out); };
    auto last = [&](uint32_t i) { return uint32_t((uint64_t(i + 1) * in - 1) / out); };
    AreaTaps t;
    uint32_t taps = 1;
    for (uint32_t i = 0; i < out; ++i)
        taps = std::max(taps, last(i) - first(i) + 1);
    taps += taps % 2;
    t.taps = int(taps);
    t.start.resize(out);
    t.weights.assign(size_t(out) * taps, 0);
    for (uint32_t i = 0; i < out; ++i) {
        const uint32_t start = std::min(first(i), in - std::min(in, taps));
        t.start[i] = int32_t(start);
        int16_t* w = t.weights.data() + size_t(i) * taps;
        // Each weight is the rounded coverage up to its input's end less the rounded coverage up
        // to its start: the weights sum to exactly 1 << kAreaBits (a flat image stays flat), none
        // is negative and each is within one of its share, however many inputs there are.
        uint64_t covered = 0;
        int64_t rounded = 0;
        for (uint32_t j = first(i); j <= last(i); ++j) {
            const uint64_t from = std::max(uint64_t(i) * in, uint64_t(j) * out);
            const uint64_t to = std::min(uint64_t(i + 1) * in, uint64_t(j + 1) * out);
            covered += to - from;
            const int64_t next = int64_t((covered * (2u << kAreaBits) + in) / (2 * uint64_t(in)));
            w[j - start] = int16_t(next - rounded);
            rounded = next;
        }
    }
    t.pairs.resize(size_t(out) * taps / 2);
    for (uint32_t q = 0; q < taps / 2; ++q)
        for (uint32_t i = 0; i < out; ++i) {
            const int16_t* w = t.weights.data() + size_t(i) * taps + 2 * q;
            t.pairs[size_t(q) * out + i] =
                int32_t(uint32_t(uint16_t(w[0])) | (uint32_t(uint16_t(w[1])) << 16));
        }
    const uint32_t groups = out / 8;
    t.grouped = groups > 0;
    for (uint32_t g = 0; g < groups && t.grouped; ++g)
        t.grouped = t.start[8 * g + 7] - (t.start[8 * g] & ~1) <= 15;
    t.grouped16 = out >= 16;
    for (uint32_t g = 0; g < out / 16 && t.grouped16; ++g)
        t.grouped16 = t.start[16 * g + 15] - (t.start[16 * g] & ~1) <= 31;
    if (t.grouped) {
        t.group_base.resize(groups);
        t.group_index.resize(size_t(groups) * 8);
        t.group_odd.resize(size_t(groups) * 8);
        for (uint32_t i = 0; i < groups * 8; ++i) {
            const int32_t base = t.start[i / 8 * 8] & ~1, offset = t.start[i] - base;
            t.group_base[i / 8] = base;
            t.group_index[i] = offset / 2;
            t.group_odd[i] = offset % 2 ? -1 : 0;
        }
    }
    return t;
}

// The horizontal pass of output i of a row of the vertical pass, unrounded.
inline int32_t HorizontalSum(const int16_t* mid, const AreaTaps& t, uint32_t i) {
    const int16_t* w = t.weights.data() + size_t(i) * t.taps;
    const int16_t* p = mid + t.start[i];
    int32_t sum = 0;
    for (int k = 0; k < t.taps; ++k)
        sum += int32_t(w[k]) * p[k];
    return sum;
}

// Y of a mean L of sum / (1 << kAreaBits): ((L + 128) >> 8) + 16 (never above 235).
inline uint8_t LumaOfSum(int32_t sum) {
    return uint8_t(((sum + ((kLumaSumOffset + 128) << kAreaBits)) >> (kAreaBits + 8)) + 16);
}

// U or V of the mean of a block from the sum over its two pixels' areas (weights summing to
// 2 << kAreaBits): ((S + 128) >> 8) + 128 (>> of a negative value is an arithmetic shift).
inline uint8_t ChromaOfPairSum(int32_t sum) {
    return uint8_t(std::clamp(((sum + (128 << (kAreaBits + 1))) >> (kAreaBits + 9)) + 128, 0, 255));
}

// One output row: Y from the vertical pass's L, outputs from i.
void LumaRow(const int16_t* mid, const AreaTaps& t, uint32_t outputs, uint8_t* y, uint32_t i = 0) {
    for (; i < outputs; ++i)
        y[i] = LumaOfSum(HorizontalSum(mid, t, i));
}

// One NV12 chroma row: U and V of each block from the vertical pass's U and V over the areas of
// the block's two pixels (the taps of the luma), blocks from i.
void ChromaRow(const int16_t* mid_u, const int16_t* mid_v, const AreaTaps& t, uint32_t blocks,
               uint8_t* uv, uint32_t i = 0) {
    for (; i < blocks; ++i) {
        uv[2 * i] =
            ChromaOfPairSum(HorizontalSum(mid_u, t, 2 * i) + HorizontalSum(mid_u, t, 2 * i + 1));
        uv[2 * i + 1] =
            ChromaOfPairSum(HorizontalSum(mid_v, t, 2 * i) + HorizontalSum(mid_v, t, 2 * i + 1));
    }
}

#if LIVE_FRAME_SSE2
// Eight outputs of the horizontal pass, one multiply-add per pair of taps (kPairs of them, 0: any
// number): each output's inputs two at a time (32 bits of two 16-bit values), permuted out of two
// loads for grouped taps, else gathered.
template <int kPairs>
__attribute__((target("avx2"))) inline __m256i HorizontalSums8(const int16_t* mid,
                                                               const AreaTaps& t, uint32_t outputs,
                                                               uint32_t i, __m256i sum) {
    const int pairs_of_taps = kPairs > 0 ? kPairs : t.taps / 2;
    if (t.grouped) {
        const int16_t* base = mid + t.group_base[i / 8];
        const __m256i index =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.group_index.data() + i));
        const __m256i odd =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.group_odd.data() + i));
        for (int q = 0; q < pairs_of_taps; ++q) {
            // Pairs from an even and from an odd position.
            const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 2 * q));
            const __m256i shifted =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 2 * q + 1));
            const __m256i inputs =
                _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(even, index),
                                   _mm256_permutevar8x32_epi32(shifted, index), odd);
            const __m256i pairs = _mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(t.pairs.data() + size_t(q) * outputs + i));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(inputs, pairs));
        }
        return sum;
    }
    const __m256i start = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.start.data() + i));
    for (int q = 0; q < pairs_of_taps; ++q) {
        const __m256i inputs =
            _mm256_i32gather_epi32(reinterpret_cast<const int*>(mid + 2 * q), start, 2);
        const __m256i pairs = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(t.pairs.data() + size_t(q) * outputs + i));
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(inputs, pairs));
    }
    return sum;
}

template <int kPairs>
__attribute__((target("avx2"))) uint32_t LumaRowAvx2Pairs(const int16_t* mid, const AreaTaps& t,
                                                          uint32_t outputs, uint8_t* y,
                                                          uint32_t i) {
    const __m256i offset = _mm256_set1_epi32((kLumaSumOffset + 128) << kAreaBits);
    const __m256i sixteen = _mm256_set1_epi32(16);
    for (; i + 8 <= outputs; i += 8) {
        const __m256i sum = HorizontalSums8<kPairs>(mid, t, outputs, i, offset);
        const __m256i luma = _mm256_add_epi32(_mm256_srai_epi32(sum, kAreaBits + 8), sixteen);
        const __m256i words = _mm256_packs_epi32(luma, luma);
        const __m256i bytes = _mm256_packus_epi16(words, words);
        const uint32_t low = uint32_t(_mm256_cvtsi256_si32(bytes));
        const uint32_t high = uint32_t(_mm256_extract_epi32(bytes, 4));
        std::memcpy(y + i, &low, 4);
        std::memcpy(y + i + 4, &high, 4);
    }
    return i;
}

__attribute__((target("avx2"))) void LumaRowAvx2(const int16_t* mid, const AreaTaps& t,
                                                 uint32_t outputs, uint8_t* y, uint32_t i = 0) {
    i = t.taps == 2   ? LumaRowAvx2Pairs<1>(mid, t, outputs, y, i)
        : t.taps == 4 ? LumaRowAvx2Pairs<2>(mid, t, outputs, y, i)
                      : LumaRowAvx2Pairs<0>(mid, t, outputs, y, i);
    LumaRow(mid, t, outputs, y, i);
}

// ChromaOfPairSum of eight blocks' sums already offset by 128 << (kAreaBits + 1).
__attribute__((target("avx2"))) inline __m256i ChromaOfPairSums8(__m256i sum) {
    const __m256i c =
        _mm256_add_epi32(_mm256_srai_epi32(sum, kAreaBits + 9), _mm256_set1_epi32(128));
    return _mm256_min_epi32(_mm256_max_epi32(c, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

// The sums of eight blocks from those of their sixteen pixels.
template <int kPairs>
__attribute__((target("avx2"))) inline __m256i BlockSums8(const int16_t* mid, const AreaTaps& t,
                                                          uint32_t i, __m256i offset) {
    const uint32_t outputs = uint32_t(t.start.size());
    const __m256i zero = _mm256_setzero_si256();
    // Adding neighbours stays within each 128-bit half: blocks 0, 1, 4, 5 | 2, 3, 6, 7.
    const __m256i pairs =
        _mm256_hadd_epi32(HorizontalSums8<kPairs>(mid, t, outputs, 2 * i, zero),
                          HorizontalSums8<kPairs>(mid, t, outputs, 2 * i + 8, zero));
    return _mm256_add_epi32(_mm256_permute4x64_epi64(pairs, 0xD8), offset);
}

template <int kPairs>
__attribute__((target("avx2"))) uint32_t ChromaRowAvx2Pairs(const int16_t* mid_u,
                                                            const int16_t* mid_v, const AreaTaps& t,
                                                            uint32_t blocks, uint8_t* uv,
                                                            uint32_t i) {
    const __m256i offset = _mm256_set1_epi32(128 << (kAreaBits + 1));
    for (; i + 8 <= blocks; i += 8) {
        const __m256i u = ChromaOfPairSums8(BlockSums8<kPairs>(mid_u, t, i, offset));
        const __m256i v = ChromaOfPairSums8(BlockSums8<kPairs>(mid_v, t, i, offset));
        const __m256i both = _mm256_or_si256(u, _mm256_slli_epi32(v, 8));
        const __m256i words = _mm256_packus_epi32(both, both);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + 2 * i), _mm256_castsi256_si128(words));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + 2 * i + 8),
                         _mm256_extracti128_si256(words, 1));
    }
    return i;
}

__attribute__((target("avx2"))) void ChromaRowAvx2(const int16_t* mid_u, const int16_t* mid_v,
                                                   const AreaTaps& t, uint32_t blocks, uint8_t* uv,
                                                   uint32_t i = 0) {
    i = t.taps == 2   ? ChromaRowAvx2Pairs<1>(mid_u, mid_v, t, blocks, uv, i)
        : t.taps == 4 ? ChromaRowAvx2Pairs<2>(mid_u, mid_v, t, blocks, uv, i)
                      : ChromaRowAvx2Pairs<0>(mid_u, mid_v, t, blocks, uv, i);
    ChromaRow(mid_u, mid_v, t, blocks, uv, i);
}

#define LIVE_FRAME_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

// Where sixteen outputs of the horizontal pass read their inputs: for grouped taps the even base
// of the group, each output's pair index from it (or from base + 1 for an odd start) and the odd
// starts; else the starts, for a gather.
struct Inputs16 {
    int32_t base;
    __m512i index;
    __mmask16 odd;
};

LIVE_FRAME_AVX512 inline Inputs16 InputsOf16(const AreaTaps& t, uint32_t i) {
    const __m512i start = _mm512_loadu_si512(t.start.data() + i);
    if (!t.grouped16)
        return {0, start, 0};
    const int32_t base = t.start[i] & ~1;
    const __m512i offset = _mm512_sub_epi32(start, _mm512_set1_epi32(base));
    return {base, _mm512_srli_epi32(offset, 1),
            _mm512_test_epi32_mask(offset, _mm512_set1_epi32(1))};
}

// Sixteen outputs of the horizontal pass as HorizontalSums8 makes eight, for kPairs pairs of taps
// (0: any number): for grouped taps the inputs are permuted out of two 512-bit loads.
template <int kPairs>
LIVE_FRAME_AVX512 inline __m512i HorizontalSums16(const int16_t* mid, const AreaTaps& t,
                                                  const Inputs16& in, uint32_t outputs, uint32_t i,
                                                  __m512i sum) {
    const int pairs = kPairs > 0 ? kPairs : t.taps / 2;
    const int32_t* weights = t.pairs.data() + i;
    if (t.grouped16) {
        const int16_t* p = mid + in.base;
        for (int q = 0; q < pairs; ++q) {
            const __m512i even = _mm512_loadu_si512(p + 2 * q);
            const __m512i shifted = _mm512_loadu_si512(p + 2 * q + 1);
            const __m512i inputs = _mm512_mask_permutexvar_epi32(
                _mm512_permutexvar_epi32(in.index, even), in.odd, in.index, shifted);
            const __m512i w = _mm512_loadu_si512(weights + size_t(q) * outputs);
            sum = _mm512_add_epi32(sum, _mm512_madd_epi16(inputs, w));
        }
        return sum;
    }
    for (int q = 0; q < pairs; ++q) {
        const __m512i inputs = _mm512_i32gather_epi32(in.index, mid + 2 * q, 2);
        const __m512i w = _mm512_loadu_si512(weights + size_t(q) * outputs);
        sum = _mm512_add_epi32(sum, _mm512_madd_epi16(inputs, w));
    }
    return sum;
}

template <int kPairs>
LIVE_FRAME_AVX512 uint32_t LumaRowAvx512Pairs(const int16_t* mid, const AreaTaps& t,
                                              uint32_t outputs, uint8_t* y) {
    const __m512i offset = _mm512_set1_epi32((kLumaSumOffset + 128) << kAreaBits);
    const __m512i sixteen = _mm512_set1_epi32(16), zero = _mm512_setzero_si512();
    uint32_t i = 0;
    for (; i + 16 <= outputs; i += 16) {
        const __m512i sum = HorizontalSums16<kPairs>(mid, t, InputsOf16(t, i), outputs, i, offset);
        const __m512i luma = _mm512_add_epi32(_mm512_srai_epi32(sum, kAreaBits + 8), sixteen);
        // Saturated to 0..255 as the packs of LumaRowAvx2.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i),
                         _mm512_cvtusepi32_epi8(_mm512_max_epi32(luma, zero)));
    }
    return i;
}

LIVE_FRAME_AVX512 void LumaRowAvx512(const int16_t* mid, const AreaTaps& t, uint32_t outputs,
                                     uint8_t* y) {
    const uint32_t i = t.taps == 2   ? LumaRowAvx512Pairs<1>(mid, t, outputs, y)
                       : t.taps == 4 ? LumaRowAvx512Pairs<2>(mid, t, outputs, y)
                                     : LumaRowAvx512Pairs<0>(mid, t, outputs, y);
    LumaRowAvx2(mid, t, outputs, y, i);
}

// The sums of sixteen blocks from those of their 32 pixels (a: the first sixteen), offset.
LIVE_FRAME_AVX512 inline __m512i BlockSums16(__m512i a, __m512i b, __m512i offset) {
    const __m512i evens =
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_add_epi32(evens, _mm512_set1_epi32(1));
    return _mm512_add_epi32(_mm512_add_epi32(_mm512_permutex2var_epi32(a, evens, b),
                                             _mm512_permutex2var_epi32(a, odds, b)),
                            offset);
}

// ChromaOfPairSum of sixteen blocks' sums already offset by 128 << (kAreaBits + 1).
LIVE_FRAME_AVX512 inline __m512i ChromaOfPairSums16(__m512i sum) {
    const __m512i c =
        _mm512_add_epi32(_mm512_srai_epi32(sum, kAreaBits + 9), _mm512_set1_epi32(128));
    return _mm512_min_epi32(_mm512_max_epi32(c, _mm512_setzero_si512()), _mm512_set1_epi32(255));
}

template <int kPairs>
LIVE_FRAME_AVX512 uint32_t ChromaRowAvx512Pairs(const int16_t* mid_u, const int16_t* mid_v,
                                                const AreaTaps& t, uint32_t blocks, uint8_t* uv) {
    const uint32_t outputs = uint32_t(t.start.size());
    const __m512i offset = _mm512_set1_epi32(128 << (kAreaBits + 1)), zero = _mm512_setzero_si512();
    uint32_t i = 0;
    for (; i + 16 <= blocks; i += 16) {
        // The blocks' left and right pixels read the same inputs in both planes.
        const Inputs16 first = InputsOf16(t, 2 * i), second = InputsOf16(t, 2 * i + 16);
        auto chroma = [&](const int16_t* mid) LIVE_FRAME_AVX512 LIVE_FRAME_INLINE {
            return ChromaOfPairSums16(BlockSums16(
                HorizontalSums16<kPairs>(mid, t, first, outputs, 2 * i, zero),
                HorizontalSums16<kPairs>(mid, t, second, outputs, 2 * i + 16, zero), offset));
        };
        const __m512i u = chroma(mid_u), v = chroma(mid_v);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + 2 * i),
                            _mm512_cvtepi32_epi16(_mm512_or_si512(u, _mm512_slli_epi32(v, 8))));
    }
    return i;
}

LIVE_FRAME_AVX512 void ChromaRowAvx512(const int16_t* mid_u, const int16_t* mid_v,
                                       const AreaTaps& t, uint32_t blocks, uint8_t* uv) {
    const uint32_t i = t.taps == 2   ? ChromaRowAvx512Pairs<1>(mid_u, mid_v, t, blocks, uv)
                       : t.taps == 4 ? ChromaRowAvx512Pairs<2>(mid_u, mid_v, t, blocks, uv)
                                     : ChromaRowAvx512Pairs<0>(mid_u, mid_v, t, blocks, uv);
    ChromaRowAvx2(mid_u, mid_v, t, blocks, uv, i);
}
#endif

// The passes of a reduction: the sums of a row pair, the vertical pass, the horizontal passes.
struct ReductionPasses {
    void (*sums)(const uint8_t*, const uint8_t*, const ChromaRows&, const ChromaRows&, int,
                 const PixelSums&, const PixelSums&);
    void (*vertical)(const int16_t* const*, const int16_t*, int, size_t, int16_t*);
    void (*luma)(const int16_t*, const AreaTaps&, uint32_t, uint8_t*);
    void (*chroma)(const int16_t*, const int16_t*, const AreaTaps&, uint32_t, uint8_t*);
};

const ReductionPasses kReferencePasses = {
    [](const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb, const ChromaRows& cr,
       int blocks, const PixelSums& top,
       const PixelSums& bottom) { SumsBlocks(y_top, y_bottom, cb, cr, 0, blocks, top, bottom); },
    [](const int16_t* const* rows, const int16_t* weights, int taps, size_t n, int16_t* out) {
        VerticalRow(rows, weights, taps, n, out);
    },
    [](const int16_t* mid, const AreaTaps& t, uint32_t outputs, uint8_t* y) {
        LumaRow(mid, t, outputs, y);
    },
    [](const int16_t* mid_u, const int16_t* mid_v, const AreaTaps& t, uint32_t blocks,
       uint8_t* uv) { ChromaRow(mid_u, mid_v, t, blocks, uv); },
};

#if LIVE_FRAME_SSE2
// Blocks 32 at a time, the rest sixteen at a time (and one at a time).
void SumsRowPairAvx512(const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                       const ChromaRows& cr, int blocks, const PixelSums& top,
                       const PixelSums& bottom) {
    const int wide = blocks / avx512::Avx512::kBlocks * avx512::Avx512::kBlocks;
    avx512::SumsRowPairSimd<avx512::Avx512>(y_top, y_bottom, cb, cr, wide, top, bottom);
    if (wide < blocks) {
        auto from = [&](const PixelSums& row) {
            return PixelSums{row.l + 2 * wide, row.u + 2 * wide, row.v + 2 * wide};
        };
        avx2::SumsRowPairSimd<avx2::Avx2>(y_top + 2 * wide, y_bottom + 2 * wide,
                                          ChromaRowsFrom(cb, wide), ChromaRowsFrom(cr, wide),
                                          blocks - wide, from(top), from(bottom));
    }
}
#endif

// The widest passes the processor runs, no wider than `widest`.
ReductionPasses FastestReductionPasses(SimdLevel widest = SimdLevel::Avx512) {
    switch (RunnableLevel(widest)) {
#if LIVE_FRAME_SSE2
        case SimdLevel::Avx512:
            return {SumsRowPairAvx512, avx512::VerticalRowSimd<avx512::Avx512>, LumaRowAvx512,
                    ChromaRowAvx512};
        case SimdLevel::Avx2:
            return {
                avx2::SumsRowPairSimd<avx2::Avx2>, avx2::VerticalRowSimd<avx2::Avx2>,
                [](const int16_t* mid, const AreaTaps& t, uint32_t outputs, uint8_t* y) {
                    LumaRowAvx2(mid, t, outputs, y);
                },
                [](const int16_t* mid_u, const int16_t* mid_v, const AreaTaps& t, uint32_t blocks,
                   uint8_t* uv) { ChromaRowAvx2(mid_u, mid_v, t, blocks, uv); }};
        case SimdLevel::Sse2:
            return {sse2::SumsRowPairSimd<Sse2>, sse2::VerticalRowSimd<Sse2>, kReferencePasses.luma,
                    kReferencePasses.chroma};
#endif
        default:
            return kReferencePasses;
    }
}

// What a reduction from one size to another needs: the taps of both axes for Y (the camera's
// pixels; U and V take those of the block's two pixels across and the block's own down), a ring of
// the rows of sums that the vertical passes still read, and one row of each vertical pass. Made
// once per thread and pair of sizes.
struct Reduction {
    uint32_t src_width = 0, src_height = 0, width = 0, height = 0;
    AreaTaps luma_x, luma_y, chroma_y;
    int ring_rows = 0;
    size_t row_stride = 0;
    std::vector<int16_t> ring;  // ring_rows rows of L, then of U, then of V
    std::vector<int16_t> mid;   // L, U, V
    std::vector<const int16_t*> rows;

    void Prepare(uint32_t sw, uint32_t sh, uint32_t w, uint32_t h) {
        if (sw == src_width && sh == src_height && w == width && h == height)
            return;
        src_width = sw, src_height = sh, width = w, height = h;
        luma_x = MakeAreaTaps(sw, w);
        luma_y = MakeAreaTaps(sh, h);
        chroma_y = MakeAreaTaps(sh, h / 2);
        // Block row r reads the source rows of its two luma rows and its chroma row; those rows
        // and the pair being made must all fit the ring at once.
        ring_rows = 0;
        for (uint32_t r = 0; r < h / 2; ++r) {
            const int low =
                std::min({luma_y.start[2 * r], luma_y.start[2 * r + 1], chroma_y.start[r]});
            const int high = std::max(
                {luma_y.start[2 * r + 1] + luma_y.taps, chroma_y.start[r] + chroma_y.taps});
            ring_rows = std::max(ring_rows, high - low + 2);
        }
        row_stride = sw + kAreaRowSlack;
        ring.assign(size_t(ring_rows) * 3 * row_stride, 0);
        mid.assign(3 * row_stride, 0);
        rows.resize(size_t(std::max(luma_y.taps, chroma_y.taps)));
    }
    int16_t* Row(int plane, int source_row) {
        return ring.data() +
               (size_t(plane) * ring_rows + size_t(source_row % ring_rows)) * row_stride;
    }
};

// The reduction of the planes that rows hands out row pair by row pair (false when it fails).
template <class Rows>
bool ReducePlanes(Rows& rows, uint32_t src_width, uint32_t src_height, uint32_t width,
                  uint32_t height, uint8_t* out, const ReductionPasses& passes) {
    thread_local Reduction reduction;
    Reduction& red = reduction;
    red.Prepare(src_width, src_height, width, height);
    const int blocks = int(src_width / 2);
    int made = 0;  // source rows of sums made so far
    auto make_until = [&](int last) {
        for (; made <= last; made += 2) {
            RowPairPlanes pair;
            if (!rows(made / 2, pair))
                return false;
            passes.sums(
                pair.y_top, pair.y_bottom, pair.cb, pair.cr, blocks,
                PixelSums{red.Row(0, made), red.Row(1, made), red.Row(2, made)},
                PixelSums{red.Row(0, made + 1), red.Row(1, made + 1), red.Row(2, made + 1)});
        }
        return true;
    };
    auto vertical = [&](const AreaTaps& t, uint32_t j, int plane, int16_t* mid) {
        for (int k = 0; k < t.taps; ++k)
            red.rows[size_t(k)] = red.Row(plane, t.start[j] + k);
        passes.vertical(red.rows.data(), t.weights.data() + size_t(j) * t.taps, t.taps, src_width,
                        mid);
    };
    int16_t* mid_l = red.mid.data();
    int16_t* mid_u = mid_l + red.row_stride;
    int16_t* mid_v = mid_u + red.row_stride;
    uint8_t* uv = out + size_t(width) * height;
    for (uint32_t r = 0; r < height / 2; ++r) {
        if (!make_until(std::max(red.luma_y.start[2 * r + 1] + red.luma_y.taps,
                                 red.chroma_y.start[r] + red.chroma_y.taps) -
                        1))
            return false;
        for (uint32_t j = 2 * r; j < 2 * r + 2; ++j) {
            vertical(red.luma_y, j, 0, mid_l);
            passes.luma(mid_l, red.luma_x, width, out + size_t(j) * width);
        }
        vertical(red.chroma_y, r, 1, mid_u);
        vertical(red.chroma_y, r, 2, mid_v);
        passes.chroma(mid_u, mid_v, red.luma_x, width / 2, uv + size_t(r) * width);
    }
    return true;
}

void ReduceWholePlanes(const uint8_t* y, size_t y_stride, uint8_t* cb, uint8_t* cr, size_t c_stride,
                       uint32_t src_width, uint32_t src_height, uint32_t width, uint32_t height,
                       uint8_t* out, const ReductionPasses& passes) {
    PadChromaRows(cb, cr, c_stride, int(src_width / 2), int(src_height / 2));
    WholePlanes planes{y, y_stride, cb, cr, c_stride, int(src_height / 2), src_width};
    ReducePlanes(planes, src_width, src_height, width, height, out, passes);
}

// The reduced planar path for a 4:2:0 JPEG of src_width x src_height, band by band.
bool ReduceBands(IWICPlanarBitmapSourceTransform* planar, uint32_t src_width, uint32_t src_height,
                 uint32_t width, uint32_t height, uint8_t* out) {
    thread_local PlanarBands bands;
    bands.Start(planar, src_width, src_height);
    return ReducePlanes(bands, src_width, src_height, width, height, out, FastestReductionPasses());
}

}  // namespace

bool IsJpegFramed(const uint8_t* data, size_t size) {
    return data && size >= 4 && size <= kMaxLiveJpegBytes && data[0] == 0xFF && data[1] == 0xD8 &&
           data[size - 2] == 0xFF && data[size - 1] == 0xD9;
}

bool DecodeJpegToNV12(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                      std::vector<uint8_t>& out, DecodeOutput output) {
    if (!IsJpegFramed(data, size) || width == 0 || height == 0 || (width % 2) != 0 ||
        (height % 2) != 0)
        return false;
    // The RGB image must fit the UINT sizes of CopyPixels.
    if (uint64_t(width) * height * 3 > UINT_MAX)
        return false;
    winrt::com_ptr<IWICImagingFactory> factory;
    winrt::com_ptr<IWICBitmapFrameDecode> frame;
    if (!OpenFrame(data, size, factory, frame))
        return false;
    const size_t luma = size_t(width) * height;

    // A 4:2:0 JPEG that the decoder hands out at the camera size as Y'CbCr planes skips the round
    // trip through RGB, and one larger than the camera that the decoder does not reduce by itself
    // is averaged down from its own planes (a reduction of its own is what the scaler starts
    // from, and its reduced planes are not what it makes its reduced RGB from). Both decode and
    // convert band by band: straight into a scratch output, while a kept one gets the image only
    // once it has decoded completely.
    const size_t bytes = luma * 3 / 2;
    const bool into_out = output == DecodeOutput::Scratch;
    thread_local std::vector<uint8_t> kept_room;
    auto target = [&] {
        std::vector<uint8_t>& room = into_out ? out : kept_room;
        if (room.size() != bytes)
            room.resize(bytes);
        return room.data();
    };
    auto finish = [&] {
        if (!into_out) {
            if (out.size() != bytes)
                out.resize(bytes);
            std::memcpy(out.data(), kept_room.data(), bytes);
        }
        return true;
    };
    winrt::com_ptr<IWICPlanarBitmapSourceTransform> planar;
    if (Planar420At(frame.get(), width, height, planar))
        return ConvertBands(planar.get(), width, height, target()) && finish();
    uint32_t jpeg_width = 0, jpeg_height = 0;
    if (OnlyFullSizePlanes(frame.get(), width, height, &jpeg_width, &jpeg_height) &&
        Planar420At(frame.get(), jpeg_width, jpeg_height, planar))
        return ReduceBands(planar.get(), jpeg_width, jpeg_height, width, height, target()) &&
               finish();

    thread_local std::vector<uint8_t> rgb;
    if (!DecodeToRgb(factory.get(), frame.get(), width, height, rgb))
        return false;
    if (out.size() != luma * 3 / 2)
        out.resize(luma * 3 / 2);
    Rgb24ToNV12(rgb.data(), size_t(width) * 3, width, height, out.data());
    return true;
}

SimdLevel WidestSimdLevel() {
#if LIVE_FRAME_SSE2
    if (HasAvx512BwVl())
        return SimdLevel::Avx512;
    if (IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE))
        return SimdLevel::Avx2;
    return SimdLevel::Sse2;
#else
    return SimdLevel::None;
#endif
}

void YCbCr420ToNV12(const uint8_t* y, size_t y_stride, uint8_t* cb, uint8_t* cr, size_t c_stride,
                    uint32_t width, uint32_t height, uint8_t* out, SimdLevel widest) {
    ConvertPlanes(y, y_stride, cb, cr, c_stride, width, height, out, FastestPlanarRowPair(widest));
}

void YCbCr420ToNV12Reference(const uint8_t* y, size_t y_stride, uint8_t* cb, uint8_t* cr,
                             size_t c_stride, uint32_t width, uint32_t height, uint8_t* out) {
    ConvertPlanes(y, y_stride, cb, cr, c_stride, width, height, out,
                  [](const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb_rows,
                     const ChromaRows& cr_rows, int blocks, uint8_t* out_top, uint8_t* out_bottom,
                     uint8_t* uv) {
                      PlanarBlocks(y_top, y_bottom, cb_rows, cr_rows, 0, blocks, out_top,
                                   out_bottom, uv);
                  });
}

void ReduceYCbCr420ToNV12(const uint8_t* y, size_t y_stride, uint8_t* cb, uint8_t* cr,
                          size_t c_stride, uint32_t src_width, uint32_t src_height, uint32_t width,
                          uint32_t height, uint8_t* out, SimdLevel widest) {
    ReduceWholePlanes(y, y_stride, cb, cr, c_stride, src_width, src_height, width, height, out,
                      FastestReductionPasses(widest));
}

void ReduceYCbCr420ToNV12Reference(const uint8_t* y, size_t y_stride, uint8_t* cb, uint8_t* cr,
                                   size_t c_stride, uint32_t src_width, uint32_t src_height,
                                   uint32_t width, uint32_t height, uint8_t* out) {
    ReduceWholePlanes(y, y_stride, cb, cr, c_stride, src_width, src_height, width, height, out,
                      kReferencePasses);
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
