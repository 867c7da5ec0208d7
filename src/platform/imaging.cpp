// Windows Imaging Component: JPEG decoding on libjpeg-turbo (TurboJPEG), also to planar Y'CbCr
// with DCT scaling by 1/2, 1/4 and 1/8 (read band by band through libjpeg's raw-data interface),
// memory streams, a scaler that averages areas for
// reductions (from the nearest DCT-scaled decode above the target when its source is a JPEG
// frame) and interpolates linearly for enlargements, and a converter between 8-bit grey, BGR and
// RGB.
#pragma GCC optimize("O3")
#include "com_internal.h"

#include <platform/faults.h>
#include <turbojpeg.h>
#include <wincodec.h>

#include <csetjmp>
#include <cstdio>
// windows.h has its own INT32, which jmorecfg.h would declare again.
#define XMD_H
#include <jpeglib.h>
#undef XMD_H

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace platform_imaging {

// Pixel formats the stand-in produces.
enum class Pix { Gray8, BGR24, RGB24 };

UINT BytesPerPixel(Pix f) {
    return f == Pix::Gray8 ? 1 : 3;
}

bool PixFromGuid(REFGUID g, Pix* out) {
    if (g == GUID_WICPixelFormat8bppGray)
        *out = Pix::Gray8;
    else if (g == GUID_WICPixelFormat24bppBGR)
        *out = Pix::BGR24;
    else if (g == GUID_WICPixelFormat24bppRGB)
        *out = Pix::RGB24;
    else
        return false;
    return true;
}

GUID GuidOf(Pix f) {
    switch (f) {
        case Pix::Gray8:
            return GUID_WICPixelFormat8bppGray;
        case Pix::BGR24:
            return GUID_WICPixelFormat24bppBGR;
        case Pix::RGB24:
            break;
    }
    return GUID_WICPixelFormat24bppRGB;
}

// Largest image decoded or scaled: 2^25 pixels (8192 x 4096, 7680 x 4320), 96 MiB as 24-bit
// pixels. A photograph in a 4 MiB JPEG holds far fewer; a larger declared size is refused from
// the header, before any pixel memory is taken.
constexpr uint64_t kMaxPixels = uint64_t(1) << 25;
// Largest encoded image read from a stream that is not a memory stream of this factory.
constexpr uint64_t kMaxStreamBytes = 64 * 1024 * 1024;

// Between the stand-in's own sources: the pixels of a rectangle (inside the source, not empty)
// in any of the formats above, so that a chain hands pixels on without intermediate copies.
struct IPixelProducer : public IUnknown {
    virtual HRESULT Produce(const WICRect& rect, Pix format, UINT stride, BYTE* dst) = 0;
};

// The memory behind a stream of this factory.
struct IMemoryView : public IUnknown {
    virtual void View(const BYTE** data, size_t* size) = 0;
};

// A JPEG frame's own reduced decodes (TurboJPEG's DCT scaling), which the scaler starts from.
struct IScaledDecode : public IUnknown {
    // The smallest size of at least width x height the decoder reaches by itself; the full size
    // when none is smaller.
    virtual void NearestSizeAbove(UINT width, UINT height, UINT* scaled_width,
                                  UINT* scaled_height) = 0;
    // The whole image decoded at such a size.
    virtual HRESULT DecodeScaled(UINT width, UINT height, Pix format, UINT stride, BYTE* dst) = 0;
};

}  // namespace platform_imaging

PLATFORM_UUID_DECL(platform_imaging::IPixelProducer, 0x5b0e9c3a, 0x61f2, 0x4d7e, 0x9a, 0x42, 0x1c,
                   0x83, 0x6f, 0x20, 0xd5, 0x11);
PLATFORM_UUID_DECL(platform_imaging::IMemoryView, 0x5b0e9c3a, 0x61f2, 0x4d7e, 0x9a, 0x42, 0x1c,
                   0x83, 0x6f, 0x20, 0xd5, 0x12);
PLATFORM_UUID_DECL(platform_imaging::IScaledDecode, 0x5b0e9c3a, 0x61f2, 0x4d7e, 0x9a, 0x42, 0x1c,
                   0x83, 0x6f, 0x20, 0xd5, 0x13);

namespace platform_imaging {
namespace {

// An owned reference.
template <class T>
class Ref {
  public:
    Ref() = default;
    explicit Ref(T* p, bool add_ref) : p_(p) {
        if (p_ && add_ref)
            p_->AddRef();
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (p_)
            p_->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        if (p_)
            p_->Release();
        p_ = nullptr;
        return &p_;
    }
    void reset(T* p, bool add_ref) {
        if (p && add_ref)
            p->AddRef();
        if (p_)
            p_->Release();
        p_ = p;
    }

