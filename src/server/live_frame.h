// Live JPEG frames: the framing test, the JPEG to NV12 conversion and the colour bars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Largest JPEG a client may push (4 MiB).
constexpr size_t kMaxLiveJpegBytes = 4 * 1024 * 1024;

// True when the bytes are 4 bytes to 4 MiB long, start with FF D8 and end with FF D9.
bool IsJpegFramed(const uint8_t* data, size_t size);
inline bool IsJpegFramed(const std::vector<uint8_t>& bytes) {
    return IsJpegFramed(bytes.data(), bytes.size());
}

// What a failed DecodeJpegToNV12 leaves in its output.
enum class DecodeOutput {
    Kept,     // out is left as it was
    Scratch,  // out may hold part of the image, at the image's size: the planar decodes
              // convert into it band by band
};

// Decodes a JPEG, scales it to width x height (aspect ratio not kept) and writes NV12 to out
// (width x height x 3 / 2 bytes). Width and height must be even and non-zero. out is resized only
// when its size differs, so a caller that passes the same vector every time allocates once. On
// failure out is left as `output` says. A 4:2:0 JPEG of the camera size goes through the
// decoder's Y'CbCr planes (YCbCr420ToNV12); one of an even size larger than the camera that the
// decoder does not reduce by itself (to less than twice the camera's size on one axis at least)
// through its planes at its own size, averaged down (ReduceYCbCr420ToNV12); any other through the
// scaler and RGB (Rgb24ToNV12).
bool DecodeJpegToNV12(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                      std::vector<uint8_t>& out, DecodeOutput output = DecodeOutput::Kept);
inline bool DecodeJpegToNV12(const std::vector<uint8_t>& jpeg, uint32_t width, uint32_t height,
                             std::vector<uint8_t>& out, DecodeOutput output = DecodeOutput::Kept) {
    return DecodeJpegToNV12(jpeg.data(), jpeg.size(), width, height, out, output);
}

// RGB24 (R, G, B bytes; rows `stride` bytes apart) of an even width x height to NV12 in out
// (width x height x 3 / 2 bytes): Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16 per pixel, and
// U = ((-38 R - 74 G + 112 B + 128) >> 8) + 128, V = ((112 R - 94 G - 18 B + 128) >> 8) + 128 of
// each 2 x 2 block's truncated mean colour. SIMD where the processor has it.
void Rgb24ToNV12(const uint8_t* rgb, size_t stride, uint32_t width, uint32_t height, uint8_t* out);
// The same, one block at a time: the reference that the fast conversion is held to.
void Rgb24ToNV12Reference(const uint8_t* rgb, size_t stride, uint32_t width, uint32_t height,
                          uint8_t* out);

// The instruction sets that the planar conversion and the reduction have passes for, narrowest
// first.
enum class SimdLevel { None, Sse2, Avx2, Avx512 };
// The widest of them that the processor and the system run (AVX-512: its F, BW and VL
// instructions, with the system saving their registers).
SimdLevel WidestSimdLevel();

// Room the planar conversion needs before and after each chroma row (it writes the rows' edge
// samples there).
constexpr size_t kPlanarChromaPad = 16;

// A JPEG's Y'CbCr 4:2:0 planes of an even width x height (chroma width / 2 x height / 2, rows
// c_stride bytes apart, kPlanarChromaPad bytes of room around each) to NV12: exactly the formulas
// above applied to the RGB that an IJG-style JPEG decoder makes of the same planes (its fancy
// upsampling of the chroma, its fixed-point conversion to RGB); a decoder that rounds otherwise
// gives RGB a code value or so away. SIMD where the processor has it, of the widest level no wider
// than `widest` that it runs. y may be out itself (with y_stride width): the luma is then
// converted in place.
void YCbCr420ToNV12(const uint8_t* y, size_t y_stride, uint8_t* cb, uint8_t* cr, size_t c_stride,
                    uint32_t width, uint32_t height, uint8_t* out,
                    SimdLevel widest = SimdLevel::Avx512);
// The same, one block at a time: the reference that the fast conversion is held to.
void YCbCr420ToNV12Reference(const uint8_t* y, size_t y_stride, uint8_t* cb, uint8_t* cr,
                             size_t c_stride, uint32_t width, uint32_t height, uint8_t* out);

// The same planes of an even src_width x src_height reduced to an even width x height no larger
// (in neither direction): each Y from the mean colour of the area that its pixel covers in the
// planes, each U and V from the mean colour of the area of its 2 x 2 block, every planes' pixel
// taken in the RGB that the decoder makes of it (as above) by the share of its area inside. The
// means are exact to a fraction of a code value, where a scaler to RGB followed by the formulas
// rounds each pixel's colour and each block's mean first. SIMD where the processor has it, as
// above.
void ReduceYCbCr420ToNV12(const uint8_t* y, size_t y_stride, uint8_t* cb, uint8_t* cr,
                          size_t c_stride, uint32_t src_width, uint32_t src_height, uint32_t width,
                          uint32_t height, uint8_t* out, SimdLevel widest = SimdLevel::Avx512);
// The same without SIMD: the reference that the fast reduction is held to.
void ReduceYCbCr420ToNV12Reference(const uint8_t* y, size_t y_stride, uint8_t* cb, uint8_t* cr,
                                   size_t c_stride, uint32_t src_width, uint32_t src_height,
                                   uint32_t width, uint32_t height, uint8_t* out);

// Eight vertical BT.601 colour bars in NV12 at width x height; does nothing (out unchanged) when
// either is 0 or odd.
void MakeColourBars(uint32_t width, uint32_t height, std::vector<uint8_t>& out);
