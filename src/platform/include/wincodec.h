// Windows Imaging Component: the factory, memory streams, decoders, frames, the scaler, the
// format converter and planar Y'CbCr access to JPEG frames.
#pragma once

#include <objbase.h>
#include <objidl.h>

typedef GUID WICPixelFormatGUID;
typedef const WICPixelFormatGUID& REFWICPixelFormatGUID;
typedef BYTE* WICInProcPointer;

typedef struct WICRect {
    INT X;
    INT Y;
    INT Width;
    INT Height;
} WICRect;

typedef enum WICDecodeOptions {
    WICDecodeMetadataCacheOnDemand = 0x0,
    WICDecodeMetadataCacheOnLoad = 0x1,
} WICDecodeOptions;

typedef enum WICBitmapInterpolationMode {
    WICBitmapInterpolationModeNearestNeighbor = 0x0,
    WICBitmapInterpolationModeLinear = 0x1,
    WICBitmapInterpolationModeCubic = 0x2,
    WICBitmapInterpolationModeFant = 0x3,
    WICBitmapInterpolationModeHighQualityCubic = 0x4,
} WICBitmapInterpolationMode;

typedef enum WICBitmapTransformOptions {
    WICBitmapTransformRotate0 = 0x0,
    WICBitmapTransformRotate90 = 0x1,
    WICBitmapTransformRotate180 = 0x2,
    WICBitmapTransformRotate270 = 0x3,
    WICBitmapTransformFlipHorizontal = 0x8,
    WICBitmapTransformFlipVertical = 0x10,
} WICBitmapTransformOptions;

typedef enum WICBitmapDitherType {
    WICBitmapDitherTypeNone = 0x0,
    WICBitmapDitherTypeSolid = 0x0,
    WICBitmapDitherTypeOrdered4x4 = 0x1,
    WICBitmapDitherTypeOrdered8x8 = 0x2,
    WICBitmapDitherTypeOrdered16x16 = 0x3,
    WICBitmapDitherTypeSpiral4x4 = 0x4,
    WICBitmapDitherTypeSpiral8x8 = 0x5,
    WICBitmapDitherTypeDualSpiral4x4 = 0x6,
    WICBitmapDitherTypeDualSpiral8x8 = 0x7,
    WICBitmapDitherTypeErrorDiffusion = 0x8,
} WICBitmapDitherType;

typedef enum WICBitmapPaletteType {
    WICBitmapPaletteTypeCustom = 0x0,
    WICBitmapPaletteTypeMedianCut = 0x1,
    WICBitmapPaletteTypeFixedBW = 0x2,
    WICBitmapPaletteTypeFixedHalftone8 = 0x3,
    WICBitmapPaletteTypeFixedHalftone27 = 0x4,
    WICBitmapPaletteTypeFixedHalftone64 = 0x5,
    WICBitmapPaletteTypeFixedHalftone125 = 0x6,
    WICBitmapPaletteTypeFixedHalftone216 = 0x7,
    WICBitmapPaletteTypeFixedWebPalette = 0x7,
    WICBitmapPaletteTypeFixedHalftone252 = 0x8,
    WICBitmapPaletteTypeFixedHalftone256 = 0x9,
    WICBitmapPaletteTypeFixedGray4 = 0xA,
    WICBitmapPaletteTypeFixedGray16 = 0xB,
    WICBitmapPaletteTypeFixedGray256 = 0xC,
} WICBitmapPaletteType;

// Error codes (facility WINCODEC).
#ifndef WINCODEC_ERR_WRONGSTATE
#define WINCODEC_ERR_GENERIC_ERROR E_FAIL
#define WINCODEC_ERR_INVALIDPARAMETER E_INVALIDARG
#define WINCODEC_ERR_OUTOFMEMORY E_OUTOFMEMORY
#define WINCODEC_ERR_NOTIMPLEMENTED E_NOTIMPL
#define WINCODEC_ERR_WRONGSTATE _HRESULT_TYPEDEF_(0x88982F04L)
#define WINCODEC_ERR_VALUEOUTOFRANGE _HRESULT_TYPEDEF_(0x88982F05L)
#define WINCODEC_ERR_UNKNOWNIMAGEFORMAT _HRESULT_TYPEDEF_(0x88982F07L)
#define WINCODEC_ERR_NOTINITIALIZED _HRESULT_TYPEDEF_(0x88982F0CL)
#define WINCODEC_ERR_PALETTEUNAVAILABLE _HRESULT_TYPEDEF_(0x88982F45L)
#define WINCODEC_ERR_COMPONENTNOTFOUND _HRESULT_TYPEDEF_(0x88982F50L)
#define WINCODEC_ERR_IMAGESIZEOUTOFRANGE _HRESULT_TYPEDEF_(0x88982F51L)
#define WINCODEC_ERR_BADIMAGE _HRESULT_TYPEDEF_(0x88982F60L)
#define WINCODEC_ERR_BADHEADER _HRESULT_TYPEDEF_(0x88982F61L)
#define WINCODEC_ERR_FRAMEMISSING _HRESULT_TYPEDEF_(0x88982F62L)
#define WINCODEC_ERR_BADSTREAMDATA _HRESULT_TYPEDEF_(0x88982F70L)
#define WINCODEC_ERR_STREAMREAD _HRESULT_TYPEDEF_(0x88982F72L)
#define WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT _HRESULT_TYPEDEF_(0x88982F80L)
#define WINCODEC_ERR_UNSUPPORTEDOPERATION _HRESULT_TYPEDEF_(0x88982F81L)
#define WINCODEC_ERR_INSUFFICIENTBUFFER _HRESULT_TYPEDEF_(0x88982F8CL)
#endif