  private:
    T* p_ = nullptr;
};

template <class T>
HRESULT Hand(T* object, REFIID riid, void** ppv) {
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

// One TurboJPEG decompressor per thread. A failed call can leave a decompressor unusable, so
// after a failure the thread's decompressor is replaced.
struct DecompressorHolder {
    tjhandle handle = nullptr;
    ~DecompressorHolder() {
        if (handle)
            tjDestroy(handle);
    }
};
thread_local DecompressorHolder t_decompressor;

tjhandle Decompressor() {
    if (!t_decompressor.handle)
        t_decompressor.handle = tjInitDecompress();
    return t_decompressor.handle;
}

void DiscardDecompressor() {
    if (t_decompressor.handle)
        tjDestroy(t_decompressor.handle);
    t_decompressor.handle = nullptr;
}

// Converts rows of pixels between the supported formats.
void ConvertRows(const BYTE* src, UINT src_stride, Pix from, BYTE* dst, UINT dst_stride, Pix to,
                 UINT width, UINT height) {
    for (UINT y = 0; y < height; ++y) {
        const BYTE* s = src + size_t(y) * src_stride;
        BYTE* d = dst + size_t(y) * dst_stride;
        if (from == to) {
            std::memcpy(d, s, size_t(width) * BytesPerPixel(from));
        } else if (from == Pix::Gray8) {
            for (UINT x = 0; x < width; ++x)
                d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
        } else if (to == Pix::Gray8) {
            int r = from == Pix::RGB24 ? 0 : 2;
            for (UINT x = 0; x < width; ++x) {
                const BYTE* p = s + 3 * x;
                d[x] = BYTE((77 * p[r] + 150 * p[1] + 29 * p[2 - r] + 128) >> 8);
            }
        } else {
            for (UINT x = 0; x < width; ++x) {
                d[3 * x] = s[3 * x + 2];
                d[3 * x + 1] = s[3 * x + 1];
                d[3 * x + 2] = s[3 * x];
            }
        }
    }
}

// Checks the arguments of CopyPixels against a source of width x height in format; gives the
// rectangle to copy (empty: nothing to do).
HRESULT CheckCopy(UINT width, UINT height, Pix format, const WICRect* prc, UINT stride,
                  UINT buffer_size, const BYTE* buffer, WICRect* rect) {
    WICRect r = prc ? *prc : WICRect{0, 0, INT(width), INT(height)};
    if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 ||
        int64_t(r.X) + r.Width > int64_t(width) || int64_t(r.Y) + r.Height > int64_t(height))
        return E_INVALIDARG;
    *rect = r;
    if (r.Width == 0 || r.Height == 0)
        return S_OK;
    if (!buffer)
        return E_INVALIDARG;
    uint64_t row = uint64_t(r.Width) * BytesPerPixel(format);
    if (stride < row)
        return E_INVALIDARG;
    if (uint64_t(stride) * (r.Height - 1) + row > buffer_size)
        return WINCODEC_ERR_INSUFFICIENTBUFFER;
    return S_OK;
}

// The pixels of a rectangle of any bitmap source in a chosen format: straight from the
// stand-in's own sources, else through the source's CopyPixels and a conversion.
HRESULT Fetch(IWICBitmapSource* source, IPixelProducer* producer, Pix native, const WICRect& rect,
              Pix format, UINT stride, BYTE* dst) {
    if (producer)
        return producer->Produce(rect, format, stride, dst);
    if (format == native)
        return source->CopyPixels(
            &rect, stride, stride * (rect.Height - 1) + rect.Width * BytesPerPixel(format), dst);
    UINT native_stride = UINT(rect.Width) * BytesPerPixel(native);
    std::vector<BYTE> tmp(size_t(native_stride) * rect.Height);
    HRESULT hr = source->CopyPixels(&rect, native_stride, UINT(tmp.size()), tmp.data());
    if (FAILED(hr))
        return hr;
    ConvertRows(tmp.data(), native_stride, native, dst, stride, format, rect.Width, rect.Height);
    return S_OK;
}

// Common part of the bitmap sources: size, format, resolution and CopyPixels in terms of
// Produce.
template <class Primary, class... Extra>
class Source : public platform::ComObject<Primary, IPixelProducer, Extra...> {
  public:
    HRESULT STDMETHODCALLTYPE GetSize(UINT* width, UINT* height) override {
        if (!width || !height)
            return E_INVALIDARG;
        if (!ready_)
            return WINCODEC_ERR_NOTINITIALIZED;
        *width = width_;
        *height = height_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID* format) override {
        if (!format)
            return E_INVALIDARG;
        if (!ready_)
            return WINCODEC_ERR_NOTINITIALIZED;
        *format = GuidOf(format_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetResolution(double* dpi_x, double* dpi_y) override {
        if (!dpi_x || !dpi_y)
            return E_INVALIDARG;
        if (!ready_)
            return WINCODEC_ERR_NOTINITIALIZED;
        *dpi_x = *dpi_y = 96.0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette*) override {
        return WINCODEC_ERR_PALETTEUNAVAILABLE;
    }
    HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* prc, UINT stride, UINT buffer_size,
                                         BYTE* buffer) override {
        if (auto code = platform::CheckFault("IWICBitmapSource::CopyPixels"))
            return HRESULT(*code);
        if (!ready_)
            return WINCODEC_ERR_NOTINITIALIZED;
        WICRect rect;
        HRESULT hr = CheckCopy(width_, height_, format_, prc, stride, buffer_size, buffer, &rect);
        if (FAILED(hr) || rect.Width == 0 || rect.Height == 0)
            return hr;
        return this->Produce(rect, format_, stride, buffer);
    }

  protected:
    bool QueryBase(REFIID riid, void** ppv) override {
        if (riid != __uuidof(IWICBitmapSource))
            return false;
        *ppv = static_cast<IWICBitmapSource*>(static_cast<Primary*>(this));
        return true;
    }
    bool Whole(const WICRect& r) const {
        return r.X == 0 && r.Y == 0 && UINT(r.Width) == width_ && UINT(r.Height) == height_;
    }
    // Fills the whole image in format into cache (once per format) and copies rect from it.
    template <class Fill>
    HRESULT FromCache(const WICRect& rect, Pix format, UINT stride, BYTE* dst, Fill fill) {
        UINT bpp = BytesPerPixel(format);
        UINT cache_stride = width_ * bpp;
        if (!cache_valid_ || cache_format_ != format) {
            cache_valid_ = false;
            cache_.resize(size_t(cache_stride) * height_);
            HRESULT hr = fill(cache_.data(), cache_stride);
            if (FAILED(hr))
                return hr;
            cache_valid_ = true;
            cache_format_ = format;
        }
        for (INT y = 0; y < rect.Height; ++y)
            std::memcpy(dst + size_t(y) * stride,
                        cache_.data() + size_t(rect.Y + y) * cache_stride + size_t(rect.X) * bpp,
                        size_t(rect.Width) * bpp);
        return S_OK;
    }

    bool ready_ = false;
    UINT width_ = 0;
    UINT height_ = 0;
    Pix format_ = Pix::RGB24;

  private:
    std::vector<BYTE> cache_;
    bool cache_valid_ = false;
    Pix cache_format_ = Pix::RGB24;
};

// ------------------------------------------------------------------------------- memory stream

class MemoryStream : public platform::ComObject<IWICStream, IMemoryView> {
  public:
    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* read) override {
        if (!pv)
            return STG_E_INVALIDPOINTER;
        size_t n = pos_ < size_ ? std::min<size_t>(cb, size_ - pos_) : 0;
        if (n)
            std::memcpy(pv, data_ + pos_, n);
        pos_ += n;
        if (read)
            *read = ULONG(n);
        return n == cb ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* written) override {
        if (!pv)
            return STG_E_INVALIDPOINTER;
        if (written)
            *written = 0;
        if (!data_)
            return WINCODEC_ERR_NOTINITIALIZED;
        if (pos_ > size_ || cb > size_ - pos_)
            return STG_E_MEDIUMFULL;
        std::memcpy(data_ + pos_, pv, cb);
        pos_ += cb;
        if (written)
            *written = cb;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                   ULARGE_INTEGER* new_position) override {
        int64_t base;
        switch (origin) {
            case STREAM_SEEK_SET:
                base = 0;
                break;
            case STREAM_SEEK_CUR:
                base = int64_t(pos_);
                break;
            case STREAM_SEEK_END:
                base = int64_t(size_);
                break;
            default:
                return STG_E_INVALIDFUNCTION;
        }
        int64_t target = base + move.QuadPart;
        if (target < 0 || uint64_t(target) > size_)
            return STG_E_INVALIDFUNCTION;
        pos_ = size_t(target);
        if (new_position)
            new_position->QuadPart = pos_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                     ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (!stat)
            return STG_E_INVALIDPOINTER;
        std::memset(stat, 0, sizeof(*stat));
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = size_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE InitializeFromMemory(WICInProcPointer buffer, DWORD size) override {
        if (!buffer)
            return E_INVALIDARG;
        if (data_)
            return WINCODEC_ERR_WRONGSTATE;
        data_ = buffer;
        size_ = size;
        pos_ = 0;
        return S_OK;
    }

    void View(const BYTE** data, size_t* size) override {
        *data = data_;
        *size = size_;
    }

  protected:
    bool QueryBase(REFIID riid, void** ppv) override {
        if (riid == __uuidof(IStream) || riid == __uuidof(ISequentialStream)) {
            *ppv = static_cast<IWICStream*>(this);
            return true;
        }
        return false;
    }

  private:
    BYTE* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
};

// ------------------------------------------------------------------------------------- decoder

// The encoded bytes a decoder and its frames read: a view of a memory stream (kept alive by
// holding the stream) or a copy read from another stream.
struct Encoded {
    Ref<IStream> stream;
    std::vector<BYTE> copy;
    const BYTE* data = nullptr;
    size_t size = 0;
};

// TurboJPEG's sizes of a dimension reduced by 1/denominator.
UINT Scaled(UINT size, UINT denominator) {
    return (size + denominator - 1) / denominator;
}

// The planes that a planar request names: Y and Cb and Cr, or Y and interleaved CbCr.
bool PlanarFormats(const WICPixelFormatGUID* formats, UINT count) {
    if (count == 3)
        return formats[0] == GUID_WICPixelFormat8bppY && formats[1] == GUID_WICPixelFormat8bppCb &&
               formats[2] == GUID_WICPixelFormat8bppCr;
    if (count == 2)
        return formats[0] == GUID_WICPixelFormat8bppY && formats[1] == GUID_WICPixelFormat16bppCbCr;
    return false;
}

// One plane's part of a planar request, in that plane's samples.
struct PlanePart {
    UINT x, y, w, h;
};

// More progressive scans than an encoder writes: such a stream is refused, as TurboJPEG's
// TJFLAG_LIMITSCANS refuses it.
constexpr int kMaxScans = 500;

// libjpeg's errors and its warnings (damaged or truncated data) end the call that met them with a
// jump back to where it was made; nothing is printed.
struct JpegErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};
[[noreturn]] void FailJpeg(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}
void JpegMessage(j_common_ptr cinfo, int level) {
    if (level < 0)
        FailJpeg(cinfo);
}
void NoJpegOutput(j_common_ptr) {}
void LimitScans(j_common_ptr cinfo) {
    if (cinfo->is_decompressor &&
        reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans)
        FailJpeg(cinfo);
}

// w samples of one plane's row, or with cr the Cb samples and those of Cr interleaved.
void CopySamples(BYTE* out, const BYTE* samples, const BYTE* cr, UINT w) {
    if (!cr) {
        std::memcpy(out, samples, w);
        return;
    }
    for (UINT x = 0; x < w; ++x) {
        out[2 * x] = samples[x];
        out[2 * x + 1] = cr[x];
    }
}

// A JPEG's Y'CbCr planes read top to bottom through libjpeg's raw-data interface, one iMCU row
// (the rows of one row of MCUs) at a time. It keeps its place between calls, so that bands read
// in order decode the image once; the last iMCU row read stays held for a band that starts inside
// it. Rows of whole iMCU rows that a request covers at the planes' full width go straight into
// the caller's planes.
class RawPlanes {
  public:
    RawPlanes() = default;
    RawPlanes(const RawPlanes&) = delete;
    RawPlanes& operator=(const RawPlanes&) = delete;
    ~RawPlanes() { Close(); }

