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

// How far (in code values) a block's colours may lie outside what RGB holds before it is
// converted through clamped RGB instead of by mapping its planes.
constexpr int kGamutMargin = 1;

// The chroma rows of one block row: above (or the row itself at the top), the row, below.
struct ChromaRows {
    const uint8_t* up;
    const uint8_t* mid;
    const uint8_t* down;
};

// The 2 x 2 block's mean of the decoder's fancy-upsampled chroma: [1 6 1] x [1 6 1] / 64.
inline int FilteredChroma(const ChromaRows& r, int c) {
    auto column = [&](int x) { return 6 * r.mid[x] + r.up[x] + r.down[x]; };
    return (6 * column(c) + column(c - 1) + column(c + 1) + 32) >> 6;
}

// Full-range Y to studio range, exactly as the formulas give it for a grey pixel.
inline uint8_t StudioLuma(int y) {
    return uint8_t(((220 * y + 128) >> 8) + 16);
}

// Full-range Cb or Cr to studio range: the formulas' chroma of the colour it stands for.
inline uint8_t StudioChroma(int c) {
    return uint8_t(((224 * (c - 128) + 128) >> 8) + 128);
}

// Whether every colour of the block's four pixels lies within RGB (give or take the margin):
// their luma and the chroma of the 3 x 3 samples around the block bound them.
inline bool InGamut(int y_min, int y_max, int cb_min, int cb_max, int cr_min, int cr_max) {
    auto mul = [](int v, int k) { return ((v - 128) * k) >> 9; };  // k / 512
    const int r_lo = y_min + mul(cr_min, 718), r_hi = y_max + mul(cr_max, 718);
    const int g_lo = y_min - mul(cb_max, 176) - mul(cr_max, 366);
    const int g_hi = y_max - mul(cb_min, 176) - mul(cr_min, 366);
    const int b_lo = y_min + mul(cb_min, 907), b_hi = y_max + mul(cb_max, 907);
    return std::min({r_lo, g_lo, b_lo}) >= -kGamutMargin &&
           std::max({r_hi, g_hi, b_hi}) <= 255 + kGamutMargin;
}

// A block whose colours leave RGB: the four pixels' RGB as the decoder makes it (fancy-upsampled
// chroma, clamped), then the formulas.
// k / 512 of v, rounded: the 16-bit arithmetic of the fast conversion, (v << 8) * k >> 16 then
// halved with rounding.
inline int Times(int v, int k) {
    return ((((v * 256) * k) >> 16) + 1) >> 1;
}

// A block whose colours leave RGB: the four pixels' RGB as the decoder makes it (fancy-upsampled
// chroma, R = Y + 1.402 Cr, G = Y - 0.344 Cb - 0.714 Cr, B = Y + 1.772 Cb, clamped), then the
// formulas.
void ConvertBlockThroughRgb(const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                            const ChromaRows& cr, int c, uint8_t* out_top, uint8_t* out_bottom,
                            uint8_t* uv) {
    uint8_t rgb[2][6];
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            auto upsampled = [&](const ChromaRows& rows) {
                const uint8_t* beyond = dy ? rows.down : rows.up;
                auto column = [&](int x) { return 3 * rows.mid[x] + beyond[x]; };
                return ((3 * column(c) + column(dx ? c + 1 : c - 1) + 8) >> 4) - 128;
            };
            const int y = (dy ? y_bottom : y_top)[2 * c + dx];
            const int u = upsampled(cb), v = upsampled(cr);
            uint8_t* p = rgb[dy] + 3 * dx;
            // 718 / 512 = 1.402, 176 / 512 = 0.344, 366 / 512 = 0.714, 907 / 512 = 1.772.
            const int g = ((((u * 256) * 176) >> 16) + (((v * 256) * 366) >> 16) + 1) >> 1;
            p[0] = uint8_t(std::clamp(y + Times(v, 718), 0, 255));
            p[1] = uint8_t(std::clamp(y - g, 0, 255));
            p[2] = uint8_t(std::clamp(y + Times(u, 907), 0, 255));
        }
    ConvertBlock(rgb[0], rgb[1], out_top + 2 * c, out_bottom + 2 * c, uv + 2 * c);
}