// Classes.
DEFINE_GUID(CLSID_WICImagingFactory1, 0xcacaf262, 0x9370, 0x4615, 0xa1, 0x3b, 0x9f, 0x55, 0x39,
            0xda, 0x4c, 0x0a);
DEFINE_GUID(CLSID_WICImagingFactory2, 0x317d06e8, 0x5f24, 0x433d, 0xbd, 0xf7, 0x79, 0xce, 0x68,
            0xd8, 0xab, 0xc2);
DEFINE_GUID(CLSID_WICImagingFactory, 0xcacaf262, 0x9370, 0x4615, 0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda,
            0x4c, 0x0a);
DEFINE_GUID(CLSID_WICJpegDecoder, 0x9456a480, 0xe88b, 0x43ea, 0x9e, 0x73, 0x0b, 0x2d, 0x9b, 0x71,
            0xb1, 0xca);

// Container formats.
DEFINE_GUID(GUID_ContainerFormatJpeg, 0x19e4a5aa, 0x5662, 0x4fc5, 0xa0, 0xc0, 0x17, 0x58, 0x02,
            0x8e, 0x10, 0x57);

// Pixel formats.
DEFINE_GUID(GUID_WICPixelFormatDontCare, 0x6fddc324, 0x4e03, 0x4bfe, 0xb1, 0x85, 0x3d, 0x77, 0x76,
            0x8d, 0xc9, 0x00);
DEFINE_GUID(GUID_WICPixelFormatUndefined, 0x6fddc324, 0x4e03, 0x4bfe, 0xb1, 0x85, 0x3d, 0x77, 0x76,
            0x8d, 0xc9, 0x00);
DEFINE_GUID(GUID_WICPixelFormat8bppGray, 0x6fddc324, 0x4e03, 0x4bfe, 0xb1, 0x85, 0x3d, 0x77, 0x76,
            0x8d, 0xc9, 0x08);
DEFINE_GUID(GUID_WICPixelFormat8bppY, 0x91b4db54, 0x2df9, 0x42f0, 0xb4, 0x49, 0x29, 0x09, 0xbb,
            0x3d, 0xf8, 0x8e);
DEFINE_GUID(GUID_WICPixelFormat8bppCb, 0x1339f224, 0x6bfe, 0x4c3e, 0x93, 0x02, 0xe4, 0xf3, 0xa6,
            0xd0, 0xca, 0x2a);
DEFINE_GUID(GUID_WICPixelFormat8bppCr, 0xb8145053, 0x2116, 0x49f0, 0x88, 0x35, 0xed, 0x84, 0x4b,
            0x20, 0x5c, 0x51);
DEFINE_GUID(GUID_WICPixelFormat16bppCbCr, 0xff95ba6e, 0x11e0, 0x4263, 0xbb, 0x45, 0x01, 0x72, 0x1f,
            0x34, 0x60, 0xa4);
DEFINE_GUID(GUID_WICPixelFormat24bppBGR, 0x6fddc324, 0x4e03, 0x4bfe, 0xb1, 0x85, 0x3d, 0x77, 0x76,
            0x8d, 0xc9, 0x0c);
DEFINE_GUID(GUID_WICPixelFormat24bppRGB, 0x6fddc324, 0x4e03, 0x4bfe, 0xb1, 0x85, 0x3d, 0x77, 0x76,
            0x8d, 0xc9, 0x0d);
DEFINE_GUID(GUID_WICPixelFormat32bppBGR, 0x6fddc324, 0x4e03, 0x4bfe, 0xb1, 0x85, 0x3d, 0x77, 0x76,
            0x8d, 0xc9, 0x0e);