    // Starts at the top of the image reduced by 1/denominator, for planes of width x height
    // samples each and chroma subsampled by sx, sy. S_FALSE: libjpeg does not make those planes at
    // that size (its IDCT enlarges reduced 4:2:0 chroma to the luma's size).
    HRESULT Open(const BYTE* data, size_t size, UINT denominator, const UINT (&width)[3],
                 const UINT (&height)[3], int sx, int sy) {
        Close();
        std::memset(&cinfo_, 0, sizeof(cinfo_));
        cinfo_.err = jpeg_std_error(&errors_.pub);
        errors_.pub.error_exit = FailJpeg;
        errors_.pub.emit_message = JpegMessage;
        errors_.pub.output_message = NoJpegOutput;
        progress_.progress_monitor = LimitScans;
        created_ = true;
        if (setjmp(errors_.jump)) {
            Close();
            return WINCODEC_ERR_BADIMAGE;
        }
        jpeg_create_decompress(&cinfo_);
        cinfo_.progress = &progress_;
        jpeg_mem_src(&cinfo_, data, static_cast<unsigned long>(size));
        jpeg_read_header(&cinfo_, TRUE);
        cinfo_.raw_data_out = TRUE;
        cinfo_.scale_num = 1;
        cinfo_.scale_denom = denominator;
        jpeg_start_decompress(&cinfo_);
        return Prepare(denominator, width, height, sx, sy);
    }

    // Whether rows from luma row y on are read without starting again.
    bool Continues(UINT denominator, UINT y) const {
        if (!created_ || denominator != denominator_)
            return false;
        const UINT m = y / rows_[0];
        return m >= next_ || (held_ && m + 1 == next_);
    }

    // The parts of the planes (Y, Cb, Cr; for two planes Cb and Cr share parts[1] and go
    // interleaved to planes[1]); the buffers were checked by the caller.
    HRESULT Read(const PlanePart (&parts)[3], const WICBitmapPlane* planes, UINT count) {
        if (setjmp(errors_.jump)) {
            Close();
            return WINCODEC_ERR_BADIMAGE;
        }
        ReadRows(parts, planes, count);
        return S_OK;
    }

    void Close() {
        if (created_)
            jpeg_destroy_decompress(&cinfo_);
        created_ = false;
        held_ = false;
    }

  private:
    HRESULT Prepare(UINT denominator, const UINT (&width)[3], const UINT (&height)[3], int sx,
                    int sy) {
        const int scaled = cinfo_.min_DCT_scaled_size;
        bool same = cinfo_.num_components == 3;
        for (int ci = 0; same && ci < 3; ++ci) {
            const jpeg_component_info& c = cinfo_.comp_info[ci];
            const int fx = ci ? sx : 1, fy = ci ? sy : 1;
            same = c.DCT_scaled_size == scaled &&
                   c.h_samp_factor * fx == cinfo_.max_h_samp_factor &&
                   c.v_samp_factor * fy == cinfo_.max_v_samp_factor &&
                   c.downsampled_width >= width[ci] && c.downsampled_height >= height[ci];
            rows_[ci] = UINT(c.v_samp_factor * scaled);
            written_[ci] = UINT(c.width_in_blocks) * UINT(scaled);
        }
        if (!same) {
            Close();
            return S_FALSE;
        }
        for (int ci = 0; ci < 3; ++ci)
            held_rows_[ci].resize(size_t(rows_[ci]) * written_[ci]);
        denominator_ = denominator;
        next_ = 0;
        held_ = false;
        finished_ = false;
        return S_OK;
    }

    void ReadRows(const PlanePart (&parts)[3], const WICBitmapPlane* planes, UINT count) {
        const UINT first = parts[0].y / rows_[0];
        const UINT last = (parts[0].y + parts[0].h - 1) / rows_[0];
        for (UINT m = first; m <= last; ++m) {
            while (next_ < m)
                ReadImcuRow(parts, planes, count, false);
            if (next_ == m)
                ReadImcuRow(parts, planes, count, true);
            if (held_ && next_ == m + 1)
                CopyHeld(m, parts, planes, count);
        }
        if (next_ == cinfo_.total_iMCU_rows && !finished_) {
            jpeg_finish_decompress(&cinfo_);  // reads to the end: warnings there fail the call
            finished_ = true;
        }
    }

    // iMCU row next_, into the caller's planes when the request covers all of it (wanted), else
    // held.
    void ReadImcuRow(const PlanePart (&parts)[3], const WICBitmapPlane* planes, UINT count,
                     bool wanted) {
        const UINT m = next_;
        bool direct = wanted && count == 3;
        for (int ci = 0; direct && ci < 3; ++ci)
            direct = parts[ci].x == 0 && parts[ci].w == written_[ci] &&
                     m * rows_[ci] >= parts[ci].y &&
                     (m + 1) * rows_[ci] <= parts[ci].y + parts[ci].h;
        JSAMPROW rows[3][kMaxImcuRows];
        JSAMPARRAY image[3];
        for (int ci = 0; ci < 3; ++ci) {
            for (UINT r = 0; r < rows_[ci]; ++r)
                rows[ci][r] = direct
                                  ? planes[ci].pbBuffer + size_t(m * rows_[ci] + r - parts[ci].y) *
                                                              planes[ci].cbStride
                                  : held_rows_[ci].data() + size_t(r) * written_[ci];
            image[ci] = rows[ci];
        }
        jpeg_read_raw_data(&cinfo_, image, rows_[0]);
        ++next_;
        held_ = !direct;
    }