void PlanarBlock(const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                 const ChromaRows& cr, int c, uint8_t* out_top, uint8_t* out_bottom, uint8_t* uv) {
    const uint8_t* t = y_top + 2 * c;
    const uint8_t* b = y_bottom + 2 * c;
    int cb_min = 255, cb_max = 0, cr_min = 255, cr_max = 0;
    for (const uint8_t* row : {cb.up, cb.mid, cb.down})
        for (int x = c - 1; x <= c + 1; ++x) {
            cb_min = std::min(cb_min, int(row[x]));
            cb_max = std::max(cb_max, int(row[x]));
        }
    for (const uint8_t* row : {cr.up, cr.mid, cr.down})
        for (int x = c - 1; x <= c + 1; ++x) {
            cr_min = std::min(cr_min, int(row[x]));
            cr_max = std::max(cr_max, int(row[x]));
        }
    const int y_min = std::min({t[0], t[1], b[0], b[1]}),
              y_max = std::max({t[0], t[1], b[0], b[1]});
    if (!InGamut(y_min, y_max, cb_min, cb_max, cr_min, cr_max)) {
        ConvertBlockThroughRgb(y_top, y_bottom, cb, cr, c, out_top, out_bottom, uv);
        return;
    }
    out_top[2 * c] = StudioLuma(t[0]);
    out_top[2 * c + 1] = StudioLuma(t[1]);
    out_bottom[2 * c] = StudioLuma(b[0]);
    out_bottom[2 * c + 1] = StudioLuma(b[1]);
    uv[2 * c] = StudioChroma(FilteredChroma(cb, c));
    uv[2 * c + 1] = StudioChroma(FilteredChroma(cr, c));
}

void PlanarBlocks(const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                  const ChromaRows& cr, int c, int blocks, uint8_t* out_top, uint8_t* out_bottom,
                  uint8_t* uv) {
    for (; c < blocks; ++c)
        PlanarBlock(y_top, y_bottom, cb, cr, c, out_top, out_bottom, uv);
}

#if LIVE_FRAME_SSE2
// Eight blocks through RGB, exactly as ConvertBlockThroughRgb does each, written over the blocks
// whose word in `inside` is zero.
void BlendThroughRgb(const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                     const ChromaRows& cr, int c, __m128i inside, uint8_t* out_top,
                     uint8_t* out_bottom, uint8_t* uv) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i one = _mm_set1_epi16(1);
    auto words = [&](const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    };
    auto scaled = [&](__m128i v, int k) {  // (v << 8) * k >> 16
        return _mm_mulhi_epi16(_mm_slli_epi16(v, 8), _mm_set1_epi16(short(k)));
    };
    auto halved = [&](__m128i v) { return _mm_srai_epi16(_mm_add_epi16(v, one), 1); };
    auto clamp = [&](__m128i v) {
        return _mm_min_epi16(_mm_max_epi16(v, zero), _mm_set1_epi16(255));
    };
    // Upsampled chroma minus 128 of one pixel row of the 16 pixels (the left and right pixels of
    // the eight blocks, in pixel order, over two registers).
    auto upsampled = [&](const ChromaRows& rows, bool bottom, __m128i& first, __m128i& second) {
        const uint8_t* beyond = bottom ? rows.down : rows.up;
        auto column = [&](int o) {
            const __m128i mid = words(rows.mid + c + o);
            return _mm_add_epi16(_mm_add_epi16(mid, _mm_slli_epi16(mid, 1)), words(beyond + c + o));
        };
        const __m128i here = column(0);
        const __m128i here3 =
            _mm_add_epi16(_mm_add_epi16(here, _mm_slli_epi16(here, 1)), _mm_set1_epi16(8));
        const __m128i l = _mm_sub_epi16(_mm_srli_epi16(_mm_add_epi16(here3, column(-1)), 4), bias);
        const __m128i r = _mm_sub_epi16(_mm_srli_epi16(_mm_add_epi16(here3, column(1)), 4), bias);
        first = _mm_unpacklo_epi16(l, r);
        second = _mm_unpackhi_epi16(l, r);
    };
    struct Rgb {
        __m128i r, g, b;
    };
    Rgb px[2][2];  // [row][first or second eight pixels]
    for (int row = 0; row < 2; ++row) {
        const __m128i y16 =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>((row ? y_bottom : y_top) + 2 * c));
        __m128i u[2], v[2];
        upsampled(cb, row == 1, u[0], u[1]);
        upsampled(cr, row == 1, v[0], v[1]);
        for (int half = 0; half < 2; ++half) {
            const __m128i y = half ? _mm_unpackhi_epi8(y16, zero) : _mm_unpacklo_epi8(y16, zero);
            Rgb& p = px[row][half];
            p.r = clamp(_mm_add_epi16(y, halved(scaled(v[half], 718))));
            p.g = clamp(_mm_sub_epi16(
                y, halved(_mm_add_epi16(scaled(u[half], 176), scaled(v[half], 366)))));
            p.b = clamp(_mm_add_epi16(y, halved(scaled(u[half], 907))));
        }
    }
    auto blend = [&](uint8_t* at, __m128i through) {
        __m128i* p = reinterpret_cast<__m128i*>(at);
        const __m128i mapped = _mm_loadu_si128(p);
        _mm_storeu_si128(
            p, _mm_or_si128(_mm_and_si128(inside, mapped), _mm_andnot_si128(inside, through)));
    };
    // Luma: ((66 R + 129 G + 25 B + 128) >> 8) + 16, in unsigned 16-bit lanes.
    auto luma = [&](const Rgb& p) {
        __m128i sum = _mm_add_epi16(_mm_mullo_epi16(p.r, _mm_set1_epi16(66)),
                                    _mm_mullo_epi16(p.g, _mm_set1_epi16(129)));
        sum = _mm_add_epi16(_mm_add_epi16(sum, _mm_mullo_epi16(p.b, _mm_set1_epi16(25))), bias);
        return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
    };
    blend(out_top + 2 * c, _mm_packus_epi16(luma(px[0][0]), luma(px[0][1])));
    blend(out_bottom + 2 * c, _mm_packus_epi16(luma(px[1][0]), luma(px[1][1])));
    // The blocks' truncated mean colours: neighbouring pixels summed by a multiply-add with ones.
    auto means = [&](__m128i Rgb::* channel) {
        __m128i halves[2];
        for (int half = 0; half < 2; ++half)
            halves[half] = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(px[0][half].*channel, one),
                                                        _mm_madd_epi16(px[1][half].*channel, one)),
                                          2);
        return _mm_packs_epi32(halves[0], halves[1]);
    };
    const __m128i rm = means(&Rgb::r), gm = means(&Rgb::g), bm = means(&Rgb::b);
    auto chroma = [&](int kr, int kg, int kb) {
        __m128i sum = _mm_add_epi16(_mm_mullo_epi16(rm, _mm_set1_epi16(short(kr))),
                                    _mm_mullo_epi16(gm, _mm_set1_epi16(short(kg))));
        sum =
            _mm_add_epi16(_mm_add_epi16(sum, _mm_mullo_epi16(bm, _mm_set1_epi16(short(kb)))), bias);
        return _mm_add_epi16(_mm_srai_epi16(sum, 8), bias);
    };
    const __m128i u = chroma(-38, -74, 112), v = chroma(112, -94, -18);
    blend(uv + 2 * c, _mm_unpacklo_epi8(_mm_packus_epi16(u, u), _mm_packus_epi16(v, v)));
}

