#include "live_frame.h"

#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(_M_X64) || defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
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

// The decoder's own Y'CbCr planes of a 4:2:0 JPEG of the camera size, each chroma row with
// kPlanarChromaPad bytes of room on both sides. The decoder's reduced planes (a half, a quarter,
// an eighth) are not taken: their chroma is not what its reduced RGB is made from, and the
// result strays far from the formulas at edges.
struct Planes {
    std::vector<uint8_t> y, cb, cr;
    size_t chroma_stride = 0;
    uint8_t* Cb() { return cb.data() + kPlanarChromaPad; }
    uint8_t* Cr() { return cr.data() + kPlanarChromaPad; }
};

enum class PlanarResult { Decoded, NotOffered, Failed };

PlanarResult DecodePlanar(IWICBitmapFrameDecode* frame, uint32_t width, uint32_t height,
                          Planes& planes) {
    UINT frame_width = 0, frame_height = 0;
    if (FAILED(frame->GetSize(&frame_width, &frame_height)) || frame_width != width ||
        frame_height != height)
        return PlanarResult::NotOffered;
    winrt::com_ptr<IWICPlanarBitmapSourceTransform> planar;
    if (FAILED(frame->QueryInterface(IID_PPV_ARGS(planar.put()))))
        return PlanarResult::NotOffered;
    static const WICPixelFormatGUID kFormats[3] = {
        GUID_WICPixelFormat8bppY, GUID_WICPixelFormat8bppCb, GUID_WICPixelFormat8bppCr};
    UINT w = width, h = height;
    WICBitmapPlaneDescription desc[3] = {};
    BOOL supported = FALSE;
    if (FAILED(planar->DoesSupportTransform(&w, &h, WICBitmapTransformRotate0,
                                            WICPlanarOptionsPreserveSubsampling, kFormats, desc, 3,
                                            &supported)) ||
        !supported || w != width || h != height)
        return PlanarResult::NotOffered;
    for (int i = 1; i < 3; ++i)
        if (desc[i].Width != width / 2 || desc[i].Height != height / 2)
            return PlanarResult::NotOffered;  // not 4:2:0
    const size_t cw = width / 2, ch = height / 2;
    planes.chroma_stride = cw + 2 * kPlanarChromaPad;
    planes.y.resize(size_t(width) * height);
    planes.cb.resize(planes.chroma_stride * ch);
    planes.cr.resize(planes.chroma_stride * ch);
    const UINT chroma_bytes = UINT(planes.chroma_stride * (ch - 1) + cw);
    const WICBitmapPlane dst[3] = {
        {GUID_WICPixelFormat8bppY, planes.y.data(), width, UINT(planes.y.size())},
        {GUID_WICPixelFormat8bppCb, planes.Cb(), UINT(planes.chroma_stride), chroma_bytes},
        {GUID_WICPixelFormat8bppCr, planes.Cr(), UINT(planes.chroma_stride), chroma_bytes}};
    if (FAILED(planar->CopyPixels(nullptr, width, height, WICBitmapTransformRotate0,
                                  WICPlanarOptionsPreserveSubsampling, dst, 3)))
        return PlanarResult::Failed;
    return PlanarResult::Decoded;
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

// One 2 x 2 block of the planes through the decoder's RGB: its fancy upsampling of the chroma
// (3/4 of the nearest sample and 1/4 of the next one on each axis, rounded up on the left and
// down on the right), the conversion above clamped to 0..255, then the formulas (ConvertBlock).
// c is the block's column; the chroma rows hold a copy of their edge samples beyond both ends.
void PlanarBlock(const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                 const ChromaRows& cr, int c, uint8_t* out_top, uint8_t* out_bottom, uint8_t* uv) {
    uint8_t rgb[2][6];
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
    ConvertBlock(rgb[0], rgb[1], out_top + 2 * c, out_bottom + 2 * c, uv + 2 * c);
}

void PlanarBlocks(const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                  const ChromaRows& cr, int c, int blocks, uint8_t* out_top, uint8_t* out_bottom,
                  uint8_t* uv) {
    for (; c < blocks; ++c)
        PlanarBlock(y_top, y_bottom, cb, cr, c, out_top, out_bottom, uv);
}

#if LIVE_FRAME_SSE2
// 16-bit lanes, one per block, of eight blocks.
struct Sse2 {
    using V = __m128i;
    static constexpr int kBlocks = 8;
    // The bytes of the blocks' pixels in one row (two per block).
    static V Pixels(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
    static void Store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
    // One byte per block, widened.
    static V Samples(const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const V*>(p)),
                                 _mm_setzero_si128());
    }
    static V Set(int v) { return _mm_set1_epi16(short(v)); }
    static V Add(V a, V b) { return _mm_add_epi16(a, b); }
    static V Sub(V a, V b) { return _mm_sub_epi16(a, b); }
    static V Mul(V a, V b) { return _mm_mullo_epi16(a, b); }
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
    static V Samples(const uint8_t* p) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static V Set(int v) { return _mm256_set1_epi16(short(v)); }
    static V Add(V a, V b) { return _mm256_add_epi16(a, b); }
    static V Sub(V a, V b) { return _mm256_sub_epi16(a, b); }
    static V Mul(V a, V b) { return _mm256_mullo_epi16(a, b); }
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
#endif

// The widest conversion the processor runs.
PlanarRowPairFunction FastestPlanarRowPair() {
#if LIVE_FRAME_SSE2
    if (IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE))
        return PlanarRowPairAvx2;
#endif
    return PlanarRowPair;
}