    // The rows of held iMCU row m that the request asks for.
    void CopyHeld(UINT m, const PlanePart (&parts)[3], const WICBitmapPlane* planes,
                  UINT count) const {
        for (UINT i = 0; i < count; ++i) {
            const PlanePart& p = parts[i];
            const UINT from = std::max(p.y, m * rows_[i]);
            const UINT to = std::min(p.y + p.h, (m + 1) * rows_[i]);
            for (UINT row = from; row < to; ++row) {
                const size_t at = size_t(row - m * rows_[i]) * written_[i] + p.x;
                CopySamples(planes[i].pbBuffer + size_t(row - p.y) * planes[i].cbStride,
                            held_rows_[i].data() + at,
                            count == 3 || i == 0 ? nullptr : held_rows_[2].data() + at, p.w);
            }
        }
    }

    // Rows of one iMCU row of a component: at most 4 blocks of at most 8 rows.
    static constexpr UINT kMaxImcuRows = 4 * 8;

    jpeg_decompress_struct cinfo_;
    JpegErrors errors_;
    jpeg_progress_mgr progress_{};
    bool created_ = false;
    UINT denominator_ = 0;
    UINT rows_[3] = {};     // rows of each component in one iMCU row
    UINT written_[3] = {};  // samples that libjpeg writes of each row
    UINT next_ = 0;         // next iMCU row to read
    bool held_ = false;     // iMCU row next_ - 1 is in held_rows_
    bool finished_ = false;
    std::vector<BYTE> held_rows_[3];
};

class JpegFrame
    : public Source<IWICBitmapFrameDecode, IWICPlanarBitmapSourceTransform, IScaledDecode> {
  public:
    JpegFrame(std::shared_ptr<const Encoded> encoded, UINT width, UINT height, Pix native,
              int subsampling)
        : encoded_(std::move(encoded)), subsampling_(subsampling) {
        width_ = width;
        height_ = height;
        format_ = native;
        ready_ = true;
    }

    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource**) override {
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }

    HRESULT Produce(const WICRect& rect, Pix format, UINT stride, BYTE* dst) override {
        if (Whole(rect))
            return Decode(width_, height_, format, dst, stride);
        return FromCache(rect, format, stride, dst, [&](BYTE* buf, UINT pitch) {
            return Decode(width_, height_, format, buf, pitch);
        });
    }

    // ------------------------------------------------------------- reduced decodes

    void NearestSizeAbove(UINT width, UINT height, UINT* scaled_width,
                          UINT* scaled_height) override {
        // 1/2, 1/4 and 1/8, as Windows' decoder offers (TurboJPEG's other factors decode slower
        // than the whole image).
        *scaled_width = width_;
        *scaled_height = height_;
        for (UINT d : {8u, 4u, 2u})
            if (Scaled(width_, d) >= width && Scaled(height_, d) >= height) {
                *scaled_width = Scaled(width_, d);
                *scaled_height = Scaled(height_, d);
                return;
            }
    }

    HRESULT DecodeScaled(UINT width, UINT height, Pix format, UINT stride, BYTE* dst) override {
        return Decode(width, height, format, dst, stride);
    }

    // ------------------------------------------------------------- planar Y'CbCr

    HRESULT STDMETHODCALLTYPE DoesSupportTransform(UINT* width, UINT* height,
                                                   WICBitmapTransformOptions transform,
                                                   WICPlanarOptions,
                                                   const WICPixelFormatGUID* formats,
                                                   WICBitmapPlaneDescription* planes, UINT count,
                                                   BOOL* supported) override {
        if (!width || !height || !formats || !planes || !supported)
            return E_INVALIDARG;
        *supported = FALSE;
        if (!PlanarSubsampling() || transform != WICBitmapTransformRotate0 ||
            !PlanarFormats(formats, count))
            return S_OK;
        // The smallest of the decoder's sizes (1, 1/2, 1/4, 1/8) that is not below the request.
        UINT denominator = 1;
        for (UINT d : {8u, 4u, 2u})
            if (Scaled(width_, d) >= *width && Scaled(height_, d) >= *height) {
                denominator = d;
                break;
            }
        *width = Scaled(width_, denominator);
        *height = Scaled(height_, denominator);
        UINT cw, ch;
        ChromaSize(*width, *height, &cw, &ch);
        planes[0] = {GUID_WICPixelFormat8bppY, *width, *height};
        planes[1] = {formats[1], cw, ch};
        if (count == 3)
            planes[2] = {GUID_WICPixelFormat8bppCr, cw, ch};
        *supported = TRUE;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* prc, UINT width, UINT height,
                                         WICBitmapTransformOptions transform, WICPlanarOptions,
                                         const WICBitmapPlane* planes, UINT count) override {
        if (auto code = platform::CheckFault("IWICPlanarBitmapSourceTransform::CopyPixels"))
            return HRESULT(*code);
        if (!planes || count < 2 || count > 3)
            return E_INVALIDARG;
        WICPixelFormatGUID formats[3];
        for (UINT i = 0; i < count; ++i)
            formats[i] = planes[i].Format;
        // A request that DoesSupportTransform does not offer fails as Windows documents it.
        if (!PlanarSubsampling() || transform != WICBitmapTransformRotate0 ||
            !PlanarFormats(formats, count))
            return WINCODEC_ERR_INVALIDPARAMETER;
        // The size must be one that DoesSupportTransform offers.
        UINT denominator = 0;
        for (UINT d : {1u, 2u, 4u, 8u})
            if (!denominator && Scaled(width_, d) == width && Scaled(height_, d) == height)
                denominator = d;
        if (!denominator)
            return E_INVALIDARG;
        const WICRect r = prc ? *prc : WICRect{0, 0, INT(width), INT(height)};
        if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 ||
            int64_t(r.X) + r.Width > int64_t(width) || int64_t(r.Y) + r.Height > int64_t(height))
            return E_INVALIDARG;
        // A rectangle starts on a chroma sample: X and Y even where the chroma is halved.
        int sx = 1, sy = 1;
        SubsamplingFactors(&sx, &sy);
        if (r.X % sx != 0 || r.Y % sy != 0)
            return E_INVALIDARG;
        if (r.Width == 0 || r.Height == 0)
            return S_OK;

        // Each plane's part of the rectangle, and its room in the caller's buffer.
        PlanePart parts[3];
        for (UINT i = 0; i < count; ++i) {
            PlanePart& p = parts[i];
            const int fx = i == 0 ? 1 : sx, fy = i == 0 ? 1 : sy;
            p.x = UINT(r.X / fx);
            p.y = UINT(r.Y / fy);
            p.w = UINT((r.X + r.Width + fx - 1) / fx) - p.x;
            p.h = UINT((r.Y + r.Height + fy - 1) / fy) - p.y;
            const uint64_t row = uint64_t(p.w) * (i == 1 && count == 2 ? 2 : 1);
            if (!planes[i].pbBuffer)
                return E_INVALIDARG;
            if (planes[i].cbStride < row)
                return E_INVALIDARG;
            if (uint64_t(planes[i].cbStride) * (p.h - 1) + row > planes[i].cbBufferSize)
                return WINCODEC_ERR_INSUFFICIENTBUFFER;
        }
        if (count == 2)
            parts[2] = parts[1];