// Eight blocks at a time: the gamut bounds, the luma and the filtered chroma of all eight in
// 16-bit lanes; when some are outside the gamut, all eight are also made through RGB and those
// blended in.
void PlanarRowPair(const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                   const ChromaRows& cr, int blocks, uint8_t* out_top, uint8_t* out_bottom,
                   uint8_t* uv) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i low_byte = _mm_set1_epi16(0xFF);
    auto words = [&](__m128i bytes) { return _mm_unpacklo_epi8(bytes, zero); };
    auto times6 = [](__m128i v) {
        return _mm_add_epi16(_mm_slli_epi16(v, 2), _mm_slli_epi16(v, 1));
    };
    // (v - 128) * k / 512, floored, for chroma bytes widened to words.
    auto scaled = [&](__m128i v, int k) {
        return _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(v, bias), 7), _mm_set1_epi16(short(k)));
    };
    // Filtered chroma (words) and its 3 x 3 minimum and maximum (bytes) of eight samples, from
    // the bytes c - 1 .. c + 14 of the three rows.
    auto chroma = [&](const ChromaRows& r, int c, __m128i& filtered, __m128i& lo, __m128i& hi) {
        const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.up + c - 1));
        const __m128i mid = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.mid + c - 1));
        const __m128i down = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.down + c - 1));
        const __m128i column_min = _mm_min_epu8(up, _mm_min_epu8(mid, down));
        const __m128i column_max = _mm_max_epu8(up, _mm_max_epu8(mid, down));
        lo = _mm_min_epu8(
            column_min, _mm_min_epu8(_mm_srli_si128(column_min, 1), _mm_srli_si128(column_min, 2)));
        hi = _mm_max_epu8(
            column_max, _mm_max_epu8(_mm_srli_si128(column_max, 1), _mm_srli_si128(column_max, 2)));
        // 6 mid + up + down of columns c - 1 .. c + 6, and c + 7 .. c + 14.
        const __m128i first = _mm_add_epi16(
            times6(_mm_unpacklo_epi8(mid, zero)),
            _mm_add_epi16(_mm_unpacklo_epi8(up, zero), _mm_unpacklo_epi8(down, zero)));
        const __m128i second = _mm_add_epi16(
            times6(_mm_unpackhi_epi8(mid, zero)),
            _mm_add_epi16(_mm_unpackhi_epi8(up, zero), _mm_unpackhi_epi8(down, zero)));
        const __m128i here = _mm_or_si128(_mm_srli_si128(first, 2), _mm_slli_si128(second, 14));
        const __m128i right = _mm_or_si128(_mm_srli_si128(first, 4), _mm_slli_si128(second, 12));
        const __m128i sum = _mm_add_epi16(_mm_add_epi16(times6(here), first), right);
        filtered = _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(32)), 6);
    };
    auto studio_chroma = [&](__m128i c) {
        const __m128i v = _mm_mullo_epi16(_mm_sub_epi16(c, bias), _mm_set1_epi16(224));
        return _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(v, bias), 8), bias);
    };
    auto studio_luma = [&](__m128i y16) {
        const __m128i lo = _mm_unpacklo_epi8(y16, zero), hi = _mm_unpackhi_epi8(y16, zero);
        auto map = [&](__m128i v) {
            v = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(220)), bias), 8);
            return _mm_add_epi16(v, _mm_set1_epi16(16));
        };
        return _mm_packus_epi16(map(lo), map(hi));
    };

    int c = 0;
    for (; c + 8 <= blocks; c += 8) {
        const __m128i yt = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y_top + 2 * c));
        const __m128i yb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y_bottom + 2 * c));
        // Each block's luma minimum and maximum, in the low byte of its word.
        __m128i y_min = _mm_min_epu8(yt, yb), y_max = _mm_max_epu8(yt, yb);
        y_min = _mm_and_si128(_mm_min_epu8(y_min, _mm_srli_epi16(y_min, 8)), low_byte);
        y_max = _mm_and_si128(_mm_max_epu8(y_max, _mm_srli_epi16(y_max, 8)), low_byte);
        __m128i fb, cb_lo, cb_hi, fr, cr_lo, cr_hi;
        chroma(cb, c, fb, cb_lo, cb_hi);
        chroma(cr, c, fr, cr_lo, cr_hi);
        cb_lo = words(cb_lo);
        cb_hi = words(cb_hi);
        cr_lo = words(cr_lo);
        cr_hi = words(cr_hi);
        const __m128i r_lo = _mm_add_epi16(y_min, scaled(cr_lo, 718));
        const __m128i r_hi = _mm_add_epi16(y_max, scaled(cr_hi, 718));
        const __m128i g_lo =
            _mm_sub_epi16(_mm_sub_epi16(y_min, scaled(cb_hi, 176)), scaled(cr_hi, 366));
        const __m128i g_hi =
            _mm_sub_epi16(_mm_sub_epi16(y_max, scaled(cb_lo, 176)), scaled(cr_lo, 366));
        const __m128i b_lo = _mm_add_epi16(y_min, scaled(cb_lo, 907));
        const __m128i b_hi = _mm_add_epi16(y_max, scaled(cb_hi, 907));
        const __m128i floor = _mm_set1_epi16(short(-kGamutMargin - 1));
        const __m128i ceiling = _mm_set1_epi16(short(256 + kGamutMargin));
        const __m128i inside = _mm_and_si128(
            _mm_and_si128(
                _mm_and_si128(_mm_cmpgt_epi16(r_lo, floor), _mm_cmpgt_epi16(g_lo, floor)),
                _mm_and_si128(_mm_cmpgt_epi16(b_lo, floor), _mm_cmplt_epi16(r_hi, ceiling))),
            _mm_and_si128(_mm_cmplt_epi16(g_hi, ceiling), _mm_cmplt_epi16(b_hi, ceiling)));
        const int in_gamut = _mm_movemask_epi8(inside);

        _mm_storeu_si128(reinterpret_cast<__m128i*>(out_top + 2 * c), studio_luma(yt));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out_bottom + 2 * c), studio_luma(yb));
        const __m128i u = studio_chroma(fb), v = studio_chroma(fr);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * c),
                         _mm_unpacklo_epi8(_mm_packus_epi16(u, u), _mm_packus_epi16(v, v)));
        if (in_gamut != 0xFFFF)
            BlendThroughRgb(y_top, y_bottom, cb, cr, c, inside, out_top, out_bottom, uv);
    }
    PlanarBlocks(y_top, y_bottom, cb, cr, c, blocks, out_top, out_bottom, uv);
}
#else
void PlanarRowPair(const uint8_t* y_top, const uint8_t* y_bottom, const ChromaRows& cb,
                   const ChromaRows& cr, int blocks, uint8_t* out_top, uint8_t* out_bottom,
                   uint8_t* uv) {
    PlanarBlocks(y_top, y_bottom, cb, cr, 0, blocks, out_top, out_bottom, uv);
}
#endif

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
    ConvertPlanes(y, y_stride, cb, cr, c_stride, width, height, out, PlanarRowPair);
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