DEFINE_GUID(GUID_WICPixelFormat32bppBGRA, 0x6fddc324, 0x4e03, 0x4bfe, 0xb1, 0x85, 0x3d, 0x77, 0x76,
            0x8d, 0xc9, 0x0f);

struct IWICPalette : public IUnknown {};
PLATFORM_UUID_DECL(IWICPalette, 0x00000040, 0xa8f2, 0x4877, 0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45,
                   0xfb, 0x94);

struct IWICBitmapSource : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetSize(UINT* width, UINT* height) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID* format) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetResolution(double* dpi_x, double* dpi_y) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette* palette) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT stride, UINT buffer_size,
                                                 BYTE* buffer) = 0;
};
PLATFORM_UUID_DECL(IWICBitmapSource, 0x00000120, 0xa8f2, 0x4877, 0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45,
                   0xfb, 0x94);

struct IWICBitmapFrameDecode : public IWICBitmapSource {
    virtual HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource** thumbnail) = 0;
};
PLATFORM_UUID_DECL(IWICBitmapFrameDecode, 0x3b16811b, 0x6a43, 0x4ec9, 0xa8, 0x13, 0x3d, 0x93, 0x0c,
                   0x13, 0xb9, 0x40);

struct IWICBitmapDecoder : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryCapability(IStream* stream, DWORD* capability) = 0;
    virtual HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, WICDecodeOptions options) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetContainerFormat(GUID* format) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette* palette) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPreview(IWICBitmapSource** preview) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource** thumbnail) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFrameCount(UINT* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFrame(UINT index, IWICBitmapFrameDecode** frame) = 0;
};
PLATFORM_UUID_DECL(IWICBitmapDecoder, 0x9edde9e7, 0x8dee, 0x47ea, 0x99, 0xdf, 0xe6, 0xfa, 0xf2,
                   0xed, 0x44, 0xbf);

struct IWICBitmapScaler : public IWICBitmapSource {
    virtual HRESULT STDMETHODCALLTYPE Initialize(IWICBitmapSource* source, UINT width, UINT height,
                                                 WICBitmapInterpolationMode mode) = 0;
};
PLATFORM_UUID_DECL(IWICBitmapScaler, 0x00000302, 0xa8f2, 0x4877, 0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45,
                   0xfb, 0x94);

struct IWICFormatConverter : public IWICBitmapSource {
    virtual HRESULT STDMETHODCALLTYPE Initialize(IWICBitmapSource* source,
                                                 REFWICPixelFormatGUID format,
                                                 WICBitmapDitherType dither, IWICPalette* palette,
                                                 double alpha_threshold_percent,
                                                 WICBitmapPaletteType palette_type) = 0;
    virtual HRESULT STDMETHODCALLTYPE CanConvert(REFWICPixelFormatGUID source_format,
                                                 REFWICPixelFormatGUID target_format,
                                                 BOOL* can_convert) = 0;
};
PLATFORM_UUID_DECL(IWICFormatConverter, 0x00000301, 0xa8f2, 0x4877, 0xba, 0x0a, 0xfd, 0x2b, 0x66,
                   0x45, 0xfb, 0x94);

struct IWICStream : public IStream {
    virtual HRESULT STDMETHODCALLTYPE InitializeFromMemory(WICInProcPointer buffer, DWORD size) = 0;
};
PLATFORM_UUID_DECL(IWICStream, 0x135ff860, 0x22b7, 0x4ddf, 0xb0, 0xf6, 0x21, 0x8f, 0x4f, 0x29, 0x9a,
                   0x43);

struct IWICImagingFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateDecoderFromStream(IStream* stream, const GUID* vendor,
                                                              WICDecodeOptions options,
                                                              IWICBitmapDecoder** decoder) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateFormatConverter(IWICFormatConverter** converter) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateBitmapScaler(IWICBitmapScaler** scaler) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateStream(IWICStream** stream) = 0;
};
PLATFORM_UUID_DECL(IWICImagingFactory, 0xec5ec8a9, 0xc395, 0x4314, 0x9c, 0x77, 0x54, 0xd7, 0xa9,
                   0x35, 0xff, 0x70);
DEFINE_GUID(IID_IWICImagingFactory, 0xec5ec8a9, 0xc395, 0x4314, 0x9c, 0x77, 0x54, 0xd7, 0xa9, 0x35,
            0xff, 0x70);

// Planar access (IWICPlanarBitmapSourceTransform), which MinGW-w64's header lacks.
#include <platform/wincodec_extra.h>