        std::lock_guard<std::mutex> lock(mutex_);
        if (whole_denominator_ != denominator) {
            HRESULT hr = S_OK;
            if (!raw_.Continues(denominator, parts[0].y)) {
                UINT cw, ch;
                ChromaSize(width, height, &cw, &ch);
                hr = raw_.Open(encoded_->data, encoded_->size, denominator, {width, cw, cw},
                               {height, ch, ch}, sx, sy);
            }
            if (hr == S_OK)
                return raw_.Read(parts, planes, count);
            if (FAILED(hr))
                return hr;
        }
        return CopyFromWhole(denominator, width, height, parts, planes, count);
    }

  private:
    // Planes that libjpeg's raw data does not give at this size: TurboJPEG's planes of the whole
    // image, kept for the next rectangle at the same size.
    HRESULT CopyFromWhole(UINT denominator, UINT width, UINT height, const PlanePart (&parts)[3],
                          const WICBitmapPlane* planes, UINT count) {
        const int ss = subsampling_;
        int strides[3];
        unsigned char* dst[3];
        for (int i = 0; i < 3; ++i) {
            strides[i] = tjPlaneWidth(i, int(width), ss);
            dst[i] = nullptr;
        }
        if (whole_denominator_ != denominator) {
            whole_denominator_ = 0;
            for (int i = 0; i < 3; ++i) {
                whole_[i].resize(size_t(strides[i]) * tjPlaneHeight(i, int(height), ss));
                dst[i] = whole_[i].data();
            }
            tjhandle tj = Decompressor();
            if (!tj)
                return E_OUTOFMEMORY;
            if (tjDecompressToYUVPlanes(
                    tj, encoded_->data, static_cast<unsigned long>(encoded_->size), dst, int(width),
                    strides, int(height), TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
                DiscardDecompressor();
                return WINCODEC_ERR_BADIMAGE;
            }
            whole_denominator_ = denominator;
        }
        for (UINT i = 0; i < count; ++i) {
            const PlanePart& p = parts[i];
            for (UINT y = 0; y < p.h; ++y) {
                const size_t at = size_t(p.y + y) * strides[i] + p.x;
                CopySamples(planes[i].pbBuffer + size_t(y) * planes[i].cbStride,
                            whole_[i].data() + at,
                            count == 3 || i == 0 ? nullptr : whole_[2].data() + at, p.w);
            }
        }
        return S_OK;
    }

    // Colour JPEGs whose chroma the planes can carry (not grey, 4:1:1 or 4:4:1).
    bool PlanarSubsampling() const {
        return format_ != Pix::Gray8 && (subsampling_ == TJSAMP_444 || subsampling_ == TJSAMP_422 ||
                                         subsampling_ == TJSAMP_420 || subsampling_ == TJSAMP_440);
    }
    void SubsamplingFactors(int* sx, int* sy) const {
        *sx = subsampling_ == TJSAMP_422 || subsampling_ == TJSAMP_420 ? 2 : 1;
        *sy = subsampling_ == TJSAMP_420 || subsampling_ == TJSAMP_440 ? 2 : 1;
    }
    void ChromaSize(UINT width, UINT height, UINT* cw, UINT* ch) const {
        int sx, sy;
        SubsamplingFactors(&sx, &sy);
        *cw = (width + UINT(sx) - 1) / UINT(sx);
        *ch = (height + UINT(sy) - 1) / UINT(sy);
    }

    HRESULT Decode(UINT width, UINT height, Pix format, BYTE* dst, UINT pitch) {
        tjhandle tj = Decompressor();
        if (!tj)
            return E_OUTOFMEMORY;
        int pf = format == Pix::Gray8 ? TJPF_GRAY : format == Pix::BGR24 ? TJPF_BGR : TJPF_RGB;
        // Any warning (a truncated or damaged stream) fails the decode.
        int rc = tjDecompress2(tj, encoded_->data, static_cast<unsigned long>(encoded_->size), dst,
                               int(width), int(pitch), int(height), pf,
                               TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS);
        if (rc == 0)
            return S_OK;
        DiscardDecompressor();
        return WINCODEC_ERR_BADIMAGE;
    }

    std::shared_ptr<const Encoded> encoded_;
    int subsampling_;
    std::mutex mutex_;  // the planar reads below
    RawPlanes raw_;
    UINT whole_denominator_ = 0;  // the size whole_ holds (1/denominator), or 0
    std::vector<BYTE> whole_[3];
};

class JpegDecoder : public platform::ComObject<IWICBitmapDecoder> {
  public:
    HRESULT STDMETHODCALLTYPE QueryCapability(IStream*, DWORD*) override {
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, WICDecodeOptions) override {
        if (!stream)
            return E_INVALIDARG;
        if (encoded_)
            return WINCODEC_ERR_WRONGSTATE;
        auto encoded = std::make_shared<Encoded>();
        HRESULT hr = ReadAll(stream, encoded.get());
        if (FAILED(hr))
            return hr;
        tjhandle tj = Decompressor();
        if (!tj)
            return E_OUTOFMEMORY;
        int width = 0, height = 0, subsampling = 0, colorspace = 0;
        if (tjDecompressHeader3(tj, encoded->data, static_cast<unsigned long>(encoded->size),
                                &width, &height, &subsampling, &colorspace) != 0 ||
            width <= 0 || height <= 0) {
            DiscardDecompressor();
            return WINCODEC_ERR_BADHEADER;
        }
        if (uint64_t(width) * uint64_t(height) > kMaxPixels)
            return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
        if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK)
            return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        width_ = UINT(width);
        height_ = UINT(height);
        native_ = colorspace == TJCS_GRAY ? Pix::Gray8 : Pix::BGR24;
        subsampling_ = subsampling;
        encoded_ = std::move(encoded);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetContainerFormat(GUID* format) override {
        if (!format)
            return E_INVALIDARG;
        *format = GUID_ContainerFormatJpeg;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette*) override {
        return WINCODEC_ERR_PALETTEUNAVAILABLE;
    }
    HRESULT STDMETHODCALLTYPE GetPreview(IWICBitmapSource**) override {
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource**) override {
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    HRESULT STDMETHODCALLTYPE GetFrameCount(UINT* count) override {
        if (!count)
            return E_INVALIDARG;
        if (!encoded_)
            return WINCODEC_ERR_NOTINITIALIZED;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFrame(UINT index, IWICBitmapFrameDecode** frame) override {
        if (!frame)
            return E_INVALIDARG;
        *frame = nullptr;
        if (!encoded_)
            return WINCODEC_ERR_NOTINITIALIZED;
        if (index != 0)
            return WINCODEC_ERR_FRAMEMISSING;
        *frame = new JpegFrame(encoded_, width_, height_, native_, subsampling_);
        return S_OK;
    }

  private:
    static HRESULT ReadAll(IStream* stream, Encoded* out) {
        Ref<IMemoryView> view;
        if (SUCCEEDED(stream->QueryInterface(__uuidof(IMemoryView),
                                             reinterpret_cast<void**>(view.put())))) {
            view->View(&out->data, &out->size);
            out->stream.reset(stream, true);
            return out->data ? S_OK : WINCODEC_ERR_NOTINITIALIZED;
        }
        LARGE_INTEGER zero{};
        if (FAILED(stream->Seek(zero, STREAM_SEEK_SET, nullptr)))
            return WINCODEC_ERR_STREAMREAD;
        BYTE chunk[65536];
        for (;;) {
            ULONG got = 0;
            HRESULT hr = stream->Read(chunk, sizeof(chunk), &got);
            if (FAILED(hr))
                return WINCODEC_ERR_STREAMREAD;
            out->copy.insert(out->copy.end(), chunk, chunk + got);
            if (out->copy.size() > kMaxStreamBytes)
                return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
            if (got < sizeof(chunk))
                break;
        }
        out->data = out->copy.data();
        out->size = out->copy.size();
        return S_OK;
    }

    std::shared_ptr<const Encoded> encoded_;
    UINT width_ = 0;
    UINT height_ = 0;
    Pix native_ = Pix::BGR24;
    int subsampling_ = TJSAMP_444;
};

// -------------------------------------------------------------------------------------- scaler

// Filter taps of one axis: output i takes taps weights[i * taps .. (i + 1) * taps) over the
// inputs from start[i]; every output has the same number of taps (zero-padded) and its weights
// sum to exactly 1 << bits (kWeightBits unless a pass asks for fewer).
constexpr int kWeightBits = 14;
struct Taps {
    UINT taps = 0;
    std::vector<UINT> start;
    std::vector<uint32_t> weights;
};

Taps MakeTaps(UINT in, UINT out, int bits = kWeightBits) {
    const double scale = double(in) / double(out);
    std::vector<std::pair<UINT, std::vector<double>>> spans(out);
    UINT taps = 1;
    for (UINT i = 0; i < out; ++i) {
        auto& [start, w] = spans[i];
        if (out < in) {
            // Reduction: the average of the inputs the output covers, by covered length.
            double lo = i * scale, hi = (i + 1) * scale;
            start = UINT(std::floor(lo));
            UINT end = std::min(in, UINT(std::ceil(hi)));
            for (UINT j = start; j < end; ++j)
                w.push_back((std::min(hi, double(j + 1)) - std::max(lo, double(j))) / scale);
        } else {
            // Enlargement (or the same size): linear between the two nearest input centres.
            double centre = std::clamp((i + 0.5) * scale - 0.5, 0.0, double(in - 1));
            start = UINT(std::floor(centre));
            double f = centre - start;
            w.push_back(1.0 - f);
            if (start + 1 < in)
                w.push_back(f);
        }
        taps = std::max(taps, UINT(w.size()));
    }
    Taps t;
    t.taps = taps;
    t.start.resize(out);
    t.weights.assign(size_t(out) * taps, 0);
    for (UINT i = 0; i < out; ++i) {
        auto& [start, w] = spans[i];
        // Near the end the span starts earlier, with zero weights in front.
        UINT shift = start + taps > in ? start + taps - in : 0;
        t.start[i] = start - shift;
        uint32_t* q = t.weights.data() + size_t(i) * taps + shift;
        // Rounding leftovers go to the largest weight, so that a flat image stays flat.
        int32_t sum = 0;
        size_t largest = 0;
        for (size_t k = 0; k < w.size(); ++k) {
            q[k] = uint32_t(std::lround(w[k] * (1 << bits)));
            sum += int32_t(q[k]);
            if (q[k] > q[largest])
                largest = k;
        }
        q[largest] += uint32_t((1 << bits) - sum);
    }
    return t;
}

// One output row of the vertical pass: the weighted sum of the source rows, as 16-bit values
// with 6 fractional bits.
void VerticalRow(const BYTE* src, size_t row, const Taps& v, UINT y, uint32_t* __restrict acc,
                 uint16_t* __restrict mid) {
    const uint32_t* w = v.weights.data() + size_t(y) * v.taps;
    const BYTE* s0 = src + row * v.start[y];
    const uint32_t w0 = w[0];
    for (size_t i = 0; i < row; ++i)
        acc[i] = w0 * s0[i];
    for (UINT k = 1; k < v.taps; ++k) {
        const BYTE* __restrict s = src + row * (v.start[y] + k);
        const uint32_t wk = w[k];
        if (wk == 0)
            continue;
        for (size_t i = 0; i < row; ++i)
            acc[i] += wk * s[i];
    }
    for (size_t i = 0; i < row; ++i)
        mid[i] = uint16_t((acc[i] + (1u << 7)) >> 8);
}

// The horizontal pass of one row, with the tap count fixed at compile time (0: at run time).
template <int channels, UINT fixed_taps>
void HorizontalRow(const uint16_t* __restrict mid, const Taps& h, UINT dw, BYTE* __restrict d) {
    const UINT taps = fixed_taps ? fixed_taps : h.taps;
    const uint32_t* w = h.weights.data();
    for (UINT x = 0; x < dw; ++x, w += taps) {
        const uint16_t* p = mid + size_t(h.start[x]) * channels;
        uint32_t a[channels] = {};
        for (UINT k = 0; k < taps; ++k)
            for (int c = 0; c < channels; ++c)
                a[c] += w[k] * p[k * channels + c];
        for (int c = 0; c < channels; ++c)
            d[x * channels + c] = BYTE(std::min(255u, (a[c] + (1u << 19)) >> 20));
    }
}

#if defined(__SSE2__)
// 24-bit pixels: the vertical pass sums whole rows in 16-bit lanes (weights of 7 bits, so that a
// sum stays below 2^15); the horizontal pass reads each pixel of that row as four lanes (its three
// channels and one more) and takes an output's taps in pairs, one multiply-add of two
// neighbouring pixels' interleaved lanes per pair for all channels at once.
constexpr int kRowWeightBits = 7;

// One output row from a row of the vertical pass; the pair count fixed at compile time (0: at
// run time).
template <UINT fixed_pairs>
void HorizontalRgb(const uint16_t* mid, const UINT* start, const uint32_t* pair_weights, UINT dw,
                   BYTE* d, UINT run_time_pairs = 0) {
    const UINT pairs = fixed_pairs ? fixed_pairs : run_time_pairs;
    const __m128i round = _mm_set1_epi32(1 << (kWeightBits + kRowWeightBits - 1));
    for (UINT x = 0; x < dw; ++x) {
        const uint16_t* p = mid + size_t(start[x]) * 3;
        __m128i acc = round;
        for (UINT q = 0; q < pairs; ++q, p += 6, ++pair_weights) {
            // Lanes of two neighbouring pixels, interleaved: R R' G G' B B' and two more.
            const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            acc = _mm_add_epi32(acc,
                                _mm_madd_epi16(_mm_unpacklo_epi16(lanes, _mm_srli_si128(lanes, 6)),
                                               _mm_set1_epi32(int(*pair_weights))));
        }
        acc = _mm_srai_epi32(acc, kWeightBits + kRowWeightBits);
        const __m128i packed = _mm_packs_epi32(acc, acc);
        const uint32_t pixel = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(packed, packed)));
        // Four bytes, the fourth overwritten by the next pixel; the last pixel writes three.
        if (x + 1 < dw)
            std::memcpy(d + size_t(x) * 3, &pixel, 4);
        else
            std::memcpy(d + size_t(x) * 3, &pixel, 3);
    }
}

// Two output pixels at a time in 256-bit registers, one in each half, as HorizontalRgb makes
// each; the last pixels go through HorizontalRgb.
template <UINT fixed_pairs>
__attribute__((target("avx2"))) void HorizontalRgbAvx2(const uint16_t* mid, const UINT* start,
                                                       const uint32_t* pair_weights, UINT dw,
                                                       BYTE* d, UINT run_time_pairs = 0) {
    const UINT pairs = fixed_pairs ? fixed_pairs : run_time_pairs;
    const __m256i round = _mm256_set1_epi32(1 << (kWeightBits + kRowWeightBits - 1));
    UINT x = 0;
    for (; x + 2 < dw; x += 2) {
        const uint16_t* p0 = mid + size_t(start[x]) * 3;
        const uint16_t* p1 = mid + size_t(start[x + 1]) * 3;
        const uint32_t* w0 = pair_weights + size_t(x) * pairs;
        const uint32_t* w1 = w0 + pairs;
        __m256i acc = round;
        for (UINT q = 0; q < pairs; ++q) {
            const __m256i lanes = _mm256_inserti128_si256(
                _mm256_castsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + 6 * q))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + 6 * q)), 1);
            const __m256i weights = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_set1_epi32(int(w0[q]))), _mm_set1_epi32(int(w1[q])), 1);
            acc = _mm256_add_epi32(
                acc, _mm256_madd_epi16(_mm256_unpacklo_epi16(lanes, _mm256_srli_si256(lanes, 6)),
                                       weights));
        }
        acc = _mm256_srai_epi32(acc, kWeightBits + kRowWeightBits);
        const __m256i packed = _mm256_packs_epi32(acc, acc);
        const __m256i bytes = _mm256_packus_epi16(packed, packed);
        const uint32_t first = uint32_t(_mm256_cvtsi256_si32(bytes));
        const uint32_t second = uint32_t(_mm256_extract_epi32(bytes, 4));
        std::memcpy(d + size_t(x) * 3, &first, 4);
        std::memcpy(d + size_t(x) * 3 + 3, &second, 4);
    }
    HorizontalRgb<fixed_pairs>(mid, start + x, pair_weights + size_t(x) * pairs, dw - x,
                               d + size_t(x) * 3, run_time_pairs);
}