// Both conversions of the planes, row pair by row pair; the chroma rows' edges are copied into
// their room first, so that every block sees neighbours.
template <class RowPair>
void ConvertPlanes(const uint8_t* y, size_t y_stride, uint8_t* cb, uint8_t* cr, size_t c_stride,
                   uint32_t width, uint32_t height, uint8_t* out, RowPair row_pair) {
    const int blocks = int(width / 2), rows = int(height / 2);
    for (int r = 0; r < rows; ++r)
        for (uint8_t* plane : {cb, cr}) {
            uint8_t* row = plane + size_t(r) * c_stride;
            row[-1] = row[0];
            row[blocks] = row[blocks - 1];
        }
    uint8_t* uv = out + size_t(width) * height;
    for (int r = 0; r < rows; ++r) {
        auto rows_of = [&](const uint8_t* plane) {
            return ChromaRows{plane + size_t(std::max(r - 1, 0)) * c_stride,
                              plane + size_t(r) * c_stride,
                              plane + size_t(std::min(r + 1, rows - 1)) * c_stride};
        };
        row_pair(y + size_t(2 * r) * y_stride, y + size_t(2 * r + 1) * y_stride, rows_of(cb),
                 rows_of(cr), blocks, out + size_t(2 * r) * width, out + size_t(2 * r + 1) * width,
                 uv + size_t(r) * width);
    }
}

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
    winrt::com_ptr<IWICImagingFactory> factory;
    winrt::com_ptr<IWICBitmapFrameDecode> frame;
    if (!OpenFrame(data, size, factory, frame))
        return false;
    const size_t luma = size_t(width) * height;

    // A 4:2:0 JPEG that the decoder hands out at the camera size as Y'CbCr planes skips the round
    // trip through RGB. One set of buffers per thread: the worker that decodes every tick
    // allocates them once.
    thread_local Planes planes;
    switch (DecodePlanar(frame.get(), width, height, planes)) {
        case PlanarResult::Decoded:
            if (out.size() != luma * 3 / 2)
                out.resize(luma * 3 / 2);
            YCbCr420ToNV12(planes.y.data(), width, planes.Cb(), planes.Cr(), planes.chroma_stride,
                           width, height, out.data());
            return true;
        case PlanarResult::Failed:
            return false;
        case PlanarResult::NotOffered:
            break;
    }

    thread_local std::vector<uint8_t> rgb;
    if (!DecodeToRgb(factory.get(), frame.get(), width, height, rgb))
        return false;
    if (out.size() != luma * 3 / 2)
        out.resize(luma * 3 / 2);
    Rgb24ToNV12(rgb.data(), size_t(width) * 3, width, height, out.data());
    return true;
}

void YCbCr420ToNV12(const uint8_t* y, size_t y_stride, uint8_t* cb, uint8_t* cr, size_t c_stride,
                    uint32_t width, uint32_t height, uint8_t* out) {
    ConvertPlanes(y, y_stride, cb, cr, c_stride, width, height, out, FastestPlanarRowPair());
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