// One row of the vertical pass, any number of weights.
void VerticalRgbRowPlain(const BYTE* src, size_t row, const Taps& v, UINT y, uint16_t* mid) {
    const uint32_t* w = v.weights.data() + size_t(y) * v.taps;
    const BYTE* s0 = src + row * v.start[y];
    const uint16_t w0 = uint16_t(w[0]);
    uint16_t* __restrict m = mid;
    for (size_t i = 0; i < row; ++i)
        m[i] = uint16_t(w0 * s0[i]);
    for (UINT k = 1; k < v.taps; ++k) {
        const uint16_t wk = uint16_t(w[k]);
        if (wk == 0)
            continue;
        const BYTE* __restrict s = src + row * (v.start[y] + k);
        for (size_t i = 0; i < row; ++i)
            m[i] = uint16_t(m[i] + wk * s[i]);
    }
}

// One row of the vertical pass: the weighted sum of the source rows the output row covers, in
// 16-bit lanes (7-bit weights summing to 128, so no sum overflows), sixteen bytes at a time.
void VerticalRgbRow(const BYTE* src, size_t row, const Taps& v, UINT y, uint16_t* mid) {
    const uint32_t* w = v.weights.data() + size_t(y) * v.taps;
    const BYTE* rows[16];
    uint16_t weights[16];
    UINT n = 0;
    for (UINT k = 0; k < v.taps; ++k)
        if (w[k] != 0) {
            if (n == 16) {
                VerticalRgbRowPlain(src, row, v, y, mid);
                return;
            }
            rows[n] = src + row * (v.start[y] + k);
            weights[n++] = uint16_t(w[k]);
        }
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= row; i += 16) {
        __m128i lo = zero, hi = zero;
        for (UINT k = 0; k < n; ++k) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
            const __m128i weight = _mm_set1_epi16(short(weights[k]));
            lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(bytes, zero), weight));
            hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(bytes, zero), weight));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mid + i), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mid + i + 8), hi);
    }
    for (; i < row; ++i) {
        uint16_t sum = 0;
        for (UINT k = 0; k < n; ++k)
            sum = uint16_t(sum + weights[k] * rows[k][i]);
        mid[i] = sum;
    }
}

void ResampleRgb(const BYTE* src, UINT sw, UINT sh, BYTE* dst, UINT dst_stride, UINT dw, UINT dh) {
    const Taps h = MakeTaps(sw, dw);
    const Taps v = MakeTaps(sh, dh, kRowWeightBits);
    const UINT pairs = (h.taps + 1) / 2;
    std::vector<uint32_t> pair_weights(size_t(dw) * pairs);
    for (UINT x = 0; x < dw; ++x)
        for (UINT q = 0; q < pairs; ++q) {
            const uint32_t* w = h.weights.data() + size_t(x) * h.taps + 2 * q;
            const uint32_t second = 2 * q + 1 < h.taps ? w[1] : 0;
            pair_weights[size_t(x) * pairs + q] = w[0] | (second << 16);
        }
    const size_t row = size_t(sw) * 3;
    // The processor's AVX2 where it has it (as the product asks for it, so tests can deny it).
    const bool avx2 = IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) != FALSE;
    // Room for the lanes read past the last pixel (with zero weights).
    std::vector<uint16_t> mid(row + 16, 0);
    for (UINT y = 0; y < dh; ++y) {
        VerticalRgbRow(src, row, v, y, mid.data());
        BYTE* d = dst + size_t(y) * dst_stride;
        if (avx2 && pairs == 1)
            HorizontalRgbAvx2<1>(mid.data(), h.start.data(), pair_weights.data(), dw, d);
        else if (avx2 && pairs == 2)
            HorizontalRgbAvx2<2>(mid.data(), h.start.data(), pair_weights.data(), dw, d);
        else if (avx2)
            HorizontalRgbAvx2<0>(mid.data(), h.start.data(), pair_weights.data(), dw, d, pairs);
        else if (pairs == 1)
            HorizontalRgb<1>(mid.data(), h.start.data(), pair_weights.data(), dw, d);
        else if (pairs == 2)
            HorizontalRgb<2>(mid.data(), h.start.data(), pair_weights.data(), dw, d);
        else
            HorizontalRgb<0>(mid.data(), h.start.data(), pair_weights.data(), dw, d, pairs);
    }
}
#endif

// Resamples src (sw x sh, channels bytes per pixel, rows back to back) to dst (dw x dh): each
// output row is a vertical pass over the source rows it covers, then a horizontal pass.
template <int channels>
void Resample(const BYTE* src, UINT sw, UINT sh, BYTE* dst, UINT dst_stride, UINT dw, UINT dh) {
#if defined(__SSE2__)
    if constexpr (channels == 3)
        return ResampleRgb(src, sw, sh, dst, dst_stride, dw, dh);
#endif
    const Taps h = MakeTaps(sw, dw);
    const Taps v = MakeTaps(sh, dh);
    auto horizontal = h.taps == 1   ? HorizontalRow<channels, 1>
                      : h.taps == 2 ? HorizontalRow<channels, 2>
                      : h.taps == 3 ? HorizontalRow<channels, 3>
                      : h.taps == 4 ? HorizontalRow<channels, 4>
                                    : HorizontalRow<channels, 0>;
    const size_t row = size_t(sw) * channels;
    std::vector<uint32_t> acc(row);
    std::vector<uint16_t> mid(row);
    for (UINT y = 0; y < dh; ++y) {
        VerticalRow(src, row, v, y, acc.data(), mid.data());
        horizontal(mid.data(), h, dw, dst + size_t(y) * dst_stride);
    }
}

class Scaler : public Source<IWICBitmapScaler> {
  public:
    HRESULT STDMETHODCALLTYPE Initialize(IWICBitmapSource* source, UINT width, UINT height,
                                         WICBitmapInterpolationMode mode) override {
        if (!source || width == 0 || height == 0 ||
            mode < WICBitmapInterpolationModeNearestNeighbor ||
            mode > WICBitmapInterpolationModeHighQualityCubic)
            return E_INVALIDARG;
        if (ready_)
            return WINCODEC_ERR_WRONGSTATE;
        if (uint64_t(width) * height > kMaxPixels)
            return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
        WICPixelFormatGUID guid;
        HRESULT hr = source->GetSize(&src_width_, &src_height_);
        if (SUCCEEDED(hr))
            hr = source->GetPixelFormat(&guid);
        if (FAILED(hr))
            return hr;
        if (!PixFromGuid(guid, &format_))
            return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        source_.reset(source, true);
        // Absent for sources of other origin, which are read through CopyPixels.
        source->QueryInterface(__uuidof(IPixelProducer), reinterpret_cast<void**>(producer_.put()));
        // A JPEG frame decodes reductions itself, as Windows' decoder does for its scaler.
        source->QueryInterface(__uuidof(IScaledDecode), reinterpret_cast<void**>(scaled_.put()));
        width_ = width;
        height_ = height;
        ready_ = true;
        return S_OK;
    }

    HRESULT Produce(const WICRect& rect, Pix format, UINT stride, BYTE* dst) override {
        if (width_ == src_width_ && height_ == src_height_)
            return Fetch(source_.get(), producer_.get(), format_, rect, format, stride, dst);
        if (Whole(rect))
            return Scale(format, dst, stride);
        return FromCache(rect, format, stride, dst,
                         [&](BYTE* buf, UINT pitch) { return Scale(format, buf, pitch); });
    }

  private:
    HRESULT Scale(Pix format, BYTE* dst, UINT stride) {
        const UINT bpp = BytesPerPixel(format);
        // A reduction starts from the source's nearest own reduction above the target.
        UINT sw = src_width_, sh = src_height_;
        if (scaled_ && width_ <= src_width_ && height_ <= src_height_)
            scaled_->NearestSizeAbove(width_, height_, &sw, &sh);
        if (sw == width_ && sh == height_)
            return scaled_->DecodeScaled(sw, sh, format, stride, dst);
        thread_local std::vector<BYTE> src;
        src.resize(size_t(sw) * sh * bpp);
        HRESULT hr = sw == src_width_ && sh == src_height_
                         ? Fetch(source_.get(), producer_.get(), format_,
                                 WICRect{0, 0, INT(sw), INT(sh)}, format, sw * bpp, src.data())
                         : scaled_->DecodeScaled(sw, sh, format, sw * bpp, src.data());
        if (FAILED(hr))
            return hr;
        if (bpp == 1)
            Resample<1>(src.data(), sw, sh, dst, stride, width_, height_);
        else
            Resample<3>(src.data(), sw, sh, dst, stride, width_, height_);
        return S_OK;
    }

    Ref<IWICBitmapSource> source_;
    Ref<IPixelProducer> producer_;
    Ref<IScaledDecode> scaled_;
    UINT src_width_ = 0;
    UINT src_height_ = 0;
};

// --------------------------------------------------------------------------- format converter

class Converter : public Source<IWICFormatConverter> {
  public:
    HRESULT STDMETHODCALLTYPE Initialize(IWICBitmapSource* source, REFWICPixelFormatGUID format,
                                         WICBitmapDitherType, IWICPalette*, double,
                                         WICBitmapPaletteType) override {
        if (!source)
            return E_INVALIDARG;
        if (ready_)
            return WINCODEC_ERR_WRONGSTATE;
        Pix target;
        if (!PixFromGuid(format, &target))
            return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        WICPixelFormatGUID guid;
        HRESULT hr = source->GetSize(&width_, &height_);
        if (SUCCEEDED(hr))
            hr = source->GetPixelFormat(&guid);
        if (FAILED(hr))
            return hr;
        if (!PixFromGuid(guid, &source_format_))
            return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        source_.reset(source, true);
        // Absent for sources of other origin, which are read through CopyPixels.
        source->QueryInterface(__uuidof(IPixelProducer), reinterpret_cast<void**>(producer_.put()));
        format_ = target;
        ready_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CanConvert(REFWICPixelFormatGUID from, REFWICPixelFormatGUID to,
                                         BOOL* can_convert) override {
        if (!can_convert)
            return E_INVALIDARG;
        Pix a, b;
        *can_convert = PixFromGuid(from, &a) && PixFromGuid(to, &b);
        return S_OK;
    }

    HRESULT Produce(const WICRect& rect, Pix format, UINT stride, BYTE* dst) override {
        return Fetch(source_.get(), producer_.get(), source_format_, rect, format, stride, dst);
    }

  private:
    Ref<IWICBitmapSource> source_;
    Ref<IPixelProducer> producer_;
    Pix source_format_ = Pix::RGB24;
};

// ------------------------------------------------------------------------------------- factory

class Factory : public platform::ComObject<IWICImagingFactory> {
  public:
    HRESULT STDMETHODCALLTYPE CreateDecoderFromStream(IStream* stream, const GUID*,
                                                      WICDecodeOptions options,
                                                      IWICBitmapDecoder** decoder) override {
        if (!decoder)
            return E_INVALIDARG;
        *decoder = nullptr;
        if (!stream)
            return E_INVALIDARG;
        if (auto code = platform::CheckFault("IWICImagingFactory::CreateDecoderFromStream"))
            return HRESULT(*code);
        // JPEG is the one container the stand-in decodes: its signature is FF D8 FF.
        BYTE sig[3] = {};
        ULONG got = 0;
        LARGE_INTEGER zero{};
        if (FAILED(stream->Seek(zero, STREAM_SEEK_SET, nullptr)) ||
            FAILED(stream->Read(sig, sizeof(sig), &got)))
            return WINCODEC_ERR_STREAMREAD;
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        if (got < 3 || sig[0] != 0xFF || sig[1] != 0xD8 || sig[2] != 0xFF)
            return WINCODEC_ERR_COMPONENTNOTFOUND;
        auto* d = new JpegDecoder;
        HRESULT hr = d->Initialize(stream, options);
        if (FAILED(hr)) {
            d->Release();
            return hr;
        }
        *decoder = d;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateFormatConverter(IWICFormatConverter** converter) override {
        if (!converter)
            return E_INVALIDARG;
        *converter = nullptr;
        if (auto code = platform::CheckFault("IWICImagingFactory::CreateFormatConverter"))
            return HRESULT(*code);
        *converter = new Converter;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateBitmapScaler(IWICBitmapScaler** scaler) override {
        if (!scaler)
            return E_INVALIDARG;
        *scaler = nullptr;
        if (auto code = platform::CheckFault("IWICImagingFactory::CreateBitmapScaler"))
            return HRESULT(*code);
        *scaler = new Scaler;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateStream(IWICStream** stream) override {
        if (!stream)
            return E_INVALIDARG;
        *stream = nullptr;
        if (auto code = platform::CheckFault("IWICImagingFactory::CreateStream"))
            return HRESULT(*code);
        *stream = new MemoryStream;
        return S_OK;
    }
};

HRESULT CreateFactory(REFIID riid, void** ppv) {
    return Hand(new Factory, riid, ppv);
}

const platform::ComClassRegistration g_factory2(CLSID_WICImagingFactory2, CreateFactory);
const platform::ComClassRegistration g_factory1(CLSID_WICImagingFactory1, CreateFactory);

}  // namespace
}  // namespace platform_imaging
